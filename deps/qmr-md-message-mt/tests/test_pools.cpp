// Pools: buffers and indexes are reused, they go back to the pool they came
// from, an index made for a smaller dictionary still works, and a decode in
// steady state takes nothing from the heap.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "MessageTestFixture.h"
#include "PoolClock.h"
#include "PoolTrimmer.h"
#include "md/MessageStorage.h"
#include "md/PoolReturnBatch.h"
#include "md/ReusableContainerWrapper.h"

using namespace mdtest;
using MD::MD_Message;
using std::chrono::milliseconds;

namespace {
std::atomic<long> g_allocations{0};
// The largest allocation this thread made since it last set this to 0.
thread_local std::size_t t_largestAllocation = 0;
// Makes the next allocation of the program fail.
std::atomic<bool> g_failNextAllocation{false};
// An object whose deletion the exit test watches for.
std::atomic<void*> g_watched{nullptr};
std::atomic<bool> g_watchedDeleted{false};

void noteDelete(void* p) {
    if (p != nullptr && p == g_watched.load())
        g_watchedDeleted = true;
}
}  // namespace

// Counts every heap allocation of the program (malloc-backed on both sides).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (size > t_largestAllocation)
        t_largestAllocation = size;
    if (g_failNextAllocation.exchange(false))
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    noteDelete(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    noteDelete(p);
    std::free(p);
}

namespace {

class Pools : public MessageTest {
protected:
    static MD_Message::Allocator ownPools() {
        MD_Message::Allocator a;
        a.buffers = std::make_shared<MD::ReusableContainer<MD::MsgData>>(1);
        a.indexes = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1);
        return a;
    }
    static std::unique_ptr<MD_Message> decodeOn(const Bytes& b, const MD_Message::Allocator& a) {
        return MD_Message::createFromBytes(b.data(), static_cast<unsigned int>(b.size()), a);
    }
};

TEST_F(Pools, WrapperTakesLastReturnedObject) {
    auto pool = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1);
    MD::Optimizer* first;
    MD::Optimizer* second;
    {
        MD::ReusableContainerWrapper<MD::Optimizer> a(true, pool);
        MD::ReusableContainerWrapper<MD::Optimizer> b(true, pool);
        first = &*a;
        second = &*b;
        EXPECT_NE(first, second);
        a.swap(b);
        EXPECT_EQ(&*a, second);
        b.set();  // already holding: nothing happens
        EXPECT_EQ(&*b, first);
    }  // b (holding first) is destroyed before a (holding second)
    MD::ReusableContainerWrapper<MD::Optimizer> c(true, pool);
    EXPECT_EQ(&*c, second);
    MD::ReusableContainerWrapper<MD::Optimizer> d(true, pool);
    EXPECT_EQ(&*d, first);
    MD::ReusableContainerWrapper<MD::Optimizer> e(false, pool);
    EXPECT_EQ(e.operator->(), nullptr);
}

TEST_F(Pools, MessageOnAllocatorReusesBufferAndIndexWithoutOldContent) {
    const MD_Message::Allocator alloc = ownPools();
    std::unique_ptr<MD_Message> first = MD_Message::createFromPB(MD::PB_M_INT);
    ASSERT_TRUE(first->add(BID, 1));
    ASSERT_TRUE(first->add(NAME, "first"));
    std::unique_ptr<MD_Message> a = decodeOn(bytesOf(*first), alloc);
    const char* storage = a->data();
    a.reset();

    std::unique_ptr<MD_Message> b = decodeOn({0x06, 0x17, 0x00, 0x01, 0x02}, alloc);
    EXPECT_EQ(b->data(), storage);
    EXPECT_FALSE(b->exists(BID));
    EXPECT_FALSE(b->exists(NAME));
    EXPECT_EQ(b->fieldCount(), 1u);
    int v = 0;
    EXPECT_TRUE(b->get(ASK, v));
    EXPECT_EQ(v, 2);

    // A message from the process-wide pools does not take the allocator's buffer.
    b.reset();
    std::unique_ptr<MD_Message> c = decode({0x06});
    EXPECT_NE(c->data(), storage);
}

TEST_F(Pools, ObjectsGoBackToThePoolTheyCameFrom) {
    MD_Message::Allocator alloc = ownPools();
    std::unique_ptr<MD_Message> a = decodeOn({0x01, 0x0A, 0x00, 1, 0, 0, 0}, alloc);
    const char* storage = a->data();
    // extract hands the buffer on with its pool.
    std::unique_ptr<MD_Message> taken = a->extract();
    EXPECT_EQ(taken->data(), storage);
    a.reset();
    // The message may outlive the caller's handles on the pools.
    std::weak_ptr<MD::ReusableContainer<MD::MsgData>> pool = alloc.buffers;
    MD_Message::Allocator keep = alloc;
    alloc = MD_Message::Allocator();
    taken.reset();
    ASSERT_FALSE(pool.expired());
    std::unique_ptr<MD_Message> b = decodeOn({0x01}, keep);
    EXPECT_EQ(b->data(), storage);
}

TEST_F(Pools, IndexMadeBeforeALargerDictionaryStillWorks) {
    const MD_Message::Allocator alloc = ownPools();
    decodeOn({0x01}, alloc).reset();  // the pool now holds an index sized for the test dictionary
    decode({0x01}).reset();           // and so does the process-wide pool
    std::ostringstream extra;
    for (int i = 0; i < 400; ++i)
        extra << "EXTRA" << i << " " << (1000 + i) << " INT\n";
    loadDictionary(extra.str());
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<MD_Message> m =
            round == 0 ? decodeOn({0x01}, alloc) : MD_Message::createFromPB(MD::PB_ITER_MAP);
        EXPECT_TRUE(m->add(1399, 7));
        EXPECT_TRUE(m->add(BID, 8));
        int v = 0;
        EXPECT_TRUE(m->get(1399, v));
        EXPECT_EQ(v, 7);
        std::unique_ptr<MD_Message> c = m->clone();
        EXPECT_TRUE(c->get(1399, v));
        EXPECT_TRUE(m->erase(1399));
        EXPECT_FALSE(m->exists(1399));
    }
    loadDictionary();
}

TEST_F(Pools, SteadyStateDecodeTakesNothingFromTheHeap) {
    const MD_Message::Allocator alloc = ownPools();
    std::vector<Bytes> inputs;
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        ASSERT_TRUE(m->add(BID, 100000));
        ASSERT_TRUE(m->add(PRICE, 1.25));
        ASSERT_TRUE(m->add(NAME, "symbol"));
        ASSERT_TRUE(m->add(STAMP, MD::MD_EpochNS(5)));
        inputs.push_back(bytesOf(*m));
    }
    auto work = [&](const MD_Message::Allocator& a) {
        long sum = 0;
        for (const Bytes& in : inputs) {
            std::unique_ptr<MD_Message> m = decodeOn(in, a);
            int v = 0;
            double d = 0;
            MD_Message::String s{nullptr, 0};
            m->get(BID, v);
            m->get(PRICE, d);
            m->get(NAME, s);
            m->update(BID, 7);
            sum += v + s.length + static_cast<long>(m->fieldCount());
        }
        return sum;
    };
    for (const MD_Message::Allocator* a : {&alloc, &MD_Message::DEFAULT_ALLOCATOR}) {
        work(*a);  // warm up the pools
        const long before = g_allocations.load();
        long sum = 0;
        for (int i = 0; i < 100; ++i)
            sum += work(*a);
        EXPECT_EQ(g_allocations.load() - before, 0);
        EXPECT_EQ(sum, 100 * 3 * (100000 + 6 + 4));
    }
}

// A message made while its pools have nothing to give (a flood's deepest moment makes thousands)
// costs as few allocations with a hundred fields as with one: its index is sized for the
// dictionary when it is made, not grown field by field while the bytes are parsed.
TEST_F(Pools, AMessageMadeAnewCostsAsManyAllocationsWhateverItsFieldCount) {
    std::ostringstream extra;
    for (int i = 0; i < 100; ++i)
        extra << "EXTRA" << i << " " << (1000 + i) << " INT\n";
    loadDictionary(extra.str());
    std::unique_ptr<MD_Message> one = MD_Message::createFromPB(MD::PB_ITER_MAP);
    ASSERT_TRUE(one->add(BID, 1));
    std::unique_ptr<MD_Message> hundred = MD_Message::createFromPB(MD::PB_ITER_MAP);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(hundred->add(static_cast<unsigned short>(1000 + i), i));
    const Bytes inputs[] = {bytesOf(*one), bytesOf(*hundred)};
    decode(inputs[0]).reset();  // the message object's own pool has one to give from now on
    long made[2] = {};
    for (int i = 0; i < 2; ++i) {
        const MD_Message::Allocator fresh = ownPools();
        const long before = g_allocations.load();
        std::unique_ptr<MD_Message> m = decodeOn(inputs[i], fresh);
        made[i] = g_allocations.load() - before;
        EXPECT_EQ(m->fieldCount(), i == 0 ? 1u : 100u);
    }
    EXPECT_EQ(made[1], made[0]) << "one field: " << made[0] << ", a hundred: " << made[1];
    loadDictionary();
}

// A data path's pools make their objects in steps, ready for use: a message decoded on objects a
// step made ahead of need (a flood's deepest moment so far) takes nothing from the heap, while one
// that finds the pools empty costs the steps.
TEST_F(Pools, AMessageOnObjectsAStepMadeAheadTakesNothingFromTheHeap) {
    constexpr size_t kStep = 32;
    MD_Message::Allocator steps;
    steps.buffers = std::make_shared<MD::ReusableContainer<MD::MsgData>>(1, kStep);
    steps.indexes = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1, kStep);
    steps.messages = std::make_shared<MD::ReusableContainer<MD::MessageStorage>>(1, kStep);
    std::unique_ptr<MD_Message> source = MD_Message::createFromPB(MD::PB_ITER_MAP);
    ASSERT_TRUE(source->add(BID, 100000));
    ASSERT_TRUE(source->add(NAME, "symbol"));
    const Bytes bytes = bytesOf(*source);
    // Held at once, as a queue whose reader is held up holds them: each a fresh object.
    std::vector<std::unique_ptr<MD_Message>> held;
    held.reserve(kStep + 1);
    held.push_back(decodeOn(bytes, steps));
    long made_ahead = -1;
    {
        const long before = g_allocations.load();
        for (size_t i = 1; i < kStep; ++i)
            held.push_back(decodeOn(bytes, steps));
        made_ahead = g_allocations.load() - before;
    }
    const long before = g_allocations.load();
    held.push_back(decodeOn(bytes, steps));
    const long pools_empty = g_allocations.load() - before;
    for (const auto& m : held) {
        int bid = 0;
        ASSERT_TRUE(m->get(BID, bid));
        EXPECT_EQ(bid, 100000);
    }
    EXPECT_EQ(made_ahead, 0);
    EXPECT_GE(pools_empty, 3);  // a step of each pool
}

// An object that counts how many of its kind exist.
struct Counted {
    static std::atomic<long> alive;
    static std::atomic<long> made;
    Counted() {
        ++alive;
        ++made;
    }
    ~Counted() { --alive; }
};
std::atomic<long> Counted::alive{0};
std::atomic<long> Counted::made{0};

using CountedPool = MD::ReusableContainer<Counted>;

// Returns once the pools' own thread has deleted every object handed to it so far (the last of
// an earlier case's surplus, which would otherwise go while the next case counts its own): it
// deletes in the order it is handed objects, so a marker handed over now goes after them.
bool earlierSurplusDeleted() {
    static std::atomic<bool> deleted{false};
    static int marker = 0;
    deleted = false;
    std::vector<void*> batch{&marker};
    MD::detail::deleteLater(
        batch, [](void*) { deleted = true; }, false);
    return eventually([] { return deleted.load(); });
}

// Takes `in_flight` objects at once and gives them all back, over and over, for about `periods`
// trim periods of the pool's traffic (a take and a give are two operations); at least once. The
// pools' clock moves on by `period_lasts` for each period's worth of traffic.
// What `Pool::take` gives.
template <typename Pool>
using Taken = decltype(std::declval<Pool&>().take());

// `use` is called on each object taken.
template <typename Pool, typename Use = void (*)(Taken<Pool>)>
void cycle(
    Pool& pool, size_t in_flight, size_t periods, milliseconds period_lasts = milliseconds(0),
    Use use = [](Taken<Pool>) {}) {
    std::vector<Taken<Pool>> objects(in_flight);
    const PoolClock::Clock::duration round_lasts =
        PoolClock::Clock::duration(period_lasts) * (2 * in_flight) / Pool::TRIM_PERIOD;
    size_t done = 0;
    do {
        for (auto*& object : objects) {
            object = pool.take();
            use(object);
        }
        for (auto* object : objects)
            pool.give(object);
        PoolClock::advance(round_lasts);
        done += 2 * in_flight;
    } while (done < periods * Pool::TRIM_PERIOD);
}

// A pool that grew for a burst gives what then stays idle back to the heap while traffic goes on
// at its usual pace, once the burst is seconds old; what the usual pace needs it keeps.
TEST(PoolsShrink, ObjectsLeftIdleAfterABurstGoBackWhileTrafficGoesOn) {
    PoolClock::freeze();
    // On a thread of its own, whose cache of the pool goes when it ends: the pool's list goes then,
    // and the last of its surplus is not deleted while the next test counts its own objects.
    std::thread([] {
        MD::ReusableContainer<Counted> pool(1);
        std::vector<Counted*> burst;
        for (int i = 0; i < 100000; ++i)
            burst.push_back(pool.take());
        for (Counted* object : burst)
            pool.give(object);

        // The usual pace: a handful of objects in flight at a time, for about ten periods of a
        // second each.
        const long before = g_allocations.load();
        Counted* in_flight[8];
        auto usual_pace = [&] {
            for (int round = 0; round < 40000; ++round) {
                for (Counted*& object : in_flight)
                    object = pool.take();
                for (Counted* object : in_flight)
                    pool.give(object);
                PoolClock::advance(std::chrono::microseconds(250));
            }
        };
        usual_pace();
        // The surplus is deleted on the pools' own thread: given time, it goes.
        EXPECT_TRUE(PoolClock::eventually([] { return Counted::alive.load() <= 1024; }));
        EXPECT_GE(Counted::alive.load(), 8);
        // Once the surplus is gone, the usual pace takes nothing from the heap.
        const long settled = g_allocations.load();
        usual_pace();
        EXPECT_EQ(g_allocations.load(), settled);
        EXPECT_LT(settled - before, 100);
    }).join();
}

// The thread that ends the period in which a backlog's surplus is found delivers data: it hands
// the surplus over copying at most the smaller part of the list that holds it, never the whole
// surplus (for 100,000 objects, the larger part is several hundred kB of pages the heap has to
// find, under the list's lock).
TEST(PoolsShrink, TheThreadThatReleasesABacklogsSurplusCopiesAtMostTheSmallerPart) {
    constexpr size_t kBacklog = 100000;
    size_t largest = 0;
    long alive_after = -1;
    ASSERT_TRUE(earlierSurplusDeleted());
    PoolClock::freeze();
    std::thread([&] {
        const long alive_before = Counted::alive.load();
        CountedPool pool(1);
        cycle(pool, kBacklog, 0);
        t_largestAllocation = 0;
        // The surplus is released in here, in periods of 2 seconds.
        cycle(pool, 8, CountedPool::TRIM_WINDOW + 2, milliseconds(2000));
        largest = t_largestAllocation;
        PoolClock::eventually([&] { return Counted::alive.load() - alive_before <= 1024; });
        alive_after = Counted::alive.load() - alive_before;
    }).join();
    EXPECT_LE(alive_after, 1024);  // released, and deleted elsewhere
    EXPECT_LE(largest, kBacklog * sizeof(void*) / 2);
}

// A pipeline at saturation has many objects in flight in some periods and few in others (a
// reader that was held up for a moment drains what piled up). What it needs again within a few
// periods, or within a few seconds however many periods pass in between (at full speed a period
// lasts milliseconds), stays in the pool, so that its steady state takes nothing from the heap; a
// backlog's surplus still goes back while that traffic goes on.
TEST(PoolsShrink, ObjectsNeededAgainWithinAFewPeriodsOrSecondsStayWhileABacklogsSurplusGoes) {
    struct Shape {
        size_t busy;                // objects in flight at once in a busy period
        size_t calm;                // and in the calm periods between
        size_t calm_periods;        // calm periods between two busy ones
        milliseconds period_lasts;  // on the pools' clock
    };
    // A busy period every few periods, seconds apart; then a flood's: every 3 times TRIM_WINDOW
    // periods, but within a second.
    const Shape shapes[] = {{3000, 100, 2, milliseconds(2000)},
                            {1500, 8, 3, milliseconds(2000)},
                            {600, 300, 2, milliseconds(2000)},
                            {2000, 8, 3 * CountedPool::TRIM_WINDOW, milliseconds(50)}};
    PoolClock::freeze();
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << "busy " << shape.busy << ", calm " << shape.calm
                                          << " for " << shape.calm_periods << " periods of "
                                          << shape.period_lasts.count() << " ms");
        // On a thread of its own, so that no thread cache holds objects of another case's pool.
        long made_in_steady_state = -1;
        long alive_after_backlog = -1;
        ASSERT_TRUE(earlierSurplusDeleted());
        std::thread([&] {
            const long alive_before = Counted::alive.load();
            CountedPool pool(1);
            auto spell = [&] {
                cycle(pool, shape.busy, 1, shape.period_lasts);
                cycle(pool, shape.calm, shape.calm_periods, shape.period_lasts);
            };
            spell();
            spell();  // the pool has its working size
            const long made = Counted::made.load();
            for (int i = 0; i < 4; ++i)
                spell();
            made_in_steady_state = Counted::made.load() - made;

            cycle(pool, 100000, 0);  // one backlog: 100,000 objects in flight at once
            // The surplus goes once the backlog is out of the last periods and the last seconds
            // (after more spells of a flood's short periods), and is deleted on the pools' own
            // thread: given time, it goes.
            const long bound = static_cast<long>(2 * shape.busy + CountedPool::KEEP_IDLE);
            for (int i = 0; i < 4; ++i)
                spell();
            eventually([&] {
                spell();
                return Counted::alive.load() - alive_before <= bound;
            });
            alive_after_backlog = Counted::alive.load() - alive_before;
        }).join();
        EXPECT_EQ(made_in_steady_state, 0);
        EXPECT_LE(alive_after_backlog, static_cast<long>(2 * shape.busy + CountedPool::KEEP_IDLE));
        EXPECT_GE(alive_after_backlog, static_cast<long>(shape.busy));
    }
}

// Once a backlog is over, its surplus goes back within seconds whatever follows: no traffic at
// all, or traffic too slow to end many trim periods. It is released by the pools' own thread, which
// then has the heap give its free pages back.
TEST(PoolsShrink, ABacklogsSurplusGoesBackWithinSecondsWithNoOrLittleTraffic) {
    PoolClock::freeze();
    const struct {
        const char* name;
        bool trickle;  // one object taken and given back every millisecond
    } cases[] = {{"no further traffic", false}, {"a trickle", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(earlierSurplusDeleted());
        MD::PoolTrimmer* trimmer = MD::PoolTrimmer::process();
        ASSERT_NE(trimmer, nullptr);
        const size_t walks = trimmer->heapReleases();
        long alive_after = -1;
        bool walked = false;
        // On a thread of its own, so that no thread cache holds objects of another case's pool.
        std::thread([&] {
            const long alive_before = Counted::alive.load();
            CountedPool pool(1);
            cycle(pool, 100000, 0);
            PoolClock::eventually([&] {
                if (c.trickle)
                    pool.give(pool.take());
                return Counted::alive.load() - alive_before <= 1024;
            });
            alive_after = Counted::alive.load() - alive_before;
            walked = eventually([&] { return trimmer->heapReleases() > walks; });
        }).join();
        EXPECT_LE(alive_after, 1024);
        EXPECT_TRUE(walked);
    }
}

// A pool that makes its objects in steps (a data path's, whose queues deepen by thousands at once)
// takes one allocation from the heap per step, and each object of a step serves on its own: taken,
// given back, and deleted once idle beyond what the pool keeps, while another of its step is still
// in use (whose memory then stays until it goes too).
TEST(PoolsInSteps, AStepIsOneAllocationWhoseObjectsServeAndGoOneByOne) {
    PoolClock::freeze();
    ASSERT_TRUE(earlierSurplusDeleted());
    constexpr size_t kStep = 16;
    long allocated = -1;
    long made = -1;
    size_t distinct = 0;
    long alive_after = -1;
    // On a thread of its own, whose cache of the pool goes when it ends.
    std::thread([&] {
        const long alive_before = Counted::alive.load();
        CountedPool pool(1024, kStep);
        std::vector<Counted*> taken;
        taken.reserve(2 * kStep);
        for (size_t i = 0; i < kStep; ++i)
            taken.push_back(pool.take());  // a first step, and a thread's first use of the pool
        const long before = g_allocations.load();
        for (size_t i = 0; i < kStep; ++i)
            taken.push_back(pool.take());
        allocated = g_allocations.load() - before;
        made = Counted::alive.load() - alive_before;
        distinct = std::set<Counted*>(taken.begin(), taken.end()).size();

        Counted* const held = taken.front();
        for (size_t i = 1; i < taken.size(); ++i)
            pool.give(taken[i]);
        cycle(pool, 100000, 0);  // a backlog, made in steps
        PoolClock::eventually([&] { return Counted::alive.load() - alive_before <= 1024; });
        alive_after = Counted::alive.load() - alive_before;
        pool.give(held);
    }).join();
    EXPECT_EQ(allocated, 1);
    EXPECT_EQ(made, static_cast<long>(2 * kStep));
    EXPECT_EQ(distinct, 2 * kStep);
    EXPECT_LE(alive_after, 1024);
    EXPECT_GE(alive_after, 1);
}

// An object that takes memory at its first use, and can take it ahead (as an index's table).
struct Readied {
    static std::atomic<long> alive;
    static std::atomic<long> made;
    static std::atomic<long> unready_uses;
    bool ready = false;
    Readied() {
        ++alive;
        ++made;
    }
    ~Readied() { --alive; }
    static size_t ready_bytes() noexcept { return 40; }
    void make_ready(void* memory, size_t bytes) noexcept {
        if (memory == nullptr || bytes < 40)
            return;
        std::memset(memory, 0xab, 40);  // its own: a sanitizer sees any overlap
        ready = true;
    }
    void use() {
        if (!ready)
            ++unready_uses;
        ready = true;
    }
};
std::atomic<long> Readied::alive{0};
std::atomic<long> Readied::made{0};
std::atomic<long> Readied::unready_uses{0};
using ReadiedPool = MD::ReusableContainer<Readied>;

// cycle() over a step pool, using each object it takes.
void cycleReadied(ReadiedPool& pool, size_t in_flight, size_t periods, milliseconds period_lasts) {
    cycle(pool, in_flight, periods, period_lasts, [](Readied* object) { object->use(); });
}

// A data path at full speed: a reader held up by the scheduler now and then makes a busy period,
// and the next one is often deeper than any of the last seconds. A pool that makes objects in
// steps keeps objects made ahead of its recent peak, ready for use, so that busy periods twice as
// deep as any before (thousands of objects deeper, for a large peak) make nothing, and use no
// object that is not ready; what it keeps ahead is bounded, and a backlog's surplus still goes.
TEST(PoolsInSteps, BusyPeriodsDeeperThanAnyRecentOneFindObjectsMadeAheadAndReady) {
    struct Shape {
        size_t first;  // objects in flight in the busy periods that set the peak
        size_t then;   // in the deeper ones that follow within a second
    };
    const Shape shapes[] = {{600, 1400}, {3000, 7000}, {8000, 13000}};
    constexpr milliseconds kPeriodLasts(5);  // a flood's periods
    PoolClock::freeze();
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << shape.first << " then " << shape.then);
        ASSERT_TRUE(earlierSurplusDeleted());
        long made_when_deeper = -1;
        long unready = -1;
        long alive_at_peak = -1;
        long alive_after_backlog = -1;
        std::thread([&] {
            const long alive_before = Readied::alive.load();
            ReadiedPool pool(1, 32);
            for (int i = 0; i < 3; ++i) {
                cycleReadied(pool, shape.first, 1, kPeriodLasts);
                cycleReadied(pool, 8, 2, kPeriodLasts);
            }
            const long made = Readied::made.load();
            const long unready_before = Readied::unready_uses.load();
            for (int i = 0; i < 3; ++i) {
                cycleReadied(pool, shape.then, 1, kPeriodLasts);
                cycleReadied(pool, 8, 2, kPeriodLasts);
            }
            made_when_deeper = Readied::made.load() - made;
            unready = Readied::unready_uses.load() - unready_before;
            alive_at_peak = Readied::alive.load() - alive_before;

            cycleReadied(pool, 100000, 0, kPeriodLasts);  // a backlog
            PoolClock::eventually([&] {
                cycleReadied(pool, 8, 1, milliseconds(500));
                return Readied::alive.load() - alive_before <= 1024;
            });
            alive_after_backlog = Readied::alive.load() - alive_before;
        }).join();
        EXPECT_EQ(made_when_deeper, 0);
        EXPECT_EQ(unready, 0);
        EXPECT_LE(alive_at_peak,
                  static_cast<long>(shape.then + 2 * ReadiedPool::MAX_AHEAD + 2 * 32));
        EXPECT_LE(alive_after_backlog, 1024);
    }
}

// In a flood, a reader held up for longer than usual comes back every few seconds, and not always
// within the seconds that a calm pool keeps a peak for: the room of a pool that makes objects in
// steps follows the deepest moment of the last half minute while the traffic flows, so that such
// a moment, seven seconds after the last, makes nothing. Once the traffic stops, that room goes
// within seconds.
TEST(PoolsInSteps, AFloodsDeepMomentsThatComeBackSecondsApartMakeNothing) {
    constexpr milliseconds kPeriodLasts(500);  // periods that the traffic ends
    PoolClock::freeze();
    for (size_t deep : {3000, 12000}) {
        SCOPED_TRACE(deep);
        ASSERT_TRUE(earlierSurplusDeleted());
        std::vector<long> made_when_deep;
        long alive_at_peak = -1;
        long alive_after = -1;
        std::thread([&] {
            const long alive_before = Readied::alive.load();
            ReadiedPool pool(1, 32);
            cycleReadied(pool, deep, 1, kPeriodLasts);
            for (int i = 0; i < 4; ++i) {
                cycleReadied(pool, 200, 14, kPeriodLasts);  // 7 s of the flood's usual depth
                const long made = Readied::made.load();
                cycleReadied(pool, deep, 1, kPeriodLasts);
                made_when_deep.push_back(Readied::made.load() - made);
            }
            alive_at_peak = Readied::alive.load() - alive_before;
            PoolClock::eventually([&] { return Readied::alive.load() - alive_before <= 1024; },
                                  milliseconds(200));
            alive_after = Readied::alive.load() - alive_before;
        }).join();
        EXPECT_EQ(made_when_deep, std::vector<long>(4, 0));
        EXPECT_LE(alive_at_peak, static_cast<long>(deep + 2 * ReadiedPool::MAX_AHEAD + 64));
        EXPECT_LE(alive_after, 1024);
    }
}

// Giving a surplus back in steady state takes nothing from the heap, whoever finds it: the traffic
// that ends a period, or the pools' own thread when the traffic has stopped. The lists that hold a
// surplus on its way are kept for the next one.
TEST(PoolsShrink, GivingASurplusBackAgainAndAgainTakesNothingFromTheHeap) {
    const struct {
        const char* name;
        bool traffic;  // the calm traffic goes on; otherwise it stops
    } cases[] = {{"found by the traffic", true}, {"found by the pools' own thread", false}};
    PoolClock::freeze();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(earlierSurplusDeleted());
        std::vector<long> taken;  // from the heap while each burst's surplus was given back
        std::thread([&] {
            const long alive_before = Counted::alive.load();
            CountedPool pool(1);
            // A period of calm traffic, half a second long: 8 objects in flight at a time.
            auto calm_period = [&] {
                Counted* in_flight[8];
                for (size_t done = 0; done < CountedPool::TRIM_PERIOD; done += 16) {
                    for (Counted*& object : in_flight)
                        object = pool.take();
                    for (Counted* object : in_flight)
                        pool.give(object);
                }
                PoolClock::advance(milliseconds(500));
            };
            for (int round = 0; round < 4; ++round) {
                cycle(pool, 3000, 0);  // a burst
                const long before = g_allocations.load();
                const bool gone = PoolClock::eventually([&] {
                    if (c.traffic)
                        calm_period();
                    return Counted::alive.load() - alive_before <= 512;
                });
                taken.push_back(g_allocations.load() - before);
                EXPECT_TRUE(gone);
                EXPECT_TRUE(earlierSurplusDeleted());
            }
        }).join();
        ASSERT_EQ(taken.size(), 4u);
        // The first surplus may find no list to leave in; the later ones do.
        EXPECT_EQ(taken[2], 0);
        EXPECT_EQ(taken[3], 0);
    }
}

TEST(PoolsFailure, ReturnThatCannotGrowTheListDeletesTheObjectInsteadOfThrowing) {
    auto pool = std::make_shared<MD::ReusableContainer<MD::MsgData>>(1);
    MD::MsgData* second = nullptr;
    {
        MD::ReusableContainerWrapper<MD::MsgData> a(true, pool);
        MD::ReusableContainerWrapper<MD::MsgData> b(true, pool);
        second = &*b;
        a.unset();  // fills the list's room for one
        g_watched = second;
        g_watchedDeleted = false;
        g_failNextAllocation = true;  // the list cannot grow for b
        EXPECT_NO_THROW(b.unset());
        g_failNextAllocation = false;
    }
    EXPECT_TRUE(g_watchedDeleted.load());
    g_watched = nullptr;
}

// A message kept by a global, destroyed only once the process exits.
std::unique_ptr<MD_Message>* g_keptUntilExit = nullptr;

// Registered before the process-wide pools exist, so it runs after every static destructor of
// the pools: the kept message then gives its objects back, and the pools must still be whole.
void destroyKeptMessageAtExit() {
    delete g_keptUntilExit;
    std::_Exit(g_watchedDeleted ? 2 : 0);
}

TEST(PoolsDeathTest, ProcessWidePoolsOutliveMessagesDestroyedAtExit) {
    // A fresh process, so that the pools are made inside the statement, after the handler.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&destroyKeptMessageAtExit);
            g_keptUntilExit =
                new std::unique_ptr<MD_Message>(MD_Message::createFromPB(MD::PB_MSG_T));
            {
                // One more buffer waits in the process-wide pool; the pool must not delete it.
                MD::ReusableContainerWrapper<MD::MsgData> idle(true, nullptr);
                g_watched = &*idle;
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

MD_Message::Allocator poolsWithMessages() {
    MD_Message::Allocator a;
    a.buffers = std::make_shared<MD::ReusableContainer<MD::MsgData>>(1);
    a.indexes = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1);
    a.messages = std::make_shared<MD::ReusableContainer<MD::MessageStorage>>(1);
    return a;
}

std::unique_ptr<MD_Message> decodeWith(const mdtest::Bytes& b, const MD_Message::Allocator& a) {
    return MD_Message::createFromBytes(b.data(), static_cast<unsigned int>(b.size()), a);
}

}  // namespace

TEST_F(Pools, MessageObjectsComeFromTheAllocatorsPoolAndOutliveIt) {
    MD_Message::Allocator alloc = poolsWithMessages();
    const mdtest::Bytes bytes{0x01, 0x0A, 0x00, 1, 0, 0, 0};
    std::unique_ptr<MD_Message> a = decodeWith(bytes, alloc);
    const MD_Message* object = a.get();
    a.reset();
    std::unique_ptr<MD_Message> b = decodeWith(bytes, alloc);
    EXPECT_EQ(b.get(), object);
    // Plain factories do not take the allocator's storage.
    std::unique_ptr<MD_Message> c = MD_Message::createFromPB(MD::PB_MSG_T);
    EXPECT_NE(c.get(), object);

    // The message keeps its pools alive after the last other handle on them is gone.
    std::weak_ptr<MD::ReusableContainer<MD::MessageStorage>> pool = alloc.messages;
    alloc = MD_Message::Allocator();
    ASSERT_FALSE(pool.expired());
    int v = 0;
    EXPECT_TRUE(b->get(0x0A, v));
    EXPECT_EQ(v, 1);
    b.reset();
    EXPECT_TRUE(pool.expired());
}

TEST_F(Pools, ReturnBatchHandsObjectsBackWhenTheOutermostBatchEnds) {
    MD_Message::Allocator alloc = poolsWithMessages();
    const mdtest::Bytes bytes{0x01, 0x0A, 0x00, 1, 0, 0, 0};
    std::unique_ptr<MD_Message> first = decodeWith(bytes, alloc);
    const MD_Message* object = first.get();
    const char* buffer = first->data();
    const MD_Message* other = nullptr;
    {
        MD::PoolReturnBatch outer;
        {
            MD::PoolReturnBatch inner;
            first.reset();
        }
        // Still held back by the outer batch: a new message gets other storage.
        std::unique_ptr<MD_Message> during = decodeWith(bytes, alloc);
        other = during.get();
        EXPECT_NE(other, object);
        EXPECT_NE(during->data(), buffer);
    }
    // Both objects are back in the pool now.
    std::unique_ptr<MD_Message> x = decodeWith(bytes, alloc);
    std::unique_ptr<MD_Message> y = decodeWith(bytes, alloc);
    const std::set<const MD_Message*> taken{x.get(), y.get()};
    EXPECT_EQ(taken, (std::set<const MD_Message*>{object, other}));
}

TEST_F(Pools, ReturnBatchKeepsAPoolWhoseOwnerIsGoneUntilItEnds) {
    std::weak_ptr<MD::ReusableContainer<MD::MessageStorage>> pool;
    {
        MD::PoolReturnBatch batch;
        {
            MD_Message::Allocator alloc = poolsWithMessages();
            pool = alloc.messages;
            std::vector<std::unique_ptr<MD_Message>> messages;
            for (int i = 0; i < 10; ++i)
                messages.push_back(decodeWith({0x01, 0x0A, 0x00, 1, 0, 0, 0}, alloc));
        }  // the allocator and every message are gone; their storage waits in the batch
        EXPECT_FALSE(pool.expired());
    }
    EXPECT_TRUE(pool.expired());
}

TEST_F(Pools, ReturnBatchOfManyPoolsAndObjectsLosesNothing) {
    // More pools than a batch groups at once, and more objects than it holds back: both make it
    // hand back early, and every object still reaches its own pool.
    const mdtest::Bytes bytes{0x01, 0x0A, 0x00, 1, 0, 0, 0};
    std::vector<MD_Message::Allocator> allocs;
    for (int i = 0; i < 20; ++i)
        allocs.push_back(poolsWithMessages());
    std::vector<std::unique_ptr<MD_Message>> messages;
    for (int round = 0; round < 300; ++round)
        for (const MD_Message::Allocator& a : allocs)
            messages.push_back(decodeWith(bytes, a));
    {
        MD::PoolReturnBatch batch;
        messages.clear();
    }
    // Every pool now serves its next 300 messages from what came back.
    const long before = g_allocations.load();
    for (int round = 0; round < 300; ++round)
        for (const MD_Message::Allocator& a : allocs)
            messages.push_back(decodeWith(bytes, a));
    const long taken = g_allocations.load() - before;
    messages.clear();
    // Only the vector of handles grows; no message storage, buffer or index is new.
    EXPECT_LT(taken, 40);
}
