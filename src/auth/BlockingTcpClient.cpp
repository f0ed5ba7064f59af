/*
 * Turns asynchronous Asio operations into blocking calls: connect, write and read_until each start
 * one operation, and run_until drives io_context_ on the calling thread until it ends. A deadline
 * or a requested NetworkStop ends a waiting step through abort, which closes the socket, so a
 * later exchange needs a new connect. The steps share timed_out_ and peer_, from which their error
 * texts say what went wrong and with which server.
 */
#include "auth/BlockingTcpClient.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <exception>

#include "channels/HostPort.h"
#include "otp/StepTimeout.h"

namespace Norvane {
namespace Quessel {

namespace asio = boost::asio;
using boost::system::error_code;

// The stop's callback only posts abort, so the socket and resolver are touched by the thread that
// runs io_context_, and the posted handler also wakes a waiting run_one.
BlockingTcpClient::BlockingTcpClient(NetworkStop* stop)
    : resolver_(io_context_),
      socket_(io_context_),
      deadline_(io_context_),
      input_buffer_(kInputLimit),
      timed_out_(false),
      stop_(stop),
      watch_(stop, [this]() { asio::post(io_context_, [this]() { abort(); }); }) {}

BlockingTcpClient::~BlockingTcpClient() {
    error_code ignored;
    socket_.close(ignored);
}

// Turns a limit into a fixed point in time: 1500 ms becomes now plus 1,500,000 microseconds, and
// an infinite limit never expires.
BlockingTcpClient::Clock::time_point BlockingTcpClient::deadline_after(
    const boost::posix_time::time_duration& time_limit) {
    if (time_limit.is_pos_infinity()) {
        return Clock::time_point::max();
    }
    // Positive infinity is special too, so it has to be handled before this test. The other
    // special values and negative limits expire at once.
    if (time_limit.is_special() || time_limit.is_negative()) {
        return Clock::now();
    }
    return Clock::now() + std::chrono::microseconds(time_limit.total_microseconds());
}

std::string BlockingTcpClient::reason(const error_code& ec,
                                      const boost::posix_time::time_duration& time_limit) const {
    // The deadline ends a step by closing the socket, which the step reports as aborted: the
    // caller is told what happened instead.
    if (timed_out_) {
        return step_timed_out(std::chrono::milliseconds(time_limit.total_milliseconds()));
    }
    return ec.message();
}

// For example " (to localhost:5500)" for a write, or nothing while no connect has set peer_.
std::string BlockingTcpClient::peer(const char* direction) const {
    // A failed step says where it was going: a time-out alone does not tell which server is
    // silent.
    return peer_.empty() ? std::string() : " (" + std::string(direction) + " " + peer_ + ")";
}

void BlockingTcpClient::abort() {
    error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
}

// Uses would_block as the mark of an operation still running; the handler given to start
// overwrites it. The handlers hold a reference to the local result, so they must have run before
// this returns.
template <typename Start>
error_code BlockingTcpClient::run_until(Clock::time_point deadline, Start start) {
    if (stop_ != nullptr && stop_->requested()) {
        return asio::error::operation_aborted;
    }
    error_code result = asio::error::would_block;
    timed_out_ = false;
    deadline_.expires_at(deadline);
    deadline_.async_wait([this, &result](const error_code& ec) {
        // Only a deadline that passes while the operation still runs ends it.
        if (!ec && result == asio::error::would_block) {
            timed_out_ = true;
            abort();
        }
    });
    // The variadic tail lets one handler serve connects, which pass just the error, and transfers,
    // which add a byte count.
    start([&result](const error_code& ec, auto&&...) { result = ec; });
    // The previous step's run() left the context stopped; without a restart run_one would return
    // at once and the loop would spin.
    io_context_.restart();
    // After a time-out the loop goes on until the closed operation delivers its own error.
    while (result == asio::error::would_block) {
        io_context_.run_one();
    }
    // The deadline's handler runs here, before the next operation arms it again.
    deadline_.cancel();
    io_context_.run();
    return result;
}

// Leaves host and port untouched when parsing fails.
Error BlockingTcpClient::split_host_port(const std::string& host_port, std::string& host,
                                         std::string& port) {
    HostPort parts;
    const Error error = HostPort::parse(host_port, parts);
    if (error != Error::NoError) {
        return error;
    }
    host = parts.host;
    port = parts.port;
    return Error::NoError;
}

Error BlockingTcpClient::connect(const std::string& host_port,
                                 const boost::posix_time::time_duration& time_limit) {
    std::string host;
    std::string port;
    const Error split = split_host_port(host_port, host, port);
    if (split != Error::NoError) {
        return split;
    }
    peer_ = host_port;
    const auto failure = [&host_port](const std::string& reason) {
        return Error(Error::CONNECTION_ERROR, "Unable to connect to " + host_port + ": " + reason);
    };
    try {
        // The lookup counts against the limit too: a name server that does not answer ends it.
        const Clock::time_point deadline = deadline_after(time_limit);
        HostResolver::Results endpoints;
        // The results are copied out because the loop below needs them after the handler has
        // returned.
        error_code ec = run_until(deadline, [this, &host, &port, &endpoints](auto handler) {
            resolver_.async_resolve(
                host, port,
                [&endpoints, handler](const error_code& e, const HostResolver::Results& found) {
                    endpoints = found;
                    handler(e);
                });
        });
        if (ec) {
            return failure(reason(ec, time_limit));
        }
        // Stands as the error if the lookup succeeds with an empty list.
        ec = asio::error::host_not_found;
        for (const auto& entry : endpoints) {
            error_code ignored;
            // async_connect opens a closed socket for the entry's own protocol, so one left from
            // an IPv4 attempt is not reused for IPv6.
            socket_.close(ignored);
            ec = run_until(deadline, [this, &entry](auto handler) {
                socket_.async_connect(entry.endpoint(), handler);
            });
            // An abort can close the socket after the connect succeeded but before its handler
            // ran; such a socket does not count as connected.
            if (!ec && socket_.is_open()) {
                return Error::NoError;
            }
            if (timed_out_) {
                break;  // the limit is for the whole call, not for each address
            }
        }
        return failure(reason(ec, time_limit));
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Error BlockingTcpClient::write(const std::string& data,
                               const boost::posix_time::time_duration& time_limit) {
    try {
        // The buffer refers to data without copying it, which holds because run_until returns only
        // once the write has ended.
        const error_code ec = run_until(deadline_after(time_limit), [this, &data](auto handler) {
            asio::async_write(socket_, asio::buffer(data), handler);
        });
        if (ec) {
            return Error(Error::CONNECTION_ERROR,
                         "Unable to write to socket: " + reason(ec, time_limit) + peer("to"));
        }
        return Error::NoError;
    } catch (const std::exception& e) {
        return Error(Error::CONNECTION_ERROR,
                     std::string("Unable to write to socket: ") + e.what() + peer("to"));
    }
}

// Hands over everything buffered, including bytes that arrived after the delimiter. On failure out
// is empty.
Error BlockingTcpClient::read_until(char delimiter,
                                    const boost::posix_time::time_duration& time_limit,
                                    std::string& out) {
    out.clear();
    try {
        const error_code ec =
            run_until(deadline_after(time_limit), [this, delimiter](auto handler) {
                asio::async_read_until(socket_, input_buffer_, delimiter, handler);
            });
        // Asio reports not_found when the buffer is full and still lacks the delimiter.
        if (ec == asio::error::not_found) {
            return Error(Error::CONNECTION_ERROR,
                         "Unable to read from socket: no \"" + std::string(1, delimiter) +
                             "\" within " + std::to_string(kInputLimit) + " bytes" + peer("from"));
        }
        // Bytes received before the failure stay in input_buffer_, so a silent peer can be told
        // from one that sent something else.
        if (ec) {
            return Error(Error::CONNECTION_ERROR,
                         "Unable to read from socket: " + reason(ec, time_limit) + peer("from"));
        }
        const auto bytes = input_buffer_.data();
        out.assign(asio::buffers_begin(bytes), asio::buffers_end(bytes));
        // Without this the next read would find the old delimiter and return the same bytes again.
        input_buffer_.consume(input_buffer_.size());
        return Error::NoError;
    } catch (const std::exception& e) {
        out.clear();
        return Error(Error::CONNECTION_ERROR,
                     std::string("Unable to read from socket: ") + e.what() + peer("from"));
    }
}

}  // namespace Quessel
}  // namespace Norvane
