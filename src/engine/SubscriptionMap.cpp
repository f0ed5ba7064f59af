/*
 * Holds at most one subscription record per topic and finds it by topic, by one-time topic or by
 * the id of the request it awaits. A record enters through add, moves on through set_subscribed
 * and set_pending_unsubscribe, and leaves through remove or take_all, which keep the indexes and
 * port counts in step. Subscribers are kept apart, by port, and the counts tell which of them are
 * in use. One mutex guards the maps; the snapshot time-out handler runs without it and reaches
 * just the shared TimeoutContext and the record.
 */
#include "engine/SubscriptionMap.h"

#include <chrono>
#include <limits>

#include "protocol/SnapshotError.h"

namespace Norvane {
namespace Quessel {

// The callback and the time-out setting live in a shared context, not in the map itself, so that a
// timer's handler can use them without a pointer to the map.
SubscriptionMap::SubscriptionMap(std::shared_ptr<yrd::TimerManager> manager,
                                 MessageCallback message_callback)
    : timeout_context(std::make_shared<TimeoutContext>()), timer_manager(std::move(manager)) {
    timeout_context->message_callback = std::move(message_callback);
}

// Callers may still share the records, and with them the timers, so the timers are cancelled here
// and not left to the records' destruction.
SubscriptionMap::~SubscriptionMap() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : subscriptions) {
        if (entry.second->snapshot_timer) {
            entry.second->snapshot_timer->cancel();
        }
    }
}

// Only fills in a record and enters it nowhere, so add can drop it on a refusal. Without snapshots
// snapshot_timer stays null, which is why other methods test it before cancelling.
std::shared_ptr<Subscription> SubscriptionMap::make_subscription(
    std::shared_ptr<Subscriber> subscriber, const std::string& topic,
    const std::string& one_time_topic, uint16_t port, bool snapshots_requested, int data_mode,
    const boost::uuids::uuid& request_id) {
    auto record = std::make_shared<Subscription>();
    record->topic = topic;
    record->one_time_topic = one_time_topic;
    record->port = port;
    record->snapshots_requested = snapshots_requested;
    record->request_id = request_id;
    record->subscriber = std::move(subscriber);
    // Only a snapshot is timed: a whole market subscribed without one holds no timer.
    if (snapshots_requested) {
        record->snapshot_timer = timer_manager->create_timer();
    }
    record->data_mode = data_mode;
    return record;
}

bool SubscriptionMap::add(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                          const std::string& one_time_topic, uint16_t port,
                          bool snapshots_requested, int data_mode,
                          const boost::uuids::uuid& request_id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto record = make_subscription(std::move(subscriber), topic, one_time_topic, port,
                                    snapshots_requested, data_mode, request_id);
    // Checked before any map changes. Either key being held refuses the whole request, so both
    // maps keep naming the same records.
    if (subscriptions.count(topic) != 0 || aliases.count(one_time_topic) != 0) {
        return false;
    }
    // Granted while an unsubscribe of the topic that timed out is being carried out: it goes too.
    record->abandoned = withdrawn_.count(topic) != 0;
    // Keyed by the record's own texts, which never change while it is in the maps.
    subscriptions.emplace(record->topic, record);
    aliases.emplace(record->one_time_topic, record);
    // A nil id means that no answer is awaited, so it is not indexed; many records may carry it at
    // once.
    if (!request_id.is_nil()) {
        awaiting_[request_id] = record;
    }
    use_port(port);
    return true;
}

bool SubscriptionMap::remove(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions.find(topic);
    if (found == subscriptions.end()) {
        return false;
    }
    if (found->second->snapshot_timer) {
        found->second->snapshot_timer->cancel();
    }
    // The alias entry's key is a view of the record's own text, so it goes while subscriptions
    // still keeps the record alive.
    aliases.erase(found->second->one_time_topic);
    // Drops the awaiting_ entry as well, which would otherwise keep the removed record alive and
    // findable by its request id.
    set_request_id(found->second, boost::uuids::uuid{});
    release_port(found->second->port);
    subscriptions.erase(found);
    return true;
}

bool SubscriptionMap::set_subscribed(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions.find(topic);
    if (found == subscriptions.end()) {
        return false;
    }
    const std::shared_ptr<Subscription>& record = found->second;
    // A record that asked for snapshots is not fully subscribed yet: it waits in PENDING_SNAPSHOTS
    // with its timer running.
    record->state = record->snapshots_requested ? PENDING_SNAPSHOTS : SUBSCRIBED;
    set_request_id(record, boost::uuids::uuid{});
    if (record->snapshots_requested) {
        // Saturates instead of overflowing the clock for very long time-outs.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const int64_t seconds = timeout_context->snapshot_timeout_sec.load();
        const int64_t limit_sec =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)
                .count();
        // The cast to whole seconds rounds down, so a time-out below limit_sec fits after now. If
        // 100 seconds were left on the clock, 99 would be added as it is and 100 would give the
        // clock's maximum.
        const Clock::time_point expiry =
            seconds >= limit_sec ? Clock::time_point::max() : now + std::chrono::seconds(seconds);
        record->snapshot_timer->expires_at(expiry);
        // The record owns the timer, so a handler with a shared pointer would keep the record
        // alive for as long as the wait lasts.
        std::weak_ptr<Subscription> weak_record = record;
        yrd::TimerManager::asyncWait(
            *record->snapshot_timer, std::weak_ptr<TimeoutContext>(timeout_context),
            [weak_record](TimeoutContext& context, const boost::system::error_code& error) {
                on_snapshot_timeout(context, error, weak_record);
            });
    }
    return true;
}

// Reports the time-out as a SnapshotError under the record's one-time topic and leaves the
// record's state alone. It does not hold the map's mutex, so the callback is not run under it.
void SubscriptionMap::on_snapshot_timeout(TimeoutContext& context,
                                          const boost::system::error_code& error,
                                          const std::weak_ptr<Subscription>& weak_record) {
    const std::shared_ptr<Subscription> record = weak_record.lock();
    if (error || !record) {
        return;  // cancelled, re-armed, or the record has gone
    }
    const std::string text =
        "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after " +
        std::to_string(context.snapshot_timeout_sec.load()) + " seconds";
    auto message = std::make_shared<SnapshotError>(context.uuid_generator.generate(),
                                                   record->one_time_topic, text);
    context.message_callback(message);
}

bool SubscriptionMap::set_pending_unsubscribe(const std::string& topic,
                                              const boost::uuids::uuid& request_id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions.find(topic);
    if (found == subscriptions.end()) {
        return false;
    }
    Subscription& subscription = *found->second;
    // Looks at the state before it is overwritten below. A record in PENDING_SNAPSHOTS is marked
    // as cut short; one already in SUBSCRIBED is not.
    if (subscription.snapshots_requested &&
        (subscription.state == PENDING_SUBSCRIBE || subscription.state == PENDING_SNAPSHOTS)) {
        subscription.snapshot_cut_short = true;
    }
    subscription.state = PENDING_UNSUBSCRIBE;
    // From here on the record is found by the unsubscribe's id and no longer by an earlier one.
    set_request_id(found->second, request_id);
    return true;
}

bool SubscriptionMap::set_disrupted(const std::string& topic, bool disrupted) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions.find(topic);
    if (found == subscriptions.end()) {
        return false;
    }
    found->second->disrupted = disrupted;
    return true;
}

// Moves a record from its old id to a new one in awaiting_; a nil id only takes it out. The caller
// must hold the mutex.
void SubscriptionMap::set_request_id(const std::shared_ptr<Subscription>& record,
                                     const boost::uuids::uuid& request_id) {
    const auto found = awaiting_.find(record->request_id);
    // The old id may have been given to another record since, and that record's entry must stay.
    // The lookup uses the old id, so it precedes the assignment.
    if (found != awaiting_.end() && found->second == record) {
        awaiting_.erase(found);
    }
    record->request_id = request_id;
    if (!request_id.is_nil()) {
        awaiting_[request_id] = record;
    }
}

void SubscriptionMap::use_port(uint16_t port) {
    // A port seen for the first time starts at 0 and so becomes 1.
    ++port_uses[port];
}

void SubscriptionMap::release_port(uint16_t port) {
    const auto found = port_uses.find(port);
    // Two subscriptions on port 5000 count 2, then 1, and at 0 the entry is erased. It cannot stay
    // at 0, because the subscriber lists test whether the port is present, not its count.
    if (found != port_uses.end() && --found->second == 0) {
        port_uses.erase(found);
    }
}

std::pair<bool, std::string> SubscriptionMap::find_overlapping(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string_view* found = first_overlapping(subscriptions, topic);
    // The key found is a view of a record's text, so it is copied into a string before the mutex
    // is released.
    return found ? std::make_pair(true, std::string(*found)) : std::make_pair(false, std::string());
}

void SubscriptionMap::add_subscriber(std::shared_ptr<Subscriber> subscriber, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces a subscriber already held for the port. The port still counts as unused until a
    // subscription is added on it.
    subscribers[port] = std::move(subscriber);
}

std::shared_ptr<Subscriber> SubscriptionMap::get_subscriber(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscribers.find(port);
    return found == subscribers.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Subscriber>> SubscriptionMap::get_subscribers() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Subscriber>> result;
    for (const auto& entry : subscribers) {
        result.push_back(entry.second);
    }
    return result;
}

std::vector<std::shared_ptr<Subscriber>> SubscriptionMap::get_subscribers_in_use() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Subscriber>> result;
    for (const auto& entry : subscribers) {
        if (port_uses.count(entry.first) != 0) {
            result.push_back(entry.second);
        }
    }
    return result;
}

std::vector<std::shared_ptr<Subscriber>> SubscriptionMap::take_unused_subscribers() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Subscriber>> unused;
    for (auto it = subscribers.begin(); it != subscribers.end();) {
        if (port_uses.count(it->first) == 0) {
            // Moved out before the entry is erased. The caller then holds the map's reference, so
            // the map does not destroy a subscriber under the mutex.
            unused.push_back(std::move(it->second));
            it = subscribers.erase(it);
        } else {
            ++it;
        }
    }
    return unused;
}

std::shared_ptr<Subscription> SubscriptionMap::get_subscription(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions.find(topic);
    return found == subscriptions.end() ? nullptr : found->second;
}

std::shared_ptr<Subscription> SubscriptionMap::get_subscription_by_alias(
    const std::string& one_time_topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = aliases.find(one_time_topic);
    return found == aliases.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Subscription>> SubscriptionMap::get_subscriptions() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Subscription>> result;
    for (const auto& entry : subscriptions) {
        result.push_back(entry.second);
    }
    return result;
}

std::shared_ptr<Subscriber> SubscriptionMap::subscriber_awaiting(
    const boost::uuids::uuid& request_id) {
    // This call takes the mutex, which is not recursive, so the method must not lock it as well.
    // The returned pointer keeps the record alive while its subscriber is read.
    const std::shared_ptr<Subscription> awaiting = subscription_awaiting(request_id);
    return awaiting ? awaiting->subscriber : nullptr;
}

std::shared_ptr<Subscription> SubscriptionMap::subscription_awaiting(
    const boost::uuids::uuid& request_id) {
    if (request_id.is_nil()) {
        return nullptr;  // every subscription the server has answered carries it
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = awaiting_.find(request_id);
    return found == awaiting_.end() ? nullptr : found->second;
}

bool SubscriptionMap::abandon(const boost::uuids::uuid& request_id) {
    if (request_id.is_nil()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = awaiting_.find(request_id);
    if (found == awaiting_.end()) {
        return false;
    }
    // Only marks the record. It stays in the maps, and its port in use, until remove or take_all.
    found->second->abandoned = true;
    return true;
}

void SubscriptionMap::withdraw(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted, because withdrawals of a topic may overlap: after two withdraw calls and one
    // end_withdrawal the count is 1, and add still marks a new record as abandoned. The topic need
    // not be held.
    ++withdrawn_[topic];
    const auto found = subscriptions.find(topic);
    if (found != subscriptions.end()) {
        found->second->abandoned = true;
    }
}

void SubscriptionMap::end_withdrawal(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = withdrawn_.find(topic);
    // Ending a withdrawal affects later adds; a record already marked stays abandoned.
    if (found != withdrawn_.end() && --found->second == 0) {
        withdrawn_.erase(found);
    }
}

bool SubscriptionMap::contains(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions.find(topic);
    // An abandoned record counts as absent here, although add still refuses its topic while the
    // record is in the map.
    return found != subscriptions.end() && !found->second->abandoned;
}

std::vector<std::shared_ptr<Subscription>> SubscriptionMap::take_all() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Subscription>> taken;
    taken.reserve(subscriptions.size());
    for (auto& entry : subscriptions) {
        if (entry.second->snapshot_timer) {
            entry.second->snapshot_timer->cancel();
        }
        // The moved records live on in taken, which matters because the map keys are views of
        // their texts until the maps are cleared.
        taken.push_back(std::move(entry.second));
    }
    subscriptions.clear();
    aliases.clear();
    awaiting_.clear();
    // With no uses left, every held subscriber now counts as unused. The subscribers and the
    // withdrawal counts themselves are kept.
    port_uses.clear();
    return taken;
}

void SubscriptionMap::set_snapshot_timeout_sec(unsigned seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    // Applies to timers started from now on; one already running keeps its expiry. The time-out
    // handler reads this value without the mutex.
    timeout_context->snapshot_timeout_sec = seconds;
}

unsigned SubscriptionMap::get_snapshot_timeout_sec() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<unsigned>(timeout_context->snapshot_timeout_sec.load());
}

}  // namespace Quessel
}  // namespace Norvane
