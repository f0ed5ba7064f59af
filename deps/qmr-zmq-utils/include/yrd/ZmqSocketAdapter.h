#pragma once

#include <cstddef>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "yrd/ISocket.h"

namespace yrd {

// An ISocket over one ZeroMQ socket. EAGAIN is an ordinary result (false or 0); any other
// failure throws zmq::error_t carrying the transport's error number. A signal that interrupts a
// call (EINTR) is no failure: the call is made again, and a send or receive bounded by the
// socket's time-out waits again only for what is left of it.
class ZmqSocketAdapter : public ISocket {
public:
    // Creates the socket in `context` at once; throws zmq::error_t when it cannot.
    ZmqSocketAdapter(zmq::context_t& context, int type);
    ~ZmqSocketAdapter() override;

    ZmqSocketAdapter(const ZmqSocketAdapter&) = delete;
    ZmqSocketAdapter& operator=(const ZmqSocketAdapter&) = delete;

    using ISocket::recv;
    using ISocket::send;
    using ISocket::setsockopt;

    void setsockopt(int option, const void* value, size_t length) override;
    void getsockopt(int option, void* value, size_t* length) override;

    bool send(zmq::message_t& message, int flags) override;
    bool send(zmq::message_t&& message, int flags) override;
    size_t send(const void* data, size_t length, int flags) override;

    bool recv(zmq::multipart_t& message, int flags) override;
    bool recv(zmq::message_t& message, int flags) override;
    bool recv(zmq::message_t* message, int flags) override;
    size_t recv(void* buffer, size_t length, int flags) override;

    void close() override;
    void bind(const std::string& endpoint) override;
    void unbind(const std::string& endpoint) override;
    void connect(const std::string& endpoint) override;
    void disconnect(const std::string& endpoint) override;
    bool valid() override;

    // The underlying socket, for the poll set and the socket monitor; null once closed.
    zmq::socket_t& socket() { return socket_; }
    void* handle() { return socket_.handle(); }
    // The context the socket was made in; null once closed.
    void* contextHandle() const { return context_; }

private:
    zmq::socket_t socket_;
    void* context_;
    // ZMQ_RCVTIMEO and ZMQ_SNDTIMEO as last set through setsockopt (the transport's default: -1).
    int receive_timeout_ms_ = -1;
    int send_timeout_ms_ = -1;
};

}  // namespace yrd
