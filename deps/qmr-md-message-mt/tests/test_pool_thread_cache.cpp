// Each thread that takes from a pool caches some of its objects: what a thread gives back is
// taken again from its cache, objects given back on other threads are taken from the shared
// list in batches, and a thread's cache goes back to the pool when the thread exits.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "md/ReusableContainer.h"

namespace {

// Counts the objects that exist and the objects ever made.
struct Tracked {
    static std::atomic<int> alive;
    static std::atomic<int> made;
    Tracked() {
        ++alive;
        ++made;
    }
    ~Tracked() { --alive; }
};
std::atomic<int> Tracked::alive{0};
std::atomic<int> Tracked::made{0};

using Pool = MD::ReusableContainer<Tracked>;

class PoolThreadCache : public ::testing::Test {
protected:
    void SetUp() override {
        Tracked::alive = 0;
        Tracked::made = 0;
    }
};

// Every take below happens on a thread of its own: the test's thread caches nothing, so that
// dropping a pool deletes its objects at once.

TEST_F(PoolThreadCache, AThreadsCachedObjectsGoBackToThePoolWhenItExits) {
    auto pool = std::make_shared<Pool>(1);
    std::set<Tracked*> given;
    std::thread([&] {
        std::vector<Tracked*> taken;
        for (int i = 0; i < 5; ++i)
            taken.push_back(pool->take());
        for (Tracked* t : taken) {
            given.insert(t);
            pool->release(t);  // kept in this thread's cache
        }
    }).join();
    std::set<Tracked*> again;
    std::thread([&] {
        for (int i = 0; i < 5; ++i)
            again.insert(pool->take());
        for (Tracked* t : again)
            pool->give(t);
    }).join();
    EXPECT_EQ(again, given);
    EXPECT_EQ(Tracked::made.load(), 5);
    pool.reset();
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST_F(PoolThreadCache, ObjectsCachedForAPoolThatIsGoneAreDeletedWhenTheThreadExits) {
    auto pool = std::make_shared<Pool>(1);
    std::promise<void> cached;
    std::promise<void> poolDropped;
    std::thread worker([&, dropped = poolDropped.get_future()] {
        std::vector<Tracked*> taken;
        for (int i = 0; i < 3; ++i)
            taken.push_back(pool->take());
        for (Tracked* t : taken)
            pool->release(t);
        cached.set_value();
        dropped.wait();
    });
    cached.get_future().wait();
    pool.reset();  // the pool's owner lets go while the worker still caches three of its objects
    EXPECT_EQ(Tracked::alive.load(), 3);
    poolDropped.set_value();
    worker.join();
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST_F(PoolThreadCache, ObjectsGivenBackOnAnotherThreadAreTakenAgain) {
    // One thread takes as a Worker does; another gives everything back, as the application
    // thread does with what it dispatched. After the first round no object is made anew.
    auto pool = std::make_shared<Pool>(1);
    std::thread([&] {
        for (int round = 0; round < 10; ++round) {
            std::vector<Tracked*> taken;
            for (int i = 0; i < 200; ++i)
                taken.push_back(pool->take());
            std::thread([&] {
                for (Tracked* t : taken)
                    pool->release(t);  // this thread takes nothing from the pool: the shared list
            }).join();
            EXPECT_EQ(Tracked::made.load(), 200) << round;
        }
    }).join();
    pool.reset();
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST_F(PoolThreadCache, AFullCacheHandsTheOlderObjectsBack) {
    // A thread gives back more objects than its cache holds: the rest reach the shared list,
    // where another thread finds them while the first still holds its cache.
    auto pool = std::make_shared<Pool>(1);
    std::set<Tracked*> released;
    std::promise<void> done;
    std::promise<void> taken;
    std::thread giver([&, finish = taken.get_future()] {
        std::vector<Tracked*> objects;
        for (int i = 0; i < 300; ++i)
            objects.push_back(pool->take());
        for (Tracked* t : objects) {
            released.insert(t);
            pool->release(t);
        }
        done.set_value();
        finish.wait();
    });
    done.get_future().wait();
    size_t reused = 0;
    std::thread([&] {
        std::vector<Tracked*> objects;
        for (int i = 0; i < 300; ++i)
            objects.push_back(pool->take());
        for (Tracked* t : objects) {
            reused += released.count(t);
            pool->give(t);
        }
    }).join();
    taken.set_value();
    giver.join();
    // The giver's cache holds at most 64 objects; all others went back to the shared list.
    EXPECT_GE(reused, 300u - 64u);
    EXPECT_LT(reused, 300u);
    EXPECT_EQ(Tracked::made.load(), 300 + static_cast<int>(300 - reused));
    pool.reset();
    EXPECT_EQ(Tracked::alive.load(), 0);
}

}  // namespace
