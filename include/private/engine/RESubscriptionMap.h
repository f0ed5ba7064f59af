#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/SubscriptionMap.h"

namespace Norvane {
namespace Quessel {

// The subscription map of replay mode: one topic may have several subscriptions, one per data
// port, kept in the order they were added, by topic and by one-time topic. Replay has no
// snapshots, so no snapshot timer is ever armed. The subscribers and the other operations are
// the base map's.
class RESubscriptionMap : public SubscriptionMap {
public:
    using SubscriptionMap::SubscriptionMap;

    // False, with an error logged, when the topic already has a subscription on that port or
    // the one-time topic is taken.
    bool add(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
             const std::string& one_time_topic, uint16_t port, bool snapshots_requested,
             int data_mode, const boost::uuids::uuid& request_id) override;
    // Forgets every subscription of the topic (and their one-time topics); false when absent.
    bool remove(const std::string& topic) override;
    // Forgets the topic's subscriptions that are still PENDING_SUBSCRIBE and returns them; the
    // others stay as they are.
    std::vector<std::shared_ptr<Subscription>> remove_pending(const std::string& topic);
    // Every subscription of the topic becomes SUBSCRIBED with a nil request id.
    bool set_subscribed(const std::string& topic) override;
    // Logs that replay has no unsubscribe and returns true; nothing changes.
    bool set_pending_unsubscribe(const std::string& topic,
                                 const boost::uuids::uuid& request_id) override;
    bool set_disrupted(const std::string& topic, bool disrupted) override;
    std::pair<bool, std::string> find_overlapping(const std::string& topic) override;

    using SubscriptionMap::get_subscriptions;
    // A copy of the topic's list, empty when none.
    std::vector<std::shared_ptr<Subscription>> get_subscriptions(const std::string& topic);

private:
    using Records = std::list<std::shared_ptr<Subscription>>;

    // Drops the record from the one-time topic index; the caller holds the mutex.
    void forget_alias(const std::shared_ptr<Subscription>& record);

    std::map<std::string, Records> subscriptions_by_topic;
    std::map<std::string, Records> subscriptions_by_alias;
};

}  // namespace Quessel
}  // namespace Norvane
