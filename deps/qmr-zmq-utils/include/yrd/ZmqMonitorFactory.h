#pragma once

#include <memory>

#include "yrd/ISocketMonitorFactory.h"

namespace yrd {

// Makes ZmqMonitor objects.
class ZmqMonitorFactory : public ISocketMonitorFactory {
public:
    std::shared_ptr<ISocketMonitor> create() override;
};

}  // namespace yrd
