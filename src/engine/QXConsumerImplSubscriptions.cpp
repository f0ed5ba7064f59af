// Subscribing and unsubscribing: the two handlers, the data subscriber of each port, the
// pending snapshots on the workers, dropping a subscription, and the channel registry's
// addresses.
#include <algorithm>
#include <climits>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "channels/ChannelMapping.h"
#include "channels/ConsumerChannelTypes.h"
#include "channels/ControlChannel.h"
#include "datapath/Subscriber.h"
#include "engine/CommandArguments.h"
#include "engine/QXConsumerImpl.h"
#include "json/JsonSubscribeRequest.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/ServerMessages.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

void QXConsumerImpl::handle_subscribe(const std::shared_ptr<Command>& command) {
    std::string topic;
    QXConsumer::SnapshotMode snapshot_mode = QXConsumer::NO_SNAPSHOT;
    QXConsumer::DataMode data_mode = QXConsumer::REAL_TIME;
    if (!read_command_arguments(*command, "handle_subscribe", [&] {
            topic = command_argument<std::string>(*command, 0);
            snapshot_mode = command_argument<QXConsumer::SnapshotMode>(*command, 1);
            data_mode = command_argument<QXConsumer::DataMode>(*command, 2);
        })) {
        return;
    }
    normalize_topic(topic);
    if (recoverer.skips(*command)) {
        // A resubscription of connection recovery's, of a topic the application unsubscribed from
        // while it waited its turn, or of a pass of the recovery that a further loss (or the
        // application's disconnect) ended: nothing to send, and no failure of the recovery's.
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Not resubscribing to "
                                          << topic
                                          << ": the application unsubscribed from it during the "
                                             "recovery, or the recovery that queued it is over");
        command->expects_response = false;
        return;
    }

    std::pair<bool, std::string> overlapping = subscriptions.find_overlapping(topic);
    if (!overlapping.first && command->handler.closure != &recoverer) {
        // During connection recovery, a topic the recovery is still to restore counts as
        // subscribed: two subscribe requests of one topic would race for the server's grant,
        // and the loser would end with code 5 (the recovery's then listed as failed, though the
        // topic is subscribed).
        overlapping.second = recoverer.restoring(topic);
        overlapping.first = !overlapping.second.empty();
    }
    if (overlapping.first) {
        command->error = Error(Error::INVALID,
                               "Unable to have overlapping subscriptions, "
                               "unsubscribe from " +
                                   overlapping.second + " before subscribing to " + topic);
        return;
    }
    if (!connection_info->logged_in()) {
        command->error = Error(Error::INVALID, "Must be logged in before subscribing");
        return;
    }
    bool compress = false;
    options.get_enable_compression(compress);
    // Pending until the server's permission and response (or the time-out) complete it.
    command->error = send_request(
        command, JsonMessages::SubscribeRequest(topic, snapshot_mode, data_mode, compress));
}

void QXConsumerImpl::handle_unsubscribe(const std::shared_ptr<Command>& command) {
    std::string topic;
    if (!read_command_arguments(*command, "handle_unsubscribe",
                                [&] { topic = command_argument<std::string>(*command, 0); })) {
        return;
    }
    normalize_topic(topic);
    const std::shared_ptr<Subscription> subscription = subscriptions.get_subscription(topic);
    if (!subscription) {
        withdraw_resubscription(*command, topic);
        return;
    }
    command->error = subscription->subscriber->unsubscribe(socket, subscription->one_time_topic,
                                                           subscription->port);
    if (command->error != Error::NoError) {
        return;
    }
    // The command whose answer the server still owes on this subscription (its SUBSCRIBE awaiting
    // the subscribe response, or an earlier UNSUBSCRIBE) ends now: this one takes its place.
    const boost::uuids::uuid superseded = subscription->request_id;
    if (subscription->state == PENDING_SUBSCRIBE) {
        expected_answers.emplace(ServerMessages::SUBSCRIBE_RESPONSE, subscription->one_time_topic);
    }
    subscriptions.set_pending_unsubscribe(topic, command->request_id);
    if (!superseded.is_nil()) {
        end_superseded(superseded, topic);
    }
}

void QXConsumerImpl::end_superseded(const boost::uuids::uuid& superseded,
                                    const std::string& topic) {
    // A resubscription of connection recovery's that this one supersedes is no failure of the
    // recovery's.
    recoverer.withdraw_subscribe(superseded);
    Command outcome;
    outcome.error = Error(Error::OPERATION_FAILED, "Superseded by an unsubscribe from " + topic +
                                                       " before the server answered");
    complete_pending_command(superseded, outcome);
}

void QXConsumerImpl::handle_unsubscribe_timed_out(const std::shared_ptr<Command>& command) {
    boost::uuids::uuid request_id{};
    std::string topic;
    std::vector<boost::uuids::uuid> unanswered;
    if (!read_command_arguments(*command, "handle_unsubscribe_timed_out", [&] {
            request_id = command_argument<boost::uuids::uuid>(*command, 0);
            topic = command_argument<std::string>(*command, 1);
            unanswered = command_argument<std::vector<boost::uuids::uuid>>(*command, 2);
        })) {
        return;
    }
    const std::string id = boost::uuids::to_string(request_id);
    // Connection recovery's resubscriptions of the topic already sent end unused: a grant that
    // comes for one is left unused.
    const Command withdrawn;
    for (const boost::uuids::uuid& resubscription : unanswered) {
        complete_pending_command(resubscription, withdrawn);
    }
    const std::shared_ptr<Subscription> subscription = subscriptions.get_subscription(topic);
    if (subscription) {
        const std::string& one_time_topic = subscription->one_time_topic;
        const bool sent =
            subscription->state == PENDING_UNSUBSCRIBE && subscription->request_id == request_id;
        if (!sent) {
            // It timed out waiting its turn: the data port unsubscribes now, ahead of every
            // operation queued, and what the subscription waited on is superseded.
            const Error refused =
                subscription->subscriber->unsubscribe(socket, one_time_topic, subscription->port);
            if (refused != Error::NoError) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not unsubscribe the data port from "
                                                   << zarn::printable(topic) << ": "
                                                   << zarn::printable(refused.description()));
            }
            if (subscription->state == PENDING_SUBSCRIBE) {
                expected_answers.emplace(ServerMessages::SUBSCRIBE_RESPONSE, one_time_topic);
            }
            if (!subscription->request_id.is_nil()) {
                end_superseded(subscription->request_id, topic);
            }
        }
        // The server's answer to the unsubscription, when it comes, is expected.
        expected_answers.emplace(ServerMessages::UNSUBSCRIBE_RESPONSE, one_time_topic);
        unset_pending_snapshots(topic, one_time_topic);
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Unsubscribed from '"
                                          << zarn::printable(topic) << "': its UNSUBSCRIBE (" << id
                                          << ") timed out "
                                          << (sent ? "before the server answered, whose answer is "
                                                     "left unused"
                                                   : "while it waited its turn, and is carried out "
                                                     "all the same"));
    } else {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "UNSUBSCRIBE of '"
                                          << zarn::printable(topic) << "' (" << id
                                          << ") timed out; the session holds no subscription of "
                                             "it, and no recovery restores it");
    }
    subscriptions.end_withdrawal(topic);
    // Under way, it ends here (unless the server's answer or the close of the connection ended
    // it first); its submitter has the time-out already.
    const std::shared_ptr<Command> unsubscribe = get_pending_command(request_id);
    if (!unsubscribe || unsubscribe->type != UNSUBSCRIBE) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(unsubscribe->mutex);
        if (unsubscribe->finished) {
            return;
        }
        unsubscribe->finished = true;
    }
    finish_command(unsubscribe, Error(Error::TIMEOUT, "Timed out in UNSUBSCRIBE"), false);
}

void QXConsumerImpl::handle_subscribe_timed_out(const std::shared_ptr<Command>& command) {
    boost::uuids::uuid request_id{};
    if (!read_command_arguments(*command, "handle_subscribe_timed_out", [&] {
            request_id = command_argument<boost::uuids::uuid>(*command, 0);
        })) {
        return;
    }
    const std::shared_ptr<Command> subscribe = get_pending_command(request_id);
    if (subscribe && subscribe->type == SUBSCRIBE) {
        give_back(subscribe);
    }
    // Otherwise its end came first (the server's answer, which gave it back, or the close of
    // the connection): nothing of it is left.
}

void QXConsumerImpl::give_back(const std::shared_ptr<Command>& subscribe) {
    {
        std::lock_guard<std::mutex> lock(subscribe->mutex);
        if (subscribe->finished) {
            return;
        }
        subscribe->finished = true;
    }
    const std::map<std::string, std::string> details = subscribe->request_details();
    const auto topic_detail = details.find(to_upper("Topic"));
    const std::string topic =
        zarn::printable(topic_detail != details.end() ? topic_detail->second : std::string());
    const std::string id = boost::uuids::to_string(subscribe->request_id);
    const std::shared_ptr<Subscription> granted =
        subscription_map().subscription_awaiting(subscribe->request_id);
    if (granted) {
        if (granted->state == PENDING_SUBSCRIBE) {
            expected_answers.emplace(ServerMessages::SUBSCRIBE_RESPONSE, granted->one_time_topic);
        }
        drop_subscription(*granted);
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Gave back the subscription to '"
                                          << topic << "': its SUBSCRIBE (" << id
                                          << ") timed out before the server confirmed it");
    } else {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "SUBSCRIBE to '" << topic << "' (" << id
                                                       << ") timed out before the server granted "
                                                          "it: a grant that comes later is left "
                                                          "unused");
    }
    // Its submitter has the time-out already; connection recovery learns that it failed.
    finish_command(subscribe, Error(Error::TIMEOUT, "Timed out in SUBSCRIBE"), false);
}

void QXConsumerImpl::withdraw_resubscription(Command& command, const std::string& topic) {
    // The session is being recovered: the closed connection took its subscriptions along, and
    // the recovery subscribes again to those it remembers. One of them the application no longer
    // wants is forgotten there, and its resubscription withdrawn: queued, it is not sent;
    // sent, it ends now, and the server's grant that follows is left unused (no data comes
    // until a subscriber subscribes to it).
    std::vector<boost::uuids::uuid> unanswered;
    if (!recoverer.withdraw(topic, unanswered)) {
        command.error =
            Error(Error::INVALID, "Cannot unsubscribe from " + topic + ": topic is not subscribed");
        return;
    }
    Command withdrawn;
    for (const boost::uuids::uuid& id : unanswered) {
        complete_pending_command(id, withdrawn);  // only one already sent is pending
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Unsubscribed from '"
                                      << topic
                                      << "' during connection recovery: it is not resubscribed");
    command.expects_response = false;
}

std::shared_ptr<Subscriber> QXConsumerImpl::create_subscriber(uint16_t port) {
    const boost::uuids::uuid id = uuid_generator->generate();
    channel_mapping->add(ChannelMapping::Details(id, ConsumerChannelTypes::MARKET_DATA));
    bool compress = false;
    options.get_enable_compression(compress);

    auto subscriber = std::make_shared<Subscriber>(make_status_callback(id), id, port, worker_ids,
                                                   get_high_watermark(), compress, factories,
                                                   latency_tracker, options.get_socket_settings());
    // Its thread refuses synchronous calls from its first moment, not once it is known.
    subscriber->register_as_callback_thread();
    try {
        subscriber->start();
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unable to start subscriber for port " << port << ": " << e.what());
        return nullptr;
    }
    for (const auto& worker : workers) {
        worker->connect(socket, subscriber->get_publisher_address());
    }

    if (connection_info->connected()) {
        std::string host;
        if (!connection_info->get_market_data_host(host)) {
            ZARN_LOG(zarn::ZARN_LOG_WARN,
                     "Created new subscriber despite market data not being enabled for server");
        } else {
            update_channel_address(id, host + ":" + std::to_string(port));
            const Error connected = subscriber->connect(socket, host);
            if (connected != Error::NoError) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to connect new subscriber for port "
                                                   << port << ": " << connected.description());
                update_channel_address(id, std::nullopt);
                subscriber->stop();
                return nullptr;
            }
        }
    }
    subscription_map().add_subscriber(subscriber, port);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Created new subscriber on port " << port);
    return subscriber;
}

void QXConsumerImpl::handle_close_unused_subscribers(const std::shared_ptr<Command>& /*command*/) {
    for (const auto& subscriber : subscription_map().take_unused_subscribers()) {
        close_subscriber(subscriber);
    }
}

void QXConsumerImpl::close_subscriber(const std::shared_ptr<Subscriber>& subscriber) {
    // Left while the subscriber's publisher is still bound; a refusal is logged by the worker.
    for (const auto& worker : workers) {
        worker->disconnect(socket, subscriber->get_publisher_address());
    }
    // Joins the subscriber's thread and its connection monitor: no report of it follows.
    subscriber->stop();
    remove_channel(subscriber->get_id());
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Closed the subscriber on port " << subscriber->get_port()
                                                                   << ": no subscription uses it");
}

void QXConsumerImpl::set_pending_snapshots(const std::string& one_time_topic,
                                           const std::string& topic, bool snapshots_requested) {
    if (!snapshots_requested) {
        return;
    }
    unsigned capacity = 0;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        capacity = max_snapshot_queue_size;
    }
    const int bounded = static_cast<int>(std::min<unsigned>(capacity, INT_MAX));
    for (size_t i = 0; i < workers.size(); ++i) {
        const Error error =
            workers[i]->set_pending_snapshots(socket, one_time_topic, topic, bounded);
        if (error != Error::NoError) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not set pending snapshots for topic "
                                               << token_prefix(one_time_topic) << " (" << topic
                                               << ") on worker " << i << ": "
                                               << error.description());
        }
    }
}

void QXConsumerImpl::unset_pending_snapshots(const std::string& topic,
                                             const std::string& one_time_topic) {
    // The workers hold something of a subscription only when it asked for a snapshot.
    const std::shared_ptr<Subscription> record = subscription_map().get_subscription(topic);
    const bool held = !record || record->snapshots_requested;
    subscription_map().remove(topic);
    ended_subscriptions.remember(one_time_topic);
    update_subscribers_in_use();
    if (held) {
        forget_one_time_topic(topic, one_time_topic);
    }
}

void QXConsumerImpl::drop_all_subscriptions() {
    // As drop_subscription for each, with one hand-over to each data subscriber and each worker
    // for them all: closing a session costs about the same whatever it holds.
    const std::vector<std::shared_ptr<Subscription>> dropped = subscription_map().take_all();
    std::map<std::shared_ptr<Subscriber>, std::vector<std::string>> by_subscriber;
    std::vector<std::string> held_back;
    for (const std::shared_ptr<Subscription>& subscription : dropped) {
        const std::string& one_time_topic = subscription->one_time_topic;
        if (subscription->state == PENDING_SUBSCRIBE) {  // its SUBSCRIBE is cut off
            expected_answers.emplace(ServerMessages::SUBSCRIBE_RESPONSE, one_time_topic);
        }
        expected_answers.emplace(ServerMessages::UNSUBSCRIBE_RESPONSE, one_time_topic);
        if (subscription->subscriber) {
            by_subscriber[subscription->subscriber].push_back(one_time_topic);
        }
        if (subscription->snapshots_requested) {
            held_back.push_back(one_time_topic);
        }
        ended_subscriptions.remember(one_time_topic);
    }
    // Each refusal is the subscriber's own ERROR line.
    for (const auto& entry : by_subscriber) {
        entry.first->subscribe_topics(socket, entry.second, false);
    }
    if (!held_back.empty()) {
        for (size_t i = 0; i < workers.size(); ++i) {
            const Error error = workers[i]->unset_pending_snapshots(socket, held_back);
            if (error != Error::NoError) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not unset pending snapshots of "
                                                   << held_back.size() << " topic(s) on worker "
                                                   << i << ": " << error.description());
            }
        }
    }
    update_subscribers_in_use();
}

void QXConsumerImpl::forget_one_time_topic(const std::string& topic,
                                           const std::string& one_time_topic) {
    for (size_t i = 0; i < workers.size(); ++i) {
        const Error error = workers[i]->unset_pending_snapshots(socket, one_time_topic);
        if (error != Error::NoError) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Could not unset pending snapshots for topic "
                                               << token_prefix(one_time_topic) << " (" << topic
                                               << ") on worker " << i << ": "
                                               << error.description());
        }
    }
}

void QXConsumerImpl::drop_subscription(const Subscription& subscription) {
    // Its data would otherwise keep coming for a topic the map no longer holds.
    if (subscription.subscriber) {
        subscription.subscriber->unsubscribe(socket, subscription.one_time_topic,
                                             subscription.port);
    }
    expected_answers.emplace(ServerMessages::UNSUBSCRIBE_RESPONSE, subscription.one_time_topic);
    unset_pending_snapshots(subscription.topic, subscription.one_time_topic);
}

bool QXConsumerImpl::update_channel_address(const boost::uuids::uuid& channel_id,
                                            const std::optional<std::string>& address) {
    const std::shared_ptr<ChannelMapping::Details> details = channel_mapping->get(channel_id);
    if (!details) {
        return false;
    }
    if (!channel_mapping->update(
            channel_id, ChannelMapping::Details(details->get_id(), details->get_type(), address))) {
        return false;
    }
    if (address) {
        // After the mapping: a report made before the request, at the new address, is none of
        // this attempt's either.
        connection_info->start_attempt(channel_id);
    }
    return true;
}

}  // namespace Quessel
}  // namespace Norvane
