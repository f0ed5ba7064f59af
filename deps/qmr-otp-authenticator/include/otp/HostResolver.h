#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Norvane {
namespace Quessel {

// Host-name lookup for a client that runs its own I/O context on the caller's thread, so that a
// lookup ends with the caller's step: the system's resolver blocks for as long as the name
// servers take, and an I/O context's own asynchronous resolver joins its lookup thread when the
// context goes, which would only move the wait. Each lookup here runs on a thread of its own and
// posts its result to the I/O context; a lookup that is given up on (cancel, or the resolver's
// end) is left to finish on its thread, and its result is dropped.
//
// A name server that never answers holds such threads for as long as the system's resolver
// waits, so they are bounded for the whole process: a lookup of a host and service that is
// already in flight waits for that one (and gets its answer), and beyond kMaxLookupsInFlight
// different ones a lookup fails at once with too_many_lookups(). A host that is a numeric
// address (IPv4 or IPv6) needs no name server: it is read on the caller's thread, without a
// thread or a slot, so slow names never hold it up.
//
// The slots come in two sets of kMaxLookupsInFlight: those of the lookups that a call needs for
// its work (a login, a key exchange), and those of the lookups made only to word a message (why
// a connection has not come about), so that however many of the latter wait for a slow name
// server, they never make a call fail or wait. A lookup of a name in flight joins it, whichever
// set it took its slot from.
class HostResolver {
public:
    static constexpr size_t kMaxLookupsInFlight = 8;
    enum class Slots {
        CALLS,     // a lookup that a call needs for its work
        MESSAGES,  // a lookup made only to word a message
    };

    using Results = boost::asio::ip::tcp::resolver::results_type;
    using Handler = std::function<void(const boost::system::error_code&, const Results&)>;
    // A blocking lookup of host and service over TCP.
    using Lookup = std::function<boost::system::error_code(
        const std::string& host, const std::string& service, Results& results)>;

    // io_context must outlive the resolver. Its lookups take their slots from `slots`.
    explicit HostResolver(boost::asio::io_context& io_context, Slots slots = Slots::CALLS);
    // Gives up a lookup in flight; its handler is not called.
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // Starts looking up host and service (TCP, only the address families configured on the
    // machine); the handler runs on the I/O context with the addresses or the error. One lookup
    // at a time: a new one gives up the one before it.
    void async_resolve(const std::string& host, const std::string& service, Handler handler);
    // Gives up the lookup in flight, if any: its handler runs on the I/O context with `reason`.
    // Safe from the I/O context's handlers only (the caller's thread).
    void cancel(const boost::system::error_code& reason = boost::asio::error::operation_aborted);

    // The error of a lookup refused because kMaxLookupsInFlight others of its set are still
    // running: its text names the limit, and says to try again later or give a numeric address.
    static boost::system::error_code too_many_lookups();

    // The blocking lookup of a name: the system's (getaddrinfo), unless replaced here for the
    // whole process (for the lookups started afterwards); numeric addresses never reach it.
    // Tests put in one that never answers; an empty one puts the system's back.
    static void set_lookup(Lookup lookup);

    // Around a fork of the process (registered, with every library's, where the program registers
    // its fork handlers): the fork first waits until no lookup is inside the system's resolver, for
    // 100 ms at most (a lookup that waits for a name server is left to run on), and keeps new ones
    // out meanwhile, since a child may find one of the resolver's own locks taken by a lookup
    // running at the fork; the table of lookups in flight is held across the fork, and the child
    // starts with none in flight (their threads are the parent's), its lookup function kept.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

private:
    struct Pending;

    boost::asio::io_context& io_context_;
    const Slots slots_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace Quessel
}  // namespace Norvane
