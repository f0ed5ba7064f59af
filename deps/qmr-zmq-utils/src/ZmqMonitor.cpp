#include "yrd/ZmqMonitor.h"

#include <cstring>
#include <exception>
#include <utility>

#include <zmq.hpp>

#include "ThroughSignals.h"
#include "platform/WakePipe.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/ZmqSocketAdapter.h"
#include "zarn/zarn_Log.h"

namespace yrd {

namespace {

constexpr int WAIT_MS = 1000;
constexpr size_t EVENT_FRAME_SIZE = 6;  // uint16 event number, int32 value

}  // namespace

ZmqMonitor::ZmqMonitor()
    : address_("inproc://" + LockingUuidGenerator::process().generateString()),
      wake_(std::make_unique<platform::WakePipe>()) {}

ZmqMonitor::~ZmqMonitor() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (monitoring_) {
        // The owner should have detached on the socket's thread. Closing the PAIR socket while
        // the transport still writes to it would block the monitored socket for good, so the
        // monitoring is ended here as a last resort.
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "ZmqMonitor on address [" << address_ << "] destroyed while still attached");
        monitoring_ = false;
        if (monitored_->valid()) {
            zmq_socket_monitor(static_cast<ZmqSocketAdapter*>(monitored_.get())->handle(), nullptr,
                               0);
        }
    }
    // A PAIR socket still being read would mean that the monitor thread outlives its monitor,
    // which the owner must prevent; it is left to that thread.
    if (pair_ != nullptr && !pair_in_loop_) {
        zmq_close(pair_);
        pair_ = nullptr;
    }
}

bool ZmqMonitor::attach(const std::shared_ptr<ISocket>& socket) {
    auto* adapter = dynamic_cast<ZmqSocketAdapter*>(socket.get());
    if (adapter == nullptr) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Cannot start ZmqMonitor with socket of the given type");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (monitored_) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "ZmqMonitor on address [" << address_ << "] is already attached");
        return false;
    }
    // The PAIR socket connects first (the in-process transport accepts a connection before the
    // bind): the transport writes events with blocking sends, so from the first event on there
    // must be a reader, and a failed set-up then never has to end a monitoring without one.
    // No receive limit either, so that the events of a monitor that is not being read pile up
    // here instead of stalling the monitored socket.
    void* pair = zmq_socket(adapter->contextHandle(), ZMQ_PAIR);
    if (pair == nullptr) {
        throw zmq::error_t();
    }
    const int linger = 0;
    const int unlimited = 0;
    if (zmq_setsockopt(pair, ZMQ_LINGER, &linger, sizeof(linger)) != 0 ||
        zmq_setsockopt(pair, ZMQ_RCVHWM, &unlimited, sizeof(unlimited)) != 0 ||
        through_signals([&] { return zmq_connect(pair, address_.c_str()); }) != 0 ||
        through_signals([&] {
            return zmq_socket_monitor(adapter->handle(), address_.c_str(), ZMQ_EVENT_ALL);
        }) != 0) {
        const zmq::error_t error;
        zmq_close(pair);
        throw error;
    }
    monitored_ = socket;
    monitoring_ = true;
    pair_ = pair;
    attached_cv_.notify_all();
    return true;
}

void ZmqMonitor::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!monitoring_) {
        return;
    }
    monitoring_ = false;
    detached_ = true;
    // Called on the socket's own thread: the socket is either open, or already closed by that
    // thread (which ended the monitoring with it).
    if (monitored_->valid()) {
        zmq_socket_monitor(static_cast<ZmqSocketAdapter*>(monitored_.get())->handle(), nullptr, 0);
    }
    if (pair_ != nullptr && !pair_in_loop_) {
        zmq_close(pair_);
        pair_ = nullptr;
    }
    attached_cv_.notify_all();
}

void ZmqMonitor::start(std::shared_ptr<ISocket> socket) {
    if (dynamic_cast<ZmqSocketAdapter*>(socket.get()) == nullptr) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Cannot start ZmqMonitor with socket of the given type");
        return;
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Starting monitor on address [" << address_ << "]");
    void* pair = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_requested_ || started_) {
            return;
        }
        started_ = true;
        running_ = true;
        attached_cv_.wait(lock,
                          [this] { return stop_requested_ || pair_ != nullptr || detached_; });
        if (!stop_requested_ && pair_ == nullptr) {
            // Attached and detached again before this thread took over: nothing left to read.
            attached_cv_.wait(lock, [this] { return stop_requested_; });
        }
        if (stop_requested_) {
            running_ = false;
            return;
        }
        if (monitored_ != socket) {
            running_ = false;
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Cannot start ZmqMonitor on address ["
                                               << address_ << "]: attached to another socket");
            return;
        }
        pair = pair_;
        pair_in_loop_ = true;
    }

    const bool terminated = readEvents(pair);

    std::lock_guard<std::mutex> lock(mutex_);
    pair_in_loop_ = false;
    // While the transport still monitors, the PAIR socket must stay open for it and `detach`
    // closes it. A terminating context writes no more events.
    if (!monitoring_ || terminated) {
        zmq_close(pair_);
        pair_ = nullptr;
    }
}

void ZmqMonitor::stop() {
    ZARN_DEBUG(zarn::DEB_TRACE, "Stopping monitor on address [" << address_ << "]");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
        running_ = false;
    }
    attached_cv_.notify_all();
    wake_->signal();
}

bool ZmqMonitor::readEvents(void* pair) {
    if (auto started = startedCallback()) {
        try {
            started();
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Error in monitor callback: " << e.what());
        }
    }
    while (running_) {
        try {
            // The wake-up pipe ends the wait as soon as `stop` is called; without one (no
            // descriptor left) the poll's time-out does.
            zmq_pollitem_t items[2] = {{pair, 0, ZMQ_POLLIN, 0},
                                       {nullptr, wake_->readFd(), ZMQ_POLLIN, 0}};
            const int ready = zmq_poll(items, wake_->readFd() >= 0 ? 2 : 1, WAIT_MS);
            if (ready < 0 && zmq_errno() == EINTR) {
                continue;  // a signal, no failure: the wait begins again
            }
            if (ready < 0) {
                throw zmq::error_t();
            }
            // Everything that is waiting, so that a burst is handed on without a wait each.
            while ((items[0].revents & ZMQ_POLLIN) != 0 && running_ && readEvent(pair)) {
            }
        } catch (const zmq::error_t& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Error [" << e.what() << "] monitoring address  [" << address_ << "]");
            running_ = false;
            if (e.num() == ETERM) {
                return true;
            }
        }
    }
    return false;
}

bool ZmqMonitor::readEvent(void* pair) {
    zmq::message_t header;
    if (through_signals([&] { return zmq_msg_recv(header.handle(), pair, ZMQ_DONTWAIT); }) < 0) {
        if (zmq_errno() == EAGAIN) {
            return false;
        }
        throw zmq::error_t();
    }
    std::string endpoint;
    bool more = header.more();
    if (more) {
        zmq::message_t address;
        if (through_signals([&] { return zmq_msg_recv(address.handle(), pair, ZMQ_DONTWAIT); }) <
            0) {
            throw zmq::error_t();
        }
        endpoint.assign(static_cast<const char*>(address.data()), address.size());
        more = address.more();
    }
    // Frames beyond the two of an event are not expected; drop them with the event.
    while (more) {
        zmq::message_t extra;
        if (through_signals([&] { return zmq_msg_recv(extra.handle(), pair, ZMQ_DONTWAIT); }) < 0) {
            throw zmq::error_t();
        }
        more = extra.more();
    }
    if (header.size() < EVENT_FRAME_SIZE) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Malformed event of " << header.size()
                                                             << " bytes on monitor address ["
                                                             << address_ << "]");
        return true;
    }
    uint16_t event = 0;
    int32_t value = 0;
    std::memcpy(&event, header.data(), sizeof(event));
    std::memcpy(&value, static_cast<const char*>(header.data()) + sizeof(event), sizeof(value));
    dispatch(event, value, endpoint);
    return true;
}

void ZmqMonitor::dispatch(uint16_t event, int32_t value, const std::string& endpoint) {
    Kind kind = Kind::UNKNOWN;
    switch (event) {
        case ZMQ_EVENT_MONITOR_STOPPED:
            return;
        case ZMQ_EVENT_CONNECTED:
            kind = Kind::CONNECTED;
            break;
        case ZMQ_EVENT_CONNECT_DELAYED:
            kind = Kind::CONNECT_DELAYED;
            break;
        case ZMQ_EVENT_CONNECT_RETRIED:
            kind = Kind::CONNECT_RETRIED;
            break;
        case ZMQ_EVENT_LISTENING:
            kind = Kind::LISTENING;
            break;
        case ZMQ_EVENT_BIND_FAILED:
            kind = Kind::BIND_FAILED;
            break;
        case ZMQ_EVENT_ACCEPTED:
            kind = Kind::ACCEPTED;
            break;
        case ZMQ_EVENT_ACCEPT_FAILED:
            kind = Kind::ACCEPT_FAILED;
            break;
        case ZMQ_EVENT_CLOSED:
            kind = Kind::CLOSED;
            break;
        case ZMQ_EVENT_CLOSE_FAILED:
            kind = Kind::CLOSE_FAILED;
            break;
        case ZMQ_EVENT_DISCONNECTED:
            kind = Kind::DISCONNECTED;
            break;
        default:
            break;
    }
    const Callback handler = callback(kind);
    if (!handler) {
        return;
    }
    try {
        handler(Event{event, value}, endpoint);
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Error in monitor callback: " << e.what());
    }
}

}  // namespace yrd
