#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "otp/NetworkStop.h"

namespace Norvane {
namespace Quessel {

// Looks host names up with the library's own resolver (HostResolver: a thread per name in flight,
// its own rules for a fork) and waits for the answers on the calling thread, never past a limit.
// What a text that says why a connection has not come about asks: nothing here connects, so the
// lookups take the slots of messages (HostResolver::Slots::MESSAGES, at most
// HostResolver::kMaxLookupsInFlight names at once in the process), never those of the calls.
class HostNameLookup {
public:
    struct Name {
        std::string host;  // a name, or an address (read where it stands)
        std::string port;  // decimal
    };

    // The outcome of each name, in the order given: no error when it resolved to an address,
    // boost::asio::error::timed_out when no answer came within `limit` (the lookup is left to end
    // on its own), else the resolver's error (boost::asio::error::host_not_found for a name that
    // does not exist or has no address; HostResolver::too_many_lookups() for a name for which no
    // slot was free, which was not asked). A `stop` requested before or during the call ends the
    // wait at once: what has not been answered by then is timed_out.
    static std::vector<boost::system::error_code> look_up(const std::vector<Name>& names,
                                                          std::chrono::milliseconds limit,
                                                          NetworkStop* stop = nullptr);
};

}  // namespace Quessel
}  // namespace Norvane
