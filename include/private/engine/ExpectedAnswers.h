#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Norvane {
namespace Quessel {

// The answers the broadcast server may still send for what the engine gave up by itself (a
// subscription given back, the unsubscription that gives it back), by control type and one-time
// topic: when one comes it is expected, and raises nothing. The server may never send some of
// them (a confirmation it holds, an unsubscription of a grant it never activated).
//
// Bounded, so that subscriptions given back without end cannot grow it: once it holds its
// capacity, each new one makes it forget the oldest (an answer that comes for a forgotten one is
// told apart by the subscriptions the session ended, or by its one-time topic). Its operations
// are named as a set's. Thread-safe.
class ExpectedAnswers {
public:
    using Answer = std::pair<int, std::string>;  // control type, one-time topic
    // Four times the answers of the requests the server has at a time, each given back.
    static constexpr size_t kCapacity = 4096;

    explicit ExpectedAnswers(size_t capacity = kCapacity);

    ExpectedAnswers(const ExpectedAnswers&) = delete;
    ExpectedAnswers& operator=(const ExpectedAnswers&) = delete;

    // Expects the answer (one expected already keeps its place).
    void emplace(int control_type, const std::string& one_time_topic);
    // The answer came: 1 when it was expected (and is no longer), else 0.
    size_t erase(const Answer& answer);
    void clear();
    size_t size() const;
    // Tests shorten it: beyond it, the oldest are forgotten at once.
    void set_capacity(size_t capacity);

private:
    // Forgets the oldest beyond the capacity (mutex_ held).
    void trim();

    size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Answer> order_;  // oldest first; the keys of expected_
    std::map<Answer, std::list<Answer>::iterator> expected_;
};

}  // namespace Quessel
}  // namespace Norvane
