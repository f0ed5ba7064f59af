#include "yrd/ZmqSocketAdapter.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "ThroughSignals.h"

namespace yrd {

namespace {

using Clock = std::chrono::steady_clock;

// A send or receive made through signals. One that may wait for the socket's time-out
// (`timeout_ms` of `option`, above 0) waits again after an interruption only for what is left of
// it, from one deadline: the option is narrowed for the call made again and put back after it,
// so that no number of signals makes the wait longer or cuts it short.
template <typename Call>
int waiting_call(void* socket, int flags, int option, int timeout_ms, Call call) {
    if ((flags & ZMQ_DONTWAIT) != 0 || timeout_ms <= 0) {
        return through_signals(call);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int rc = call();
    if (rc >= 0 || zmq_errno() != EINTR) {
        return rc;
    }
    do {
        // Rounded up: a wait that ended a fraction of a millisecond early is not over; at the
        // deadline the call is made once more without waiting.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int wait_ms = left > 0 ? static_cast<int>(left) : 0;
        zmq_setsockopt(socket, option, &wait_ms, sizeof(wait_ms));
        rc = call();
    } while (rc < 0 && zmq_errno() == EINTR);
    const int error = zmq_errno();
    zmq_setsockopt(socket, option, &timeout_ms, sizeof(timeout_ms));
    errno = error;
    return rc;
}

// A transport result below zero: false for "would block", else the transport's error thrown.
bool completed(int rc) {
    if (rc >= 0) {
        return true;
    }
    const int error = zmq_errno();
    if (error == EAGAIN) {
        return false;
    }
    throw zmq::error_t(error);
}

void check(int rc) {
    if (rc != 0) {
        throw zmq::error_t();
    }
}

}  // namespace

ZmqSocketAdapter::ZmqSocketAdapter(zmq::context_t& context, int type)
    : socket_(context, type), context_(context.handle()) {}

ZmqSocketAdapter::~ZmqSocketAdapter() {
    close();
}

void ZmqSocketAdapter::setsockopt(int option, const void* value, size_t length) {
    check(zmq_setsockopt(socket_.handle(), option, value, length));
    // Kept for the waits that a signal interrupts (see waiting_call).
    if ((option == ZMQ_RCVTIMEO || option == ZMQ_SNDTIMEO) && length == sizeof(int)) {
        (option == ZMQ_RCVTIMEO ? receive_timeout_ms_ : send_timeout_ms_) =
            *static_cast<const int*>(value);
    }
}

void ZmqSocketAdapter::getsockopt(int option, void* value, size_t* length) {
    check(through_signals([&] { return zmq_getsockopt(socket_.handle(), option, value, length); }));
}

bool ZmqSocketAdapter::send(zmq::message_t& message, int flags) {
    void* const socket = socket_.handle();
    return completed(waiting_call(socket, flags, ZMQ_SNDTIMEO, send_timeout_ms_,
                                  [&] { return zmq_msg_send(message.handle(), socket, flags); }));
}

bool ZmqSocketAdapter::send(zmq::message_t&& message, int flags) {
    zmq::message_t& frame = message;
    return send(frame, flags);
}

size_t ZmqSocketAdapter::send(const void* data, size_t length, int flags) {
    void* const socket = socket_.handle();
    const int rc = waiting_call(socket, flags, ZMQ_SNDTIMEO, send_timeout_ms_,
                                [&] { return zmq_send(socket, data, length, flags); });
    return completed(rc) ? static_cast<size_t>(rc) : 0;
}

bool ZmqSocketAdapter::recv(zmq::multipart_t& message, int flags) {
    message.clear();
    for (;;) {
        zmq::message_t frame;
        if (!recv(frame, flags)) {
            return false;
        }
        const bool more = frame.more();
        message.add(std::move(frame));
        if (!more) {
            return true;
        }
    }
}

bool ZmqSocketAdapter::recv(zmq::message_t& message, int flags) {
    void* const socket = socket_.handle();
    return completed(waiting_call(socket, flags, ZMQ_RCVTIMEO, receive_timeout_ms_,
                                  [&] { return zmq_msg_recv(message.handle(), socket, flags); }));
}

bool ZmqSocketAdapter::recv(zmq::message_t* message, int flags) {
    if (message == nullptr) {
        throw zmq::error_t(EFAULT);
    }
    return recv(*message, flags);
}

size_t ZmqSocketAdapter::recv(void* buffer, size_t length, int flags) {
    void* const socket = socket_.handle();
    const int rc = waiting_call(socket, flags, ZMQ_RCVTIMEO, receive_timeout_ms_,
                                [&] { return zmq_recv(socket, buffer, length, flags); });
    return completed(rc) ? static_cast<size_t>(rc) : 0;
}

void ZmqSocketAdapter::close() {
    socket_.close();
    context_ = nullptr;
}

void ZmqSocketAdapter::bind(const std::string& endpoint) {
    check(through_signals([&] { return zmq_bind(socket_.handle(), endpoint.c_str()); }));
}

void ZmqSocketAdapter::unbind(const std::string& endpoint) {
    check(through_signals([&] { return zmq_unbind(socket_.handle(), endpoint.c_str()); }));
}

void ZmqSocketAdapter::connect(const std::string& endpoint) {
    check(through_signals([&] { return zmq_connect(socket_.handle(), endpoint.c_str()); }));
}

void ZmqSocketAdapter::disconnect(const std::string& endpoint) {
    check(through_signals([&] { return zmq_disconnect(socket_.handle(), endpoint.c_str()); }));
}

bool ZmqSocketAdapter::valid() {
    return socket_.handle() != nullptr;
}

}  // namespace yrd
