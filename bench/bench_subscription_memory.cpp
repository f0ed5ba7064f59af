// What a held subscription costs in memory, as an application sizing a host measures it: a
// logged-in session against the test server program (a process of its own, so that none of the
// server's memory counts) queues N subscribe_async calls at once and waits for every SUBSCRIBE
// event; then the server stops and starts again on its ports, and the session's connection
// recovery restores all N.
// - held: the heap in use (every arena's bytes in use and the heap's mmapped blocks, mallinfo2),
//   libzmq's included, and the resident size (VmRSS), once every answer has come and the session
//   has been quiet for a second, less the same just before the first call, divided by N. No
//   malloc_trim: the resident size is what the host gives the process, with whatever the heap
//   keeps of the burst of requests;
// - during the recovery: the highest heap in use (sampled every 10 ms) and the highest resident
//   size (VmHWM, reset just before the server stops) from the server's stop to the
//   CONNECTION_RECOVERY event, less the same "before", divided by N.
// Beside them, what a raw libzmq XSUB pays for holding N subscriptions of the server's one-time
// topics (36 characters, a UUID's text form): libzmq keeps every subscription of an XSUB in a
// trie of its own, one node per character, so as to send them again after a reconnection; the
// library's data subscribers pay it too, and the goals are on what the library holds beyond it.
// Each measurement runs in a fresh process of its own (this program run with --child), so that
// none inherits the heap another one left. Needs port 443 (run as root).
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "BenchFigures.h"
#include "BenchProcess.h"
#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "support/TestServerProcess.h"
#include "testservers/LoopbackAddress.h"

extern char** environ;

using namespace Norvane::Quessel;
using bench::check;
using test_support::TestServerProcess;

namespace {

const size_t kCounts[] = {50000, 100000};
// The broadcast server's first port on this process's own loopback address, so that the server
// comes back on the same ports after its restart.
constexpr const char* kBroadcastBase = "21000";
// Long enough that no subscription of 100,000 queued at once times out on a loaded machine:
// the figures are what the held ones cost.
constexpr unsigned kTimeoutSec = 600;

double heap_in_use() {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd);
}

double kb_field(const char* name) {
    return static_cast<double>(bench::status_field(name)) * 1024.0;
}

// A child's figures, "name value" a line, for the parent.
class Results {
public:
    explicit Results(const std::string& path) : out_(path) {}
    void put(const std::string& name, double value) { out_ << name << " " << value << "\n"; }

private:
    std::ofstream out_;
};

// The SUBSCRIBE and CONNECTION_RECOVERY events as they come.
class Events {
public:
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<Events*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event.type() == Event::SUBSCRIBE) {
            ++(event.error() == Error::NoError ? self->ok_ : self->failed_);
        } else if (event.type() == Event::CONNECTION_RECOVERY) {
            ++self->recoveries_;
            self->recovery_ok_ = event.error() == Error::NoError;
        }
        self->cv_.notify_all();
    }
    bool wait_answers(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(kTimeoutSec),
                            [&] { return ok_ + failed_ >= count; });
    }
    bool wait_recovery() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(kTimeoutSec), [&] {
            return recoveries_ > 0;
        }) && recovery_ok_;
    }
    size_t ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t ok_ = 0;
    size_t failed_ = 0;
    size_t recoveries_ = 0;
    bool recovery_ok_ = false;
};

// The highest heap in use while it runs, sampled every 10 ms.
class HeapPeak {
public:
    HeapPeak() : peak_(heap_in_use()), thread_([this] { run(); }) {}
    ~HeapPeak() { stop(); }
    double stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; })) {
            peak_ = std::max(peak_, heap_in_use());
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    double peak_;
    std::thread thread_;
};

// A raw libzmq XSUB subscribing to `count` one-time topics as the library's data subscriber
// sends them ([1] and the topic); not connected, so that nothing but the subscriptions is held.
bool measure_raw(size_t count, Results& results) {
    std::vector<std::string> messages;
    messages.reserve(count);
    boost::uuids::random_generator generate;
    for (size_t i = 0; i < count; ++i) {
        messages.push_back('\1' + boost::uuids::to_string(generate()));
    }
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_XSUB);
    const double heap_before = heap_in_use();
    const double rss_before = kb_field("VmRSS");
    bool sent = true;
    for (const std::string& message : messages) {
        sent = zmq_send(socket, message.data(), message.size(), 0) >= 0 && sent;
    }
    const double heap = (heap_in_use() - heap_before) / static_cast<double>(count);
    const double rss = (kb_field("VmRSS") - rss_before) / static_cast<double>(count);
    zmq_close(socket);
    zmq_ctx_term(context);
    if (!sent) {
        std::fprintf(stderr, "raw XSUB: a subscription was not sent\n");
        return false;
    }
    const std::string name = "raw_xsub_" + std::to_string(count);
    results.put(name + "/heap_per_subscription", heap);
    results.put(name + "/rss_per_subscription", rss);
    return true;
}

std::vector<std::string> server_arguments(const std::string& dir) {
    return {"--host",           TestServers::process_loopback_address(),
            "--ca-file",        dir + "/ca.pem",
            "--broadcast-port", kBroadcastBase,
            "--publish-rate",   "0"};
}

bool all_held(QXConsumer& consumer, const std::vector<std::string>& topics) {
    return std::all_of(topics.begin(), topics.end(),
                       [&](const std::string& topic) { return consumer.is_subscribed(topic); });
}

// A session holding `count` subscriptions, then their recovery.
bool measure_session(QXConsumer& consumer, Events& events,
                     std::unique_ptr<TestServerProcess>& server, const std::string& dir,
                     size_t count, Results& results) {
    const std::string key = server->value("key");
    // The application's topic texts are made before "before": they are not the library's.
    std::vector<std::string> topics;
    topics.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        topics.push_back("9|UNIVERSE|" + std::to_string(i) + "|");  // none a prefix of another
    }
    if (!check("authenticate",
               consumer.authenticate(server->value("auth_host"), server->value("user"),
                                     server->value("serial"), server->value("key_id"), key,
                                     server->value("counter"), dir, true)) ||
        !check("connect", consumer.connect()) || !check("log_in", consumer.log_in(false))) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double heap_before = heap_in_use();
    const double rss_before = kb_field("VmRSS");
    for (const std::string& topic : topics) {
        consumer.subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    }
    const bool answered = events.wait_answers(count);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double n = static_cast<double>(count);
    const double heap_held = (heap_in_use() - heap_before) / n;
    const double rss_held = (kb_field("VmRSS") - rss_before) / n;
    if (!answered || events.ok() != count || !all_held(consumer, topics)) {
        std::fprintf(stderr, "%zu at once: %zu reported ok\n", count, events.ok());
        return false;
    }
    const std::string held = "held_" + std::to_string(count);
    results.put(held + "/heap_per_subscription", heap_held);
    results.put(held + "/rss_per_subscription", rss_held);

    // The server stops and comes back on its ports with the counter it reached; the session's
    // recovery restores every subscription.
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM counts from here
    HeapPeak peak;
    server->stop();
    std::vector<std::string> again = server_arguments(dir);
    again.insert(again.end(), {"--key", key, "--counter", server->value("counter")});
    server.reset();
    server = std::make_unique<TestServerProcess>(again);
    const bool recovered = server->ready() && events.wait_recovery();
    const double heap_peak = (peak.stop() - heap_before) / n;
    const double rss_peak = (kb_field("VmHWM") - rss_before) / n;
    if (!recovered || !all_held(consumer, topics)) {
        std::fprintf(stderr, "recovery of %zu: not every subscription came back\n", count);
        return false;
    }
    const std::string recovery = "recovery_" + std::to_string(count);
    results.put(recovery + "/heap_per_subscription", heap_peak);
    results.put(recovery + "/rss_per_subscription", rss_peak);
    return true;
}

bool measure_held(size_t count, Results& results) {
    setenv("LOGGER_NO_POSTOFFICE", "1", 1);
    char pattern[] = "/tmp/bench_subscription_memory_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cannot make a directory\n");
        return false;
    }
    const std::string dir = pattern;
    bool ok = false;
    {
        auto server = std::make_unique<TestServerProcess>(server_arguments(dir));
        // The library's lines go to a log file, as a feed handler's do.
        if (server->ready() && setenv("SSL_CERT_FILE", server->value("ca_file").c_str(), 1) == 0 &&
            check("log_open", QXConsumer::log_open(dir + "/consumer.log", false))) {
            Events events;
            auto consumer = std::make_unique<QXConsumer>(QXConsumerOptions());
            consumer->event_cb(&Events::on_event, &events);
            consumer->timeout_sec(kTimeoutSec);
            ok = measure_session(*consumer, events, server, dir, count, results);
            if (consumer->connected()) {
                ok = check("disconnect", consumer->disconnect()) && ok;
            }
            consumer.reset();
            QXConsumer::log_close();
        } else {
            std::fprintf(stderr, "the test server program did not start\n");
        }
        ok = server->stop() && ok;
    }
    const std::string remove = "rm -rf '" + dir + "'";
    return std::system(remove.c_str()) == 0 && ok;
}

// This program again, measuring `kind` for `count`; its figures, or none when it failed.
std::map<std::string, double> run_child(const std::string& kind, size_t count) {
    char path[] = "/tmp/bench_subscription_memory_figures_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return {};
    }
    close(fd);
    std::string program = "/proc/self/exe";
    std::string flag = "--child";
    std::string number = std::to_string(count);
    std::string kind_text = kind;
    std::string out = path;
    char* argv[] = {&program[0], &flag[0], &kind_text[0], &number[0], &out[0], nullptr};
    pid_t pid = -1;
    int status = 1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) {
        while (waitpid(pid, &status, 0) < 0) {
        }
    }
    std::map<std::string, double> figures;
    std::ifstream in(out);
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        figures[name] = value;
    }
    std::remove(path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %zu failed\n", kind.c_str(), count);
        figures.clear();
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        Results results(argv[4]);
        const size_t count = std::strtoul(argv[3], nullptr, 10);
        const bool ok = std::strcmp(argv[2], "raw") == 0 ? measure_raw(count, results)
                                                         : measure_held(count, results);
        return ok ? 0 : 1;
    }
    std::printf(
        "subscribe_async calls queued at once on a logged-in session, every answer awaited; then "
        "a recovery of them all (the server restarted). Bytes per subscription: heap in use and "
        "resident size, beside a raw libzmq XSUB holding as many one-time topics; each in a "
        "process of its own\n");
    std::fflush(stdout);
    int status = 0;
    const std::string prefix = "bench_subscription_memory/";
    for (const size_t count : kCounts) {
        const std::map<std::string, double> raw = run_child("raw", count);
        const std::map<std::string, double> held = run_child("held", count);
        if (raw.empty() || held.empty()) {
            status = 1;
            continue;
        }
        for (const auto& figure : raw) {
            bench::record_figure(prefix + figure.first, figure.second);
        }
        for (const auto& figure : held) {
            bench::record_figure(prefix + figure.first, figure.second);
        }
        const std::string n = std::to_string(count);
        const double raw_heap = raw.at("raw_xsub_" + n + "/heap_per_subscription");
        const double raw_rss = raw.at("raw_xsub_" + n + "/rss_per_subscription");
        std::printf("%s: a raw XSUB holds %.0f B of heap, %.0f B resident per subscription\n",
                    n.c_str(), raw_heap, raw_rss);
        for (const char* when : {"held", "recovery"}) {
            const std::string name = std::string(when) + "_" + n;
            const double heap = held.at(name + "/heap_per_subscription");
            const double rss = held.at(name + "/rss_per_subscription");
            std::printf(
                "%s %s: heap %.0f B (%.0f beyond the raw XSUB), resident %.0f B (%.0f "
                "beyond it) per subscription\n",
                n.c_str(), std::strcmp(when, "held") == 0 ? "held" : "recovery at its peak", heap,
                heap - raw_heap, rss, rss - raw_rss);
            bench::record_figure(prefix + name + "/heap_beyond_raw", heap - raw_heap);
            bench::record_figure(prefix + name + "/rss_beyond_raw", rss - raw_rss);
        }
    }
    return status;
}
