/*
 * Keeps a bounded collection of expected answers, each a control type with a one-time topic, and
 * drops the oldest when full. The map leads from an answer to its place in the order list, so
 * erase can take it from the middle without a search. Both containers change together under the
 * mutex.
 */
#include "engine/ExpectedAnswers.h"

#include <algorithm>

namespace Norvane {
namespace Quessel {

ExpectedAnswers::ExpectedAnswers(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void ExpectedAnswers::emplace(int control_type, const std::string& one_time_topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    Answer answer(control_type, one_time_topic);
    if (expected_.count(answer) != 0) {
        return;  // expected already: it keeps its place
    }
    order_.push_back(answer);
    expected_.emplace(std::move(answer), std::prev(order_.end()));
    trim();
}

size_t ExpectedAnswers::erase(const Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = expected_.find(answer);
    if (found == expected_.end()) {
        return 0;
    }
    order_.erase(found->second);
    expected_.erase(found);
    return 1;
}

void ExpectedAnswers::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_.clear();
    order_.clear();
}

size_t ExpectedAnswers::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_.size();
}

void ExpectedAnswers::set_capacity(size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = std::max<size_t>(capacity, 1);
    trim();
}

// Callers hold mutex_ already, and taking it again here would deadlock. It loops because
// set_capacity may lower the bound by several: with 5 held and a capacity of 2, three go.
void ExpectedAnswers::trim() {
    while (order_.size() > capacity_) {
        expected_.erase(order_.front());
        order_.pop_front();
    }
}

}  // namespace Quessel
}  // namespace Norvane
