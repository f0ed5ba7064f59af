#pragma once

#include <memory>

#include "yrd/IPollFactory.h"
#include "yrd/ISocketFactory.h"
#include "yrd/ISocketMonitorFactory.h"

namespace Norvane {
namespace Quessel {

// The socket-layer factories every component is built from. Copied by value; the factories
// themselves are shared. The socket factory owns the consumer's ZeroMQ context, so it must
// outlive every socket made from it.
struct ComponentFactories {
    std::shared_ptr<yrd::ISocketFactory> socket_factory;
    std::shared_ptr<yrd::IPollFactory> poll_factory;
    std::shared_ptr<yrd::ISocketMonitorFactory> monitor_factory;
};

}  // namespace Quessel
}  // namespace Norvane
