#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "yrd/ISocketMonitor.h"

namespace yrd {

namespace platform {
class WakePipe;
}

// ISocketMonitor over the transport's socket monitor: the transport publishes the events of the
// monitored socket on an in-process address, and the monitor's own PAIR socket reads them.
//
// `attach` (on the monitored socket's thread) starts the transport's monitoring and makes the
// PAIR socket; `start` (on the monitor thread) takes the PAIR socket over and reads events until
// `stop`; `detach` (on the monitored socket's thread, before that socket is closed) ends the
// monitoring. The transport writes events with blocking sends, so the PAIR socket stays open
// (with no receive limit) until the monitoring has ended: whichever of the end of `start` and
// `detach` comes last closes it.
class ZmqMonitor : public ISocketMonitor {
public:
    ZmqMonitor();
    ~ZmqMonitor() override;

    ZmqMonitor(const ZmqMonitor&) = delete;
    ZmqMonitor& operator=(const ZmqMonitor&) = delete;

    void start(std::shared_ptr<ISocket> socket) override;
    void stop() override;
    bool attach(const std::shared_ptr<ISocket>& socket) override;
    void detach() override;

    // The in-process endpoint on which the events are published.
    const std::string& address() const { return address_; }

private:
    // True when the loop ended because the context is being terminated.
    bool readEvents(void* pair);
    bool readEvent(void* pair);
    void dispatch(uint16_t event, int32_t value, const std::string& endpoint);

    std::atomic<bool> running_{false};
    const std::string address_;
    // Wakes the event poll at `stop`, so that a monitor ends at once, not at the poll's time-out.
    const std::unique_ptr<platform::WakePipe> wake_;

    std::mutex mutex_;
    std::condition_variable attached_cv_;
    bool stop_requested_ = false;
    bool started_ = false;                // `start` runs only once
    bool monitoring_ = false;             // the transport publishes events of `monitored_`
    bool detached_ = false;               // the monitoring has been ended by `detach`
    std::shared_ptr<ISocket> monitored_;  // set by `attach`
    void* pair_ = nullptr;                // the PAIR socket, until it is closed
    bool pair_in_loop_ = false;           // `start` is reading `pair_`
};

}  // namespace yrd
