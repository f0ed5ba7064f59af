#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testservers/ChangeSignal.h"
#include "testservers/ConnectionKeyTable.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The broadcast server as the client library sees it, on one loopback address:
// - a control ROUTER that decrypts each request [request id][IV][cipher text]
//   with the key of the connection id that routes it (read from the connection
//   key table the authentication server fills) and answers in the control
//   frames: login_request, heartbeat, logout_request (then it forgets the
//   connection), subscribe_request (a permission naming a data port chosen by
//   "compress" and a fresh one-time topic, encrypted), time_recovery_request
//   and snapshot_request (a permission with an encrypted one-time topic; once
//   the client's channel subscribes to it, the response, the records and the
//   end marker), configuration_request (the file's text); anything else with
//   REQUEST_RESPONSE. A connection id the table does not know is refused with
//   REQUEST_RESPONSE "REQUEST_FAIL_NO_CONNECTION"; a request that does not
//   decrypt with "REQUEST_FAIL_INVALID_REQUEST"; a request for data or a file
//   before log-in with "REQUEST_FAIL_NOT_LOGGED_IN".
// - two plain data XPUBs and one LZ4 data XPUB in manual mode: [0x01][one-time
//   topic] subscribes that pipe to the one-time topic and to its topic and
//   draws SUBSCRIBE_RESPONSE, then, when asked for, the snapshot (one record
//   per instrument under the topic, MSG_GENESIS the time of the last update
//   folded in) and its end; [0x00][one-time topic] draws UNSUBSCRIBE_RESPONSE.
//   Subscriptions the server did not grant (a raw ZeroMQ subscriber's topics)
//   are passed through unanswered; unknown unsubscriptions (closed pipes)
//   likewise. On the LZ4 port every message is compressed.
// - the recovery and out-of-band snapshot XPUBs.
// Live updates carry a per-instrument sequence number (kSequenceField).
//
// All sockets live on one server thread; the controls below may be called from
// any thread. Connection ids are given in UUID text form, either case. A request
// costs the same whatever the server already holds, and no socket stops reading
// a client however far the thread falls behind (a client's flood waits in memory).
class BroadcastServer {
public:
    using Frames = std::vector<std::string>;
    using Clock = std::chrono::steady_clock;

    // The fields of the records, as default_field_map() names them.
    static constexpr unsigned short kBidField = 22;
    static constexpr unsigned short kAskField = 25;
    static constexpr unsigned short kBidSizeField = 30;
    static constexpr unsigned short kAskSizeField = 31;
    static constexpr unsigned short kSequenceField = 1021;  // INT64, 1 for the first update
    static constexpr unsigned short kGenesisField = 1409;   // INT64, snapshot records only

    struct Options {
        // A 127.0.0.0/8 address; empty: one of this process's own
        // (process_loopback_address(2)).
        std::string host;
        // 0: any free port.
        uint16_t control_port = 0;
        uint16_t recovery_port = 0;
        uint16_t snapshot_port = 0;
        uint16_t data_ports[2] = {0, 0};
        uint16_t compressed_port = 0;
        // Instrument topics "number|second|ISO code|vendor symbol|"; empty:
        // default_instruments().
        std::vector<std::string> instruments;
        // Files for configuration_request, by name; empty: "field_map.txt" =
        // default_field_map().
        std::map<std::string, std::string> files;
        // Send high-water mark of the data XPUBs (0: none).
        int data_high_watermark = 100000;
        // Updates kept per instrument for recovery requests.
        size_t recovery_history = 10000;
    };

    // The answers that can be replaced, one per kind of request or stream step.
    enum Step {
        LOGIN,
        HEARTBEAT,
        LOGOUT,
        SUBSCRIBE_PERMISSION,
        SUBSCRIBE_RESPONSE,
        UNSUBSCRIBE_RESPONSE,
        RECOVERY_PERMISSION,
        RECOVERY_RESPONSE,
        SNAPSHOT_PERMISSION,
        SNAPSHOT_RESPONSE,
        CONFIGURATION,
        OTHER_REQUEST,
        kStepCount
    };

    struct Reply {
        enum Kind {
            NORMAL,                // the real server's answer
            REFUSE,                // the step's own answer with code and key (no one-time topic)
            REQUEST_RESPONSE,      // REQUEST_RESPONSE with code and key instead
            SILENCE,               // no answer, nothing follows
            HOLD,                  // kept, with what follows it, until release(step); at
                                   // SUBSCRIBE_RESPONSE the pipe is subscribed at once and
                                   // only the answer and the snapshot wait
            BAD_ONE_TIME_TOPIC,    // permissions: "OK" with a one-time topic that cannot be
                                   // decrypted
            EMPTY_ONE_TIME_TOPIC,  // permissions: "OK" with an encrypted empty one-time topic
        };
        Kind kind = NORMAL;
        std::string code;
        std::string key;

        static Reply refuse(const std::string& code, const std::string& key) {
            return Reply{REFUSE, code, key};
        }
        static Reply request_response(const std::string& code, const std::string& key) {
            return Reply{REQUEST_RESPONSE, code, key};
        }
        static Reply with(Kind kind) { return Reply{kind, std::string(), std::string()}; }
    };

    // How a snapshot or a recovery ends.
    enum Stream { SUBSCRIPTION_SNAPSHOT, OUT_OF_BAND_SNAPSHOT, RECOVERY, kStreamCount };
    struct StreamEnd {
        enum Kind {
            COMPLETE,  // the end marker with the count of records sent plus count_offset
            ERROR,     // SNAPSHOT_ERROR with error_text (snapshots only)
            WITHHOLD,  // no end marker
        };
        Kind kind = COMPLETE;
        int64_t count_offset = 0;
        std::string error_text;
        // The end marker (COMPLETE or ERROR) waits, after the records, until
        // release_stream_end(stream): a client then sees it only once it has
        // taken what came before on other connections (a subscription's
        // SUBSCRIBE_RESPONSE travels on the control connection).
        bool held = false;
        // With a HOLD reply at SUBSCRIBE_RESPONSE: the snapshot and its end go out at once,
        // ahead of the held answer, as a loaded client can see them when the data connection
        // outruns the control connection.
        bool ahead_of_answer = false;
    };

    // A decrypted request as received.
    struct Request {
        std::string request_id;  // its 16 bytes
        std::string type;        // "message_type"
        std::string text;        // the JSON text
    };

    // A subscription as the server granted it.
    struct Subscription {
        std::string connection_id;  // upper-case text
        std::string topic;
        std::string one_time_topic;
        uint16_t port = 0;
        bool snapshot = false;
        bool active = false;  // the data port has seen its subscription
    };

    static std::string default_field_map();
    // Makes text the process's field map: the message library's dictionary is
    // process-wide, and the server builds its records with it. false when the
    // text could not be written for loading.
    static bool install_field_map(const std::string& text);
    static std::vector<std::string> default_instruments();

    // Binds every socket (throws std::runtime_error when one cannot be bound) and
    // starts the server thread.
    BroadcastServer(const Options& options, std::shared_ptr<ConnectionKeyTable> connection_keys);
    ~BroadcastServer();
    BroadcastServer(const BroadcastServer&) = delete;
    BroadcastServer& operator=(const BroadcastServer&) = delete;

    // --- where it listens --------------------------------------------------------------
    const std::string& host() const { return host_; }
    std::string control_endpoint() const;   // tcp://host:port
    std::string recovery_endpoint() const;  // tcp://host:port
    std::string snapshot_endpoint() const;  // tcp://host:port
    std::string broadcast_host() const;     // tcp://host (the client adds the data port)
    uint16_t control_port() const { return control_port_; }
    uint16_t recovery_port() const { return recovery_port_; }
    uint16_t snapshot_port() const { return snapshot_port_; }
    uint16_t data_port(size_t index) const { return data_ports_[index]; }  // 0, 1: plain
    uint16_t compressed_port() const { return data_ports_[2]; }
    // The data port a subscription to topic is granted.
    uint16_t port_for(const std::string& topic, bool compress) const;
    const std::shared_ptr<ConnectionKeyTable>& connection_keys() const { return keys_; }

    // --- answers -------------------------------------------------------------------------
    // Stays in force until replaced (Reply() restores the normal answer).
    void set_reply(Step step, const Reply& reply);
    // The answer to the next `times` subscribe requests for topic (as the request names it),
    // in place of the SUBSCRIBE_PERMISSION reply; then that reply again.
    void set_topic_reply(const std::string& topic, const Reply& reply,
                         size_t times = static_cast<size_t>(-1));
    // Sends what HOLD kept for the step, in order.
    void release(Step step);
    void set_stream_end(Stream stream, const StreamEnd& end);
    // Sends the end markers held for the stream, in order.
    void release_stream_end(Stream stream);
    void set_file(const std::string& name, const std::string& text);
    // No answer and no message at all towards the connection (empty id: every
    // connection) until cleared; its requests are still recorded.
    void set_silent(const std::string& connection_id, bool silent);

    // --- messages of the server's own accord (sent unless the connection is silent) ---
    // Like any router, the control socket reaches a connection only once the connection has
    // sent it something: send these after a request of the connection has been answered.
    void send_subscribe_response(const std::string& connection_id, const std::string& topic,
                                 const std::string& one_time_topic, const std::string& code,
                                 const std::string& key);
    void send_unsubscribe_response(const std::string& connection_id, const std::string& topic,
                                   const std::string& one_time_topic, const std::string& code,
                                   const std::string& key);
    // request_id: 16 bytes; empty: the nil id.
    void send_logout_response(const std::string& connection_id, const std::string& request_id,
                              const std::string& code, const std::string& key);
    void send_request_response(const std::string& connection_id, const std::string& request_id,
                               const std::string& code, const std::string& key);
    void force_disconnect(const std::string& connection_id, const std::string& reason);
    // Ends a granted subscription (by its one-time topic, as subscriptions() shows it) as the
    // server drops one: its data port stops sending it to the pipe that subscribed there last (a
    // test's one client), the grant is forgotten, and its connection is sent UNSUBSCRIBE_RESPONSE
    // "OK" (unless it is silent). Nothing happens for a one-time topic not granted.
    void end_subscription(const std::string& one_time_topic);
    // Any control message, as its frames after the routing id.
    void send_control(const std::string& connection_id, const Frames& frames);

    // --- market data -------------------------------------------------------------------
    // Publishes updates_per_topic updates of each instrument under the given topics
    // (prefixes; empty: every instrument), round-robin, at rate_per_second updates
    // in all, or as fast as the loop can when 0. Runs beside the other traffic.
    void publish(const std::vector<std::string>& topics, uint64_t updates_per_topic,
                 double rate_per_second = 0);
    // Stops every publishing run.
    void stop_publishing();
    uint64_t published() const { return published_.load(); }
    // The instruments under a topic (a prefix).
    std::vector<std::string> instruments(const std::string& topic) const;

    // --- what the server saw -----------------------------------------------------------
    std::vector<std::string> connections() const;  // every connection that sent a request
    std::vector<Request> requests(const std::string& connection_id) const;
    size_t count_requests(const std::string& connection_id, const std::string& type) const;
    std::vector<Subscription> subscriptions() const;
    // Requests that could not be read: wrong frames, unknown connection, no decryption.
    size_t refused_requests() const;
    // What the recovery or out-of-band snapshot port received from its subscribers, in order:
    // true for a subscription, false for an unsubscription, with the one-time topic.
    std::vector<std::pair<bool, std::string>> stream_subscriptions(Stream stream) const;

    // Waits until condition() holds, re-checking whenever the server's state
    // changes; false after timeout.
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    void run();
    void changed();
    bool is_silent(const std::string& routing_id) const;

    std::shared_ptr<ConnectionKeyTable> keys_;
    std::string host_;
    uint16_t control_port_ = 0;
    uint16_t recovery_port_ = 0;
    uint16_t snapshot_port_ = 0;
    uint16_t data_ports_[3] = {0, 0, 0};

    mutable std::mutex mutex_;  // everything below that the controls share
    Reply replies_[kStepCount];
    std::map<std::string, std::pair<Reply, size_t>> topic_replies_;  // answers left per topic
    StreamEnd ends_[kStreamCount];
    std::map<std::string, std::string> files_;
    std::set<std::string> silent_;                          // routing ids; "" for all
    std::map<std::string, std::vector<Request>> requests_;  // by routing id
    std::map<std::string, Subscription> subscriptions_;     // by one-time topic
    size_t refused_requests_ = 0;
    std::vector<std::pair<bool, std::string>> stream_subscriptions_[kStreamCount];

    ChangeSignal changes_;

    std::atomic<uint64_t> published_{0};
    std::atomic<bool> stop_{false};
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
