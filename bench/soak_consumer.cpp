// A soak of the public QXConsumer against the test servers on loopback, for the faults that only
// show over time: memory that grows, threads or descriptors that are not given back, messages
// lost without a word. For the given number of seconds (60 unless told otherwise) it runs, all at
// once:
//   - a long-lived consumer with a high-water mark, subscribed to every "7|" instrument, whose
//     application stalls for a few seconds every so often and then catches up;
//   - three application threads that subscribe to and unsubscribe from the "8|" instruments on
//     that consumer, synchronously, over and over;
//   - consumers created, logged in, subscribed, dispatched and destroyed in a loop (some
//     disconnect first, some do not);
//   - the broadcast server killed once and restarted on the same ports (the long-lived consumer
//     recovers its session by itself).
// It prints resident memory (with the heap's bytes in use and held free), threads and open
// descriptors at the start, every 10 seconds and at the end, and per steady topic the messages
// delivered and those lost, beside the drops that the library counted and logged ("... takes
// messages again after N were dropped").
//
// Exit status 1 when the threads or descriptors are not back where they started, when a steady
// topic lost more messages than the library counted as dropped, when the long-lived consumer did
// not get its data back after the restart, or, with a high-water mark, when resident memory
// still grew in the last third of the run.
//
// Usage: soak_consumer [seconds] [high-water mark]   (60 and 1000 by default; a mark of 0 sets
// none, and memory then follows the stalls)
#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "Error.h"
#include "Event.h"
#include "LogMessage.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "md/MD_Message.h"
#include "testservers/AuthEnvironment.h"
#include "testservers/BroadcastServer.h"
#include "testservers/ConnectionKeyTable.h"
#include "testservers/LoopbackAddress.h"

using namespace Norvane::Quessel;
using Clock = std::chrono::steady_clock;
using bench::status_field;
using TestServers::AuthEnvironment;
using TestServers::BroadcastServer;

namespace {

constexpr int kDefaultSeconds = 60;
constexpr int kDefaultHighWatermark = 1000;
constexpr double kPublishRate = 20000;  // updates per second over every instrument
constexpr auto kStallEvery = std::chrono::seconds(10);
constexpr auto kStall = std::chrono::seconds(4);
constexpr auto kServerDown = std::chrono::seconds(5);  // longer than the heartbeat time-out
constexpr unsigned kHeartbeatTimeoutSec = 3;
constexpr int kChurners = 3;
constexpr int kTopicsPerChurner = 3;
constexpr auto kReport = std::chrono::seconds(10);

// --- what the process holds --------------------------------------------------------------------

struct Resources {
    long rss_kb = 0;
    // The heap's bytes in use, and those it holds free: a resident size that creeps while the
    // bytes in use stay flat is the allocator's free lists, not something the library keeps.
    size_t heap_in_use = 0;
    size_t heap_free = 0;
    long threads = 0;
    long descriptors = 0;
};

long open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

Resources resources() {
    const struct mallinfo2 heap = mallinfo2();
    return Resources{status_field("VmRSS"), heap.uordblks, heap.fordblks, status_field("Threads"),
                     open_descriptors()};
}

void print_resources(const char* when, double seconds, const Resources& r) {
    constexpr double kMB = 1024.0 * 1024.0;
    std::printf(
        "%-15s %6.1f s  rss %7.1f MB (heap in use %6.1f MB, free %6.1f MB)  threads %4ld  "
        "descriptors %4ld\n",
        when, seconds, static_cast<double>(r.rss_kb) / 1024.0,
        static_cast<double>(r.heap_in_use) / kMB, static_cast<double>(r.heap_free) / kMB, r.threads,
        r.descriptors);
    std::fflush(stdout);
}

// --- the log as the application's logging callback sees it -----------------------------------

class LogWatch {
public:
    static LogWatch& instance() {
        static LogWatch watch;
        return watch;
    }
    static void receive(const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            instance().take(messages[i]);
        }
    }

    // Counted by the steady topics' own callback queue, by the queues all topics share (the
    // workers' input and output), and by the other callbacks' queues.
    uint64_t dropped_steady() const { return dropped_steady_.load(); }
    uint64_t dropped_shared() const { return dropped_shared_.load(); }
    uint64_t dropped_elsewhere() const { return dropped_elsewhere_.load(); }
    uint64_t drop_runs() const { return drop_runs_.load(); }
    // Every warning and error line, by its text without numbers, with how often it came.
    std::map<std::string, uint64_t> problems() {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }

private:
    void take(const LogMessage& message) {
        const std::string& text = message.get_text();
        static const std::string kEnd = " takes messages again after ";
        const size_t end = text.find(kEnd);
        if (end != std::string::npos) {
            const uint64_t dropped = std::strtoull(text.c_str() + end + kEnd.size(), nullptr, 10);
            if (text.compare(0, kSteadyQueue.size(), kSteadyQueue) == 0) {
                dropped_steady_ += dropped;
            } else if (text.compare(0, kCallbackQueue.size(), kCallbackQueue) == 0) {
                dropped_elsewhere_ += dropped;
            } else {
                dropped_shared_ += dropped;
            }
        }
        if (text.find("dropping messages") != std::string::npos) {
            ++drop_runs_;
        }
        if (message.get_level() >= LogMessage::LEVEL_WARN) {
            std::string shape;
            for (char c : text.substr(0, 90)) {
                shape += (c >= '0' && c <= '9') ? '#' : c;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ++problems_[shape];
        }
    }

    const std::string kSteadyQueue = "Queue of callback [7|] ";
    const std::string kCallbackQueue = "Queue of callback [";
    std::atomic<uint64_t> dropped_steady_{0};
    std::atomic<uint64_t> dropped_shared_{0};
    std::atomic<uint64_t> dropped_elsewhere_{0};
    std::atomic<uint64_t> drop_runs_{0};
    std::mutex mutex_;
    std::map<std::string, uint64_t> problems_;
};

// --- the servers, with a broadcast server that can be killed and started again -----------------

class Servers {
public:
    Servers() : keys_(std::make_shared<TestServers::ConnectionKeyTable>()) {
        AuthEnvironment::Options auth;
        auth.otp_host = TestServers::process_loopback_address(0);
        options_.host = AuthEnvironment::bind_address(auth.otp_host);
        // The default instruments, and topics of their own for each churning thread.
        options_.instruments = BroadcastServer::default_instruments();
        for (int thread = 0; thread < kChurners; ++thread) {
            for (int topic = 0; topic < kTopicsPerChurner; ++topic) {
                options_.instruments.push_back("9|C" + std::to_string(thread) + "|XX|T" +
                                               std::to_string(topic) + "|");
            }
        }
        broadcast_ = std::make_unique<BroadcastServer>(options_, keys_);
        // A restart binds the same ports, where the consumers' sockets reconnect.
        options_.control_port = broadcast_->control_port();
        options_.recovery_port = port_of(broadcast_->recovery_endpoint());
        options_.snapshot_port = port_of(broadcast_->snapshot_endpoint());
        options_.data_ports[0] = broadcast_->data_port(0);
        options_.data_ports[1] = broadcast_->data_port(1);
        options_.compressed_port = broadcast_->compressed_port();
        auth.broadcast_host = broadcast_->broadcast_host();
        auth.broadcast_control = broadcast_->control_endpoint();
        auth.broadcast_recovery = broadcast_->recovery_endpoint();
        auth.broadcast_snapshot = broadcast_->snapshot_endpoint();
        auth.connection_keys = keys_;
        auth_ = std::make_unique<AuthEnvironment>(auth);
        auth_->trust_test_ca();
    }
    ~Servers() {
        auth_.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        broadcast_.reset();
    }

    AuthEnvironment& auth() { return *auth_; }

    void publish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broadcast_) {
            broadcast_->publish({}, 1000000000, kPublishRate);
        }
    }
    void kill() {
        std::lock_guard<std::mutex> lock(mutex_);
        // A server that starts again knows none of the connections it had.
        for (const std::string& connection : broadcast_->connections()) {
            keys_->erase(TestServers::ConnectionKeyTable::routing_id(connection));
        }
        broadcast_.reset();
    }
    void restart() {
        std::lock_guard<std::mutex> lock(mutex_);
        broadcast_ = std::make_unique<BroadcastServer>(options_, keys_);
    }
    std::vector<std::string> instruments(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        return broadcast_ ? broadcast_->instruments(topic) : std::vector<std::string>();
    }

private:
    static uint16_t port_of(const std::string& endpoint) {
        return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    std::shared_ptr<TestServers::ConnectionKeyTable> keys_;
    BroadcastServer::Options options_;
    std::mutex mutex_;
    std::unique_ptr<BroadcastServer> broadcast_;
    std::unique_ptr<AuthEnvironment> auth_;
};

bool logged_in(QXConsumer& consumer, Servers& servers, const std::string& dir) {
    const auto& account = servers.auth().options().account;
    // The counter file in dir is shared: every login reads and advances it.
    return consumer.authenticate(servers.auth().auth_host(), account.user, account.serial,
                                 account.key_id, servers.auth().key_hex(), "0", dir,
                                 false) == Error::NoError &&
           consumer.connect() == Error::NoError && consumer.log_in(false) == Error::NoError;
}

// --- the steady topics: every message of each, in order, or a counted drop ----------------------

// Bumped when the broadcast server is started again: its numbering of every topic begins anew.
std::atomic<uint64_t> g_server_epoch{0};

class SteadyTopics {
public:
    static void receive(const std::string& topic, MD::MD_Message& message, void* closure) {
        long long sequence = -1;
        message.get(BroadcastServer::kSequenceField, sequence);
        static_cast<SteadyTopics*>(closure)->take(topic, sequence);
    }

    struct Tally {
        uint64_t delivered = 0;
        uint64_t lost = 0;       // missing between the first and the last of a server's run
        uint64_t restarts = 0;   // the server's numbering began again
        uint64_t backwards = 0;  // a number at or below the one before, in the same run
        long long last = 0;
        uint64_t epoch = 0;  // the server's start the numbers come from
    };

    std::map<std::string, Tally> tallies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tallies_;
    }
    uint64_t delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }

private:
    void take(const std::string& topic, long long sequence) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++delivered_;
        Tally& tally = tallies_[topic];
        ++tally.delivered;
        const uint64_t epoch = g_server_epoch.load();
        if (tally.last != 0 && tally.epoch < epoch) {
            // The first number from the new server, whatever it is: what that server published
            // before the recovered subscription reached it was never sent here, so no gap is
            // counted. (The server is down for longer than a stall, so every message of the old
            // one has been dispatched before the epoch changes.)
            ++tally.restarts;
        } else if (tally.last != 0) {
            if (sequence > tally.last) {
                tally.lost += static_cast<uint64_t>(sequence - tally.last - 1);
            } else {
                ++tally.backwards;
            }
        }
        tally.epoch = epoch;
        tally.last = sequence;
    }

    std::mutex mutex_;
    uint64_t delivered_ = 0;
    std::map<std::string, Tally> tallies_;
};

void ignore_data(const std::string&, MD::MD_Message&, void*) {}

std::atomic<uint64_t> g_churn_calls{0};
std::atomic<uint64_t> g_churn_failures{0};
std::atomic<uint64_t> g_cycles{0};
std::atomic<uint64_t> g_cycle_failures{0};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(20, std::atoi(argv[1])) : kDefaultSeconds;
    if (argc > 1 && std::atoi(argv[1]) < 20) {
        std::printf("(at least 20 seconds: running 20)\n");
    }
    const int mark = argc > 2 ? std::max(0, std::atoi(argv[2])) : kDefaultHighWatermark;

    char dir_template[] = "/tmp/nvqqx_soak_XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string dir = dir_template;
    if (chdir(dir.c_str()) != 0) {
        std::perror("chdir");
        return 2;
    }
    if (!BroadcastServer::install_field_map(BroadcastServer::default_field_map())) {
        std::fprintf(stderr, "cannot install the field map\n");
        return 2;
    }
    QXConsumer::set_logging_callback(&LogWatch::receive);

    std::unique_ptr<Servers> servers;
    try {
        servers = std::make_unique<Servers>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test servers: %s (the HTTPS service needs port 443: run as root)\n",
                     e.what());
        return 2;
    }
    const std::vector<std::string> steady = servers->instruments("7|");
    const std::vector<std::string> churned = servers->instruments("9|");

    const Clock::time_point start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const Resources at_start = resources();
    std::printf(
        "soak of %d s: high-water mark %d (0: none), %.0f updates/s, %zu steady and %zu "
        "churned topics\n",
        seconds, mark, kPublishRate, steady.size(), churned.size());
    print_resources("start", 0, at_start);

    const Clock::time_point finish = start + std::chrono::seconds(seconds);
    std::atomic<bool> stopping{false};

    // The long-lived consumer.
    SteadyTopics topics;
    QXConsumerOptions options;
    options.set_worker_count(2).set_high_watermark(mark);
    auto steady_consumer = std::make_unique<QXConsumer>(options);
    steady_consumer->heartbeat_interval_sec(1);
    steady_consumer->heartbeat_timeout_sec(kHeartbeatTimeoutSec);
    steady_consumer->timeout_sec(10);
    uint64_t socket = 0;
    steady_consumer->register_callback("7|", &SteadyTopics::receive, &topics, socket);
    steady_consumer->register_callback("", &ignore_data, nullptr, socket);
    if (!logged_in(*steady_consumer, *servers, dir)) {
        std::fprintf(stderr, "the long-lived consumer could not log in\n");
        return 2;
    }
    for (const std::string& topic : steady) {
        steady_consumer->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    }
    servers->publish();

    // Its application: dispatches, but stalls now and then.
    std::atomic<bool> stalling{false};
    std::thread application([&] {
        Clock::time_point next_stall = Clock::now() + kStallEvery;
        while (!stopping.load()) {
            const Clock::time_point now = Clock::now();
            // No stall in the last stretch: the backlog is caught up and every run of drops
            // ends with its count.
            if (now >= next_stall && now + kStall + std::chrono::seconds(8) < finish) {
                stalling = true;
                std::this_thread::sleep_for(kStall);
                stalling = false;
                next_stall = Clock::now() + kStallEvery;
            }
            steady_consumer->dispatch(50);
        }
    });

    // Subscription churn on the same consumer, from several threads.
    std::vector<std::thread> churners;
    for (int t = 0; t < kChurners; ++t) {
        churners.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            // Topics of this thread's own: what the library refuses is not one thread
            // treading on another's subscription.
            const std::vector<std::string> mine =
                servers->instruments("9|C" + std::to_string(t) + "|");
            while (!stopping.load()) {
                const std::string& topic = mine[random() % mine.size()];
                g_churn_calls += 2;
                if (steady_consumer->subscribe(topic, QXConsumer::NO_SNAPSHOT,
                                               QXConsumer::REAL_TIME) != Error::NoError) {
                    ++g_churn_failures;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 50));
                if (steady_consumer->unsubscribe(topic) != Error::NoError) {
                    ++g_churn_failures;
                }
            }
        });
    }

    // Consumers made and destroyed in a loop.
    std::thread cycler([&] {
        std::mt19937 random(7);
        while (!stopping.load()) {
            QXConsumerOptions cycle_options;
            cycle_options.set_worker_count(1 + static_cast<int>(random() % 2));
            if (random() % 2 == 0) {
                cycle_options.set_high_watermark(mark);
            }
            bool ok = false;
            {
                QXConsumer consumer(cycle_options);
                consumer.timeout_sec(5);
                uint64_t cycle_socket = 0;
                consumer.register_callback("", &ignore_data, nullptr, cycle_socket);
                ok = logged_in(consumer, *servers, dir) &&
                     consumer.subscribe(churned[random() % churned.size()], QXConsumer::SNAPSHOT,
                                        QXConsumer::REAL_TIME) == Error::NoError;
                const Clock::time_point until = Clock::now() + std::chrono::milliseconds(300);
                while (Clock::now() < until) {
                    consumer.dispatch(20);
                }
                if (random() % 2 == 0) {
                    consumer.disconnect();
                }
            }
            ++g_cycles;
            if (!ok) {
                ++g_cycle_failures;
            }
        }
    });

    // The server's death and restart, a third of the way in.
    const Clock::time_point kill_at = start + std::chrono::seconds(seconds / 3);
    bool restarted = false;
    uint64_t delivered_at_restart = 0;
    Resources peak = at_start;
    std::vector<long> rss_samples;  // every 100 ms
    Clock::time_point next_report = start + kReport;
    while (Clock::now() < finish) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!restarted && Clock::now() >= kill_at) {
            std::printf("%6.1f s  broadcast server killed\n", elapsed());
            servers->kill();
            std::this_thread::sleep_for(kServerDown);
            ++g_server_epoch;
            servers->restart();
            servers->publish();
            delivered_at_restart = topics.delivered();
            restarted = true;
            std::printf("%6.1f s  broadcast server restarted\n", elapsed());
        }
        const Resources now = resources();
        peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
        rss_samples.push_back(now.rss_kb);
        if (Clock::now() >= next_report) {
            print_resources(stalling ? "stalled" : "running", elapsed(), now);
            next_report += kReport;
        }
    }

    stopping = true;
    for (std::thread& t : churners) {
        t.join();
    }
    cycler.join();
    application.join();
    const bool data_after_restart = topics.delivered() > delivered_at_restart;
    const Resources before_teardown = resources();
    steady_consumer->disconnect();
    steady_consumer.reset();
    // Threads that the library ended are gone by now; give the system a moment to count them so.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Resources at_end = resources();

    print_resources("end", elapsed(), at_end);
    std::printf(
        "peak rss %.1f MB; with the long-lived consumer still up: rss %.1f MB, threads "
        "%ld, descriptors %ld\n",
        static_cast<double>(peak.rss_kb) / 1024.0,
        static_cast<double>(before_teardown.rss_kb) / 1024.0, before_teardown.threads,
        before_teardown.descriptors);
    std::printf(
        "subscription churn: %llu calls, %llu failed; consumers made and destroyed: "
        "%llu (%llu did not get as far as a subscription)\n",
        static_cast<unsigned long long>(g_churn_calls.load()),
        static_cast<unsigned long long>(g_churn_failures.load()),
        static_cast<unsigned long long>(g_cycles.load()),
        static_cast<unsigned long long>(g_cycle_failures.load()));

    std::printf("\nsteady topic              delivered       lost  restarts  backwards\n");
    uint64_t lost = 0;
    uint64_t backwards = 0;
    for (const auto& entry : topics.tallies()) {
        const SteadyTopics::Tally& t = entry.second;
        std::printf("%-22s %12llu %10llu %9llu %10llu\n", entry.first.c_str(),
                    static_cast<unsigned long long>(t.delivered),
                    static_cast<unsigned long long>(t.lost),
                    static_cast<unsigned long long>(t.restarts),
                    static_cast<unsigned long long>(t.backwards));
        lost += t.lost;
        backwards += t.backwards;
    }
    const LogWatch& watch = LogWatch::instance();
    const uint64_t counted = watch.dropped_steady() + watch.dropped_shared();
    std::printf(
        "lost on the steady topics: %llu; dropped and counted by the library: %llu by "
        "their callback's queue, %llu by queues every topic shares, %llu by other "
        "callbacks' queues (%llu runs of drops)\n",
        static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(watch.dropped_steady()),
        static_cast<unsigned long long>(watch.dropped_shared()),
        static_cast<unsigned long long>(watch.dropped_elsewhere()),
        static_cast<unsigned long long>(watch.drop_runs()));

    std::printf("\nwarnings and errors logged (digits shown as #):\n");
    for (const auto& problem : LogWatch::instance().problems()) {
        std::printf("%8llu  %s\n", static_cast<unsigned long long>(problem.second),
                    problem.first.c_str());
    }

    bool ok = true;
    auto verdict = [&ok](bool good, const char* what) {
        std::printf("%s %s\n", good ? "ok  " : "FAIL", what);
        ok = ok && good;
    };
    std::printf("\n");
    verdict(at_end.threads == at_start.threads, "threads back to their start");
    verdict(at_end.descriptors == at_start.descriptors, "descriptors back to their start");
    verdict(lost <= counted && backwards == 0, "no message lost that was not counted");
    verdict(data_after_restart, "data again after the server's restart");
    if (mark > 0 && rss_samples.size() >= 30) {
        // Flat: the highest resident memory of the last third of the run is within a tenth (and
        // 8 MB) of the highest of the middle third: stalls, churn and restarts leave no trend.
        const size_t third = rss_samples.size() / 3;
        const long middle =
            *std::max_element(rss_samples.begin() + third, rss_samples.begin() + 2 * third);
        const long last = *std::max_element(rss_samples.begin() + 2 * third, rss_samples.end());
        std::printf("highest rss: middle third %.1f MB, last third %.1f MB\n",
                    static_cast<double>(middle) / 1024.0, static_cast<double>(last) / 1024.0);
        verdict(last <= middle + middle / 10 + 8 * 1024, "memory flat with a high-water mark");
    }
    servers.reset();
    print_resources("servers stopped", elapsed(), resources());
    return ok ? 0 : 1;
}
