#include "otp/HostResolver.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/resolver_thread.h"
#include "zarn/zarn_ForkGate.h"

namespace Norvane {
namespace Quessel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class ResolverCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "host_resolver"; }
    std::string message(int) const override {
        return "too many host-name lookups in flight: " +
               std::to_string(HostResolver::kMaxLookupsInFlight) +
               " names, the most at once, are waiting for the name server; try again once they "
               "have been answered, or give the host as a numeric address";
    }
};

// One lookup running on its thread, and everyone waiting for its answer.
struct Flight {
    explicit Flight(HostResolver::Slots s) : slots(s) {}
    const HostResolver::Slots slots;  // the set whose slot it takes
    std::vector<std::function<void(const error_code&, const HostResolver::Results&)>> waiters;
};
// A lookup in flight: host, service, and the lookup function's generation (a lookup started with
// another function is another lookup).
using FlightKey = std::tuple<std::string, std::string, uint64_t>;

// The process's lookups. Never destroyed: a lookup's thread may end while the process exits.
struct Table {
    std::mutex mutex;             // guards the rest but the gate
    HostResolver::Lookup lookup;  // empty: the system's
    uint64_t generation = 0;
    std::map<FlightKey, std::shared_ptr<Flight>> flights;
    // Lookups inside the system's resolver (see HostResolver::before_fork).
    zarn::ForkGate in_system_resolver;
};

Table& table() {
    static Table* t = new Table;
    return *t;
}

// Ends a flight: it leaves the table, and every waiter has the outcome.
void land(const FlightKey& key, const error_code& ec, const HostResolver::Results& results) {
    Table& t = table();
    std::shared_ptr<Flight> flight;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.flights.find(key);
        if (it == t.flights.end()) {
            return;
        }
        flight = it->second;
        t.flights.erase(it);
    }
    for (const auto& waiter : flight->waiters) {
        waiter(ec, results);
    }
}

// How long a fork waits for the lookups inside the system's resolver: far above the resolver's
// own work (reading its files, asking the kernel for the machine's addresses), far below a name
// server's time-out.
constexpr std::chrono::milliseconds kForkWaitLimit{100};

// A lookup inside the system's resolver, for the scope.
struct InSystemResolver {
    InSystemResolver() { table().in_system_resolver.enter(); }
    ~InSystemResolver() { table().in_system_resolver.leave(); }
};

// Inside the system's resolver: the caller holds an InSystemResolver.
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

// An address is read where it stands (getaddrinfo with AI_NUMERICHOST, which never asks a name
// server), with the address families configured on the machine as for a name.
error_code address_lookup(const std::string& host, const std::string& service,
                          HostResolver::Results& results) {
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    error_code ec;
    const InSystemResolver in_resolver;
    results = resolver.resolve(
        host, service,
        asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::address_configured, ec);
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

HostResolver::HostResolver(asio::io_context& io_context, Slots slots)
    : io_context_(io_context), slots_(slots) {}

HostResolver::~HostResolver() {
    if (pending_) {
        pending_->drop();
    }
}

void HostResolver::set_lookup(Lookup lookup) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.lookup = std::move(lookup);
    ++t.generation;
}

error_code HostResolver::too_many_lookups() {
    // Never destroyed: an error code may outlive the statics of the process.
    static const ResolverCategory* category = new ResolverCategory;
    return error_code(1, *category);
}

void HostResolver::async_resolve(const std::string& host, const std::string& service,
                                 Handler handler) {
    if (pending_) {
        pending_->drop();
    }
    pending_ = std::make_shared<Pending>(io_context_, std::move(handler));
    // An address needs no name server: it is answered here, and takes no slot from the names
    // that wait for theirs.
    error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        Results results;
        const error_code ec = address_lookup(host, service, results);
        pending_->settle(ec, results);
        return;
    }
    auto waiter = [pending = pending_](const error_code& ec, const Results& results) {
        pending->settle(ec, results);
    };
    // Taken here, so that the lookup's thread touches nothing of the process's but its own.
    Lookup replaced;
    FlightKey key;
    bool refused = false;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        key = FlightKey(host, service, t.generation);
        const auto in_flight = t.flights.find(key);
        if (in_flight != t.flights.end()) {
            in_flight->second->waiters.push_back(std::move(waiter));
            return;
        }
        const auto taken =
            std::count_if(t.flights.begin(), t.flights.end(),
                          [this](const auto& entry) { return entry.second->slots == slots_; });
        refused = static_cast<size_t>(taken) >= kMaxLookupsInFlight;
        if (!refused) {
            auto flight = std::make_shared<Flight>(slots_);
            flight->waiters.push_back(std::move(waiter));
            t.flights.emplace(key, std::move(flight));
            replaced = t.lookup;
        }
    }
    if (refused) {
        pending_->settle(too_many_lookups(), Results());
        return;
    }
    try {
        std::thread([key, replaced = std::move(replaced), host, service]() {
            Results results;
            error_code ec;
            if (replaced) {
                ec = replaced(host, service, results);
            } else {
                const InSystemResolver in_resolver;
                ec = system_lookup(host, service, results);
                otp_platform::resolver_thread_ends();
            }
            land(key, ec, results);
        }).detach();
    } catch (const std::system_error&) {
        land(key, asio::error::no_memory, Results());  // no thread to spare
    }
}

void HostResolver::cancel(const error_code& reason) {
    if (pending_) {
        pending_->settle(reason, Results());
    }
}

void HostResolver::before_fork() {
    too_many_lookups();  // made, so that no child finds it half made
    // The system's resolver keeps locks of its own for the whole process (the machine's addresses
    // that a lookup reads under one), which a fork does not let go of: a child forked while a
    // lookup holds one would wait for ever in its own first lookup. Those are held only while the
    // resolver works on its own, never while it waits for a name server: the fork waits until no
    // lookup is inside the resolver, for kForkWaitLimit at most, which only a lookup that waits
    // for a name server outlasts.
    table().in_system_resolver.before_fork(kForkWaitLimit);
    table().mutex.lock();
}

void HostResolver::after_fork_in_parent() {
    table().mutex.unlock();
    table().in_system_resolver.after_fork_in_parent();
}

void HostResolver::after_fork_in_child() {
    // The parent's lookups never land here: none of their threads is in the child, and their
    // slots would stay taken for good. Dropping them only lets go of their waiters' shares of
    // their outcomes: each is still held by its resolver, which belongs to a thread of the parent
    // and is never used here, or was given up by it (which let go of its handler and I/O context).
    Table& t = table();
    t.flights.clear();
    t.mutex.unlock();
    t.in_system_resolver.after_fork_in_child();
}

}  // namespace Quessel
}  // namespace Norvane
