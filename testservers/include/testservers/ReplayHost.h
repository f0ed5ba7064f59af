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
#include <string>
#include <thread>
#include <vector>

#include "testservers/ChangeSignal.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A replay host as a replay-mode consumer sees it, on one loopback address: nothing is
// authenticated or encrypted.
// - a control ROUTER that takes plain requests [request id][empty][JSON text] and answers a
//   subscribe_request with a SUBSCRIBE_PERMISSION_RESPONSE naming a data port and a fresh
//   one-time topic in plain text; other requests are recorded and left unanswered.
// - two data XPUBs in manual mode: [0x01][one-time topic] subscribes that pipe to the one-time
//   topic and to its topic and draws the SUBSCRIBE_RESPONSE; other subscriptions are passed
//   through. publish() sends records under the instrument topics, as a broadcast server does.
// Topics go to data port 0 unless set_port() says otherwise.
//
// All sockets live on one server thread; the controls may be called from any thread.
class ReplayHost {
public:
    using Frames = std::vector<std::string>;

    struct Options {
        // A 127.0.0.0/8 address; empty: 127.0.0.1 (tests pass process_loopback_address()).
        std::string host;
        uint16_t control_port = 0;  // 0: any free port
        uint16_t data_ports[2] = {0, 0};
    };

    // How the host answers a subscribe request; stays in force until replaced.
    enum Answer {
        NORMAL,       // permission, then the response once the data port sees the subscription
        REFUSE,       // a permission with the refusal's code and key
        REFUSE_LATE,  // permission, then a refused subscribe response with the code and key
        TWICE,        // the subscribe response sent twice
        UNKNOWN_ID,   // a permission for a request id nobody sent
        SILENT,       // nothing at all
    };

    struct Request {
        std::string request_id;  // its 16 bytes
        std::string type;        // "message_type"
        std::string text;
    };

    struct Grant {
        std::string routing_id;
        std::string request_id;
        std::string topic;
        std::string one_time_topic;
        size_t port_index = 0;
        bool active = false;  // the data port has seen its subscription
    };

    ReplayHost();
    explicit ReplayHost(const Options& options);
    ~ReplayHost();
    ReplayHost(const ReplayHost&) = delete;
    ReplayHost& operator=(const ReplayHost&) = delete;

    const std::string& host() const { return host_; }
    std::string control_endpoint() const;  // tcp://host:port: the consumer's replay host
    uint16_t data_port(size_t index) const { return data_ports_[index]; }

    void set_answer(Answer answer, const std::string& code = std::string(),
                    const std::string& key = std::string());
    // The data port (0 or 1) that subscriptions to the topic are granted.
    void set_port(const std::string& topic, size_t index);

    // Any control message, as its frames after the routing id, to every connection that sent a
    // request so far (a router reaches a peer only after it has heard from it).
    void send_control(const Frames& frames);

    // Publishes `count` records for each instrument topic, on the port its topic is granted,
    // each carrying its own sequence number (1, 2, ... per instrument) in
    // BroadcastServer::kSequenceField.
    void publish(const std::vector<std::string>& instruments, uint64_t count);

    std::vector<Request> requests() const;
    std::vector<Grant> grants() const;
    size_t refused_requests() const;

    // Waits until condition() holds, re-checked whenever the host's state changes; false after
    // the timeout.
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    void changed();

    std::string host_;
    uint16_t control_port_ = 0;
    uint16_t data_ports_[2] = {0, 0};

    mutable std::mutex mutex_;  // what the controls share with the server thread
    Answer answer_ = NORMAL;
    std::string code_;
    std::string key_;
    std::map<std::string, size_t> ports_;
    std::vector<std::string> routing_ids_;
    std::vector<Request> requests_;
    std::map<std::string, Grant> grants_;  // by one-time topic
    size_t refused_requests_ = 0;

    ChangeSignal changes_;

    std::atomic<bool> stop_{false};
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
