#include "engine/CommandQueue.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace Norvane {
namespace Quessel {

struct CommandQueue::FlightSlot::State {
    explicit State(size_t slots) : limit(slots) {}

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::array<std::deque<std::shared_ptr<Command>>, kLanes> lanes;
    const size_t limit;
    size_t in_flight = 0;
    bool woken = false;
};

CommandQueue::FlightSlot::FlightSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}

CommandQueue::FlightSlot::~FlightSlot() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->in_flight;
    // The oldest operation may have waited for this slot.
    state_->cv.notify_all();
}

CommandQueue::CommandQueue(size_t limit, IsRequest is_request, size_t kept_for_operations)
    : state_(std::make_shared<FlightSlot::State>(limit)),
      is_request_(is_request),
      kept_for_operations_(std::min(kept_for_operations, limit > 0 ? limit - 1 : 0)) {}

bool CommandQueue::enqueue(std::shared_ptr<Command> command, Lane lane) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->woken) {
        return false;
    }
    state_->lanes[lane].push_back(std::move(command));
    state_->cv.notify_all();
    return true;
}

bool CommandQueue::enqueue_ahead(std::shared_ptr<Command> command, Lane lane, Stays stays) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->woken) {
        return false;
    }
    auto& queued = state_->lanes[lane];
    const auto first_passed =
        std::find_if(queued.begin(), queued.end(),
                     [stays](const std::shared_ptr<Command>& c) { return !stays(*c); });
    queued.insert(first_passed, std::move(command));
    state_->cv.notify_all();
    return true;
}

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

std::deque<std::shared_ptr<Command>>* CommandQueue::ready_lane(size_t unsent) const {
    FlightSlot::State& state = *state_;
    const size_t in_flight = state.in_flight + unsent;
    for (size_t i = 0; i < kLanes; ++i) {
        auto& lane = state.lanes[i];
        const size_t slots =
            i == RESUBSCRIPTIONS ? state.limit - kept_for_operations_ : state.limit;
        if (!lane.empty() && (in_flight < slots || !is_request_(*lane.front()))) {
            return &lane;
        }
    }
    return nullptr;
}

bool CommandQueue::take_next_if(bool (*fits)(const Command& command), std::shared_ptr<Command>& out,
                                size_t unsent) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::deque<std::shared_ptr<Command>>* lane = ready_lane(unsent);
    if (lane == nullptr || !fits(*lane->front())) {
        return false;
    }
    out = std::move(lane->front());
    lane->pop_front();
    return true;
}

bool CommandQueue::dequeue(int64_t timeout_ms, std::shared_ptr<Command>& out) {
    FlightSlot::State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The first lane whose oldest command may go, or none.
    const auto ready = [this] { return ready_lane(); };
    std::deque<std::shared_ptr<Command>>* lane = ready();
    while (lane == nullptr) {
        if (state.woken) {
            return true;
        }
        if (state.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            lane = ready();
            if (lane == nullptr) {
                return true;
            }
            break;
        }
        lane = ready();
    }
    out = std::move(lane->front());
    lane->pop_front();
    return false;
}

std::unique_ptr<CommandQueue::FlightSlot> CommandQueue::take_slot() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->in_flight;
    }
    return std::unique_ptr<FlightSlot>(new FlightSlot(state_));
}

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

size_t CommandQueue::limit() const {
    return state_->limit;
}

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
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->woken = true;
    state_->cv.notify_all();
}

}  // namespace Quessel
}  // namespace Norvane
