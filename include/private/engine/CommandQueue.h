#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Norvane {
namespace Quessel {

struct Command;

// The socket thread's commands, in three lanes taken in this order, each first in, first out:
// - ANSWERS: what the engine posts itself as it comes (the server's answers and stream ends, the
//   channels' connection reports, heartbeats, the end of a timed-out subscription). Taken before
//   any operation, so that an answer the server has sent is taken as it comes, however many
//   operations wait: a subscription's outcome follows its answer, not the end of the queue.
// - OPERATIONS: the application's operations and connection recovery's steps up to its log-in.
// - RESUBSCRIPTIONS: connection recovery's resubscriptions, which may be tens of thousands: an
//   operation the application makes meanwhile does not wait for them all.
// A request that waits for the broadcast server's answer takes one of `limit` flight slots from
// when it is sent until its submitter is answered (its slot released): while none is free, the
// oldest command of a lane waits (and those behind it, which keep their order) if it is such a
// request. So the server has at most `limit` of them to answer at a time, and the rest wait
// here, where one whose caller times out is never sent: what fails is what the server could not
// answer in time, never the whole queue at once. `kept_for_operations` of the slots are the first
// two lanes' alone: a resubscription goes only while more than that many are free, so that the
// application's operations during a recovery find a slot (and the server's queue short) however
// many resubscriptions wait, and are answered at their usual pace. Likewise, while resubscriptions
// wait, they keep a share of `kept_for_resubscriptions` in `limit`, in two ways: that many of the
// slots are theirs (an operation goes only while the operations hold fewer than the rest, a
// resubscription whenever the resubscriptions hold fewer than their share), and, when the oldest
// operation and the oldest resubscription may both go, every (limit / kept_for_resubscriptions)th
// request taken is a resubscription. An application that queues more than the server answers so
// leaves a recovery that share of the requests sent, whether the server's answers set the pace
// (the slots all taken: the server answers in the order the requests went) or this queue's
// consumer does (slots free): the recovery moves at that fraction of the pace at least, whatever
// the application does, instead of waiting for the application's lane to empty.
//
class CommandQueue {
public:
    enum Lane { ANSWERS, OPERATIONS, RESUBSCRIPTIONS };
    static constexpr size_t kLanes = 3;

    // Released when destroyed: the slot of one request in flight.
    class FlightSlot {
    public:
        ~FlightSlot();
        FlightSlot(const FlightSlot&) = delete;
        FlightSlot& operator=(const FlightSlot&) = delete;

    private:
        friend class CommandQueue;
        struct State;
        FlightSlot(std::shared_ptr<State> state, bool resubscription);
        std::shared_ptr<State> state_;
        const bool resubscription_;
    };

    // Whether a command is a request that takes a flight slot once sent.
    using IsRequest = bool (*)(const Command& command);

    CommandQueue(size_t limit, IsRequest is_request, size_t kept_for_operations = 0,
                 size_t kept_for_resubscriptions = 0);

    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // False, the command dropped, once the queue was woken: nothing would take it any more, and
    // whoever emptied the queue while stopping must not miss it. The command keeps the lane
    // (Command::queued_in), whose share its flight slot counts in.
    bool enqueue(std::shared_ptr<Command> command, Lane lane);
    // Whether a command at the front of a lane keeps its place there (enqueue_ahead,
    // take_operations). Called under the queue's lock: it reads only what is fixed before a
    // command is queued (its type), never a command's own lock.
    using Stays = bool (*)(const Command& command);
    // As enqueue, but ahead of every command of the lane except those at its front for which
    // `stays` holds: taken next after the lanes before it and those.
    bool enqueue_ahead(std::shared_ptr<Command> command, Lane lane, Stays stays);
    // Takes every command of the OPERATIONS and RESUBSCRIPTIONS lanes, in that order and each
    // first in, first out, except those at the front of OPERATIONS for which `stays` holds,
    // which keep their places (the last of them into last_staying when given, else it is
    // emptied); the ANSWERS stay.
    std::vector<std::shared_ptr<Command>> take_operations(
        Stays stays, std::shared_ptr<Command>* last_staying = nullptr);
    // Takes every command of the lane, first in, first out.
    std::vector<std::shared_ptr<Command>> take_lane(Lane lane);
    // The next command into out and false: the oldest of the first lane whose oldest may go (see
    // above). True when none could be taken within timeout_ms (0 or less: none waits), or the
    // queue was woken.
    bool dequeue(int64_t timeout_ms, std::shared_ptr<Command>& out);
    // Without waiting: the command that dequeue would take now into out, and true, when `fits`
    // holds for it; false, nothing taken, otherwise (none may go, or it is of another kind).
    // `unsent` requests already taken (a run's, whose slots are taken once they are sent) count
    // as in flight, `unsent_resubscriptions` of them as resubscriptions.
    bool take_next_if(bool (*fits)(const Command& command), std::shared_ptr<Command>& out,
                      size_t unsent = 0, size_t unsent_resubscriptions = 0);
    // A slot for a request just sent from the lane; it counts until released (destroyed). Never
    // refused: a request sent while the slots were all taken (an answer's own follow-up) counts
    // beyond them.
    std::unique_ptr<FlightSlot> take_slot(Lane lane = OPERATIONS);

    size_t size() const;
    size_t in_flight() const;
    // Of those, the resubscriptions'.
    size_t resubscriptions_in_flight() const;
    size_t limit() const;
    // Takes every command still queued, lane by lane.
    std::vector<std::shared_ptr<Command>> take_all();
    // Ends the consumer's current and later waits at once, and closes the queue.
    void wake();

private:
    // The first lane whose oldest command may go, `unsent` more requests counting as in flight
    // (`unsent_resubscriptions` of them as resubscriptions), or none; the caller holds the mutex.
    std::deque<std::shared_ptr<Command>>* ready_lane(size_t unsent = 0,
                                                     size_t unsent_resubscriptions = 0) const;
    // Takes the oldest command of the lane into out, counting the turns (mutex held).
    void pop(std::deque<std::shared_ptr<Command>>& lane, std::shared_ptr<Command>& out);

    std::shared_ptr<FlightSlot::State> state_;
    const IsRequest is_request_;
    const size_t kept_for_operations_;
    const size_t kept_for_resubscriptions_;
    // While both may go, every this many-th request taken is a resubscription (0: never).
    const size_t resubscription_turn_;
};

}  // namespace Quessel
}  // namespace Norvane
