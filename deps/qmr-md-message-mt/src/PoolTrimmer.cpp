#include "PoolTrimmer.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <utility>

#include "md/ForkHooks.h"
#include "md/HeapRelease.h"
#include "md/ReusableContainer.h"
#include "platform/Platform.h"

namespace MD {

namespace {

// Long enough that a run of releases (several pools, several Workers, one backlog) costs one
// walk of the heap; short enough that memory still goes back within seconds.
constexpr auto kReleaseInterval = std::chrono::seconds(3);
// A process whose pools release nothing for this long, and watch no list, has no trimmer thread.
// Short: while pools are busy a list is watched, and the thread stays for that.
constexpr auto kIdle = std::chrono::milliseconds(100);
// Lists kept for the pools' next surplus: a few, as many as pools that trim at about the same
// time, and none larger than a flood's surplus (a backlog's goes back to the heap with it): 2 MB
// at most, kept while the process lives (also when the thread ends), as a heap keeps freed pages.
constexpr size_t kSpares = 16;
constexpr size_t kSpareCapacity = 16384;

std::atomic<PoolTrimmer*> g_process{nullptr};
// The pools' clock when a test replaced it; null: the steady clock.
std::atomic<PoolTrimmer::Now> g_now{nullptr};

// Stops the process's trimmer when the process exits, or when the library that holds this code
// is unloaded, before its code goes. Made while the program or library loads, so that it runs
// after the destructors of statics made later, whose pools may still hand surplus over.
struct StopAtExit {
    ~StopAtExit() {
        if (PoolTrimmer* trimmer = g_process.load())
            trimmer->stop();
    }
} g_stopAtExit;

}  // namespace

PoolTrimmer::PoolTrimmer(Clock::duration interval, Clock::duration idle, ReleaseHeap releaseHeap,
                         Clock::duration look)
    : interval_(interval), idle_(idle), releaseHeap_(releaseHeap), look_(look) {
    pending_.reserve(16);
    spares_.reserve(kSpares);
}

PoolTrimmer::~PoolTrimmer() {
    stop();
}

bool PoolTrimmer::handOver(std::vector<void*>& objects, Destroy destroy, bool large) noexcept {
    if (objects.empty())
        return true;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_)
        return false;
    try {
        // Room first, so that the objects are either all in the list or all still the caller's.
        if (pending_.size() == pending_.capacity())
            pending_.reserve(2 * pending_.size() + 16);
    } catch (...) {
        return false;
    }
    if (!startThread())
        return false;
    pending_.push_back(Batch{std::move(objects), destroy, large});
    objects.clear();
    wake_.notify_one();
    return true;
}

void PoolTrimmer::watchLists() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_)
        return;
    watching_ = true;
    // Without a thread the lists are looked at once one starts (a later hand-over or watch).
    if (startThread())
        wake_.notify_one();
}

bool PoolTrimmer::startThread() noexcept {
    if (running_)
        return true;
    try {
        // A thread that ended while idle has left its loop and this lock: joined at once.
        if (thread_.joinable())
            thread_.join();
        thread_ = std::thread(&PoolTrimmer::run, this);
    } catch (...) {
        return false;
    }
    running_ = true;
    return true;
}

void PoolTrimmer::stop() noexcept {
    std::vector<Batch> left;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        left.swap(pending_);
        thread.swap(thread_);
    }
    wake_.notify_all();
    // While the thread finishes the batch in hand.
    deleteAll(left);
    left.clear();
    if (thread.joinable()) {
        // A destructor run by this thread that ends the process cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void PoolTrimmer::releaseHeapSoon() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_)
        return;
    releaseOwed_ = true;
    if (startThread())
        wake_.notify_one();
}

void releaseFreeHeapSoon() noexcept {
    if (PoolTrimmer* trimmer = PoolTrimmer::process())
        trimmer->releaseHeapSoon();
}

size_t PoolTrimmer::heapReleases() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    return releases_;
}

void PoolTrimmer::useClock(Now now) noexcept {
    g_now.store(now);
}

PoolTrimmer::Clock::time_point PoolTrimmer::now() noexcept {
    if (Now now = g_now.load(std::memory_order_relaxed))
        return now();
    return Clock::now();
}

bool PoolTrimmer::deleteAll(std::vector<Batch>& batches) noexcept {
    bool large = false;
    for (Batch& batch : batches) {
        for (void* object : batch.objects)
            batch.destroy(object);
        batch.objects.clear();
        large = large || batch.large;
    }
    return large;
}

void PoolTrimmer::keepSpares(std::vector<Batch>& batches) noexcept {
    for (Batch& batch : batches) {
        const size_t capacity = batch.objects.capacity();
        // A stopped trimmer keeps none: the process exits.
        if (capacity == 0 || capacity > kSpareCapacity || stopped_)
            continue;
        if (spares_.size() < kSpares) {
            spares_.push_back(std::move(batch.objects));  // room reserved: allocates nothing
            continue;
        }
        // Full: a larger list takes the place of the smallest.
        auto smallest =
            std::min_element(spares_.begin(), spares_.end(),
                             [](const std::vector<void*>& a, const std::vector<void*>& b) {
                                 return a.capacity() < b.capacity();
                             });
        if (smallest->capacity() < capacity)
            smallest->swap(batch.objects);
    }
    batches.clear();
}

void PoolTrimmer::spareList(std::vector<void*>& out, size_t atLeast) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (spares_.empty())
        return;
    auto best = spares_.end();
    auto largest = spares_.begin();
    for (auto spare = spares_.begin(); spare != spares_.end(); ++spare) {
        if (spare->capacity() > largest->capacity())
            largest = spare;
        if (spare->capacity() >= atLeast &&
            (best == spares_.end() || spare->capacity() < best->capacity()))
            best = spare;
    }
    if (best == spares_.end())
        best = largest;
    out.swap(*best);
    if (best != spares_.end() - 1)
        best->swap(spares_.back());
    spares_.pop_back();
}

void PoolTrimmer::run() noexcept {
    // Swapped with the pending list, so that both keep their storage and a hand-over in steady
    // state allocates nothing.
    std::vector<Batch> work;
    std::unique_lock<std::mutex> guard(lock_);
    Clock::time_point nextLook = Clock::now() + look_;
    for (;;) {
        if (!pending_.empty()) {
            work.swap(pending_);
            guard.unlock();
            const bool large = deleteAll(work);
            guard.lock();
            keepSpares(work);
            releaseOwed_ = releaseOwed_ || large;
            continue;
        }
        if (stopped_)
            return;  // a release still owed is not worth it while the process exits
        if (recount_) {
            // A watched list went: is another one still watched? (Without lock_, as a look.)
            recount_ = false;
            watching_ = false;
            guard.unlock();
            const bool still = anyListWatched();
            guard.lock();
            watching_ = watching_ || still;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (watching_ && now >= nextLook) {
            // Without lock_: a list that finds a surplus hands it over. A list watched meanwhile
            // sets watching_ again.
            watching_ = false;
            guard.unlock();
            const bool still = lookAtLists();
            guard.lock();
            watching_ = watching_ || still;
            nextLook = now + look_;
            continue;
        }
        Clock::time_point wakeAt = Clock::time_point::max();
        if (releaseOwed_) {
            const Clock::time_point due = lastRelease_ + interval_;
            if (!released_ || now >= due) {
                releaseOwed_ = false;
                guard.unlock();
                releaseHeap_();
                const Clock::time_point end = Clock::now();
                guard.lock();
                // Counted from the end of the walk, so that a slow walk still leaves the
                // interval free.
                lastRelease_ = end;
                released_ = true;
                ++releases_;
                continue;
            }
            wakeAt = due;
        }
        if (watching_ && nextLook < wakeAt)
            wakeAt = nextLook;
        if (wakeAt != Clock::time_point::max()) {
            wake_.wait_until(guard, wakeAt);
            continue;
        }
        // Idle: the thread ends after a while, and the next hand-over or watch starts another.
        if (!wake_.wait_for(guard, idle_, [this] {
                return !pending_.empty() || stopped_ || watching_ || releaseOwed_;
            })) {
            running_ = false;
            return;
        }
        nextLook = Clock::now() + look_;
    }
}

bool PoolTrimmer::lookAtLists() noexcept {
    bool watched = false;
    std::lock_guard<std::mutex> guard(listsLock_);
    for (detail::PoolList* list : lists_) {
        if (list->look(*list))
            watched = true;
    }
    return watched;
}

void PoolTrimmer::enrol(detail::PoolList& list) noexcept {
    std::lock_guard<std::mutex> guard(listsLock_);
    try {
        lists_.push_back(&list);
    } catch (...) {
        // Not known: a fork may then catch its lock held, as it could before lists were known.
    }
}

void PoolTrimmer::leave(detail::PoolList& list) noexcept {
    bool watched = false;
    {
        std::lock_guard<std::mutex> guard(listsLock_);
        const auto found = std::find(lists_.begin(), lists_.end(), &list);
        if (found != lists_.end()) {
            *found = lists_.back();
            lists_.pop_back();
        }
        // Nothing else uses a list that goes but the thread's looks, which hold listsLock_.
        watched = list.watched;
    }
    if (watched) {
        // Perhaps the last one: the thread finds out now, so that it does not stay for nothing.
        std::lock_guard<std::mutex> guard(lock_);
        recount_ = true;
        wake_.notify_one();
    }
}

bool PoolTrimmer::anyListWatched() noexcept {
    std::lock_guard<std::mutex> guard(listsLock_);
    for (detail::PoolList* list : lists_) {
        std::lock_guard<std::mutex> listGuard(list->lock);
        if (list->watched)
            return true;
    }
    return false;
}

void PoolTrimmer::beforeFork() noexcept {
    // Made now if need be: a pool that a thread is making enrols with it, and the fork then waits
    // for that too. Without a trimmer there is no lock to take (and none after the fork).
    if (process() == nullptr)
        return;
    PoolTrimmer& trimmer = *g_process.load();
    trimmer.listsLock_.lock();
    // Always in the same order (of their addresses), whatever the enrolments and leaves did to
    // the list's order since the last fork.
    std::sort(trimmer.lists_.begin(), trimmer.lists_.end(), std::less<detail::PoolList*>());
    for (detail::PoolList* list : trimmer.lists_)
        list->lock.lock();
    trimmer.lock_.lock();
}

void PoolTrimmer::unlockAfterFork() noexcept {
    lock_.unlock();
    for (auto list = lists_.rbegin(); list != lists_.rend(); ++list)
        (*list)->lock.unlock();
    listsLock_.unlock();
}

void PoolTrimmer::afterForkInParent() noexcept {
    if (PoolTrimmer* trimmer = g_process.load())
        trimmer->unlockAfterFork();
}

void PoolTrimmer::afterForkInChild() noexcept {
    if (g_process.load() == nullptr)
        return;
    PoolTrimmer& trimmer = *g_process.load();
    // The child has only the thread that forked. The trimmer's thread, if it ran, is not in it:
    // its handle and the condition it may have waited on are made anew over the old ones, whose
    // destructors would wait for it. What was pending stays, for the child's own thread. No list
    // is watched: one that still holds many idle objects is watched again when it is next given
    // objects, which starts that thread.
    new (&trimmer.thread_) std::thread();
    new (&trimmer.wake_) std::condition_variable();
    trimmer.running_ = false;
    trimmer.watching_ = false;
    for (detail::PoolList* list : trimmer.lists_)
        list->watched = false;
    trimmer.unlockAfterFork();
}

PoolTrimmer* PoolTrimmer::process() noexcept {
    static PoolTrimmer* const trimmer = []() -> PoolTrimmer* {
        try {
            PoolTrimmer* made =
                new PoolTrimmer(kReleaseInterval, kIdle, &platform::releaseFreeHeap,
                                std::chrono::milliseconds(detail::PoolList::LOOK_MS));
            g_process.store(made);
            return made;
        } catch (...) {
            return nullptr;
        }
    }();
    return trimmer;
}

void poolsBeforeFork() noexcept {
    PoolTrimmer::beforeFork();
}

void poolsAfterForkInParent() noexcept {
    PoolTrimmer::afterForkInParent();
}

void poolsAfterForkInChild() noexcept {
    PoolTrimmer::afterForkInChild();
}

}  // namespace MD
