#pragma once

#include <cstddef>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace yrd {

// One message socket. A send or receive that would block (EAGAIN) returns false or 0; every
// other failure of the transport throws zmq::error_t. A socket is used by one thread at a time.
class ISocket {
public:
    virtual ~ISocket() = default;

    virtual void setsockopt(int option, const void* value, size_t length) = 0;
    // `length` holds the capacity of `value` on entry and the option's size on return.
    virtual void getsockopt(int option, void* value, size_t* length) = 0;

    // True when the transport took the message; false when it would block (the message then
    // stays the caller's).
    virtual bool send(zmq::message_t& message, int flags) = 0;
    virtual bool send(zmq::message_t&& message, int flags) = 0;
    // The number of bytes sent, 0 when the send would block.
    virtual size_t send(const void* data, size_t length, int flags) = 0;

    // Clears `message`, then receives frames for as long as the last one carries the "more"
    // flag. False as soon as one receive would block; the frames received before stay.
    virtual bool recv(zmq::multipart_t& message, int flags) = 0;
    // True when a frame was received, false when the receive would block.
    virtual bool recv(zmq::message_t& message, int flags) = 0;
    virtual bool recv(zmq::message_t* message, int flags) = 0;
    // The size of the received frame, which may exceed `length` (the excess is cut off); 0
    // when the receive would block.
    virtual size_t recv(void* buffer, size_t length, int flags) = 0;

    virtual void close() = 0;
    virtual void bind(const std::string& endpoint) = 0;
    virtual void unbind(const std::string& endpoint) = 0;
    virtual void connect(const std::string& endpoint) = 0;
    virtual void disconnect(const std::string& endpoint) = 0;
    virtual bool valid() = 0;

    // Blocking receive of one whole message.
    bool recv(zmq::multipart_t& message) { return recv(message, 0); }

    // Sends the frames one by one, each but the last with ZMQ_SNDMORE. When a send is refused,
    // that frame is dropped, the frames not yet sent stay in `message` and the result is false.
    bool send(zmq::multipart_t& message, int flags) {
        while (!message.empty()) {
            const bool last = message.size() == 1;
            const int frame_flags = last ? (flags & ~ZMQ_SNDMORE) : (flags | ZMQ_SNDMORE);
            if (!send(message.pop(), frame_flags)) {
                return false;
            }
        }
        return true;
    }

    // Sets a text option with exactly the text's bytes (no terminating NUL).
    void setsockopt(int option, const std::string& value) {
        setsockopt(option, value.data(), value.size());
    }
};

}  // namespace yrd
