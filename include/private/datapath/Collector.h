#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Error.h"
#include "QXConsumer.h"
#include "datapath/NotifyQueue.h"
#include "datapath/SourcedDataQueue.h"
#include "zarn/zarn_LogThrottle.h"
#include "zarn/zarn_networking.h"

namespace yrd {
class TimerManager;
}  // namespace yrd

namespace Norvane {
namespace Quessel {

class LatencyTracker;

// The last stage of the data path. One poll thread gathers the decoded messages of every
// producer (Workers, recovery channel, out-of-band snapshot channel) and sorts them into one
// queue per application callback: the callback registered for the producer's data source whose
// topic prefix is the longest one that begins the message's topic. The application waits on the
// callbacks' descriptors itself and calls dispatch_fd, or calls dispatch; callbacks always run on
// the dispatching thread.
//
// Lock order: the collector's mutex before a notification queue's mutex or the poll set's mutex.
class Collector {
public:
    // One registered callback. Shared between the maps and any dispatch or push in progress, so
    // a registration removed meanwhile stays valid until they finish; its queue (and so the
    // application's descriptor) closes when the last reference goes.
    struct QueueInfo {
        QueueInfo(const std::string& prefix, QXConsumer::DataCallback callback, void* closure,
                  QXConsumer::DataSource source);

        const std::string prefix;
        NotifyQueue queue;
        const QXConsumer::DataCallback callback;
        void* const closure;
        const QXConsumer::DataSource source;
        // The thread draining the queue and running the callback, if any: one at a time, so
        // that the callback never runs on two threads at once and sees its messages in order.
        std::atomic<std::thread::id> drainer{};
        // Left by a dispatch_fd that found the queue being drained: its caller may have taken the
        // edge of a wake-up byte that the drain will not read, so the drainer signals the queue
        // afresh once it is done (release_drain).
        std::atomic<bool> passed_over{false};
        // Set when the registration is removed: no call of the callback starts afterwards, and
        // what its queue still holds is never delivered.
        std::atomic<bool> removed{false};
    };

    // What one attempt to serve a registration did.
    enum class Served {
        DELIVERED,       // drained, and the callback ran for every message taken
        BUSY_ELSEWHERE,  // another thread is draining it: passed over
        BUSY_HERE,       // this thread is draining it already (a callback dispatching again)
    };

    // The descriptors dispatch waits on, each with its registration. Changes go to a pending
    // set; a poll takes an immutable snapshot of it, so registering and unregistering never wait
    // for a dispatch in progress, and several threads may poll at once. A snapshot keeps the
    // registrations it polls alive, so no descriptor is closed (and its number reused) under a
    // poll that is waiting on it.
    class FdPollSet {
    public:
        using Serve = std::function<bool(const std::shared_ptr<QueueInfo>&)>;

        // False when fd is already in the set (nothing changes).
        bool add(uint64_t fd, std::shared_ptr<QueueInfo> queue);
        // False when fd is not in the set.
        bool remove(uint64_t fd);
        // Waits at most timeout_ms (negative: no limit) for readability and calls serve with
        // the registration of every readable descriptor, in order, until serve returns false.
        // The order is the set's, begun behind the descriptor whose serve threw last and ending
        // with it: a registration whose callback throws at every call delays the others and
        // never starves them. serve's exception passes through.
        // An empty set has nothing to wait on: the poll then waits until a descriptor is added,
        // the set is stopped or the time-out passes, and succeeds, so that a dispatch loop run
        // before any registration does not spin. `stop_socket` is watched with the set: once it
        // is readable the poll succeeds at once and serves nothing (without it, the wait is cut
        // into short slices between which stop() is looked at).
        Error poll(int timeout_ms, zarn::sys_socket_t stop_socket, const Serve& serve);
        // Ends the waits of empty polls (and of polls without a stop socket), now and later.
        void stop();

    private:
        struct Snapshot {
            std::vector<zarn::sys_pollfd> items;
            std::vector<std::shared_ptr<QueueInfo>> queues;
        };

        std::mutex mutex_;
        std::condition_variable added_;  // a descriptor was added, or the set stopped
        bool stopped_ = false;

        bool stopped();
        Snapshot pending_;
        std::shared_ptr<const Snapshot> active_;  // empty when pending_ changed since
        // The descriptor whose serve threw last (none: the invalid socket): the next poll serves
        // the others first.
        std::atomic<zarn::sys_socket_t> last_thrower_{zarn::SYS_INVALID_SOCKET};
    };

    // No thread yet: start() runs the poll thread once every producer has opened its queue.
    // queue_limit bounds each callback's queue (0: no bound; the consumer's high-water mark):
    // what a full queue cannot take is dropped, counted and logged by the queue.
    Collector(std::vector<SourcedDataQueue> producers,
              std::shared_ptr<LatencyTracker> latency_tracker,
              std::shared_ptr<yrd::TimerManager> timer_manager, size_t queue_limit = 0);
    // Stops, if nobody did.
    ~Collector();

    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Starts the poll thread, which reads the producers' descriptors once. Later calls do
    // nothing.
    void start();
    // Stops for good, from any thread but the poll thread (a data callback included): the poll
    // thread ends and is joined, every dispatch waiting (for readability, for another thread's
    // drain, or for a registration) returns, as does any dispatch made later, a dispatch in
    // progress runs no further callback once the current one returns, and every
    // unregister_callback waiting for a callback's call returns. The collector stays valid
    // for whoever still holds it, so a thread inside dispatch or dispatch_fd (which must hold it,
    // as the consumer does for the length of each call) finishes its call on live memory.
    void stop();

    // On success fd is the new registration's descriptor.
    Error register_callback(const std::string& prefix, QXConsumer::DataCallback callback,
                            void* closure, QXConsumer::DataSource source, uint64_t& fd);
    // The descriptor of an existing registration.
    Error get_notify_socket(const std::string& prefix, QXConsumer::DataSource source, uint64_t& fd);
    // Once they return, the registration's callback is never called again, and no call of it
    // runs on another thread: a call in progress there is waited for. Three exceptions, so that
    // nothing waits for ever: called from inside that very callback (on this thread, directly or
    // through a dispatch it made), the call in progress finishes after this returns; called from
    // inside any data callback, a call running on another thread is not waited for (it may be
    // waiting for this thread in turn); and once the collector is stopped, nothing is waited for
    // and a wait under way ends (the call may be destroying the consumer, whose shutdown stops
    // the collector before it joins the event thread, which may be in here). What the
    // registration's queue holds is discarded.
    Error unregister_callback(const std::string& prefix, QXConsumer::DataSource source);
    Error unregister_callback(uint64_t fd);

    // Waits at most timeout_ms milliseconds (negative: no limit) for any registration's
    // descriptor to become readable and dispatches each readable one. With nothing registered it
    // waits for the time-out, or without one until something is registered. A callback's
    // exception leaves it (see dispatch_fd); the next dispatch serves the other readable
    // descriptors before it comes back to that callback's.
    Error dispatch(long timeout_ms);
    // Runs the registration's callback for every message waiting in its queue, oldest first;
    // each message is destroyed as soon as its callback returns. A queue that another thread is
    // draining (or this one, from inside a callback) is passed over: nothing is delivered, and
    // the result is success. The pass is not lost: when that drain ends and messages still wait,
    // the queue gets a fresh wake-up byte, so the descriptor is readable again with a new edge.
    // An edge-triggered epoll set shared by several threads (with or without EPOLLONESHOT) may
    // therefore call dispatch_fd once per event and rely on a new event for whatever is left.
    // A callback's exception leaves dispatch_fd (and dispatch) uncaught; the message it threw at
    // counts as delivered, and the rest of the batch goes back to the head of the queue where it
    // lies, whatever its length, and the descriptor is readable again with a new edge
    // (NotifyQueue::put_back). The next call delivers those first, then what arrived since.
    Error dispatch_fd(uint64_t fd);

private:
    using PrefixMap = std::map<std::string, std::shared_ptr<QueueInfo>>;
    static constexpr int kSourceCount = 3;

    // The poll thread's memory of where each topic went: valid while the registrations have not
    // changed (same generation), so that a message is routed without the collector's mutex or a
    // scan of the prefixes. An empty entry means "nobody listens".
    struct RouteCache {
        uint64_t generation = 0;
        std::unordered_map<std::string, std::weak_ptr<QueueInfo>> routes[kSourceCount];
        // The topics that nobody listened to and that a WARN line named or counted, kept across
        // generations so that a topic is named once however the registrations change.
        std::unordered_set<std::string> unmatched[kSourceCount];
        zarn::LogThrottle unmatched_lines{kUnmatchedReportMs};
        bool unmatched_held_back = false;  // topics counted that no line has reported yet
    };
    // At most one line naming a topic nobody listens to per interval; the rest are counted.
    static constexpr int64_t kUnmatchedReportMs = 10000;

    static bool valid_source(QXConsumer::DataSource source);

    void run();

    std::shared_ptr<QueueInfo> find_queue(uint64_t fd);
    std::shared_ptr<QueueInfo> find_queue(const std::string& prefix, QXConsumer::DataSource source);
    // The registration of source whose prefix is the longest one that begins topic.
    std::shared_ptr<QueueInfo> find_queue_for_topic(const std::string& topic,
                                                    QXConsumer::DataSource source);
    // find_queue_for_topic through the cache; `source` must be valid.
    std::shared_ptr<QueueInfo> cached_queue_for_topic(RouteCache& cache, const std::string& topic,
                                                      QXConsumer::DataSource source);
    // A topic that no registration matches was looked up: named in a WARN line the first time,
    // within the rate bound.
    static void note_unmatched(RouteCache& cache, const std::string& topic,
                               QXConsumer::DataSource source);
    // Reports the topics counted but not named, once the rate bound allows a line.
    static void report_unmatched_held_back(RouteCache& cache);
    Error remove_queue(const std::shared_ptr<QueueInfo>& info);
    // remove_queue, then the wait that unregister_callback promises.
    Error unregister(const std::shared_ptr<QueueInfo>& info);
    // Returns once no call of the callback runs on another thread (see unregister_callback).
    void wait_for_calls(const QueueInfo& info);
    // Drains the registration's queue and runs its callback for each message taken, unless a
    // thread drains it already. `for_edge`: the caller (dispatch_fd) was woken by the queue's
    // descriptor in a set of the application's own, possibly edge-triggered, so a pass leaves
    // word for the drainer (passed_over) rather than just returning.
    Served dispatch_queue(QueueInfo& info, bool for_edge);
    // Runs the registration's callback for the messages of `batch` from `from` on, each
    // destroyed as soon as its callback returns, until the registration is removed or the
    // collector stops. A callback's exception passes through, once keep_undelivered has run.
    void deliver(QueueInfo& info, QueuedBatch& batch, size_t from);
    // After the callback threw at batch[thrown] while this thread drained the registration's
    // queue: that message counts as delivered, and what `batch` holds behind it goes back at the
    // head of the queue where it lies (NotifyQueue::put_back: nothing is moved), unless the
    // registration was removed or the collector stopped meanwhile (what is left is then
    // discarded, as when no exception is thrown). Throws nothing.
    void keep_undelivered(QueueInfo& info, QueuedBatch& batch, size_t thrown);
    // Gives the drain of a queue up; if a dispatch_fd passed it over meanwhile, takes it back
    // just long enough to signal the queue afresh, until no pass is left unanswered.
    static void release_drain(QueueInfo& info);
    // Called when a thread stops draining a queue: wakes the dispatchers that passed it over.
    void drain_ended();
    // Waits until a drain that began before `drains_seen` was read has ended, or the deadline
    // passes (none: no limit).
    void wait_for_drain(uint64_t drains_seen,
                        const std::chrono::steady_clock::time_point* deadline);

    // Declared so that they go in the reverse order: the poll set, the registrations, the
    // producers, and the timer manager only after every queue that armed a timer on it.
    std::shared_ptr<yrd::TimerManager> timer_manager_;
    std::shared_ptr<LatencyTracker> latency_tracker_;
    std::vector<SourcedDataQueue> producers_;  // fixed at construction
    const size_t queue_limit_;

    std::mutex mutex_;  // guards the prefix maps and queues_by_fd_
    std::map<uint64_t, std::shared_ptr<QueueInfo>> queues_by_fd_;
    PrefixMap queues_by_prefix_[kSourceCount];
    FdPollSet poll_set_;
    // Bumped under mutex_ by every change of the prefix maps.
    std::atomic<uint64_t> generation_{1};

    // Dispatchers that passed over queues being drained wait here for one of those drains to
    // end rather than poll the same readable descriptor again and again, and so do
    // unregister_callback calls for the callback's call in progress.
    std::atomic<uint64_t> drains_ended_{0};
    std::atomic<int> drain_waiters_{0};
    std::mutex drain_mutex_;
    std::condition_variable drain_cv_;

    std::atomic<bool> running_{true};
    // A loopback pair whose read end the poll thread waits on with the producers, without a
    // time-out, and every dispatch with the registrations: stop() writes one byte, which is
    // never read, so that it ends every wait at once, now and later. Closed by the destructor,
    // once no dispatch can be polling it. Without the pair (it could not be made) the poll
    // thread waits in periods and dispatches in slices instead.
    zarn::sys_socket_t wake_read_ = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t wake_write_ = zarn::SYS_INVALID_SOCKET;
    std::thread poll_thread_;
};

}  // namespace Quessel
}  // namespace Norvane
