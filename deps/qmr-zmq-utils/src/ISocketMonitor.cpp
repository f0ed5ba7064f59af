/*
 * Keeps a monitor's callbacks in one table indexed by event kind; setting and copying share a
 * mutex, so one thread may replace a callback while another reads it.
 */
#include "yrd/ISocketMonitor.h"

#include <utility>

namespace yrd {

ISocketMonitor& ISocketMonitor::onConnected(Callback callback) {
    setCallback(Kind::CONNECTED, std::move(callback));
    return *this;
}

ISocketMonitor& ISocketMonitor::onDisconnected(Callback callback) {
    setCallback(Kind::DISCONNECTED, std::move(callback));
    return *this;
}

ISocketMonitor& ISocketMonitor::onClosed(Callback callback) {
    setCallback(Kind::CLOSED, std::move(callback));
    return *this;
}

std::function<void()> ISocketMonitor::startedCallback() const {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    return started_;
}

// Gives an empty function when none was set for `kind`; calling that would throw
// std::bad_function_call.
ISocketMonitor::Callback ISocketMonitor::callback(Kind kind) const {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    return callbacks_[static_cast<int>(kind)];
}

void ISocketMonitor::setCallback(Kind kind, Callback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callbacks_[static_cast<int>(kind)] = std::move(callback);
}

}  // namespace yrd
