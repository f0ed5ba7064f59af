#pragma once

#include <memory>

#include "yrd/IPollFactory.h"

namespace yrd {

// Makes empty ZmqPoll objects.
class ZmqPollFactory : public IPollFactory {
public:
    std::shared_ptr<IPoll> create() override;
};

}  // namespace yrd
