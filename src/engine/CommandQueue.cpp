/*
 * Holds commands in lanes and decides which may go to the consumer next, capping the requests in
 * flight and sharing that cap between operations and resubscriptions. Producers append to a lane;
 * dequeue and take_next_if ask ready_lane for a lane and let pop remove its oldest command.
 * Popping does not count a request as in flight: take_slot does, and destroying the returned slot
 * frees the place and wakes waiters. One mutex guards the lanes and counters. After wake, nothing
 * more can be queued, but what is queued can still be taken.
 */
#include "engine/CommandQueue.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "engine/Command.h"

namespace Norvane {
namespace Quessel {

// Held by shared_ptr from the queue and from each slot, so a slot destroyed after the queue still
// has a valid mutex and counters.
struct CommandQueue::FlightSlot::State {
    explicit State(size_t slots) : limit(slots) {}

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::array<std::deque<std::shared_ptr<Command>>, kLanes> lanes;
    const size_t limit;
    size_t in_flight = 0;
    size_t resubscriptions_in_flight = 0;  // of in_flight
    // Requests taken from the operations' lane while resubscriptions waited, since the last
    // resubscription was taken.
    size_t operations_since_resubscription = 0;
    // Set by wake and not reset.
    bool woken = false;
};

// Counts nothing itself: take_slot has raised the counters before constructing it, and the
// destructor lowers them.
CommandQueue::FlightSlot::FlightSlot(std::shared_ptr<State> state, bool resubscription)
    : state_(std::move(state)), resubscription_(resubscription) {}

CommandQueue::FlightSlot::~FlightSlot() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->in_flight;
    if (resubscription_) {
        --state_->resubscriptions_in_flight;
    }
    // The oldest operation may have waited for this slot.
    state_->cv.notify_all();
}

// Each reservation is cut to limit - 1, so one kind cannot reserve every slot. A limit of 10 with
// 2 kept for resubscriptions gives a turn of 5; with none kept the turn is 0, which switches turns
// off and avoids dividing by zero.
CommandQueue::CommandQueue(size_t limit, IsRequest is_request, size_t kept_for_operations,
                           size_t kept_for_resubscriptions)
    : state_(std::make_shared<FlightSlot::State>(limit)),
      is_request_(is_request),
      kept_for_operations_(std::min(kept_for_operations, limit > 0 ? limit - 1 : 0)),
      kept_for_resubscriptions_(std::min(kept_for_resubscriptions, limit > 0 ? limit - 1 : 0)),
      resubscription_turn_(kept_for_resubscriptions_ == 0 ? 0 : limit / kept_for_resubscriptions_) {
}

// Returns false once the queue was woken; the command is then not queued, and the caller has to
// deal with it.
bool CommandQueue::enqueue(std::shared_ptr<Command> command, Lane lane) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->woken) {
        return false;
    }
    command->queued_in = lane;
    state_->lanes[lane].push_back(std::move(command));
    state_->cv.notify_all();
    return true;
}

// Inserts before the first command that does not stay: if A stays and B does not, A B C becomes A
// new B C. If all stay, it goes last.
bool CommandQueue::enqueue_ahead(std::shared_ptr<Command> command, Lane lane, Stays stays) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->woken) {
        return false;
    }
    command->queued_in = lane;
    auto& queued = state_->lanes[lane];
    const auto first_passed =
        std::find_if(queued.begin(), queued.end(),
                     [stays](const std::shared_ptr<Command>& c) { return !stays(*c); });
    queued.insert(first_passed, std::move(command));
    state_->cv.notify_all();
    return true;
}

// Cuts the operations at the first one that does not stay and takes everything from there, even
// later ones that would stay, then all resubscriptions. Answers are left alone.
std::vector<std::shared_ptr<Command>> CommandQueue::take_operations(
    Stays stays, std::shared_ptr<Command>* last_staying) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::shared_ptr<Command>> taken;
    auto& operations = state_->lanes[OPERATIONS];
    const auto first_taken =
        std::find_if(operations.begin(), operations.end(),
                     [stays](const std::shared_ptr<Command>& c) { return !stays(*c); });
    if (last_staying != nullptr) {
        *last_staying = first_taken == operations.begin() ? nullptr : *std::prev(first_taken);
    }
    // Moving leaves null pointers in the lane, so the erase must follow under the same lock,
    // before a consumer looks at the front.
    std::move(first_taken, operations.end(), std::back_inserter(taken));
    operations.erase(first_taken, operations.end());
    auto& resubscriptions = state_->lanes[RESUBSCRIPTIONS];
    std::move(resubscriptions.begin(), resubscriptions.end(), std::back_inserter(taken));
    resubscriptions.clear();
    return taken;
}

std::vector<std::shared_ptr<Command>> CommandQueue::take_lane(Lane lane) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& queued = state_->lanes[lane];
    std::vector<std::shared_ptr<Command>> taken(std::make_move_iterator(queued.begin()),
                                                std::make_move_iterator(queued.end()));
    queued.clear();
    return taken;
}

// Call with the mutex held. The unsent counts are added to those in flight, for requests no slot
// counts yet. Returns null when no lane's oldest command may go.
std::deque<std::shared_ptr<Command>>* CommandQueue::ready_lane(
    size_t unsent, size_t unsent_resubscriptions) const {
    FlightSlot::State& state = *state_;
    const size_t in_flight = state.in_flight + unsent;
    // The cap keeps the unsigned subtraction below from wrapping.
    const size_t resubscriptions =
        std::min(state.resubscriptions_in_flight + unsent_resubscriptions, in_flight);
    const size_t operations = in_flight - resubscriptions;
    auto& waiting = state.lanes[RESUBSCRIPTIONS];
    // Whether the oldest command of the lane may go: one that is no request always may.
    const auto may_go = [&](size_t i) {
        const auto& lane = state.lanes[i];
        if (lane.empty()) {
            return false;
        }
        // Only the front is examined, so a request held back also holds back what is behind it,
        // and the lane keeps its order.
        if (!is_request_(*lane.front())) {
            return true;
        }
        if (in_flight >= state.limit) {
            return false;
        }
        if (i == OPERATIONS) {
            // With a limit of 10 and 2 kept, an operation goes while fewer than 8 are in flight if
            // resubscriptions wait; if none wait, operations may fill all 10.
            return waiting.empty() || operations < state.limit - kept_for_resubscriptions_;
        }
        if (i == RESUBSCRIPTIONS) {
            // With a limit of 10, 3 kept for operations and 2 for resubscriptions, one goes while
            // fewer than 7 requests are in flight, or beyond that while fewer than 2
            // resubscriptions are.
            return in_flight < state.limit - kept_for_operations_ ||
                   resubscriptions < kept_for_resubscriptions_;
        }
        return true;
    };
    if (may_go(ANSWERS)) {
        return &state.lanes[ANSWERS];
    }
    const bool operation = may_go(OPERATIONS);
    const bool resubscription = may_go(RESUBSCRIPTIONS);
    // Both may go: a resubscription takes its turn after the operations' requests that went
    // meanwhile, whatever holds the pace (the server's answers, or this queue's consumer).
    if (operation && resubscription && resubscription_turn_ != 0 &&
        is_request_(*state.lanes[OPERATIONS].front()) &&
        state.operations_since_resubscription + 1 >= resubscription_turn_) {
        // With a turn of 5, four operation requests go, then one resubscription.
        return &waiting;
    }
    if (operation) {
        return &state.lanes[OPERATIONS];
    }
    return resubscription ? &waiting : nullptr;
}

// Needs the mutex held and a non-empty lane that is an element of the state's own array, since
// lanes are told apart by address.
void CommandQueue::pop(std::deque<std::shared_ptr<Command>>& lane, std::shared_ptr<Command>& out) {
    FlightSlot::State& state = *state_;
    out = std::move(lane.front());
    lane.pop_front();
    if (&lane == &state.lanes[RESUBSCRIPTIONS]) {
        state.operations_since_resubscription = 0;
    } else if (&lane == &state.lanes[OPERATIONS] && !state.lanes[RESUBSCRIPTIONS].empty() &&
               is_request_(*out)) {
        ++state.operations_since_resubscription;
    }
}

// Never waits. Only the front of the chosen lane is offered to fits; if it is refused, no other
// lane is tried and out stays unchanged.
bool CommandQueue::take_next_if(bool (*fits)(const Command& command), std::shared_ptr<Command>& out,
                                size_t unsent, size_t unsent_resubscriptions) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::deque<std::shared_ptr<Command>>* lane = ready_lane(unsent, unsent_resubscriptions);
    if (lane == nullptr || !fits(*lane->front())) {
        return false;
    }
    pop(*lane, out);
    return true;
}

// Returns true when nothing was taken (time-out or wake) and false when out holds a command. The
// deadline is fixed once, so wake-ups do not extend it.
bool CommandQueue::dequeue(int64_t timeout_ms, std::shared_ptr<Command>& out) {
    FlightSlot::State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The first lane whose oldest command may go, or none.
    const auto ready = [this] { return ready_lane(); };
    std::deque<std::shared_ptr<Command>>* lane = ready();
    while (lane == nullptr) {
        // Checked only when no lane is ready, so commands that may go are still handed out after
        // wake.
        if (state.woken) {
            return true;
        }
        if (state.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A command may have become ready just as the time ran out.
            lane = ready();
            if (lane == nullptr) {
                return true;
            }
            break;
        }
        lane = ready();
    }
    pop(*lane, out);
    return false;
}

// Does not check the limit: the count may exceed it, and requests then wait until enough slots are
// destroyed.
std::unique_ptr<CommandQueue::FlightSlot> CommandQueue::take_slot(Lane lane) {
    const bool resubscription = lane == RESUBSCRIPTIONS;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->in_flight;
        if (resubscription) {
            ++state_->resubscriptions_in_flight;
        }
    }
    return std::unique_ptr<FlightSlot>(new FlightSlot(state_, resubscription));
}

// Queued commands only; those in flight are not included.
size_t CommandQueue::size() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t queued = 0;
    for (const auto& lane : state_->lanes) {
        queued += lane.size();
    }
    return queued;
}

size_t CommandQueue::in_flight() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->in_flight;
}

size_t CommandQueue::resubscriptions_in_flight() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->resubscriptions_in_flight;
}

size_t CommandQueue::limit() const {
    // Needs no lock, as the limit is const.
    return state_->limit;
}

// Lane by lane in index order, so the result is not in order of arrival across lanes.
std::vector<std::shared_ptr<Command>> CommandQueue::take_all() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::shared_ptr<Command>> taken;
    for (auto& lane : state_->lanes) {
        std::move(lane.begin(), lane.end(), std::back_inserter(taken));
        lane.clear();
    }
    return taken;
}

void CommandQueue::wake() {
    // Under the mutex, the flag cannot change between a waiter's check and its sleep, which would
    // lose the notification.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->woken = true;
    state_->cv.notify_all();
}

}  // namespace Quessel
}  // namespace Norvane
