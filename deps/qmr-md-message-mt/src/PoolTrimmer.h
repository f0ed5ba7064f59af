#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace MD {

namespace detail {
struct PoolList;
}

// Deletes the objects that the pools no longer need on a thread of its own, which delivers
// nothing, so that a thread that returns objects to a pool (one that delivers data) never
// pauses for a backlog's surplus. After a large release this thread also has the heap give its
// free pages back to the system, at most once per interval however many pools release at once:
// that walk of the whole heap holds each arena's lock while it runs.
//
// A pool hands its surplus over in one batch under a lock that this thread takes only to swap
// the pending batches for an empty list, so a hand-over never waits for a deletion or a trim.
// The thread starts with a hand-over and ends after a while with nothing to do, so that a process
// whose pools are quiet keeps no thread for them. stop() (and the destructor) ends it: what is
// still pending is then deleted on the calling thread, and later hand-overs are refused, so that
// their objects are deleted by the pool that released them.
//
// Not joined when the last pool goes: the process-wide pools never go (a message may die during
// the exit of the process). Joined instead at exit, or when the library that holds this code is
// unloaded, from a destructor that may run under the loader's lock: the thread, told to stop,
// only finishes the deletions in hand, which load nothing and register no thread-exit handler.
//
// The process's trimmer knows every pool's shared list (enrol, leave). While one of them is
// watched (it holds more idle objects than a pool always keeps: watchLists), the thread looks at
// the watched ones every `look`, which ends their trim period when their traffic ended none since
// the last look: a backlog's surplus goes back within seconds with little traffic or none. The
// thread ends only once no list is watched (it finds out at once when a watched list goes).
//
// The lists of objects it was handed it keeps once their objects are deleted, a few of them and
// none very large, for the pools to find their next surplus in (spareList): a pool that finds a
// surplus in steady state then takes nothing from the heap to hand it over. They stay when the
// thread ends.
//
// A fork of the process waits until no thread is inside one of the lists' locks or the trimmer's
// own, so that the child inherits none of them held; the child has no trimmer thread (it has only
// the thread that forked) and no list watched, and starts a thread of its own when one is needed,
// which deletes what was pending at the fork too.
class PoolTrimmer {
public:
    using Clock = std::chrono::steady_clock;
    using Destroy = void (*)(void* object);
    using ReleaseHeap = void (*)();

    // `releaseHeap` gives the heap's free pages back; it runs at most once per `interval`. The
    // thread ends when it has had nothing to do for `idle`.
    PoolTrimmer(Clock::duration interval, Clock::duration idle, ReleaseHeap releaseHeap,
                Clock::duration look = std::chrono::milliseconds(500));
    ~PoolTrimmer();

    PoolTrimmer(const PoolTrimmer&) = delete;
    PoolTrimmer& operator=(const PoolTrimmer&) = delete;

    // Takes the objects (each deleted with `destroy`), leaving `objects` empty; `large` asks for
    // the heap's free pages to go back once they are deleted. False, with `objects` untouched,
    // when the trimmer is stopped or cannot take them (no thread or no memory to be had).
    bool handOver(std::vector<void*>& objects, Destroy destroy, bool large) noexcept;

    // Deletes what is still pending on the calling thread and ends the thread (which first
    // finishes the batch it holds). Idempotent.
    void stop() noexcept;

    // Storage for a list of at least `atLeast` objects, moved into `out` (empty when called): the
    // smallest kept list that large, else the largest kept, else none.
    void spareList(std::vector<void*>& out, size_t atLeast) noexcept;

    // How many times the heap has been asked to give its free pages back.
    size_t heapReleases() noexcept;

    // Has the thread ask the heap to give its free pages back, as after a large release (at
    // most once per interval, with the pools' own releases): for a burst of short-lived objects
    // made outside the pools that has ended. Nothing when stopped.
    void releaseHeapSoon() noexcept;

    // A pool's shared list, from its construction to its destruction.
    void enrol(detail::PoolList& list) noexcept;
    void leave(detail::PoolList& list) noexcept;
    // A list has become watched: the thread (started when it does not run) looks at the lists.
    void watchLists() noexcept;

    // The time the pools trim by (detail::trimClock): `now` from here on, or the steady clock again
    // when null. For tests, which move the time on themselves instead of waiting for it.
    using Now = Clock::time_point (*)();
    static void useClock(Now now) noexcept;
    static Clock::time_point now() noexcept;

    // The process's trimmer, made on first use and never destroyed (a pool may still release
    // objects while the process exits); stopped when the process exits or the library that holds
    // this code is unloaded. Null when it could not be made.
    static PoolTrimmer* process() noexcept;

    // Around a fork of the process, for the process's trimmer (made first, if need be): before it,
    // every lock is taken (the lists' lock, each list's, then lock_); after it, they are released,
    // and in the child the thread is forgotten (the pools' fork hooks, md/ForkHooks.h).
    static void beforeFork() noexcept;
    static void afterForkInParent() noexcept;
    static void afterForkInChild() noexcept;

private:
    struct Batch {
        std::vector<void*> objects;
        Destroy destroy;
        bool large;
    };

    // Called with lock_ held: starts the thread unless it runs. False when it cannot be started.
    bool startThread() noexcept;
    void run() noexcept;
    // Deletes every object of every batch; true when a batch was large. The batches stay, empty.
    static bool deleteAll(std::vector<Batch>& batches) noexcept;
    // Called with lock_ held: keeps the batches' storage as spares (within kSpares and
    // kSpareCapacity) and empties the list.
    void keepSpares(std::vector<Batch>& batches) noexcept;
    // Has every watched list looked at; true when one is still watched.
    bool lookAtLists() noexcept;
    bool anyListWatched() noexcept;

    void unlockAfterFork() noexcept;

    const Clock::duration interval_;
    const Clock::duration idle_;
    const ReleaseHeap releaseHeap_;
    const Clock::duration look_;
    std::mutex lock_;
    std::condition_variable wake_;
    // Under lock_:
    std::vector<Batch> pending_;  // handed over, not yet taken by the thread
    bool releaseOwed_ = false;    // a large release was deleted since the last walk
    bool released_ = false;       // the heap was walked once, at lastRelease_ (kept across threads)
    Clock::time_point lastRelease_;
    size_t releases_ = 0;
    std::vector<std::vector<void*>> spares_;  // empty lists' storage, at most kSpares
    bool running_ = false;  // thread_ is in its loop (else it ended while idle, or never started)
    bool stopped_ = false;
    bool watching_ = false;  // a list may be watched
    bool recount_ = false;   // a watched list went
    std::thread thread_;

    std::mutex listsLock_;
    std::vector<detail::PoolList*> lists_;  // under listsLock_: every list enrolled
};

}  // namespace MD
