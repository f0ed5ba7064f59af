/*
 * Creates IPoll objects for callers that need not know the implementing class.
 */
#pragma once

#include <memory>

#include "yrd/IPoll.h"

namespace yrd {

class IPollFactory {
public:
    virtual ~IPollFactory() = default;
    virtual std::shared_ptr<IPoll> create() = 0;
};

}  // namespace yrd
