// How fast a session takes many subscriptions at once: a logged-in consumer against the test
// servers on loopback queues N subscribe_async calls in one go, as a feed handler subscribing to
// its whole universe at start-up does, and the figure is the time from the first call to the
// last SUBSCRIBE event (each one answered by the server's permission and its response, with the
// data port subscribed in between). Run with 1,000 and with 10,000: the time per subscription
// must not grow with the number already held or queued.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "BenchProcess.h"
#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "testservers/LiveEnvironment.h"
#include "zarn/zarn_Log.h"

using namespace Norvane::Quessel;
using Clock = std::chrono::steady_clock;
using bench::check;
using TestServers::BroadcastServer;
using TestServers::LiveEnvironment;

namespace {

constexpr int kRounds = 3;  // each figure is the median session's

void quiet(const zarn::LogRecord*, size_t) {}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The SUBSCRIBE events as they come.
class Answers {
public:
    static void on_event(const Event& event, void* closure) {
        auto* answers = static_cast<Answers*>(closure);
        if (event.type() != Event::SUBSCRIBE) {
            return;
        }
        std::lock_guard<std::mutex> lock(answers->mutex_);
        ++(event.error() == Error::NoError ? answers->ok_ : answers->failed_);
        if (event.error() != Error::NoError && answers->first_failure_.empty()) {
            answers->first_failure_ = event.error().description();
        }
        answers->cv_.notify_all();
    }
    // False when they did not all come within the bound.
    bool wait(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(120),
                            [&] { return ok_ + failed_ >= count; });
    }
    size_t failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    std::string first_failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t ok_ = 0;
    size_t failed_ = 0;
    std::string first_failure_;
};

// The CPU time the whole process (the consumer's threads and the servers') has used, in seconds.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Took {
    double seconds = -1;      // wall-clock
    double cpu_seconds = -1;  // the process's CPU time meanwhile
};

// From the first of `count` subscribe_async calls to the last answer, on a fresh session; seconds
// negative when a subscription failed or the answers did not all come.
Took subscribe_all(LiveEnvironment& env, const std::string& dir, size_t count) {
    Answers answers;  // outlives the consumer's event thread
    auto consumer = std::make_unique<QXConsumer>(QXConsumerOptions{});
    consumer->event_cb(&Answers::on_event, &answers);
    const auto& account = env.auth().options().account;
    // The first session starts the counter file, the others go on from it.
    static bool first = true;
    const bool force_input = first;
    first = false;
    if (!check("authenticate", consumer->authenticate(
                                   env.auth().auth_host(), account.user, account.serial,
                                   account.key_id, env.auth().key_hex(), "0", dir, force_input)) ||
        !check("connect", consumer->connect()) || !check("log_in", consumer->log_in(false))) {
        return Took{};
    }
    std::vector<std::string> topics;
    for (size_t i = 0; i < count; ++i) {
        topics.push_back("9|UNIVERSE|" + std::to_string(i) + "|");
    }
    const double cpu_start = process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    for (const std::string& topic : topics) {
        consumer->subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    }
    const bool all = answers.wait(count);
    Took took;
    took.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    took.cpu_seconds = process_cpu_seconds() - cpu_start;
    if (!all || answers.failed() != 0) {
        std::fprintf(stderr, "%zu subscriptions: %s, %zu failed (%s)\n", count,
                     all ? "all answered" : "not all answered", answers.failed(),
                     answers.first_failure().c_str());
        return Took{};
    }
    check("disconnect", consumer->disconnect());
    return took;
}

}  // namespace

int main() {
    zarn::Logger::set_sink(&quiet);
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;
    char pattern[] = "/tmp/bench_subscriptions_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cannot make a directory\n");
        return 1;
    }
    const std::string dir = pattern;
    int status = 0;
    {
        LiveEnvironment env;
        env.auth().trust_test_ca();
        std::printf(
            "subscribe_async calls queued at once, until the last SUBSCRIBE event; "
            "median of %d sessions (CPU: the whole process, servers included)\n",
            kRounds);
        std::printf("%-10s %10s %12s %18s %18s\n", "at once", "seconds", "per second",
                    "us per subscription", "CPU us per subscr.");
        double cpu_us[2] = {0, 0};
        const size_t counts[2] = {1000, 10000};
        for (int i = 0; i < 2; ++i) {
            std::vector<double> seconds;
            std::vector<double> cpu_seconds;
            for (int round = 0; round < kRounds; ++round) {
                const Took took = subscribe_all(env, dir, counts[i]);
                if (took.seconds < 0) {
                    status = 1;
                    break;
                }
                seconds.push_back(took.seconds);
                cpu_seconds.push_back(took.cpu_seconds);
            }
            if (seconds.empty()) {
                continue;
            }
            const double wall = median(seconds);
            const double per_second = counts[i] / wall;
            const double wall_us = wall * 1e6 / counts[i];
            cpu_us[i] = median(cpu_seconds) * 1e6 / counts[i];
            std::printf("%-10zu %10.3f %12.0f %18.1f %18.1f\n", counts[i], wall, per_second,
                        wall_us, cpu_us[i]);
            const std::string name = "bench_subscriptions/at_once_" + std::to_string(counts[i]);
            bench::record_figure(name + "/per_s", per_second);
            bench::record_figure(name + "/us_per_subscription", wall_us);
            bench::record_figure(name + "/cpu_us_per_subscription", cpu_us[i]);
        }
        if (cpu_us[0] > 0 && cpu_us[1] > 0) {
            // CPU time rather than wall-clock time: on a loaded machine the wall-clock time of the
            // many thread hand-overs per subscription scatters far more than any growth.
            const double ratio = cpu_us[1] / cpu_us[0];
            std::printf("CPU per subscription, 10,000 at once against 1,000 at once: %.2fx\n",
                        ratio);
            bench::record_figure("bench_subscriptions/at_once_10000/cpu_x_1000", ratio);
        }
    }
    const std::string remove = "rm -rf '" + dir + "'";
    status |= std::system(remove.c_str()) != 0;
    return status;
}
