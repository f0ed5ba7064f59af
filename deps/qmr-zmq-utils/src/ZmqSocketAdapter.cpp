#include "yrd/ZmqSocketAdapter.h"

#include <cerrno>
#include <utility>

namespace yrd {

namespace {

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
}

void ZmqSocketAdapter::getsockopt(int option, void* value, size_t* length) {
    check(zmq_getsockopt(socket_.handle(), option, value, length));
}

bool ZmqSocketAdapter::send(zmq::message_t& message, int flags) {
    return completed(zmq_msg_send(message.handle(), socket_.handle(), flags));
}

bool ZmqSocketAdapter::send(zmq::message_t&& message, int flags) {
    zmq::message_t& frame = message;
    return send(frame, flags);
}

size_t ZmqSocketAdapter::send(const void* data, size_t length, int flags) {
    const int rc = zmq_send(socket_.handle(), data, length, flags);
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
    return completed(zmq_msg_recv(message.handle(), socket_.handle(), flags));
}

bool ZmqSocketAdapter::recv(zmq::message_t* message, int flags) {
    if (message == nullptr) {
        throw zmq::error_t(EFAULT);
    }
    return recv(*message, flags);
}

size_t ZmqSocketAdapter::recv(void* buffer, size_t length, int flags) {
    const int rc = zmq_recv(socket_.handle(), buffer, length, flags);
    return completed(rc) ? static_cast<size_t>(rc) : 0;
}

void ZmqSocketAdapter::close() {
    socket_.close();
    context_ = nullptr;
}

void ZmqSocketAdapter::bind(const std::string& endpoint) {
    check(zmq_bind(socket_.handle(), endpoint.c_str()));
}

void ZmqSocketAdapter::unbind(const std::string& endpoint) {
    check(zmq_unbind(socket_.handle(), endpoint.c_str()));
}

void ZmqSocketAdapter::connect(const std::string& endpoint) {
    check(zmq_connect(socket_.handle(), endpoint.c_str()));
}

void ZmqSocketAdapter::disconnect(const std::string& endpoint) {
    check(zmq_disconnect(socket_.handle(), endpoint.c_str()));
}

bool ZmqSocketAdapter::valid() {
    return socket_.handle() != nullptr;
}

}  // namespace yrd
