/*
 * Abstract source of socket monitors, each handed out under shared ownership.
 */
#pragma once

#include <memory>

#include "yrd/ISocketMonitor.h"

namespace yrd {

class ISocketMonitorFactory {
public:
    virtual ~ISocketMonitorFactory() = default;
    virtual std::shared_ptr<ISocketMonitor> create() = 0;
};

}  // namespace yrd
