#include "datapath/Collector.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <deque>
#include <sstream>
#include <utility>

#include "api/LoggingBridge.h"
#include "datapath/BatchTrim.h"
#include "datapath/LatencyTracker.h"
#include "datapath/QueuedMessage.h"
#include "datapath/TopicHelpers.h"
#include "md/PoolReturnBatch.h"
#include "protocol/WallClock.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// How often the poll thread looks at its running flag when it has no wake-up pipe.
constexpr int kPollPeriodMs = 1000;
// How often a waiting dispatch looks for a stop when the collector has no wake-up pipe.
constexpr int kDispatchSliceMs = 20;

// Data sources print as decimal numbers.
int source_number(QXConsumer::DataSource source) {
    return static_cast<int>(source);
}

Error source_invalid(QXConsumer::DataSource source) {
    std::ostringstream text;
    text << "Source [" << source_number(source) << "] is invalid";
    return Error(Error::INVALID, text.str());
}

// The platform poll takes an int time-out: anything beyond it waits as long as it can, and every
// negative value waits without limit.
int clamp_timeout(long timeout_ms) {
    if (timeout_ms < 0) {
        return -1;
    }
    return timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
}

// How many data callbacks (of any collector) are running on this thread, nested ones counted.
// A thread inside one never waits for a call running on another thread, which could be waiting
// for it in turn.
thread_local int t_callbacks_running = 0;

struct CallbacksRunning {
    CallbacksRunning() { ++t_callbacks_running; }
    ~CallbacksRunning() { --t_callbacks_running; }
    CallbacksRunning(const CallbacksRunning&) = delete;
    CallbacksRunning& operator=(const CallbacksRunning&) = delete;
};

// Poll sets this small are polled from the stack; dispatch then allocates nothing of its own.
constexpr size_t kInlinePollItems = 16;

using Batch = QueuedBatch;

// A drained batch of the dispatching thread. The batches of a thread are kept, emptied (their
// storage stays) and by pointer, for its next dispatch instead of being made each time; a
// callback that dispatches again on the same thread simply takes another one.
class SpareBatch {
public:
    SpareBatch() {
        auto& kept = spares();
        if (!kept.empty()) {
            batch_ = std::move(kept.back());
            kept.pop_back();
        } else {
            batch_ = std::make_unique<Batch>();
        }
    }
    ~SpareBatch() {
        const size_t used = batch_->size();
        // What is left was dropped on purpose (a stop, a removal): what a callback's exception
        // left undelivered went back to its queue before the unwinding came here.
        batch_->clear();
        // Storage a backlog made it grow to goes back once batches are small again.
        trim().after_use(*batch_, used);
        auto& kept = spares();
        if (kept.size() < kMaxSpares) {
            try {
                kept.reserve(kMaxSpares);
                kept.push_back(std::move(batch_));
            } catch (...) {
                // Not kept: the next dispatch makes a new one.
            }
        }
    }
    SpareBatch(const SpareBatch&) = delete;
    SpareBatch& operator=(const SpareBatch&) = delete;

    Batch& get() { return *batch_; }

private:
    static constexpr size_t kMaxSpares = 4;
    static std::vector<std::unique_ptr<Batch>>& spares() {
        thread_local std::vector<std::unique_ptr<Batch>> kept;
        return kept;
    }
    static BatchTrim& trim() {
        thread_local BatchTrim recent;
        return recent;
    }

    std::unique_ptr<Batch> batch_;
};

}  // namespace

Collector::QueueInfo::QueueInfo(const std::string& prefix_in, QXConsumer::DataCallback callback_in,
                                void* closure_in, QXConsumer::DataSource source_in)
    : prefix(prefix_in), callback(callback_in), closure(closure_in), source(source_in) {}

// ---------------------------------------------------------------------------------------------
// FdPollSet

bool Collector::FdPollSet::add(uint64_t fd, std::shared_ptr<QueueInfo> queue) {
    std::shared_ptr<const Snapshot> retired;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const zarn::sys_pollfd& item : pending_.items) {
        if (item.socket == fd) {
            return false;
        }
    }
    pending_.items.push_back(zarn::sys_pollfd{fd, zarn::SYS_POLL_READ, 0});
    pending_.queues.push_back(std::move(queue));
    retired.swap(active_);  // released after the lock, with whatever it kept alive
    added_.notify_all();
    return true;
}

void Collector::FdPollSet::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    added_.notify_all();
}

bool Collector::FdPollSet::stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool Collector::FdPollSet::remove(uint64_t fd) {
    std::shared_ptr<const Snapshot> retired;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < pending_.items.size(); ++i) {
        if (pending_.items[i].socket == fd) {
            pending_.items.erase(pending_.items.begin() + static_cast<std::ptrdiff_t>(i));
            pending_.queues.erase(pending_.queues.begin() + static_cast<std::ptrdiff_t>(i));
            // Forget the active copy at once: a registration that nobody polls or dispatches
            // any more closes its descriptor now, not at some later dispatch.
            retired.swap(active_);
            return true;
        }
    }
    return false;
}

Error Collector::FdPollSet::poll(int timeout_ms, zarn::sys_socket_t stop_socket,
                                 const Serve& serve) {
    std::shared_ptr<const Snapshot> active;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (pending_.items.empty()) {
            auto ready = [this] { return stopped_ || !pending_.items.empty(); };
            if (timeout_ms < 0) {
                added_.wait(lock, ready);
            } else {
                added_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
            }
            // What was added meanwhile is watched from the next poll on.
            return Error::NoError;
        }
        if (!active_) {
            active_ = std::make_shared<const Snapshot>(pending_);
        }
        active = active_;
    }

    // Each poll fills in readiness of its own, so that threads dispatching at once never write
    // the same items. The stop socket, when there is one, goes last.
    const size_t count = active->items.size();
    const bool watch_stop = stop_socket != zarn::SYS_INVALID_SOCKET;
    const size_t total = count + (watch_stop ? 1 : 0);
    std::array<zarn::sys_pollfd, kInlinePollItems + 1> inline_items;
    std::vector<zarn::sys_pollfd> heap_items;
    zarn::sys_pollfd* items = inline_items.data();
    if (total > inline_items.size()) {
        heap_items.resize(total);
        items = heap_items.data();
    }
    for (size_t i = 0; i < count; ++i) {
        items[i] = active->items[i];
        items[i].revents = 0;
    }
    if (watch_stop) {
        items[count] = zarn::sys_pollfd{stop_socket, zarn::SYS_POLL_READ, 0};
    }

    int ready = 0;
    int rc = 0;
    if (watch_stop) {
        rc = zarn::sys_poll(items, static_cast<int>(total), &ready, timeout_ms);
    } else {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int slice = kDispatchSliceMs;
            if (timeout_ms >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                slice = static_cast<int>(std::max<long long>(0, std::min<long long>(slice, left)));
            }
            rc = zarn::sys_poll(items, static_cast<int>(total), &ready, slice);
            if (rc != 0 || ready > 0 || slice < kDispatchSliceMs || stopped()) {
                break;
            }
        }
    }
    if (rc != 0) {
        std::ostringstream text;
        text << "Poll returned error " << rc;
        return Error(Error::INVALID, text.str());
    }
    if (watch_stop && (items[count].revents & zarn::SYS_POLL_READ) != 0) {
        return Error::NoError;  // stopped: no callback is to run any more
    }
    // The readable descriptors are served in the set's order, but from the one behind the
    // descriptor whose callback threw last, round to it: its exception leaves the poll, and its
    // descriptor is readable again at once, so a callback that throws at every call would
    // otherwise come first in every poll and the others never.
    size_t first = 0;
    const zarn::sys_socket_t thrower = last_thrower_.load(std::memory_order_relaxed);
    if (thrower != zarn::SYS_INVALID_SOCKET) {
        for (size_t i = 0; i < count; ++i) {
            if (items[i].socket == thrower) {
                first = i + 1 < count ? i + 1 : 0;
                break;
            }
        }
    }
    for (size_t turn = 0; turn < count && ready > 0; ++turn) {
        const size_t i = first + turn < count ? first + turn : first + turn - count;
        if ((items[i].revents & zarn::SYS_POLL_READ) != 0) {
            items[i].revents = 0;
            --ready;
            try {
                if (!serve(active->queues[i])) {
                    break;
                }
            } catch (...) {
                last_thrower_.store(items[i].socket, std::memory_order_relaxed);
                throw;
            }
        }
    }
    return Error::NoError;
}

// ---------------------------------------------------------------------------------------------
// Collector

Collector::Collector(std::vector<SourcedDataQueue> producers,
                     std::shared_ptr<LatencyTracker> latency_tracker,
                     std::shared_ptr<yrd::TimerManager> timer_manager, size_t queue_limit)
    : timer_manager_(std::move(timer_manager)),
      latency_tracker_(std::move(latency_tracker)),
      producers_(std::move(producers)),
      queue_limit_(queue_limit) {
    const int rc = zarn::sys_tcp_pipe_open(&wake_write_, &wake_read_, false);
    if (rc != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unable to open the collector's wake-up pipe: error "
                     << rc << "; its poll thread waits in periods and dispatches in slices");
        wake_write_ = zarn::SYS_INVALID_SOCKET;
        wake_read_ = zarn::SYS_INVALID_SOCKET;
    }
}

Collector::~Collector() {
    ZARN_DEBUG(zarn::DEB_TRACE, "~Collector");
    stop();
    for (zarn::sys_socket_t end : {wake_read_, wake_write_}) {
        if (end != zarn::SYS_INVALID_SOCKET) {
            zarn::sys_close(end);
        }
    }
}

void Collector::stop() {
    // Stopped by the consumer's shutdown and again by the destructor: one byte is enough.
    if (running_.exchange(false) && wake_write_ != zarn::SYS_INVALID_SOCKET) {
        const char wake = 0;
        int sent = 0;
        zarn::sys_send(wake_write_, &wake, 1, &sent);
    }
    poll_set_.stop();
    { std::lock_guard<std::mutex> lock(drain_mutex_); }
    drain_cv_.notify_all();
    if (poll_thread_.joinable()) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for poll thread to end");
        poll_thread_.join();
    }
}

void Collector::start() {
    if (poll_thread_.joinable()) {
        return;
    }
    poll_thread_ = std::thread([this] {
        LoggingBridge::deliver_elsewhere_for_this_thread();  // a consumer's thread
        run();
    });
}

bool Collector::valid_source(QXConsumer::DataSource source) {
    return source_number(source) >= 0 && source_number(source) < kSourceCount;
}

void Collector::run() {
    const size_t producer_count = producers_.size();
    std::vector<zarn::sys_pollfd> items;
    items.reserve(producer_count + 1);
    for (SourcedDataQueue& producer : producers_) {
        items.push_back(zarn::sys_pollfd{producer.get_notify_socket(), zarn::SYS_POLL_READ, 0});
    }
    // Woken by stop(): no time-out needed. The period only serves without the pair.
    int timeout_ms = kPollPeriodMs;
    if (wake_read_ != zarn::SYS_INVALID_SOCKET) {
        items.push_back(zarn::sys_pollfd{wake_read_, zarn::SYS_POLL_READ, 0});
        timeout_ms = -1;
    }

    // One batch per producer: a drain swaps the batch's storage with the producer's queue, so
    // that each queue gets its own storage back, grown to its own bursts. With one batch for all,
    // the storages went round the producers, and a queue handed a smaller one grew it again at
    // its next burst: an allocation per burst with several Workers.
    struct Drained {
        QueuedBatch batch;
        BatchTrim trim;
    };
    std::vector<Drained> drained_by_producer(producer_count);
    RouteCache routes;
    while (running_.load()) {
        int ready = 0;
        const int rc =
            zarn::sys_poll(items.data(), static_cast<int>(items.size()), &ready, timeout_ms);
        if (rc != 0) {
            // Wait a second before trying again, in steps, so that a destructor is not kept
            // waiting longer than one poll period.
            for (int step = 0; step < 10 && running_.load(); ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        for (size_t i = 0; i < producer_count && ready > 0; ++i) {
            if ((items[i].revents & zarn::SYS_POLL_READ) == 0) {
                continue;
            }
            items[i].revents = 0;
            --ready;
            SourcedDataQueue& producer = producers_[i];
            QueuedBatch& batch = drained_by_producer[i].batch;
            BatchTrim& trim = drained_by_producer[i].trim;
            producer.drain(batch);
            const size_t drained = batch.size();
            const QXConsumer::DataSource source = producer.get_source();
            if (!valid_source(source)) {
                batch.clear();  // nobody can listen to it
                trim.after_use(batch, drained);
                continue;
            }
            // Messages dropped here go back to their pools once for the batch.
            MD::PoolReturnBatch returns;
            for (std::unique_ptr<QueuedMessage>& slot : batch) {
                if (!running_.load()) {
                    break;
                }
                std::unique_ptr<QueuedMessage> message = std::move(slot);
                if (!message) {
                    continue;
                }
                std::shared_ptr<QueueInfo> target =
                    cached_queue_for_topic(routes, message->topic, source);
                if (!target) {
                    continue;  // nobody listens to this topic: dropped
                }
                if (latency_tracker_) {
                    latency_tracker_->record(LatencyStage::CALLBACK_QUEUE, message->timestamp,
                                             message->receive_time);
                }
                // A full (bounded) queue leaves the message here: it goes with this scope.
                target->queue.push(message);
            }
            batch.clear();  // what a stop left behind goes back with the batch's returns
            // Storage a backlog made it grow to goes back once batches are small again.
            trim.after_use(batch, drained);
        }
        if (routes.unmatched_held_back) {
            report_unmatched_held_back(routes);
        }
    }
}

std::shared_ptr<Collector::QueueInfo> Collector::find_queue(uint64_t fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_by_fd_.find(fd);
    return it == queues_by_fd_.end() ? nullptr : it->second;
}

std::shared_ptr<Collector::QueueInfo> Collector::find_queue(const std::string& prefix,
                                                            QXConsumer::DataSource source) {
    if (!valid_source(source)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const PrefixMap& map = queues_by_prefix_[source_number(source)];
    auto it = map.find(prefix);
    return it == map.end() ? nullptr : it->second;
}

std::shared_ptr<Collector::QueueInfo> Collector::find_queue_for_topic(
    const std::string& topic, QXConsumer::DataSource source) {
    if (!valid_source(source)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const PrefixMap& map = queues_by_prefix_[source_number(source)];
    const std::shared_ptr<QueueInfo>* best = nullptr;
    size_t best_length = 0;
    for (const auto& entry : map) {
        const std::string& prefix = entry.first;
        if (prefix.size() >= best_length && prefix.size() <= topic.size() &&
            topic.compare(0, prefix.size(), prefix) == 0) {
            best = &entry.second;
            best_length = prefix.size();
        }
    }
    return best == nullptr ? nullptr : *best;
}

std::shared_ptr<Collector::QueueInfo> Collector::cached_queue_for_topic(
    RouteCache& cache, const std::string& topic, QXConsumer::DataSource source) {
    // Bounds the memory of a feed with very many topics; it is refilled as they come.
    constexpr size_t kMaxRoutes = 1 << 16;
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (generation != cache.generation) {
        for (auto& routes : cache.routes) {
            routes.clear();
        }
        cache.generation = generation;
    }
    auto& routes = cache.routes[source_number(source)];
    const auto known = routes.find(topic);
    if (known != routes.end()) {
        // A registration removed meanwhile has changed the generation: the next batch asks again.
        return known->second.lock();
    }
    std::shared_ptr<QueueInfo> target = find_queue_for_topic(topic, source);
    if (routes.size() >= kMaxRoutes) {
        routes.clear();
    }
    routes.emplace(topic, target);
    if (!target) {
        note_unmatched(cache, topic, source);
    }
    return target;
}

namespace {

// Bounds the memory of a feed with very many topics nobody listens to; once forgotten, a topic
// may be named again (within the rate bound).
constexpr size_t kMaxUnmatchedTopics = 4096;

}  // namespace

void Collector::note_unmatched(RouteCache& cache, const std::string& topic,
                               QXConsumer::DataSource source) {
    auto& named = cache.unmatched[source_number(source)];
    if (named.count(topic) != 0) {
        return;
    }
    if (named.size() >= kMaxUnmatchedTopics) {
        named.clear();
    }
    named.insert(topic);
    uint64_t held_back = 0;
    if (!cache.unmatched_lines.admit(zarn::LogThrottle::steady_now_ms(), &held_back)) {
        cache.unmatched_held_back = true;
        return;
    }
    cache.unmatched_held_back = false;
    if (held_back == 0) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "No callback matches topic "
                                          << zarn::printable(topic) << " (data source "
                                          << source_number(source)
                                          << "): its messages are dropped");
    } else {
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 "No callback matches topic "
                     << zarn::printable(topic) << " (data source " << source_number(source)
                     << "): its messages are dropped (and " << held_back
                     << " more topics matched no callback since the last such line)");
    }
}

void Collector::report_unmatched_held_back(RouteCache& cache) {
    const uint64_t held_back =
        cache.unmatched_lines.take_held_back(zarn::LogThrottle::steady_now_ms());
    if (held_back != 0) {
        cache.unmatched_held_back = false;
        ZARN_LOG(zarn::ZARN_LOG_WARN, held_back << " more topics matched no callback since the "
                                                   "last such line: their messages are dropped");
    }
}

Error Collector::register_callback(const std::string& prefix, QXConsumer::DataCallback callback,
                                   void* closure, QXConsumer::DataSource source, uint64_t& fd) {
    if (callback == nullptr) {
        return Error(Error::INVALID, "Callback must not be null");
    }
    if (!valid_source(source)) {
        return source_invalid(source);
    }
    // Such a prefix matches no topic that can be subscribed to (they are refused alike).
    const std::string fault = topic_fault(prefix, "topic prefix");
    if (!fault.empty()) {
        return Error(Error::INVALID, fault);
    }
    // Declared before the lock: a registration refused below closes its sockets after the
    // collector's mutex is released, and what it logs (a socket that could not be opened)
    // reaches an application's logging callback only then: the application's get_notify_socket,
    // dispatch_fd and unregister_callback wait for the mutex.
    const zarn::LogDeferral deferral;
    std::shared_ptr<QueueInfo> info;
    std::lock_guard<std::mutex> lock(mutex_);
    info = std::make_shared<QueueInfo>(prefix, callback, closure, source);
    if (queue_limit_ != 0) {
        std::ostringstream what;
        what << "Queue of callback [" << prefix << "] for source [" << source_number(source) << "]";
        info->queue.limit(queue_limit_, what.str());
    }
    if (!info->queue.open(timer_manager_)) {
        return Error(Error::FILE_DESCRIPTOR_FAILED, "Unable to open file descriptor for callback");
    }
    PrefixMap& map = queues_by_prefix_[source_number(source)];
    if (map.count(prefix) != 0) {
        std::ostringstream text;
        text << "Callback for [" << prefix << "] already registered for source ["
             << source_number(source) << "]";
        return Error(Error::INVALID, text.str());
    }
    const uint64_t new_fd = info->queue.get_notify_socket();
    map.emplace(prefix, info);
    generation_.fetch_add(1, std::memory_order_release);
    queues_by_fd_[new_fd] = info;
    poll_set_.add(new_fd, info);
    fd = new_fd;
    return Error::NoError;
}

Error Collector::get_notify_socket(const std::string& prefix, QXConsumer::DataSource source,
                                   uint64_t& fd) {
    if (!valid_source(source)) {
        return source_invalid(source);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const PrefixMap& map = queues_by_prefix_[source_number(source)];
    auto it = map.find(prefix);
    if (it == map.end()) {
        std::ostringstream text;
        text << "Callback for [" << zarn::printable_excerpt(prefix) << "] for source ["
             << source_number(source) << "] not registered, "
             << "topics known: ";
        for (const auto& entry : map) {
            text << entry.first << " ";
        }
        return Error(Error::NOT_FOUND, text.str());
    }
    fd = it->second->queue.get_notify_socket();
    return Error::NoError;
}

Error Collector::unregister_callback(const std::string& prefix, QXConsumer::DataSource source) {
    std::shared_ptr<QueueInfo> info = find_queue(prefix, source);
    if (!info) {
        std::ostringstream text;
        text << "Topic prefix [" << zarn::printable_excerpt(prefix) << "]  for source ["
             << source_number(source) << "] is not associated with a callback";
        return Error(Error::NOT_FOUND, text.str());
    }
    return unregister(info);
}

Error Collector::unregister_callback(uint64_t fd) {
    std::shared_ptr<QueueInfo> info = find_queue(fd);
    if (!info) {
        std::ostringstream text;
        text << "File descriptor [" << fd << "] is not associated with a callback";
        return Error(Error::NOT_FOUND, text.str());
    }
    return unregister(info);
}

Error Collector::unregister(const std::shared_ptr<QueueInfo>& info) {
    const Error removed = remove_queue(info);
    if (removed == Error::NoError) {
        wait_for_calls(*info);
    }
    return removed;
}

void Collector::wait_for_calls(const QueueInfo& info) {
    // Read after `removed` was set: a drain that begins later sees it and calls nothing, so only
    // the drain seen here can still be calling.
    const std::thread::id calling = info.drainer.load();
    if (calling == std::thread::id() || calling == std::this_thread::get_id() ||
        t_callbacks_running > 0) {
        return;
    }
    // A stop ends the wait too: the call may be destroying the consumer, whose shutdown could
    // otherwise wait for this thread (the event thread, say) while this thread waits for it.
    // stop() clears the flag, then takes drain_mutex_ before it notifies: no wake is missed.
    drain_waiters_.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(drain_mutex_);
        drain_cv_.wait(lock, [&] { return info.drainer.load() != calling || !running_.load(); });
    }
    drain_waiters_.fetch_sub(1);
}

Error Collector::remove_queue(const std::shared_ptr<QueueInfo>& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before anything else: a dispatch holding the registration already calls it no more.
    info->removed.store(true);
    const uint64_t fd = info->queue.get_notify_socket();
    bool removed = false;

    // Only this registration's own entries go: after a racing removal the same prefix may
    // already belong to a newer registration, which must stay whole.
    PrefixMap& map = queues_by_prefix_[source_number(info->source)];
    auto by_prefix = map.find(info->prefix);
    if (by_prefix != map.end() && by_prefix->second == info) {
        map.erase(by_prefix);
        generation_.fetch_add(1, std::memory_order_release);
        removed = true;
    }
    auto by_fd = queues_by_fd_.find(fd);
    if (by_fd != queues_by_fd_.end() && by_fd->second == info) {
        queues_by_fd_.erase(by_fd);
        removed = true;
    }
    // While info lives its descriptor stays open, so no other registration can hold fd.
    if (poll_set_.remove(fd)) {
        removed = true;
    }
    if (!removed) {
        std::ostringstream text;
        text << "Queue with file descriptor [" << fd << "] and prefix [" << info->prefix
             << "] for source [" << source_number(info->source) << "] not found";
        return Error(Error::NOT_FOUND, text.str());
    }
    return Error::NoError;
}

Error Collector::dispatch(long timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const int timeout = clamp_timeout(timeout_ms);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // Read before any queue is tried: a drain that ends after a queue was passed over is seen.
    const uint64_t drains_seen = drains_ended_.load();
    struct Outcome {
        bool delivered = false;
        bool busy_elsewhere = false;
        bool busy_here = false;
    } seen;
    // Two pointers: small enough for the function object to hold without allocating.
    const Error polled =
        poll_set_.poll(timeout, wake_read_, [this, &seen](const std::shared_ptr<QueueInfo>& info) {
            switch (dispatch_queue(*info, false)) {
                case Served::DELIVERED:
                    seen.delivered = true;
                    break;
                case Served::BUSY_ELSEWHERE:
                    seen.busy_elsewhere = true;
                    break;
                case Served::BUSY_HERE:
                    seen.busy_here = true;
                    break;
            }
            return running_.load();  // a callback may have stopped the consumer
        });
    if (polled != Error::NoError) {
        return polled;
    }
    // Every readable queue is being drained by other threads: their descriptors stay readable
    // until those drains are done, so polling again at once would only spin. A callback that
    // dispatches again must not wait for its own drain to end.
    if (!seen.delivered && seen.busy_elsewhere && !seen.busy_here && timeout != 0 &&
        running_.load()) {
        wait_for_drain(drains_seen, timeout < 0 ? nullptr : &deadline);
    }
    return Error::NoError;
}

Error Collector::dispatch_fd(uint64_t fd) {
    std::shared_ptr<QueueInfo> info = find_queue(fd);
    if (!info) {
        std::ostringstream text;
        text << "File descriptor [" << fd << "] is invalid for dispatch";
        return Error(Error::INVALID, text.str());
    }
    dispatch_queue(*info, true);
    return Error::NoError;
}

Collector::Served Collector::dispatch_queue(QueueInfo& info, bool for_edge) {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id holder;
    if (!info.drainer.compare_exchange_strong(holder, self)) {
        if (!for_edge) {
            // dispatch polls the descriptors itself, level-triggered: they stay readable.
            return holder == self ? Served::BUSY_HERE : Served::BUSY_ELSEWHERE;
        }
        // The caller's set may not report this byte again, and the drain under way has read the
        // byte it will read: leave word, then try once more, in case that drain ended before it
        // could see the word.
        info.passed_over.store(true);
        holder = std::thread::id();
        if (!info.drainer.compare_exchange_strong(holder, self)) {
            return holder == self ? Served::BUSY_HERE : Served::BUSY_ELSEWHERE;
        }
    }
    // Released however the callbacks end: a callback's exception passes through.
    struct Release {
        Collector& collector;
        QueueInfo& info;
        ~Release() {
            release_drain(info);
            collector.drain_ended();
        }
    } release{*this, info};
    if (info.removed.load()) {
        return Served::DELIVERED;  // what its queue holds goes with the registration
    }

    SpareBatch spare;
    Batch& batch = spare.get();
    // What a callback's exception left undelivered comes out first, alone and where it lies,
    // from `from` on. Messages handed over are delivered even when reading the wake-up byte
    // failed.
    size_t from = 0;
    const bool resumed = info.queue.drain_from(batch, from);
    // Each message is destroyed when its callback returns, but its storage goes back to the
    // producer's pools once for the whole batch: one lock per pool, not one per message.
    MD::PoolReturnBatch returns;

    const uint64_t start = now_ns();
    const CallbacksRunning running;
    deliver(info, batch, from);
    if (resumed && running_.load() && !info.removed.load()) {
        // Every message put back was delivered: what arrived behind them is this call's too, as
        // it would have been had no callback thrown.
        batch.clear();
        info.queue.drain_from(batch, from);
        deliver(info, batch, from);
    }
    if (latency_tracker_) {
        latency_tracker_->record(LatencyStage::CALLBACK_TIME, start, start);
    }
    return Served::DELIVERED;
}

void Collector::deliver(QueueInfo& info, Batch& batch, size_t from) {
    const size_t end = batch.size();
    size_t at = from;
    try {
        for (; at < end; ++at) {
            std::unique_ptr<QueuedMessage>& queued = batch[at];
            if (!running_.load() || info.removed.load()) {
                break;  // stopped or removed, by a callback maybe: the rest goes with the batch
            }
            if (!queued || !queued->message) {
                continue;  // nothing to hand over by reference
            }
            if (latency_tracker_) {
                latency_tracker_->record(LatencyStage::DISPATCH, queued->timestamp,
                                         queued->receive_time);
            }
            // On the application's dispatching thread, with no mutex held; only this drain's
            // claim on the registration, which unregister_callback waits for (the header asks
            // the application not to call it holding a lock that the callback takes).
            info.callback(queued->topic, *queued->message, info.closure);
            queued.reset();  // destroyed now; its storage goes back with the batch
        }
    } catch (...) {
        // The callback's exception is the application's: it leaves the dispatch, but what the
        // batch holds behind the message it threw at is not lost with it. Before the drain is
        // given up, so that a dispatch_fd that passed the queue over is answered with them.
        keep_undelivered(info, batch, at);
        throw;
    }
}

void Collector::keep_undelivered(QueueInfo& info, Batch& batch, size_t thrown) {
    // The message the callback threw at counts as delivered: it goes now, as it would have gone
    // had the callback returned.
    batch[thrown].reset();
    if (info.removed.load() || !running_.load()) {
        return;  // what is left goes with the registration or the stop
    }
    // Where they lie, behind the slots delivered: a throw costs the same however many wait.
    info.queue.put_back(batch, thrown + 1);
}

void Collector::release_drain(QueueInfo& info) {
    const std::thread::id self = std::this_thread::get_id();
    info.drainer.store(std::thread::id());
    // Every operation on drainer and passed_over is sequentially consistent: a dispatch_fd that
    // passes over stores the word and then tries the drain again, this thread gives the drain up
    // and then loads the word, so either that dispatch_fd takes the drain itself or the load
    // here sees its word. Nothing more on the ordinary path: one load.
    while (info.passed_over.load()) {
        std::thread::id idle;
        if (!info.drainer.compare_exchange_strong(idle, self)) {
            return;  // whoever holds the drain now sees the word when it gives the drain up
        }
        // Cleared before the queue is signalled: a pass made before this point is answered by
        // the signal, one made after it is seen by the next turn of the loop.
        info.passed_over.store(false);
        if (!info.removed.load()) {
            info.queue.resignal();
        }
        info.drainer.store(std::thread::id());
    }
}

void Collector::drain_ended() {
    drains_ended_.fetch_add(1);
    // Both sides use sequentially consistent operations: either a waiter counted itself before
    // this load, or it reads the new count before it waits.
    if (drain_waiters_.load() > 0) {
        { std::lock_guard<std::mutex> lock(drain_mutex_); }
        drain_cv_.notify_all();
    }
}

void Collector::wait_for_drain(uint64_t drains_seen,
                               const std::chrono::steady_clock::time_point* deadline) {
    drain_waiters_.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(drain_mutex_);
        auto ended = [&] { return drains_ended_.load() != drains_seen || !running_.load(); };
        if (deadline == nullptr) {
            drain_cv_.wait(lock, ended);
        } else {
            drain_cv_.wait_until(lock, *deadline, ended);
        }
    }
    drain_waiters_.fetch_sub(1);
}

}  // namespace Quessel
}  // namespace Norvane
