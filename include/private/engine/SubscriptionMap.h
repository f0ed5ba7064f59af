#pragma once

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/Subscription.h"
#include "protocol/ServerMessage.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/TimerManager.h"

namespace Norvane {
namespace Quessel {

// The subscriptions of one consumer, by topic and by one-time topic, and the data subscribers
// by port. Changed by the engine's socket thread, read by application threads; every operation
// holds the map's mutex for its whole run.
//
// A subscription that asked for a snapshot gets a time-out when it is subscribed: if the
// snapshot has not completed by then, a locally made snapshot error (a fresh request id, the
// one-time topic and the time-out in force when it runs out) goes to the message callback.
// Removing the subscription, re-arming, completing the snapshot or destroying the map cancels
// the time-out; the timer's handler holds the map's time-out context and the record weakly, so
// a handler already due when the map or the record goes reports nothing.
class SubscriptionMap {
public:
    using MessageCallback = std::function<void(const std::shared_ptr<ServerMessage>&)>;

    SubscriptionMap(std::shared_ptr<yrd::TimerManager> timer_manager,
                    MessageCallback message_callback);
    // Cancels every snapshot timer.
    ~SubscriptionMap();

    SubscriptionMap(const SubscriptionMap&) = delete;
    SubscriptionMap& operator=(const SubscriptionMap&) = delete;

    // False (nothing changes) when the topic or the one-time topic is present already.
    virtual bool add(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                     const std::string& one_time_topic, uint16_t port, bool snapshots_requested,
                     int data_mode, const boost::uuids::uuid& request_id);
    // Cancels the topic's snapshot timer and forgets it; false when absent.
    virtual bool remove(const std::string& topic);
    // PENDING_SNAPSHOTS (with the time-out armed) when a snapshot was asked for, else
    // SUBSCRIBED; the request id becomes nil. False when absent.
    virtual bool set_subscribed(const std::string& topic);
    virtual bool set_pending_unsubscribe(const std::string& topic,
                                         const boost::uuids::uuid& request_id);
    virtual bool set_disrupted(const std::string& topic, bool disrupted);
    // The first subscribed topic (in key order) of which `topic` is a prefix or which is a
    // prefix of `topic`; false and an empty text when none.
    virtual std::pair<bool, std::string> find_overlapping(const std::string& topic);
    // The first key of a map keyed by normalised topics, in key order, that overlaps topic (one
    // of the two is a prefix of the other: they may not both be subscribed) and that `counts`
    // accepts, or none. A key below the topic overlaps it only as one of its prefixes, and the
    // shortest sorts first; the keys from the topic on that overlap it all start with it, in key
    // order from its lower bound. So a look-up takes one search per character of the topic, and
    // a walk over only the keys that start with it and `counts` passes over.
    template <typename Map>
    static const typename Map::key_type* first_overlapping(
        const Map& map, const std::string& topic,
        const std::function<bool(const typename Map::key_type& key)>& counts = nullptr) {
        std::string prefix;
        prefix.reserve(topic.size());
        for (size_t length = 0; length < topic.size(); ++length) {
            prefix.assign(topic, 0, length);
            const auto found = map.find(prefix);
            if (found != map.end() && (!counts || counts(found->first))) {
                return &found->first;
            }
        }
        for (auto it = map.lower_bound(topic);
             it != map.end() && it->first.compare(0, topic.size(), topic) == 0; ++it) {
            if (!counts || counts(it->first)) {
                return &it->first;
            }
        }
        return nullptr;
    }

    void add_subscriber(std::shared_ptr<Subscriber> subscriber, uint16_t port);
    std::shared_ptr<Subscriber> get_subscriber(uint16_t port);
    // In port order.
    std::vector<std::shared_ptr<Subscriber>> get_subscribers();
    // The subscribers of the ports that some subscription (in any state) uses, in port order.
    std::vector<std::shared_ptr<Subscriber>> get_subscribers_in_use();
    // Forgets the subscribers of the ports that no subscription (in any state) uses, and returns
    // them in port order.
    std::vector<std::shared_ptr<Subscriber>> take_unused_subscribers();
    std::shared_ptr<Subscription> get_subscription(const std::string& topic);
    std::shared_ptr<Subscription> get_subscription_by_alias(const std::string& one_time_topic);
    // In topic order.
    std::vector<std::shared_ptr<Subscription>> get_subscriptions();
    // The data subscriber of the subscription on which the SUBSCRIBE or UNSUBSCRIBE of
    // request_id waits for the server's answer; empty when none does (never the nil id's).
    std::shared_ptr<Subscriber> subscriber_awaiting(const boost::uuids::uuid& request_id);
    // The subscription on which the command of request_id waits for the server's answer; empty
    // when none does.
    std::shared_ptr<Subscription> subscription_awaiting(const boost::uuids::uuid& request_id);
    // The SUBSCRIBE of request_id timed out: the subscription it waits on, if the server granted
    // one, is marked abandoned (false when there is none). Any thread.
    bool abandon(const boost::uuids::uuid& request_id);
    // An UNSUBSCRIBE of the topic timed out: its subscription, and any recorded for the topic
    // until end_withdrawal(topic), counts as subscribed no more (is abandoned) while the socket
    // thread gives it back. Any thread.
    void withdraw(const std::string& topic);
    void end_withdrawal(const std::string& topic);
    // Whether the topic has a subscription that is not abandoned.
    bool contains(const std::string& topic);
    // Forgets every subscription (not the subscribers), cancelling their snapshot timers, and
    // returns them in topic order: a closing session gives them all back at once.
    std::vector<std::shared_ptr<Subscription>> take_all();

    // Applies to time-outs armed afterwards (and to the text of one that runs out).
    void set_snapshot_timeout_sec(unsigned seconds);
    unsigned get_snapshot_timeout_sec();

protected:
    // A new record in its initial state, with a fresh snapshot timer.
    std::shared_ptr<Subscription> make_subscription(std::shared_ptr<Subscriber> subscriber,
                                                    const std::string& topic,
                                                    const std::string& one_time_topic,
                                                    uint16_t port, bool snapshots_requested,
                                                    int data_mode,
                                                    const boost::uuids::uuid& request_id);
    // Every record that enters the map counts its port once, and releases it when it leaves;
    // the caller holds the mutex.
    void use_port(uint16_t port);
    void release_port(uint16_t port);
    // Changes a record's request id, and its entry among the awaiting; the caller holds the
    // mutex.
    void set_request_id(const std::shared_ptr<Subscription>& record,
                        const boost::uuids::uuid& request_id);

    // Both keyed by views of the record's own topic and one-time topic, which never change: a
    // whole market's texts are held once.
    std::map<std::string_view, std::shared_ptr<Subscription>> subscriptions;
    std::map<std::string_view, std::shared_ptr<Subscription>> aliases;
    std::map<uint16_t, std::shared_ptr<Subscriber>> subscribers;
    // The records of each port in use, whatever their state (no entry: unused), so that the
    // ports in use are known without walking every subscription.
    std::map<uint16_t, size_t> port_uses;
    std::mutex mutex;

private:
    // The records that wait for the server's answer to a command, by its request id (each
    // record's non-nil request_id), so that finding one costs the same however many there are.
    std::map<boost::uuids::uuid, std::shared_ptr<Subscription>> awaiting_;
    // The topics withdrawn and not yet given back, each with the number of withdrawals of it
    // under way (see withdraw).
    std::map<std::string, size_t> withdrawn_;

    // What a snapshot time-out needs, shared with the pending waits (held weakly there).
    struct TimeoutContext {
        std::atomic<int64_t> snapshot_timeout_sec{180};
        yrd::LockingUuidGenerator uuid_generator;
        MessageCallback message_callback;
    };

    static void on_snapshot_timeout(TimeoutContext& context, const boost::system::error_code& error,
                                    const std::weak_ptr<Subscription>& record);

    std::shared_ptr<TimeoutContext> timeout_context;
    std::shared_ptr<yrd::TimerManager> timer_manager;
};

}  // namespace Quessel
}  // namespace Norvane
