#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "yrd/ISocket.h"

namespace yrd {

// Reports the connection events of one socket to callbacks.
//
// The monitored socket belongs to its owner's thread, so monitoring is set up and ended there:
// the owner calls `attach` after creating the socket and `detach` before closing it. `start`
// runs on a thread given to the monitor: it waits for the attachment, then hands the events on
// to the callbacks until `stop`. A `stop` that comes before `start` makes `start` return at once.
class ISocketMonitor {
public:
    struct Event {
        uint16_t event;  // the transport's event number (ZMQ_EVENT_*)
        int32_t value;   // a descriptor, an error number or an interval, by event
    };
    using Callback = std::function<void(const Event&, const std::string& address)>;

    virtual ~ISocketMonitor() = default;

    // Blocks the calling thread while monitoring `socket`; returns after `stop` or a failure.
    virtual void start(std::shared_ptr<ISocket> socket) = 0;
    // From any thread; never waits.
    virtual void stop() = 0;
    // On the socket's own thread: starts the transport's monitoring of `socket`. False (after
    // an ERROR line) when the socket cannot be monitored or the monitor is already attached;
    // throws zmq::error_t when the transport refuses.
    virtual bool attach(const std::shared_ptr<ISocket>& socket) = 0;
    // On the socket's own thread, before the socket is closed: ends the monitoring. Harmless
    // when not attached or already detached.
    virtual void detach() = 0;

    ISocketMonitor& onConnected(Callback callback);
    ISocketMonitor& onDisconnected(Callback callback);
    ISocketMonitor& onClosed(Callback callback);

protected:
    enum class Kind {
        CONNECTED,
        CONNECT_DELAYED,
        CONNECT_RETRIED,
        LISTENING,
        BIND_FAILED,
        ACCEPTED,
        ACCEPT_FAILED,
        CLOSED,
        CLOSE_FAILED,
        DISCONNECTED,
        UNKNOWN,
        COUNT
    };

    // Copies, so that a callback replaced meanwhile cannot change under its caller.
    std::function<void()> startedCallback() const;
    Callback callback(Kind kind) const;
    void setCallback(Kind kind, Callback callback);

private:
    mutable std::mutex callback_mutex_;
    std::function<void()> started_;
    Callback callbacks_[static_cast<int>(Kind::COUNT)];
};

}  // namespace yrd
