// Commands: the name table, the needs-response mask, initialisation (refusal on callback
// threads, expects_response, request ids), detail keys, the latch, the blocking queue and the
// command queue's lanes and flight slots.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>

#include "engine/BlockingQueue.h"
#include "engine/CallbackThreadRegistry.h"
#include "engine/Command.h"
#include "engine/CommandQueue.h"
#include "engine/SimpleLatch.h"
#include "yrd/TimerManager.h"

namespace Norvane::Quessel {
namespace {

TEST(Command, NamesAndTheNeedsResponseMask) {
    struct Case {
        int type;
        std::string name;
        bool expects_response;
    };
    const std::vector<Case> cases = {
        {0, "STOP", false},
        {1, "AUTHENTICATE", false},
        {2, "CONNECTION_CHANGED", false},
        {3, "CONNECTION_RECOVERY", false},
        {4, "CONNECT", true},
        {5, "DISCONNECT", false},
        {6, "LOGIN", true},
        {7, "SUBSCRIBE", true},
        {8, "UNSUBSCRIBE", true},
        {9, "REQUEST_FILE", true},
        {10, "SNAPSHOT_COMPLETE", false},
        {11, "RECOVER", true},
        {12, "RECOVERY_COMPLETE", false},
        {13, "REQUEST_SNAPSHOT", true},
        {14, "SERVER_MESSAGE", false},
        {15, "HEARTBEAT", false},
        {16, "SNAPSHOT_COMPLETE_ACK", false},
        {17, "OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE", false},
        {18, "CLOSE_UNUSED_SUBSCRIBERS", false},
        {19, "CONTROL_CONNECTION_DROPPED", false},
        {20, "SUBSCRIBE_TIMED_OUT", false},
        {21, "CHANNEL_LOST", false},
        {22, "UNSUBSCRIBE_TIMED_OUT", false},
        {23, "23", false},
        {-1, "-1", false},
        {-2147483647 - 1, "-2147483648", false},
        // Bit 13 of the mask would answer for 13 + 32 if the shift were not bounded.
        {45, "45", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(Command::type_to_string(c.type), c.name);
        EXPECT_EQ(Command::type_expects_response(c.type), c.expects_response);
    }
}

class CommandInit : public ::testing::Test {
protected:
    std::shared_ptr<yrd::TimerManager> timers_ = std::make_shared<yrd::TimerManager>();
};

TEST_F(CommandInit, FillsTheCommand) {
    struct Case {
        CommandType type;
        bool async;
        bool expects_response;
    };
    const std::vector<Case> cases = {
        {CONNECT, false, true},   {CONNECT, true, false},     {SUBSCRIBE, true, true},
        {SUBSCRIBE, false, true}, {DISCONNECT, false, false}, {SERVER_MESSAGE, true, false},
    };
    auto callback = [](const Event&, void*) {};
    int closure = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(Command::type_to_string(c.type) + (c.async ? " async" : " sync"));
        auto command = std::make_shared<Command>();
        EXPECT_FALSE(command->latch);
        EXPECT_FALSE(command->timer);
        const std::vector<boost::any> args = {std::string("ABC|"), 5};
        EXPECT_EQ(command->init(c.type, args, c.async, timers_, 7, {callback, &closure}),
                  Error::NoError);
        EXPECT_EQ(command->type, c.type);
        EXPECT_EQ(command->async, c.async);
        EXPECT_EQ(command->expects_response, c.expects_response);
        EXPECT_EQ(command->timeout_sec, 7);
        EXPECT_EQ(command->handler.callback, +callback);
        EXPECT_EQ(command->handler.closure, &closure);
        ASSERT_EQ(command->args.size(), 2u);
        EXPECT_EQ(boost::any_cast<std::string>(command->args[0]), "ABC|");
        // A synchronous caller waits on the latch; an asynchronous command's time-out is armed
        // on its timer.
        if (c.async) {
            EXPECT_FALSE(command->latch);
            EXPECT_TRUE(command->timer);
        } else {
            ASSERT_TRUE(command->latch);
            EXPECT_EQ(command->latch->count(), 1);
            EXPECT_FALSE(command->timer);
        }
        EXPECT_EQ(command->error, Error::NoError);
        EXPECT_FALSE(command->completed);
    }
}

TEST_F(CommandInit, OwnArgumentsAreKept) {
    auto command = std::make_shared<Command>();
    command->args = {std::string("mine")};
    ASSERT_EQ(command->init(SUBSCRIBE, command->args, true, timers_, 0, {}), Error::NoError);
    ASSERT_EQ(command->args.size(), 1u);
    EXPECT_EQ(boost::any_cast<std::string>(command->args[0]), "mine");
}

TEST_F(CommandInit, SynchronousCallsAreRefusedOnCallbackThreads) {
    const Error refusal(Error::INVALID, Command::kCallbackThreadRefusal);
    Error sync_result, async_result;
    bool sync_expects = true, async_expects = false;
    Error sync_own_error;
    std::thread callback_thread([&] {
        register_callback_thread(std::this_thread::get_id());
        auto sync = std::make_shared<Command>();
        sync_result = sync->init(STOP, empty_arguments(), false, timers_, 30, {});
        sync_expects = sync->expects_response;
        sync_own_error = sync->error;
        auto subscribe = std::make_shared<Command>();
        subscribe->init(SUBSCRIBE, empty_arguments(), false, timers_, 30, {});
        sync_expects = sync_expects || subscribe->expects_response;
        auto async = std::make_shared<Command>();
        async_result = async->init(SUBSCRIBE, empty_arguments(), true, timers_, 30, {});
        async_expects = async->expects_response;
        unregister_callback_thread(std::this_thread::get_id());
    });
    callback_thread.join();
    EXPECT_EQ(sync_result, refusal);
    EXPECT_FALSE(sync_expects);
    EXPECT_EQ(sync_own_error, Error::NoError);
    EXPECT_EQ(async_result, Error::NoError);
    EXPECT_TRUE(async_expects);
    // The same call from a thread that is not registered is accepted.
    auto command = std::make_shared<Command>();
    EXPECT_EQ(command->init(STOP, empty_arguments(), false, timers_, 30, {}), Error::NoError);
}

TEST_F(CommandInit, RequestIdsAreVersion4AndDistinct) {
    std::set<boost::uuids::uuid> seen;
    for (int i = 0; i < 200; ++i) {
        auto command = std::make_shared<Command>();
        ASSERT_EQ(command->init(STOP, empty_arguments(), true, timers_, 0, {}), Error::NoError);
        const boost::uuids::uuid& id = command->request_id;
        EXPECT_EQ(id.data[6] >> 4, 0x4);
        EXPECT_EQ(id.data[8] & 0xC0, 0x80);
        seen.insert(id);
        seen.insert(new_request_id());
    }
    EXPECT_EQ(seen.size(), 400u);
}

TEST(Command, DetailKeysAreUpperCase) {
    Command command;
    command.detail("Contents") = "file text";
    EXPECT_EQ(command.detail("CONTENTS"), "file text");
    EXPECT_EQ(command.detail("contents"), "file text");
    EXPECT_EQ(command.detail("missing"), "");  // reading creates the detail
    EXPECT_EQ(command.details,
              (std::map<std::string, std::string>{{"CONTENTS", "file text"}, {"MISSING", ""}}));
    EXPECT_EQ(Command::to_upper("abc|x.y"), "ABC|X.Y");
    EXPECT_EQ(Command::to_upper(""), "");
}

TEST(Command, ProcessWideEmptyValues) {
    EXPECT_FALSE(empty_command());
    EXPECT_TRUE(empty_arguments().empty());
    EXPECT_EQ(&empty_arguments(), &empty_arguments());
}

TEST(SimpleLatch, ReleasesOnceAndWaitsWithADeadline) {
    SimpleLatch latch;
    EXPECT_FALSE(latch.wait_until(std::chrono::steady_clock::now()));
    std::thread releaser([&] { latch.count_down(); });
    latch.wait();
    releaser.join();
    EXPECT_EQ(latch.count(), 0);
    EXPECT_TRUE(latch.wait_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

TEST(BlockingQueue, FirstInFirstOutWithTimeOutAndWake) {
    BlockingQueue<int> queue;
    int out = 0;
    EXPECT_TRUE(queue.dequeue(0, out));  // nothing there: times out at once
    EXPECT_TRUE(queue.dequeue(-5, out));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(queue.enqueue(i));
    }
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_FALSE(queue.dequeue(0, out));
    EXPECT_EQ(out, 1);
    std::thread producer([&] { queue.enqueue(4); });
    EXPECT_FALSE(queue.dequeue(5000, out));
    EXPECT_EQ(out, 2);
    producer.join();
    EXPECT_EQ(queue.take_all(), (std::vector<int>{3, 4}));
    // A consumer waiting without limit is released by wake, at once and for later waits too.
    std::thread waker([&] { queue.wake(); });
    EXPECT_TRUE(queue.dequeue(3600 * 1000, out));
    waker.join();
    EXPECT_TRUE(queue.dequeue(3600 * 1000, out));
    // Woken, the queue takes nothing more: what is emptied out while stopping is all there is.
    EXPECT_FALSE(queue.enqueue(5));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(queue.take_all().empty());
}

// The command queue against commands of known types: SUBSCRIBE is a request, which takes a
// flight slot once sent; the others are not.
class CommandQueueTest : public ::testing::Test {
protected:
    static bool is_request(const Command& command) { return command.type == SUBSCRIBE; }
    static std::shared_ptr<Command> command(CommandType type) {
        auto made = std::make_shared<Command>();
        made->type = type;
        return made;
    }
    // The next command taken without waiting, or none.
    std::shared_ptr<Command> take() {
        std::shared_ptr<Command> out;
        return queue_.dequeue(0, out) ? nullptr : out;
    }

    CommandQueue queue_{2, &CommandQueueTest::is_request};
};

// Answers go ahead of every operation queued before them, operations ahead of resubscriptions;
// each lane keeps its order.
TEST_F(CommandQueueTest, LanesAreTakenInTheirOrderEachFirstInFirstOut) {
    const auto resubscribe = command(SUBSCRIBE);
    const auto subscribe = command(SUBSCRIBE);
    const auto unsubscribe = command(UNSUBSCRIBE);
    const auto first_answer = command(SERVER_MESSAGE);
    const auto heartbeat = command(HEARTBEAT);
    ASSERT_TRUE(queue_.enqueue(resubscribe, CommandQueue::RESUBSCRIPTIONS));
    ASSERT_TRUE(queue_.enqueue(subscribe, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(unsubscribe, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(first_answer, CommandQueue::ANSWERS));
    ASSERT_TRUE(queue_.enqueue(heartbeat, CommandQueue::ANSWERS));
    EXPECT_EQ(queue_.size(), 5u);
    for (const auto& expected : {first_answer, heartbeat, subscribe, unsubscribe, resubscribe}) {
        EXPECT_EQ(take(), expected);
    }
    EXPECT_EQ(take(), nullptr);
}

// With every slot taken, a request at the head of a lane waits, and what queued behind it in that
// lane too (its order holds); answers and the other lanes' heads that are no request still go. A
// slot released wakes a waiting consumer, and the request goes.
TEST_F(CommandQueueTest, RequestsWaitForAFreeFlightSlot) {
    std::vector<std::unique_ptr<CommandQueue::FlightSlot>> slots;
    slots.push_back(queue_.take_slot());
    slots.push_back(queue_.take_slot());
    EXPECT_EQ(queue_.in_flight(), 2u);
    const auto subscribe = command(SUBSCRIBE);
    const auto behind = command(UNSUBSCRIBE);
    const auto resubscribe = command(SUBSCRIBE);
    ASSERT_TRUE(queue_.enqueue(subscribe, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(behind, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(resubscribe, CommandQueue::RESUBSCRIPTIONS));
    EXPECT_EQ(take(), nullptr);
    const auto answer = command(SERVER_MESSAGE);
    ASSERT_TRUE(queue_.enqueue(answer, CommandQueue::ANSWERS));
    EXPECT_EQ(take(), answer);
    EXPECT_EQ(take(), nullptr);

    std::shared_ptr<Command> woken;
    std::thread consumer([&] { EXPECT_FALSE(queue_.dequeue(60 * 1000, woken)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slots.pop_back();  // released: the waiting consumer takes the request at once
    consumer.join();
    EXPECT_EQ(woken, subscribe);
    EXPECT_EQ(queue_.in_flight(), 1u);
    EXPECT_EQ(take(), behind);
    slots.push_back(queue_.take_slot());
    EXPECT_EQ(take(), nullptr);  // the resubscription waits in its turn
    // A slot taken while all were (an answer's own follow-up) counts beyond the limit.
    slots.push_back(queue_.take_slot());
    EXPECT_EQ(queue_.in_flight(), 3u);
    slots.clear();
    EXPECT_EQ(queue_.in_flight(), 0u);
    EXPECT_EQ(take(), resubscribe);
}

// What a run takes after its first command: the command dequeue would take next, only when it is
// of the run's kind; an answer that came meanwhile ends the run.
TEST_F(CommandQueueTest, TakeNextIfTakesOnlyWhatWouldGoNextAndFits) {
    static const auto is_subscribe = [](const Command& c) { return c.type == SUBSCRIBE; };
    const auto first = command(SUBSCRIBE);
    const auto second = command(SUBSCRIBE);
    const auto unsubscribe = command(UNSUBSCRIBE);
    ASSERT_TRUE(queue_.enqueue(first, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(second, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(unsubscribe, CommandQueue::OPERATIONS));
    std::shared_ptr<Command> out;
    ASSERT_TRUE(queue_.take_next_if(is_subscribe, out));
    EXPECT_EQ(out, first);
    const auto answer = command(SERVER_MESSAGE);
    ASSERT_TRUE(queue_.enqueue(answer, CommandQueue::ANSWERS));
    EXPECT_FALSE(queue_.take_next_if(is_subscribe, out));  // the answer goes first
    EXPECT_EQ(take(), answer);
    // No slot free: the request at the head may not go.
    const auto slot = queue_.take_slot();
    const auto other = queue_.take_slot();
    EXPECT_FALSE(queue_.take_next_if(is_subscribe, out));
    EXPECT_EQ(queue_.size(), 2u);
}

// A run's requests not yet sent count as in flight: the run stays within the bound.
TEST_F(CommandQueueTest, TakeNextIfCountsTheRunsUnsentRequests) {
    static const auto is_subscribe = [](const Command& c) { return c.type == SUBSCRIBE; };
    const auto second = command(SUBSCRIBE);
    ASSERT_TRUE(queue_.enqueue(second, CommandQueue::OPERATIONS));
    std::shared_ptr<Command> out;
    EXPECT_FALSE(queue_.take_next_if(is_subscribe, out, 2));  // both slots as good as taken
    ASSERT_TRUE(queue_.take_next_if(is_subscribe, out, 1));
    EXPECT_EQ(out, second);
}

// A share of the slots is the operations' alone: a resubscription goes only while more than that
// share is free, an operation up to the last slot. A recovery's resubscriptions, however many,
// leave the application's operations a slot.
TEST(CommandQueueShareTest, ResubscriptionsLeaveTheOperationsTheirShareOfTheSlots) {
    CommandQueue queue{4, [](const Command& c) { return c.type == SUBSCRIBE; }, 2};
    const auto made = [](CommandType type) {
        auto command = std::make_shared<Command>();
        command->type = type;
        return command;
    };
    std::vector<std::shared_ptr<Command>> resubscriptions;
    for (int i = 0; i < 4; ++i) {
        resubscriptions.push_back(made(SUBSCRIBE));
        ASSERT_TRUE(queue.enqueue(resubscriptions.back(), CommandQueue::RESUBSCRIPTIONS));
    }
    std::vector<std::unique_ptr<CommandQueue::FlightSlot>> slots;
    std::shared_ptr<Command> out;
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(queue.dequeue(0, out));
        EXPECT_EQ(out, resubscriptions[i]);
        slots.push_back(queue.take_slot());
    }
    EXPECT_TRUE(queue.dequeue(0, out));  // two free: the operations' share
    const auto subscribe = made(SUBSCRIBE);
    const auto unsubscribe = made(UNSUBSCRIBE);
    ASSERT_TRUE(queue.enqueue(subscribe, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue.enqueue(unsubscribe, CommandQueue::OPERATIONS));
    ASSERT_FALSE(queue.dequeue(0, out));
    EXPECT_EQ(out, subscribe);
    slots.push_back(queue.take_slot());
    ASSERT_FALSE(queue.dequeue(0, out));
    EXPECT_EQ(out, unsubscribe);
    EXPECT_TRUE(queue.dequeue(0, out));
    slots.clear();
    ASSERT_FALSE(queue.dequeue(0, out));
    EXPECT_EQ(out, resubscriptions[2]);
}

// While resubscriptions wait, a share of the slots is theirs as another is the operations': an
// operation goes only while the operations hold fewer than the rest, and a resubscription whenever
// the resubscriptions hold fewer than their share, however many operations wait. An application
// that keeps its lane full so leaves a recovery its share of the slots; once no resubscription
// waits, the operations take every slot. A run's resubscriptions not yet sent count in their
// share.
TEST(CommandQueueShareTest, ResubscriptionsKeepTheirShareOfTheSlotsWhileTheOperationsFlood) {
    const auto is_subscribe = [](const Command& c) { return c.type == SUBSCRIBE; };
    CommandQueue queue{4, is_subscribe, 1, 1};
    const auto made = [] {
        auto command = std::make_shared<Command>();
        command->type = SUBSCRIBE;
        return command;
    };
    std::vector<std::shared_ptr<Command>> operations;
    std::vector<std::shared_ptr<Command>> resubscriptions;
    for (int i = 0; i < 8; ++i) {
        operations.push_back(made());
        ASSERT_TRUE(queue.enqueue(operations.back(), CommandQueue::OPERATIONS));
    }
    for (int i = 0; i < 2; ++i) {
        resubscriptions.push_back(made());
        ASSERT_TRUE(queue.enqueue(resubscriptions.back(), CommandQueue::RESUBSCRIPTIONS));
    }
    std::vector<std::unique_ptr<CommandQueue::FlightSlot>> operation_slots;
    std::unique_ptr<CommandQueue::FlightSlot> resubscription_slot;
    std::shared_ptr<Command> out;
    // Sent as they are taken, each into its lane's share.
    const auto take = [&]() -> std::shared_ptr<Command> {
        if (queue.dequeue(0, out)) {
            return nullptr;
        }
        if (out->queued_in == CommandQueue::RESUBSCRIPTIONS) {
            resubscription_slot = queue.take_slot(CommandQueue::RESUBSCRIPTIONS);
        } else {
            operation_slots.push_back(queue.take_slot(CommandQueue::OPERATIONS));
        }
        return out;
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(take(), operations[i]) << i;
    }
    EXPECT_EQ(take(), resubscriptions[0]);  // the operations hold all but the resubscriptions' one
    EXPECT_EQ(queue.in_flight(), 4u);
    EXPECT_EQ(queue.resubscriptions_in_flight(), 1u);
    EXPECT_EQ(take(), nullptr);
    operation_slots.pop_back();  // answered: the operations' slot goes to the next operation
    EXPECT_EQ(take(), operations[3]);
    EXPECT_EQ(take(), nullptr);
    resubscription_slot.reset();  // answered: the resubscriptions' slot stays theirs
    EXPECT_EQ(take(), resubscriptions[1]);
    EXPECT_EQ(take(), nullptr);
    resubscription_slot.reset();  // none waits any more: every slot is the operations'
    EXPECT_EQ(take(), operations[4]);
    EXPECT_EQ(queue.resubscriptions_in_flight(), 0u);
    EXPECT_EQ(take(), nullptr);

    // A run took a resubscription it has not sent yet: it counts in the resubscriptions' share.
    EXPECT_EQ(queue.take_lane(CommandQueue::OPERATIONS).size(), 3u);
    operation_slots.clear();
    operation_slots.push_back(queue.take_slot(CommandQueue::OPERATIONS));
    operation_slots.push_back(queue.take_slot(CommandQueue::OPERATIONS));
    const auto next = made();
    const auto behind = made();
    ASSERT_TRUE(queue.enqueue(next, CommandQueue::RESUBSCRIPTIONS));
    ASSERT_TRUE(queue.enqueue(behind, CommandQueue::RESUBSCRIPTIONS));
    ASSERT_TRUE(queue.take_next_if(is_subscribe, out));
    EXPECT_EQ(out, next);
    EXPECT_FALSE(queue.take_next_if(is_subscribe, out, 1, 1));
    EXPECT_TRUE(queue.take_next_if(is_subscribe, out, 1, 0));  // were it an operation's
    EXPECT_EQ(out, behind);
}

// With slots free, what the consumer takes next sets the pace: while an operation and a
// resubscription may both go, every fourth request taken (the share of 4 slots in 16) is a
// resubscription, however many operations wait; an operation that is no request, and an answer,
// go first all the same. Once the operations' lane is empty, the resubscriptions go one after
// another.
TEST(CommandQueueShareTest, ResubscriptionsTakeTheirTurnWhileTheOperationsFlood) {
    CommandQueue queue{16, [](const Command& c) { return c.type == SUBSCRIBE; }, 4, 4};
    const auto made = [](CommandType type) {
        auto command = std::make_shared<Command>();
        command->type = type;
        return command;
    };
    std::vector<std::shared_ptr<Command>> operations;
    std::vector<std::shared_ptr<Command>> resubscriptions;
    for (int i = 0; i < 8; ++i) {
        operations.push_back(made(SUBSCRIBE));
        ASSERT_TRUE(queue.enqueue(operations.back(), CommandQueue::OPERATIONS));
    }
    for (int i = 0; i < 4; ++i) {
        resubscriptions.push_back(made(SUBSCRIBE));
        ASSERT_TRUE(queue.enqueue(resubscriptions.back(), CommandQueue::RESUBSCRIPTIONS));
    }
    const auto stop = made(STOP);
    const auto answer = made(SERVER_MESSAGE);
    // Taken in turn; each is answered at once, so that the slots never run short.
    std::string order;
    std::shared_ptr<Command> out;
    while (!queue.dequeue(0, out)) {
        order += out == stop                                       ? "S"
                 : out == answer                                   ? "A"
                 : out->queued_in == CommandQueue::RESUBSCRIPTIONS ? "R"
                                                                   : "O";
        if (order == "OOORO") {
            ASSERT_TRUE(queue.enqueue_ahead(stop, CommandQueue::OPERATIONS,
                                            [](const Command&) { return false; }));
            ASSERT_TRUE(queue.enqueue(answer, CommandQueue::ANSWERS));
        }
    }
    EXPECT_EQ(order, "OOOROASOOROORR");
}

// A disconnect's command goes ahead of every operation and resubscription, which it takes out to
// end them, but of an earlier disconnect still queued, which keeps its place ahead of it (and is
// named as the last that stayed); the answers stay, and go first.
TEST_F(CommandQueueTest, AheadOfTheOperationsAndTakingThemOut) {
    static const CommandQueue::Stays disconnects = [](const Command& c) {
        return c.type == DISCONNECT;
    };
    const auto answer = command(SERVER_MESSAGE);
    const auto operation = command(SUBSCRIBE);
    const auto later = command(UNSUBSCRIBE);
    const auto resubscription = command(SUBSCRIBE);
    ASSERT_TRUE(queue_.enqueue(resubscription, CommandQueue::RESUBSCRIPTIONS));
    ASSERT_TRUE(queue_.enqueue(operation, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(later, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(answer, CommandQueue::ANSWERS));
    std::shared_ptr<Command> stayed = command(STOP);
    EXPECT_EQ(queue_.take_operations(disconnects, &stayed),
              (std::vector<std::shared_ptr<Command>>{operation, later, resubscription}));
    EXPECT_EQ(stayed, nullptr);
    const auto disconnect = command(DISCONNECT);
    const auto after = command(AUTHENTICATE);
    ASSERT_TRUE(queue_.enqueue(after, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue_ahead(disconnect, CommandQueue::OPERATIONS, disconnects));
    EXPECT_EQ(take(), answer);
    EXPECT_EQ(take(), disconnect);
    EXPECT_EQ(take(), after);

    // Two disconnects, and operations queued between and after them: the second takes those out
    // and goes right behind the first, and a third behind both.
    const auto second = command(DISCONNECT);
    const auto third = command(DISCONNECT);
    ASSERT_TRUE(queue_.enqueue_ahead(disconnect, CommandQueue::OPERATIONS, disconnects));
    ASSERT_TRUE(queue_.enqueue(operation, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(resubscription, CommandQueue::RESUBSCRIPTIONS));
    EXPECT_EQ(queue_.take_operations(disconnects, &stayed),
              (std::vector<std::shared_ptr<Command>>{operation, resubscription}));
    EXPECT_EQ(stayed, disconnect);
    ASSERT_TRUE(queue_.enqueue(later, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue_ahead(second, CommandQueue::OPERATIONS, disconnects));
    EXPECT_EQ(queue_.take_operations(disconnects, &stayed),
              std::vector<std::shared_ptr<Command>>{later});
    EXPECT_EQ(stayed, second);
    ASSERT_TRUE(queue_.enqueue(after, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue_ahead(third, CommandQueue::OPERATIONS, disconnects));
    EXPECT_EQ(take(), disconnect);
    EXPECT_EQ(take(), second);
    EXPECT_EQ(take(), third);
    EXPECT_EQ(take(), after);

    ASSERT_TRUE(queue_.enqueue(resubscription, CommandQueue::RESUBSCRIPTIONS));
    ASSERT_TRUE(queue_.enqueue(operation, CommandQueue::OPERATIONS));
    EXPECT_EQ(queue_.take_lane(CommandQueue::RESUBSCRIPTIONS),
              std::vector<std::shared_ptr<Command>>{resubscription});
    EXPECT_EQ(take(), operation);
    EXPECT_EQ(take(), nullptr);
}

TEST_F(CommandQueueTest, WakeEndsTheWaitAndTakeAllEmptiesEveryLane) {
    const auto answer = command(SERVER_MESSAGE);
    const auto operation = command(SUBSCRIBE);
    const auto resubscription = command(SUBSCRIBE);
    ASSERT_TRUE(queue_.enqueue(resubscription, CommandQueue::RESUBSCRIPTIONS));
    ASSERT_TRUE(queue_.enqueue(operation, CommandQueue::OPERATIONS));
    ASSERT_TRUE(queue_.enqueue(answer, CommandQueue::ANSWERS));
    EXPECT_EQ(queue_.take_all(),
              (std::vector<std::shared_ptr<Command>>{answer, operation, resubscription}));
    std::shared_ptr<Command> out;
    std::thread waker([&] { queue_.wake(); });
    EXPECT_TRUE(queue_.dequeue(3600 * 1000, out));
    waker.join();
    EXPECT_FALSE(queue_.enqueue(answer, CommandQueue::ANSWERS));
    EXPECT_EQ(queue_.size(), 0u);
}

}  // namespace
}  // namespace Norvane::Quessel
