/*
 * Makes a new, separately owned ZmqMonitor on each call.
 */
#include "yrd/ZmqMonitorFactory.h"

#include "yrd/ZmqMonitor.h"

namespace yrd {

std::shared_ptr<ISocketMonitor> ZmqMonitorFactory::create() {
    return std::make_shared<ZmqMonitor>();
}

}  // namespace yrd
