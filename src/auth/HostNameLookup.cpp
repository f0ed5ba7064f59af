#include "auth/HostNameLookup.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "otp/HostResolver.h"

namespace Norvane {
namespace Quessel {

namespace asio = boost::asio;
using boost::system::error_code;

std::vector<error_code> HostNameLookup::look_up(const std::vector<Name>& names,
                                                std::chrono::milliseconds limit,
                                                NetworkStop* stop) {
    std::vector<error_code> outcomes(names.size(), asio::error::timed_out);
    if (stop != nullptr && stop->requested()) {
        return outcomes;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::io_context context;
    size_t unanswered = names.size();
    {
        // All at once: one limit for every name, not one each.
        std::vector<std::unique_ptr<HostResolver>> resolvers;
        for (size_t i = 0; i < names.size(); ++i) {
            resolvers.push_back(
                std::make_unique<HostResolver>(context, HostResolver::Slots::MESSAGES));
            resolvers.back()->async_resolve(
                names[i].host, names[i].port,
                [&outcomes, &unanswered, i](const error_code& ec,
                                            const HostResolver::Results& found) {
                    outcomes[i] = !ec && found.empty() ? asio::error::host_not_found : ec;
                    --unanswered;
                });
        }
        // A stop ends the wait from its own thread: the context stops, and run_one_until then
        // returns at once. One requested before the watch was in place is found here.
        const NetworkStop::Watch watch(stop, [&context] { context.stop(); });
        if (stop != nullptr && stop->requested()) {
            context.stop();
        }
        while (unanswered > 0 && context.run_one_until(deadline) > 0) {
        }
        // The resolvers go before the context: a lookup still in flight is given up, and its
        // answer never reaches the context.
    }
    return outcomes;
}

}  // namespace Quessel
}  // namespace Norvane
