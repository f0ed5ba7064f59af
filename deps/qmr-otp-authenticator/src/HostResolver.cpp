#include "otp/HostResolver.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace Norvane {
namespace Quessel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::mutex g_lookup_mutex;
HostResolver::Lookup g_lookup;  // empty: the system's

error_code system_lookup(const std::string& host, const std::string& service,
                         HostResolver::Results& results) {
    // A blocking resolve calls getaddrinfo on this thread (with the flag that returns only the
    // address families configured on the machine); it starts no thread of its own.
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    error_code ec;
    results = resolver.resolve(host, service, ec);
    return ec;
}

}  // namespace

// One lookup's outcome, shared by the resolver and the lookup's thread: whichever comes first
// settles it, under the mutex, and the other finds it settled.
struct HostResolver::Pending {
    explicit Pending(asio::io_context& context, Handler h)
        : io_context(context), handler(std::move(h)), work(context.get_executor()) {}

    // Hands the outcome to the I/O context, once.
    void settle(const error_code& ec, const Results& results) {
        std::lock_guard<std::mutex> lock(mutex);
        if (settled) {
            return;
        }
        settled = true;
        asio::post(io_context,
                   [handler = std::move(handler), ec, results]() { handler(ec, results); });
        work.reset();
    }
    // The resolver goes: nothing may reach its I/O context any more.
    void drop() {
        std::lock_guard<std::mutex> lock(mutex);
        settled = true;
        handler = nullptr;
        work.reset();
    }

    std::mutex mutex;
    bool settled = false;
    asio::io_context& io_context;
    Handler handler;
    // Keeps the caller's run loop waiting while only the lookup's thread has work.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

HostResolver::HostResolver(asio::io_context& io_context) : io_context_(io_context) {}

HostResolver::~HostResolver() {
    if (pending_) {
        pending_->drop();
    }
}

void HostResolver::set_lookup(Lookup lookup) {
    std::lock_guard<std::mutex> lock(g_lookup_mutex);
    g_lookup = std::move(lookup);
}

void HostResolver::async_resolve(const std::string& host, const std::string& service,
                                 Handler handler) {
    if (pending_) {
        pending_->drop();
    }
    pending_ = std::make_shared<Pending>(io_context_, std::move(handler));
    // Taken here, so that the lookup's thread touches nothing of the process's but its own.
    Lookup replaced;
    {
        std::lock_guard<std::mutex> lock(g_lookup_mutex);
        replaced = g_lookup;
    }
    try {
        std::thread([pending = pending_, replaced = std::move(replaced), host, service]() {
            Results results;
            const error_code ec =
                replaced ? replaced(host, service, results) : system_lookup(host, service, results);
            pending->settle(ec, results);
        }).detach();
    } catch (const std::system_error&) {
        pending_->settle(asio::error::no_memory, Results());  // no thread to spare
    }
}

void HostResolver::cancel(const error_code& reason) {
    if (pending_) {
        pending_->settle(reason, Results());
    }
}

}  // namespace Quessel
}  // namespace Norvane
