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
                                                std::chrono::milliseconds limit) {
    std::vector<error_code> outcomes(names.size(), asio::error::timed_out);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::io_context context;
    size_t unanswered = names.size();
    {
        // All at once: one limit for every name, not one each.
        std::vector<std::unique_ptr<HostResolver>> resolvers;
        for (size_t i = 0; i < names.size(); ++i) {
            resolvers.push_back(std::make_unique<HostResolver>(context));
            resolvers.back()->async_resolve(
                names[i].host, names[i].port,
                [&outcomes, &unanswered, i](const error_code& ec,
                                            const HostResolver::Results& found) {
                    outcomes[i] = !ec && found.empty() ? asio::error::host_not_found : ec;
                    --unanswered;
                });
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
