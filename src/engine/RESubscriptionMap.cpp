/*
 * Keeps subscriptions where one topic may hold several records, each on its own port, and where a
 * state change applies to every record of the topic. Making records and counting port uses is left
 * to helpers that SubscriptionMap defines. add files one shared record under both its topic and
 * its one-time topic; remove and remove_pending take it out of both and give its port use back.
 * forget_alias takes no lock and counts on its caller's.
 */
#include "engine/RESubscriptionMap.h"

#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"

namespace Norvane {
namespace Quessel {

bool RESubscriptionMap::add(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                            const std::string& one_time_topic, uint16_t port,
                            bool snapshots_requested, int data_mode,
                            const boost::uuids::uuid& request_id) {
    // The application's is_subscribed waits for the mutex: the refusal's line reaches an
    // application's logging callback once it is let go.
    const zarn::LogDeferral deferral;
    // Declared after the deferral and so destroyed before it: the mutex is free by the time the
    // deferral ends.
    std::lock_guard<std::mutex> lock(mutex);
    auto record = make_subscription(std::move(subscriber), topic, one_time_topic, port,
                                    snapshots_requested, data_mode, request_id);
    // Two clashes refuse the request: the one-time topic is already held, or the topic has a
    // record on the same port. With topic T on port 5000, T on 5001 under a new one-time topic is
    // accepted, while T on 5000 again is not.
    bool taken = subscriptions_by_alias.count(one_time_topic) != 0;
    const auto same_topic = subscriptions_by_topic.find(topic);
    if (same_topic != subscriptions_by_topic.end()) {
        for (const auto& existing : same_topic->second) {
            taken = taken || existing->port == port;
        }
    }
    if (taken) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Subscriber already exists with port: " << port);
        return false;
    }
    subscriptions_by_topic[topic].push_back(record);
    subscriptions_by_alias[one_time_topic].push_back(record);
    use_port(port);
    return true;
}

bool RESubscriptionMap::remove(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions_by_topic.find(topic);
    if (found == subscriptions_by_topic.end()) {
        return false;
    }
    // Every record of the topic goes, so must every one-time topic that names one of them.
    for (const auto& record : found->second) {
        // Reads the record through the topic's list, so it has to come before the erase below
        // destroys that list.
        forget_alias(record);
        release_port(record->port);
    }
    subscriptions_by_topic.erase(found);
    return true;
}

// Takes out the records still in PENDING_SUBSCRIBE and hands them to the caller. If T is
// subscribed on port 5000 and pending on 5001, the record of 5001 is returned and that of 5000
// stays.
std::vector<std::shared_ptr<Subscription>> RESubscriptionMap::remove_pending(
    const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Subscription>> removed;
    const auto found = subscriptions_by_topic.find(topic);
    if (found == subscriptions_by_topic.end()) {
        return removed;
    }
    Records& records = found->second;
    for (auto record = records.begin(); record != records.end();) {
        if ((*record)->state != PENDING_SUBSCRIBE) {
            ++record;
            continue;
        }
        forget_alias(*record);
        release_port((*record)->port);
        // Copied before the erase, which destroys the list's own pointer and yields the next
        // position.
        removed.push_back(*record);
        record = records.erase(record);
    }
    // An empty list must not stay: the other methods treat a topic they find as held, so
    // set_subscribed would answer true with nothing to set.
    if (records.empty()) {
        subscriptions_by_topic.erase(found);
    }
    return removed;
}

void RESubscriptionMap::forget_alias(const std::shared_ptr<Subscription>& record) {
    const auto alias = subscriptions_by_alias.find(record->one_time_topic);
    if (alias != subscriptions_by_alias.end()) {
        alias->second.remove(record);
        if (alias->second.empty()) {
            subscriptions_by_alias.erase(alias);
        }
    }
}

bool RESubscriptionMap::set_subscribed(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions_by_topic.find(topic);
    if (found == subscriptions_by_topic.end()) {
        return false;
    }
    // Records that asked for snapshots go straight to SUBSCRIBED too, and no snapshot timer is
    // started.
    for (const auto& record : found->second) {
        record->state = SUBSCRIBED;
        record->request_id = boost::uuids::uuid{};
    }
    return true;
}

bool RESubscriptionMap::set_pending_unsubscribe(const std::string& /*topic*/,
                                                const boost::uuids::uuid& /*request_id*/) {
    // Nothing of the map is read or changed, so the mutex is not taken: the line may reach an
    // application's logging callback at once.
    ZARN_LOG(zarn::ZARN_LOG_INFO, "set_pending_unsubscribe not implemented for Replay");
    return true;
}

bool RESubscriptionMap::set_disrupted(const std::string& topic, bool disrupted) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions_by_topic.find(topic);
    if (found == subscriptions_by_topic.end()) {
        return false;
    }
    for (const auto& record : found->second) {
        record->disrupted = disrupted;
    }
    return true;
}

std::pair<bool, std::string> RESubscriptionMap::find_overlapping(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    // Every record of a topic's list has that topic.
    const std::string* found = first_overlapping(subscriptions_by_topic, topic);
    // The text is copied while the mutex is still held, so the caller's string does not depend on
    // later changes to the map.
    return found ? std::make_pair(true, *found) : std::make_pair(false, std::string());
}

std::vector<std::shared_ptr<Subscription>> RESubscriptionMap::get_subscriptions(
    const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = subscriptions_by_topic.find(topic);
    if (found == subscriptions_by_topic.end()) {
        return {};
    }
    return {found->second.begin(), found->second.end()};
}

}  // namespace Quessel
}  // namespace Norvane
