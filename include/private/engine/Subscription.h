#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"

namespace Norvane {
namespace Quessel {

class Subscriber;

enum SubscriptionState : std::int32_t {
    PENDING_SUBSCRIBE = 0,    // granted; the subscribe response has not arrived
    PENDING_SNAPSHOTS = 1,    // subscribed with a snapshot that has not completed
    SUBSCRIBED = 2,           // active
    PENDING_UNSUBSCRIBE = 3,  // an unsubscribe request was sent
};

// One subscription as the subscription map records it from the server's grant until it is
// removed. Made by SubscriptionMap::add and shared with its callers, who change it only through
// the map (the snapshot counters and errors excepted, which the socket thread updates).
struct Subscription {
    // Never changed once the record is made: the map's indexes are views of them.
    std::string topic;           // normalised
    std::string one_time_topic;  // decrypted, a UUID's text form
    uint16_t port = 0;
    bool snapshots_requested = false;
    SubscriptionState state = PENDING_SUBSCRIBE;
    bool disrupted = false;
    // Its SUBSCRIBE timed out before the server's answer: it counts as subscribed no more, and
    // the socket thread gives it back.
    bool abandoned = false;
    // The command waiting for the server's answer on it; nil while subscribed.
    boost::uuids::uuid request_id{};
    std::shared_ptr<Subscriber> subscriber;
    std::vector<Error> snapshot_errors;
    // Made only when a snapshot was asked for: the time-out of its snapshot.
    std::shared_ptr<boost::asio::steady_timer> snapshot_timer;
    uint64_t snapshot_acks = 0;
    uint64_t snapshot_completes = 0;
    uint32_t snapshots_received = 0;
    uint32_t snapshots_expected = 0;
    int32_t data_mode = 0;
    // The server's SNAPSHOT_ERROR text when it came ahead of the subscribe response, which then
    // ends the snapshot with it.
    std::optional<std::string> snapshot_error_ahead;
    // The application unsubscribed while the snapshot was still on its way: an end that comes
    // now was cut short by the application, not late after a time-out.
    bool snapshot_cut_short = false;
};

}  // namespace Quessel
}  // namespace Norvane
