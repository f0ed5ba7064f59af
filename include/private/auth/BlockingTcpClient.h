#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "Error.h"
#include "otp/HostResolver.h"
#include "otp/NetworkStop.h"

namespace Norvane {
namespace Quessel {

// The plain-TCP client of the authentication server: connect, write, and read
// up to a delimiter, each blocking the caller for at most its time limit and
// reporting every outcome as an Error (nothing throws, nothing logs). The
// operations run the client's own I/O context on the calling thread; when a
// limit passes, the socket is closed and the operation fails. One thread at a
// time; destroying the client closes the connection.
class BlockingTcpClient {
public:
    // Received bytes are collected up to this many while looking for the
    // delimiter: the server's replies are small, and a peer must not make the
    // client hold more.
    static constexpr size_t kInputLimit = 64 * 1024;

    // stop, when not null, ends an operation in flight at once (as aborted) and
    // keeps new ones from starting while it is requested; it must outlive the
    // client.
    explicit BlockingTcpClient(NetworkStop* stop = nullptr);
    ~BlockingTcpClient();
    BlockingTcpClient(const BlockingTcpClient&) = delete;
    BlockingTcpClient& operator=(const BlockingTcpClient&) = delete;

    // host_port: host and port joined by ":" (runs of ":" count as one), an IPv6
    // address in brackets ("[::1]:7000"), the port from 1 to 65535 in decimal
    // digits (never a service name). The limit covers the whole call: the
    // name lookup and every resolved address (an address is never looked up).
    // INVALID when host_port is not one host and one port (split_host_port);
    // CONNECTION_ERROR "Unable to connect to <host_port>: <reason>" otherwise. Of
    // every operation, a reason of "timed out after <limit> ms" means the limit
    // passed.
    Error connect(const std::string& host_port, const boost::posix_time::time_duration& time_limit);
    // The host and the port of host_port as connect takes them, no network. A
    // name or an IPv4 address: split at the first run of ":", a further ":" and
    // what follows it ignored. An IPv6 address: in brackets (given back without
    // them), then ":". Either way a host that is not empty and a port from 1 to
    // 65535 in decimal digits. Otherwise INVALID with HostPort::parse's text:
    // "No port found in host <host_port>", or "Invalid host <host_port>: " and
    // why (an IPv6 address without brackets is shown with them).
    static Error split_host_port(const std::string& host_port, std::string& host,
                                 std::string& port);
    // CONNECTION_ERROR "Unable to write to socket: <reason> (to <host_port>)" on
    // failure, host_port as the last connect was given it.
    Error write(const std::string& data, const boost::posix_time::time_duration& time_limit);
    // Collects bytes until the first delimiter has arrived, then hands over all
    // of them (whatever followed the delimiter in the same reads included).
    // CONNECTION_ERROR "Unable to read from socket: <reason> (from <host_port>)",
    // out empty, when the peer closes, the limit passes or kInputLimit bytes hold
    // no delimiter.
    Error read_until(char delimiter, const boost::posix_time::time_duration& time_limit,
                     std::string& out);
    // Whether the last operation failed because its limit passed.
    bool timed_out() const { return timed_out_; }
    // Bytes received that no read_until has handed over: after a read that failed, what came
    // before it failed (0: the peer sent nothing at all).
    size_t unread_bytes() const { return input_buffer_.size(); }

private:
    using Clock = std::chrono::steady_clock;

    static Clock::time_point deadline_after(const boost::posix_time::time_duration& time_limit);
    // Starts an operation with start(handler) and runs the I/O context until it
    // completes; at the deadline the socket is closed and a lookup given up,
    // which aborts it.
    template <typename Start>
    boost::system::error_code run_until(Clock::time_point deadline, Start start);
    // Ends the operation in flight (on the I/O context's thread).
    void abort();
    // Why the last operation failed with ec: its time-out, or the error's text.
    std::string reason(const boost::system::error_code& ec,
                       const boost::posix_time::time_duration& time_limit) const;
    // " (<direction> <host_port>)" of the last connect, to follow a failed step's
    // reason; empty before any connect.
    std::string peer(const char* direction) const;

    boost::asio::io_context io_context_;
    HostResolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    // A steady clock: a change of the wall clock neither cuts nor stretches a limit.
    boost::asio::steady_timer deadline_;
    boost::asio::streambuf input_buffer_;
    bool timed_out_;
    std::string peer_;  // host_port of the last connect
    NetworkStop* stop_;
    NetworkStop::Watch watch_;  // last: no abort is posted once the others start to go
};

}  // namespace Quessel
}  // namespace Norvane
