// The public QXConsumer against the test servers on loopback, each figure beside a raw libzmq
// subscriber on the same server:
// - subscribe-to-first-callback latency (p50, p99) over repeated subscribe/unsubscribe rounds,
//   without and with a snapshot, with the default notification limits (100 messages / 10 ms)
//   and with a message limit of 1; the baseline is a raw SUB socket, already connected to the
//   same data port, from its subscription to its first message, while the server publishes at
//   the same steady rate;
// - messages per second through dispatch while the server publishes flat out, beside a raw SUB
//   that receives the same topics from the same ports in the same run, with the ratio.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "BenchProcess.h"
#include "Error.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "md/MD_Message.h"
#include "testservers/LiveEnvironment.h"
#include "zarn/zarn_Log.h"

using namespace Norvane::Quessel;
using Clock = std::chrono::steady_clock;
using bench::check;
using TestServers::BroadcastServer;
using TestServers::LiveEnvironment;

namespace {

constexpr int kRounds = 60;                    // subscribe/unsubscribe rounds per figure
constexpr double kSteadyRate = 3000;           // updates per second over every instrument
constexpr uint64_t kFlatOutPerTopic = 200000;  // updates per instrument in the flat-out run

void quiet(const zarn::LogRecord*, size_t) {}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> values) {
    Percentiles result;
    if (values.empty()) {
        return result;
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double p) { return values[static_cast<size_t>(p * (values.size() - 1))]; };
    result.p50 = at(0.50);
    result.p99 = at(0.99);
    return result;
}

// What the data callback saw: the first message of the awaited topic, and a count of all.
struct Delivery {
    std::string awaited;
    bool arrived = false;
    uint64_t count = 0;
};

void on_data(const std::string& topic, MD::MD_Message&, void* closure) {
    auto* delivery = static_cast<Delivery*>(closure);
    ++delivery->count;
    if (topic == delivery->awaited) {
        delivery->arrived = true;
    }
}

// A consumer with a logged-in session on the environment's servers.
std::unique_ptr<QXConsumer> logged_in_consumer(LiveEnvironment& env, const std::string& dir,
                                               int workers) {
    QXConsumerOptions options;
    options.set_worker_count(workers);
    auto consumer = std::make_unique<QXConsumer>(options);
    const auto& account = env.auth().options().account;
    if (!check("authenticate",
               consumer->authenticate(env.auth().auth_host(), account.user, account.serial,
                                      account.key_id, env.auth().key_hex(), "0", dir, true)) ||
        !check("connect", consumer->connect()) || !check("log_in", consumer->log_in(false))) {
        return nullptr;
    }
    return consumer;
}

// Subscribe-to-first-callback, round after round over the instruments in turn (so that what a
// round left in flight is long gone when its topic comes back).
std::vector<double> api_latencies(QXConsumer& consumer, const std::vector<std::string>& topics,
                                  QXConsumer::SnapshotMode mode) {
    Delivery delivery;
    uint64_t socket = 0;
    consumer.register_callback("", on_data, &delivery, socket);
    std::vector<double> latencies;
    for (int round = 0; round < kRounds; ++round) {
        const std::string& topic = topics[round % topics.size()];
        delivery.awaited = topic;
        delivery.arrived = false;
        const Clock::time_point start = Clock::now();
        consumer.subscribe_async(topic, mode, QXConsumer::REAL_TIME);
        const Clock::time_point limit = start + std::chrono::seconds(10);
        while (!delivery.arrived && Clock::now() < limit) {
            consumer.dispatch(1000);
        }
        if (delivery.arrived) {
            latencies.push_back(micros(Clock::now() - start));
        }
        check("unsubscribe", consumer.unsubscribe(topic));
        delivery.awaited.clear();
        consumer.dispatch(0);
    }
    consumer.unregister_callback(socket);
    return latencies;
}

// The baseline: a raw SUB, connected beforehand, from its subscription to its first message.
std::vector<double> raw_latencies(BroadcastServer& server, const std::vector<std::string>& topics) {
    zmq::context_t context;
    std::map<uint16_t, std::unique_ptr<zmq::socket_t>> sockets;
    for (const std::string& topic : topics) {
        const uint16_t port = server.port_for(topic, false);
        if (!sockets[port]) {
            sockets[port] = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
            sockets[port]->set(zmq::sockopt::linger, 0);
            sockets[port]->set(zmq::sockopt::rcvtimeo, 10000);
            sockets[port]->connect("tcp://" + server.host() + ":" + std::to_string(port));
        }
    }
    std::vector<double> latencies;
    for (int round = 0; round < kRounds; ++round) {
        const std::string& topic = topics[round % topics.size()];
        zmq::socket_t& socket = *sockets[server.port_for(topic, false)];
        zmq::multipart_t message;
        while (message.recv(socket, ZMQ_DONTWAIT)) {  // what an earlier round left
            message.clear();
        }
        const Clock::time_point start = Clock::now();
        socket.set(zmq::sockopt::subscribe, topic);
        bool arrived = false;
        while (!arrived && message.recv(socket)) {
            arrived = message.peekstr(0) == topic;
            message.clear();
        }
        if (arrived) {
            latencies.push_back(micros(Clock::now() - start));
        }
        socket.set(zmq::sockopt::unsubscribe, topic);
    }
    return latencies;
}

struct Rate {
    uint64_t received = 0;
    double per_second = 0;
};

// Flat out: the consumer dispatches on this thread while raw SUBs, one per port, receive the
// same topics on another; each rate runs from its first message to its last.
void flat_out(LiveEnvironment& env, QXConsumer& consumer, const std::vector<std::string>& topics,
              Rate& api, Rate& raw) {
    BroadcastServer& server = env.broadcast();
    Delivery delivery;
    uint64_t socket = 0;
    consumer.register_callback("", on_data, &delivery, socket);
    for (const std::string& topic : topics) {
        check("subscribe",
              consumer.subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME));
    }
    zmq::context_t context;
    std::map<uint16_t, std::unique_ptr<zmq::socket_t>> sockets;
    for (const std::string& topic : topics) {
        auto& socket = sockets[server.port_for(topic, false)];
        if (!socket) {
            socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::rcvhwm, 100000);
            socket->connect("tcp://" + server.host() + ":" +
                            std::to_string(server.port_for(topic, false)));
        }
        socket->set(zmq::sockopt::subscribe, topic);
    }
    // The raw subscriptions travel to the server with no answer: give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const uint64_t total = kFlatOutPerTopic * topics.size();
    std::atomic<bool> done{false};
    Clock::time_point raw_first{};
    Clock::time_point raw_last{};
    std::thread raw_thread([&] {
        std::vector<zmq::pollitem_t> items;
        std::vector<zmq::socket_t*> order;
        for (auto& entry : sockets) {
            items.push_back({entry.second->handle(), 0, ZMQ_POLLIN, 0});
            order.push_back(entry.second.get());
        }
        zmq::multipart_t message;
        while (!done && raw.received < total) {
            zmq::poll(items.data(), items.size(), std::chrono::milliseconds(100));
            for (size_t i = 0; i < items.size(); ++i) {
                while (message.recv(*order[i], ZMQ_DONTWAIT)) {
                    message.clear();
                    raw_last = Clock::now();
                    if (raw.received++ == 0) {
                        raw_first = raw_last;
                    }
                }
            }
        }
    });

    const uint64_t published_before = server.published();
    server.publish(topics, kFlatOutPerTopic, 0);
    Clock::time_point api_first{};
    Clock::time_point api_last{};
    Clock::time_point quiet_since = Clock::now();
    // Until everything arrived, or nothing has come for a second after publishing ended.
    while (delivery.count < total) {
        const uint64_t before = delivery.count;
        consumer.dispatch(100);
        const Clock::time_point now = Clock::now();
        if (delivery.count != before) {
            if (before == 0) {
                api_first = now;
            }
            api_last = now;
            quiet_since = now;
        } else if (server.published() - published_before >= total &&
                   now - quiet_since > std::chrono::seconds(1)) {
            break;
        }
    }
    done = true;
    raw_thread.join();
    api.received = delivery.count;
    api.per_second = api.received / std::chrono::duration<double>(api_last - api_first).count();
    raw.per_second = raw.received / std::chrono::duration<double>(raw_last - raw_first).count();
    for (const std::string& topic : topics) {
        consumer.unsubscribe(topic);
    }
    consumer.unregister_callback(socket);
}

}  // namespace

int main() {
    zarn::Logger::set_sink(&quiet);
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;
    char pattern[] = "/tmp/bench_consumer_XXXXXX";
    if (mkdtemp(pattern) == nullptr ||
        !BroadcastServer::install_field_map(BroadcastServer::default_field_map())) {
        std::fprintf(stderr, "cannot prepare the field map or a directory\n");
        return 1;
    }
    const std::string dir = pattern;
    int status = 0;
    {
        LiveEnvironment env;
        env.auth().trust_test_ca();
        const std::vector<std::string> topics = BroadcastServer::default_instruments();

        std::unique_ptr<QXConsumer> consumer = logged_in_consumer(env, dir, 2);
        if (!consumer) {
            return 1;
        }
        env.broadcast().publish({}, 1000000000ull, kSteadyRate);
        const Percentiles raw = percentiles(raw_latencies(env.broadcast(), topics));
        std::printf(
            "subscribe-to-first-callback, %d rounds each, server publishing %.0f updates/s "
            "over %zu instruments, 2 workers\n",
            kRounds, kSteadyRate, topics.size());
        std::printf("%-34s %10s %10s | %10s %10s | %8s\n", "", "p50 us", "p99 us", "raw p50",
                    "raw p99", "p50/raw");
        struct Row {
            const char* name;
            QXConsumer::SnapshotMode mode;
            uint64_t message_limit;
        };
        for (const Row& row : {Row{"no snapshot, limits 100 / 10 ms", QXConsumer::NO_SNAPSHOT, 100},
                               Row{"snapshot, limits 100 / 10 ms", QXConsumer::SNAPSHOT, 100},
                               Row{"no snapshot, message limit 1", QXConsumer::NO_SNAPSHOT, 1},
                               Row{"snapshot, message limit 1", QXConsumer::SNAPSHOT, 1}}) {
            consumer->set_notify_queue_message_limit(row.message_limit);
            const std::vector<double> values = api_latencies(*consumer, topics, row.mode);
            const Percentiles api = percentiles(values);
            std::printf("%-34s %10.0f %10.0f | %10.0f %10.0f | %8.1f%s\n", row.name, api.p50,
                        api.p99, raw.p50, raw.p99, raw.p50 > 0 ? api.p50 / raw.p50 : 0.0,
                        values.size() < kRounds ? "  (rounds without data!)" : "");
            status |= values.size() < kRounds;
        }
        consumer->set_notify_queue_message_limit(100);
        env.broadcast().stop_publishing();

        std::printf("\nflat out, %llu updates of each of %zu instruments, dispatch on one thread\n",
                    static_cast<unsigned long long>(kFlatOutPerTopic), topics.size());
        std::printf("%-10s %12s %12s | %12s %12s | %6s\n", "workers", "msg/s", "received",
                    "raw msg/s", "raw received", "ratio");
        for (int workers : {1, 2, 4}) {
            consumer.reset();
            consumer = logged_in_consumer(env, dir, workers);
            if (!consumer) {
                return 1;
            }
            Rate api, raw_rate;
            flat_out(env, *consumer, topics, api, raw_rate);
            std::printf("%-10d %12.0f %12llu | %12.0f %12llu | %6.2f\n", workers, api.per_second,
                        static_cast<unsigned long long>(api.received), raw_rate.per_second,
                        static_cast<unsigned long long>(raw_rate.received),
                        raw_rate.per_second > 0 ? api.per_second / raw_rate.per_second : 0.0);
            check("disconnect", consumer->disconnect());
        }
    }
    const std::string remove = "rm -rf '" + dir + "'";
    status |= std::system(remove.c_str()) != 0;
    return status;
}
