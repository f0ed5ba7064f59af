// Resident memory around backlogs of a whole QXConsumer against the test servers on loopback, with
// no high-water mark (so that a backlog is all queued inside the library):
//   - one consumer with 4 Workers: before its backlog, at the peak (the process's highest resident
//     size), once the application has caught up, and each second after that while the server
//     sends nothing more: what a backlog took should go back within seconds, with no traffic;
//   - then consumers made and destroyed after backlogs, 8 in a row, each logged in, subscribed,
//     given a backlog, caught up and destroyed: resident memory after each, and each second after
//     the last (threads and descriptors come back; the memory should too).
// Beside resident memory, the heap's bytes in use and those it holds free (mallinfo2): a
// resident size far above the bytes in use is memory the heap keeps instead of returning it. With
// glibc's heap, run it again with MALLOC_ARENA_MAX=1 to see what the arenas of the library's
// threads keep (the free memory at the top of an arena other than the main one is not returned
// by the heap's trim).
// The backlogs are sent at 20,000 updates/s over 40 topics while the application dispatches
// nothing; the server keeps no updates for recoveries, so that its memory does not count. Needs
// port 443 (run as root). BENCH_QUICK=1 makes the backlogs and the waits shorter. The figures go
// to the file BENCH_FIGURES names (BenchFigures.h).
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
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
using bench::status_field;
using TestServers::BroadcastServer;
using TestServers::LiveEnvironment;

namespace {

constexpr double kRate = 20000;  // updates per second, over every topic
constexpr int kTopics = 40;
constexpr int kWorkers = 4;
constexpr int kCycles = 8;

struct Settings {
    uint64_t backlog_per_topic = 5000;  // 200,000 updates: 10 s at the rate
    uint64_t cycle_per_topic = 2500;    // 100,000 updates per consumer made and destroyed
    int seconds_after = 10;
};

void quiet(const zarn::LogRecord*, size_t) {}

double mb(double kb) {
    return kb / 1024.0;
}

struct Memory {
    double rss_mb = 0;
    double heap_in_use_mb = 0;
    double heap_free_mb = 0;
};

Memory memory() {
    const struct mallinfo2 heap = mallinfo2();
    return Memory{mb(static_cast<double>(status_field("VmRSS"))),
                  static_cast<double>(heap.uordblks) / (1024.0 * 1024.0),
                  static_cast<double>(heap.fordblks) / (1024.0 * 1024.0)};
}

void print(const std::string& when, const Memory& m) {
    std::printf("  %-40s rss %7.1f MB   heap in use %7.1f MB, free %7.1f MB\n", when.c_str(),
                m.rss_mb, m.heap_in_use_mb, m.heap_free_mb);
    std::fflush(stdout);
}

std::atomic<uint64_t> g_delivered{0};

void on_data(const std::string&, MD::MD_Message&, void*) {
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

// A consumer with a logged-in session, subscribed to every topic, its callback registered. The
// counter file in `dir` is shared: every log-in reads and advances it.
std::unique_ptr<QXConsumer> subscribed_consumer(LiveEnvironment& env, const std::string& dir,
                                                const std::vector<std::string>& topics) {
    QXConsumerOptions options;
    options.set_worker_count(kWorkers).set_high_watermark(QXConsumer::HWM_UNLIMITED);
    auto consumer = std::make_unique<QXConsumer>(options);
    uint64_t socket = 0;
    const auto& account = env.auth().options().account;
    if (!check("register_callback", consumer->register_callback("", on_data, nullptr, socket)) ||
        !check("authenticate",
               consumer->authenticate(env.auth().auth_host(), account.user, account.serial,
                                      account.key_id, env.auth().key_hex(), "0", dir, false)) ||
        !check("connect", consumer->connect()) || !check("log_in", consumer->log_in(false))) {
        return nullptr;
    }
    for (const std::string& topic : topics) {
        if (!check("subscribe",
                   consumer->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME))) {
            return nullptr;
        }
    }
    return consumer;
}

// The server sends `per_topic` updates of every topic while nobody dispatches; then the
// application dispatches until it has them all. False when they do not all arrive.
bool backlog_caught_up(LiveEnvironment& env, QXConsumer& consumer, uint64_t per_topic) {
    const uint64_t total = per_topic * kTopics;
    const uint64_t published = env.broadcast().published();
    const uint64_t delivered = g_delivered.load();
    env.broadcast().publish({}, per_topic, kRate);
    const Clock::time_point limit =
        Clock::now() + std::chrono::seconds(static_cast<long>(total / kRate) + 60);
    while (env.broadcast().published() < published + total) {
        if (Clock::now() > limit) {
            std::fprintf(stderr, "backlog: only %llu of %llu published\n",
                         static_cast<unsigned long long>(env.broadcast().published() - published),
                         static_cast<unsigned long long>(total));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last updates are still on their way in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (g_delivered.load() < delivered + total) {
        consumer.dispatch(100);
        if (Clock::now() > limit) {
            std::fprintf(stderr, "backlog: only %llu of %llu delivered\n",
                         static_cast<unsigned long long>(g_delivered.load() - delivered),
                         static_cast<unsigned long long>(total));
            return false;
        }
    }
    return true;
}

// Dispatches (nothing comes) for `seconds`, printing memory each second; the figure at 5 s.
Memory idle(QXConsumer* consumer, int seconds) {
    Memory at_five;
    const Clock::time_point start = Clock::now();
    for (int second = 1; second <= seconds; ++second) {
        while (Clock::now() < start + std::chrono::seconds(second)) {
            if (consumer != nullptr) {
                consumer->dispatch(100);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        const Memory now = memory();
        print(std::to_string(second) + " s later", now);
        if (second == 5) {
            at_five = now;
        }
    }
    return at_five;
}

}  // namespace

int main() {
    zarn::Logger::set_sink(&quiet);
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;
    Settings settings;
    if (const char* quick = std::getenv("BENCH_QUICK"); quick != nullptr && *quick == '1') {
        settings = Settings{1000, 500, 6};
    }
    char pattern[] = "/tmp/bench_backlog_memory_XXXXXX";
    if (mkdtemp(pattern) == nullptr ||
        !BroadcastServer::install_field_map(BroadcastServer::default_field_map())) {
        std::fprintf(stderr, "cannot prepare the field map or a directory\n");
        return 1;
    }
    const std::string dir = pattern;

    LiveEnvironment::Options options;
    // The server keeps no updates for recoveries: what it would keep is not the library's.
    options.broadcast.recovery_history = 0;
    for (int i = 0; i < kTopics; ++i) {
        options.broadcast.instruments.push_back("7|EQ|GB|T" + std::to_string(i) + "|");
    }
    std::unique_ptr<LiveEnvironment> env;
    try {
        env = std::make_unique<LiveEnvironment>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test servers: %s (the HTTPS service needs port 443: run as root)\n",
                     e.what());
        return 1;
    }
    env->auth().trust_test_ca();
    const std::vector<std::string>& topics = options.broadcast.instruments;

    std::printf(
        "a backlog of %llu updates (%d topics, %.0f updates/s, %d Workers, no high-water mark) "
        "with nobody dispatching, then caught up, then no further traffic\n",
        static_cast<unsigned long long>(settings.backlog_per_topic * kTopics), kTopics, kRate,
        kWorkers);
    Memory before;
    Memory caught_up;
    Memory after;
    {
        std::unique_ptr<QXConsumer> consumer = subscribed_consumer(*env, dir, topics);
        if (!consumer) {
            return 1;
        }
        before = memory();
        print("before", before);
        const Clock::time_point start = Clock::now();
        if (!backlog_caught_up(*env, *consumer, settings.backlog_per_topic)) {
            return 1;
        }
        caught_up = memory();
        std::printf("  %-40s rss %7.1f MB   (caught up after %.1f s)\n", "peak",
                    mb(static_cast<double>(status_field("VmHWM"))),
                    std::chrono::duration<double>(Clock::now() - start).count());
        print("caught up", caught_up);
        after = idle(consumer.get(), settings.seconds_after);
    }
    const double peak = mb(static_cast<double>(status_field("VmHWM")));

    std::printf(
        "\n%d consumers made, given a backlog of %llu updates each, caught up and destroyed\n",
        kCycles, static_cast<unsigned long long>(settings.cycle_per_topic * kTopics));
    Memory cycled;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        {
            std::unique_ptr<QXConsumer> consumer = subscribed_consumer(*env, dir, topics);
            if (!consumer || !backlog_caught_up(*env, *consumer, settings.cycle_per_topic)) {
                return 1;
            }
        }
        cycled = memory();
        print("after consumer " + std::to_string(cycle), cycled);
    }
    const Memory cycled_later = idle(nullptr, settings.seconds_after);

    bench::record_figure("bench_backlog_memory/rss_before_mb", before.rss_mb);
    bench::record_figure("bench_backlog_memory/rss_peak_mb", peak);
    bench::record_figure("bench_backlog_memory/rss_5s_after_mb", after.rss_mb);
    bench::record_figure("bench_backlog_memory/rss_after_cycles_mb", cycled.rss_mb);
    bench::record_figure("bench_backlog_memory/rss_5s_after_cycles_mb", cycled_later.rss_mb);
    return 0;
}
