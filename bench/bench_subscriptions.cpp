// How a session copes with a whole universe of subscriptions: a logged-in consumer against the
// test servers on loopback queues N subscribe_async calls in one go, as a feed handler
// subscribing to its whole universe at start-up does, and the figure is the time from the first
// call to the last SUBSCRIBE event (each one answered by the server's permission and its
// response, with the data port subscribed in between).
// - 1,000 and 10,000 at once: the time per subscription must not grow with the number already
//   held or queued;
// - 50,000 at once with the default time-out of 30 s: how many are answered per second, and the
//   share reported ok (those the time-out ends fail, and leave nothing live);
// - the disconnect of a session holding 50,000;
// - connection recovery after the broadcast server stopped and started again on its ports,
//   holding 5,000 and 50,000: from the loss to the CONNECTION_RECOVERY event, the CPU time per
//   subscription of the larger against the smaller, and how late the logging callback received
//   the recovery's lines;
// - the recovery of 50,000 beside an application that, from the recovery's log-in on, keeps more
//   subscribes and unsubscribes of its own waiting than the server answers: from the loss to
//   CONNECTION_RECOVERY, and the resubscriptions' share of the subscription answers meanwhile.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "BenchProcess.h"
#include "Error.h"
#include "Event.h"
#include "LogMessage.h"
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
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time the whole process (the consumer's threads and the servers') has used, in seconds.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An application that subscribes and unsubscribes topics of a pool of its own (none a prefix of
// a universe topic), keeping kWaiting calls unanswered at all times: more than the server answers
// (the library sends at most 512 requests at a time), as a feed handler that subscribes its own
// universe again at CONNECTED "1" does.
class Flood {
public:
    static constexpr size_t kPool = 20000;
    static constexpr size_t kWaiting = 2000;
    static const std::string kPrefix;

    // Its SUBSCRIBE or UNSUBSCRIBE event.
    void answered(const Event& event) {
        const std::string topic = event.get_value("TOPIC");
        const size_t i = std::strtoul(topic.c_str() + kPrefix.size(), nullptr, 10);
        std::lock_guard<std::mutex> lock(mutex_);
        if (i >= kPool || !busy_[i]) {
            return;
        }
        busy_[i] = false;
        --waiting_;
        if (event.error() == Error::NoError) {
            held_[i] = event.type() == Event::SUBSCRIBE;
            ++ok_;
        }
        cv_.notify_all();
    }
    // Calls until `going` is cleared.
    void run(QXConsumer& consumer, const std::atomic<bool>& going) {
        for (size_t i = 0; going; i = (i + 1) % kPool) {
            bool subscribe = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_for(lock, std::chrono::milliseconds(20),
                             [&] { return waiting_ < kWaiting || !going; });
                if (waiting_ >= kWaiting || busy_[i]) {
                    continue;
                }
                busy_[i] = true;
                ++waiting_;
                subscribe = !held_[i];
            }
            const std::string topic = kPrefix + std::to_string(i) + "|";
            if (subscribe) {
                consumer.subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
            } else {
                consumer.unsubscribe_async(topic);
            }
        }
    }
    uint64_t ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }
    // Until every call has its answer; false when they did not all come within the bound.
    bool wait_answered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(300), [&] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<bool> held_ = std::vector<bool>(kPool, false);
    std::vector<bool> busy_ = std::vector<bool>(kPool, false);
    size_t waiting_ = 0;
    uint64_t ok_ = 0;
};

const std::string Flood::kPrefix = "9|FLOOD|";

// The SUBSCRIBE and CONNECTION_RECOVERY events as they come; those of the flood's topics go to
// the flood.
class Events {
public:
    Flood* flood = nullptr;  // set before the flood's first call

    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<Events*>(closure);
        if (self->flood != nullptr &&
            event.get_value("TOPIC").compare(0, Flood::kPrefix.size(), Flood::kPrefix) == 0) {
            self->flood->answered(event);
            return;
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event.type() == Event::SUBSCRIBE) {
            ++(event.error() == Error::NoError ? self->ok_ : self->failed_);
            if (event.error() != Error::NoError && self->first_failure_.empty()) {
                self->first_failure_ = event.error().description();
            }
        } else if (event.type() == Event::CONNECTION_RECOVERY) {
            ++self->recoveries_;
            self->recovery_error_ = event.error();
        }
        self->cv_.notify_all();
    }
    // False when they did not all come within the bound.
    bool wait_answers(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(300),
                            [&] { return ok_ + failed_ >= count; });
    }
    bool wait_recovery() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(600), [&] { return recoveries_ > 0; });
    }
    size_t ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }
    size_t failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    std::string first_failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_failure_;
    }
    Error recovery_error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recovery_error_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t ok_ = 0;
    size_t failed_ = 0;
    std::string first_failure_;
    size_t recoveries_ = 0;
    Error recovery_error_;
};

// The longest a line took from being logged to reaching the logging callback.
std::atomic<double> g_latest_line{0};

void measure_lateness(const LogMessage* messages, size_t count) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const double arrived = static_cast<double>(now.tv_sec) + now.tv_usec / 1e6;
    for (size_t i = 0; i < count; ++i) {
        const double logged =
            static_cast<double>(messages[i].get_time()) + messages[i].get_microseconds() / 1e6;
        double late = g_latest_line.load();
        while (arrived - logged > late &&
               !g_latest_line.compare_exchange_weak(late, arrived - logged)) {
        }
    }
}

// A logged-in consumer of its own.
struct Session {
    Flood flood;    // outlives the consumer's event thread
    Events events;  // likewise
    std::unique_ptr<QXConsumer> consumer;
    std::vector<std::string> topics;

    bool open(LiveEnvironment& env, const std::string& dir) {
        consumer = std::make_unique<QXConsumer>(QXConsumerOptions{});
        consumer->event_cb(&Events::on_event, &events);
        const auto& account = env.auth().options().account;
        // The first session starts the counter file, the others go on from it.
        static bool first = true;
        const bool force_input = first;
        first = false;
        return check("authenticate",
                     consumer->authenticate(env.auth().auth_host(), account.user, account.serial,
                                            account.key_id, env.auth().key_hex(), "0", dir,
                                            force_input)) &&
               check("connect", consumer->connect()) && check("log_in", consumer->log_in(false));
    }
    // Queues `count` subscriptions at once; false when not all of them were answered.
    bool subscribe_all(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            topics.push_back("9|UNIVERSE|" + std::to_string(i) + "|");  // none a prefix of another
        }
        for (const std::string& topic : topics) {
            consumer->subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
        }
        return events.wait_answers(count);
    }
    size_t live() const {
        size_t held = 0;
        for (const std::string& topic : topics) {
            held += consumer->is_subscribed(topic) ? 1 : 0;
        }
        return held;
    }
};

struct Took {
    double seconds = -1;      // wall-clock
    double cpu_seconds = -1;  // the process's CPU time meanwhile
    double ok_share = -1;
};

// From the first of `count` subscribe_async calls to the last answer, on a fresh session; the
// session is left open for the caller when it gives one.
Took subscribe_all(LiveEnvironment& env, const std::string& dir, size_t count,
                   std::unique_ptr<Session>* left_open = nullptr) {
    auto session = std::make_unique<Session>();
    if (!session->open(env, dir)) {
        return Took{};
    }
    const double cpu_start = process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    const bool all = session->subscribe_all(count);
    Took took;
    took.seconds = seconds_since(start);
    took.cpu_seconds = process_cpu_seconds() - cpu_start;
    took.ok_share = static_cast<double>(session->events.ok()) / static_cast<double>(count);
    if (!all || session->events.failed() != 0) {
        std::fprintf(stderr, "%zu subscriptions: %s, %zu failed (%s)\n", count,
                     all ? "all answered" : "not all answered", session->events.failed(),
                     session->events.first_failure().c_str());
    }
    if (!all) {
        took.seconds = -1;
    }
    if (left_open != nullptr) {
        *left_open = std::move(session);
    } else {
        check("disconnect", session->consumer->disconnect());
    }
    return took;
}

// The rows of 1,000 and 10,000 at once.
bool growth(LiveEnvironment& env, const std::string& dir) {
    bool ok = true;
    double cpu_us[2] = {0, 0};
    const size_t counts[2] = {1000, 10000};
    for (int i = 0; i < 2; ++i) {
        std::vector<double> seconds;
        std::vector<double> cpu_seconds;
        for (int round = 0; round < kRounds; ++round) {
            const Took took = subscribe_all(env, dir, counts[i]);
            if (took.seconds < 0 || took.ok_share < 1) {
                ok = false;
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
        cpu_us[i] = median(cpu_seconds) * 1e6 / counts[i];
        std::printf("%zu at once: %.3f s, %.0f a second, %.1f us each, %.1f CPU us each\n",
                    counts[i], wall, per_second, wall * 1e6 / counts[i], cpu_us[i]);
        const std::string name = "bench_subscriptions/at_once_" + std::to_string(counts[i]);
        bench::record_figure(name + "/per_s", per_second);
        bench::record_figure(name + "/us_per_subscription", wall * 1e6 / counts[i]);
        bench::record_figure(name + "/cpu_us_per_subscription", cpu_us[i]);
    }
    if (cpu_us[0] > 0 && cpu_us[1] > 0) {
        // CPU time rather than wall-clock time: on a loaded machine the wall-clock time of the
        // thread hand-overs scatters far more than any growth.
        const double ratio = cpu_us[1] / cpu_us[0];
        std::printf("CPU per subscription, 10,000 at once against 1,000 at once: %.2fx\n", ratio);
        bench::record_figure("bench_subscriptions/at_once_10000/cpu_x_1000", ratio);
    }
    return ok;
}

// 50,000 at once with the default time-out, then the disconnect of what they hold.
bool universe(LiveEnvironment& env, const std::string& dir) {
    constexpr size_t kUniverse = 50000;
    std::vector<double> per_second;
    std::vector<double> shares;
    std::vector<double> disconnects;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<Session> session;
        const Took took = subscribe_all(env, dir, kUniverse, &session);
        if (took.seconds < 0 || !session) {
            ok = false;
            break;
        }
        per_second.push_back(kUniverse / took.seconds);
        shares.push_back(took.ok_share);
        // Every event said what holds: as many live as reported ok.
        const size_t live = session->live();
        if (live != session->events.ok()) {
            std::fprintf(stderr, "50,000 at once: %zu reported ok, %zu live\n",
                         session->events.ok(), live);
            ok = false;
        }
        const Clock::time_point start = Clock::now();
        ok = check("disconnect of 50,000", session->consumer->disconnect()) && ok;
        disconnects.push_back(seconds_since(start));
    }
    if (per_second.empty()) {
        return false;
    }
    std::printf(
        "50,000 at once: %.0f answered a second, %.3f of them ok; their disconnect %.2f s\n",
        median(per_second), median(shares), median(disconnects));
    bench::record_figure("bench_subscriptions/at_once_50000/per_s", median(per_second));
    bench::record_figure("bench_subscriptions/at_once_50000/ok_share", median(shares));
    bench::record_figure("bench_subscriptions/disconnect_50000/seconds", median(disconnects));
    return ok;
}

// A session holding `count` loses its broadcast server, which comes back on its ports; the time
// and the process's CPU time from the loss to the CONNECTION_RECOVERY event.
struct Recovered {
    double seconds = -1;
    double cpu_seconds = -1;
    double latest_line = -1;
};

Recovered recover(LiveEnvironment& env, const std::string& dir, size_t count) {
    std::unique_ptr<Session> session;
    const Took took = subscribe_all(env, dir, count, &session);
    if (took.seconds < 0 || took.ok_share < 1 || !session) {
        return Recovered{};
    }
    // The recovery's lines go to a logging callback of the application's, as they would in a feed
    // handler that follows its recoveries through its log.
    g_latest_line = 0;
    zarn::Logger::severity = zarn::ZARN_LOG_INFO;
    QXConsumer::set_logging_callback(&measure_lateness);
    const double cpu_start = process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    env.stop_broadcast();
    env.start_broadcast_again();
    Recovered recovered;
    if (session->events.wait_recovery() && session->events.recovery_error() == Error::NoError) {
        recovered.seconds = seconds_since(start);
        recovered.cpu_seconds = process_cpu_seconds() - cpu_start;
        recovered.latest_line = g_latest_line.load();
    } else {
        std::fprintf(stderr, "recovery of %zu: %s\n", count,
                     session->events.recovery_error().description().c_str());
    }
    QXConsumer::set_logging_callback(nullptr);
    zarn::Logger::set_sink(&quiet);
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;
    const size_t live = session->live();
    if (recovered.seconds >= 0 && live != count) {
        std::fprintf(stderr, "recovery of %zu: %zu live afterwards\n", count, live);
        recovered.seconds = -1;
    }
    check("disconnect", session->consumer->disconnect());
    return recovered;
}

bool recoveries(LiveEnvironment& env, const std::string& dir) {
    const size_t counts[2] = {5000, 50000};
    double cpu_us[2] = {0, 0};
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        std::vector<double> seconds;
        std::vector<double> cpu_seconds;
        std::vector<double> latest;
        for (int round = 0; round < kRounds; ++round) {
            const Recovered recovered = recover(env, dir, counts[i]);
            if (recovered.seconds < 0) {
                ok = false;
                break;
            }
            seconds.push_back(recovered.seconds);
            cpu_seconds.push_back(recovered.cpu_seconds);
            latest.push_back(recovered.latest_line);
        }
        if (seconds.empty()) {
            continue;
        }
        cpu_us[i] = median(cpu_seconds) * 1e6 / counts[i];
        std::printf("recovery of %zu: %.2f s, %.1f CPU us each, lines at most %.3f s late\n",
                    counts[i], median(seconds), cpu_us[i], median(latest));
        const std::string name = "bench_subscriptions/recovery_" + std::to_string(counts[i]);
        bench::record_figure(name + "/seconds", median(seconds));
        bench::record_figure(name + "/cpu_us_per_subscription", cpu_us[i]);
        bench::record_figure(name + "/latest_line_s", median(latest));
    }
    if (cpu_us[0] > 0 && cpu_us[1] > 0) {
        const double ratio = cpu_us[1] / cpu_us[0];
        std::printf("recovery: CPU per subscription, 50,000 against 5,000: %.2fx\n", ratio);
        bench::record_figure("bench_subscriptions/recovery_50000/cpu_x_5000", ratio);
    }
    return ok;
}

// The session of `count` loses its server as in recover(); from the recovery's log-in on, the
// application floods it until CONNECTION_RECOVERY. The time from the loss to the event, and the
// resubscriptions' share of the subscriptions the server answered from the log-in to the event.
struct Flooded {
    double seconds = -1;
    double share = -1;
};

Flooded recover_beside_a_flood(LiveEnvironment& env, const std::string& dir, size_t count) {
    std::unique_ptr<Session> session;
    const Took took = subscribe_all(env, dir, count, &session);
    if (took.seconds < 0 || took.ok_share < 1 || !session) {
        return Flooded{};
    }
    QXConsumer& consumer = *session->consumer;
    session->events.flood = &session->flood;
    const Clock::time_point start = Clock::now();
    env.stop_broadcast();
    env.start_broadcast_again();
    // Closed for the recovery, then logged in again by it.
    const auto until = [&](bool logged_in) {
        while (consumer.logged_in() != logged_in) {
            if (seconds_since(start) > 120) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    Flooded flooded;
    if (!until(false) || !until(true)) {
        std::fprintf(stderr, "recovery beside a flood: the session was not recovered\n");
        return flooded;
    }
    std::atomic<bool> going{true};
    std::thread application([&] { session->flood.run(consumer, going); });
    const bool recovered = session->events.wait_recovery();
    const uint64_t application_ok = session->flood.ok();
    const double seconds = seconds_since(start);
    going = false;
    application.join();
    const bool drained = session->flood.wait_answered();
    const size_t live = session->live();
    if (recovered && session->events.recovery_error() == Error::NoError && live == count &&
        drained) {
        flooded.seconds = seconds;
        flooded.share = static_cast<double>(count) / static_cast<double>(count + application_ok);
    } else {
        std::fprintf(stderr, "recovery of %zu beside a flood: %s; %zu live afterwards%s\n", count,
                     recovered ? session->events.recovery_error().description().c_str()
                               : "no CONNECTION_RECOVERY",
                     live, drained ? "" : "; the application's calls not all answered");
    }
    check("disconnect", consumer.disconnect());
    return flooded;
}

bool recovery_beside_a_flood(LiveEnvironment& env, const std::string& dir) {
    constexpr size_t kUniverse = 50000;
    std::vector<double> seconds;
    std::vector<double> shares;
    for (int round = 0; round < kRounds; ++round) {
        const Flooded flooded = recover_beside_a_flood(env, dir, kUniverse);
        if (flooded.seconds < 0) {
            return false;
        }
        seconds.push_back(flooded.seconds);
        shares.push_back(flooded.share);
    }
    std::printf(
        "recovery of 50,000 beside an application keeping %zu calls waiting: %.2f s, "
        "%.3f of the subscription answers the resubscriptions'\n",
        Flood::kWaiting, median(seconds), median(shares));
    bench::record_figure("bench_subscriptions/recovery_50000_flooded/seconds", median(seconds));
    bench::record_figure("bench_subscriptions/recovery_50000_flooded/share", median(shares));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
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
            "subscribe_async calls queued at once, until the last SUBSCRIBE event; median "
            "of %d sessions (CPU: the whole process, servers included)\n",
            kRounds);
        // Only the recovery beside a flood with "flooded" (to measure it alone).
        const bool flooded_only = argc > 1 && std::string(argv[1]) == "flooded";
        if (!flooded_only) {
            status |= growth(env, dir) ? 0 : 1;
            status |= universe(env, dir) ? 0 : 1;
            status |= recoveries(env, dir) ? 0 : 1;
        }
        status |= recovery_beside_a_flood(env, dir) ? 0 : 1;
    }
    const std::string remove = "rm -rf '" + dir + "'";
    status |= std::system(remove.c_str()) != 0;
    return status;
}
