// What a slow logging callback costs at a consumer's destruction: a logged-in session against the
// test server program (a process of its own, so that every line of this process is the
// consumer's) queues 3,000 subscribe_async calls with verbose logging, disconnects once all are
// answered, and is destroyed. The destruction returns once every line that the consumer's
// threads logged has reached the application's logging callback. Against a callback that takes no
// time: how long the destruction takes with a callback that takes 100 us a line, and how many
// lines that callback holds as it returns. Median of 3 sessions each.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "BenchProcess.h"
#include "Event.h"
#include "LogMessage.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "support/TestServerProcess.h"
#include "testservers/LoopbackAddress.h"

using namespace Norvane::Quessel;
using Clock = std::chrono::steady_clock;
using bench::check;

namespace {

constexpr int kRounds = 3;
constexpr size_t kTopics = 3000;

double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The application's logging callback: keeps every line, each taking `cost` (spent on the CPU, as
// formatting and writing a line would).
class Lines {
public:
    static void callback(const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const Clock::time_point until = Clock::now() + cost_;
            while (Clock::now() < until) {
            }
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(messages[i].get_text());
        }
    }
    static void start(std::chrono::microseconds cost) {
        std::lock_guard<std::mutex> lock(mutex_);
        cost_ = cost;
        texts_.clear();
    }
    static size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_.size();
    }

private:
    static inline std::mutex mutex_;
    static inline std::vector<std::string> texts_;
    static inline std::chrono::microseconds cost_{0};
};

class Answers {
public:
    static void on_event(const Event& event, void* closure) {
        auto* self = static_cast<Answers*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event.type() == Event::SUBSCRIBE) {
            ++self->count_;
            self->cv_.notify_all();
        }
    }
    bool wait(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(300), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t count_ = 0;
};

struct Destroyed {
    double seconds = -1;
    double waiting = -1;  // lines that the callback had not received as the destruction began
    double lines = -1;    // what the callback held as the destruction returned
};

// One session with the callback taking `cost` a line; seconds < 0 when it failed.
Destroyed session(test_support::TestServerProcess& server, const std::string& dir,
                  std::chrono::microseconds cost, bool first) {
    Lines::start(cost);
    Answers answers;
    auto consumer = std::make_unique<QXConsumer>(QXConsumerOptions());
    consumer->event_cb(&Answers::on_event, &answers);
    // The first session starts the counter file, the others go on from it.
    if (!check("authenticate",
               consumer->authenticate(server.value("auth_host"), server.value("user"),
                                      server.value("serial"), server.value("key_id"),
                                      server.value("key"), server.value("counter"), dir, first)) ||
        !check("connect", consumer->connect()) || !check("log_in", consumer->log_in(false))) {
        return Destroyed{};
    }
    for (size_t i = 0; i < kTopics; ++i) {
        consumer->subscribe_async("9|UNIVERSE|" + std::to_string(i) + "|", QXConsumer::NO_SNAPSHOT,
                                  QXConsumer::REAL_TIME);
    }
    if (!answers.wait(kTopics)) {
        std::fprintf(stderr, "not every subscription was answered\n");
        return Destroyed{};
    }
    if (!check("disconnect", consumer->disconnect())) {
        return Destroyed{};
    }
    const size_t before = Lines::count();
    const Clock::time_point start = Clock::now();
    consumer.reset();
    Destroyed destroyed;
    destroyed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    destroyed.lines = static_cast<double>(Lines::count());
    destroyed.waiting = destroyed.lines - static_cast<double>(before);
    // Nothing may come after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (static_cast<double>(Lines::count()) != destroyed.lines) {
        std::fprintf(stderr, "%zu lines after the destruction\n",
                     Lines::count() - static_cast<size_t>(destroyed.lines));
        return Destroyed{};
    }
    return destroyed;
}

}  // namespace

int main() {
    setenv("LOGGER_NO_POSTOFFICE", "1", 1);
    char pattern[] = "/tmp/bench_logging_at_destruction_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cannot make a directory\n");
        return 1;
    }
    const std::string dir = pattern;
    int status = 0;
    {
        test_support::TestServerProcess server(
            {"--host", TestServers::process_loopback_address(), "--ca-file", dir + "/ca.pem"});
        if (!server.ready() || setenv("SSL_CERT_FILE", server.value("ca_file").c_str(), 1) != 0) {
            std::fprintf(stderr, "the test server program did not start\n");
            return 1;
        }
        QXConsumer::enable_verbose_logging();
        QXConsumer::set_logging_callback(&Lines::callback);
        std::printf(
            "%zu subscriptions at once with verbose logging, disconnected, then the "
            "consumer destroyed; median of %d sessions\n",
            kTopics, kRounds);
        const struct {
            const char* name;
            std::chrono::microseconds cost;
        } callbacks[] = {{"zero_cost", std::chrono::microseconds(0)},
                         {"slow", std::chrono::microseconds(100)}};
        double lines[2] = {-1, -1};
        bool first = true;
        for (int c = 0; c < 2; ++c) {
            std::vector<double> seconds;
            std::vector<double> waiting;
            std::vector<double> held;
            for (int round = 0; round < kRounds; ++round) {
                const Destroyed destroyed = session(server, dir, callbacks[c].cost, first);
                first = false;
                if (destroyed.seconds < 0) {
                    status = 1;
                    break;
                }
                seconds.push_back(destroyed.seconds);
                waiting.push_back(destroyed.waiting);
                held.push_back(destroyed.lines);
            }
            if (seconds.empty()) {
                continue;
            }
            lines[c] = median(held);
            std::printf(
                "callback taking %lld us a line: destruction %.3f s with %.0f lines still "
                "waiting as it began, %.0f lines held at its return\n",
                static_cast<long long>(callbacks[c].cost.count()), median(seconds), median(waiting),
                lines[c]);
            const std::string name =
                std::string("bench_logging_at_destruction/") + callbacks[c].name;
            bench::record_figure(name + "/destruction_s", median(seconds));
            bench::record_figure(name + "/waiting_lines", median(waiting));
            bench::record_figure(name + "/lines", lines[c]);
        }
        if (lines[0] > 0 && lines[1] >= 0) {
            const double ratio = lines[1] / lines[0];
            std::printf("lines held at the destruction, 100 us a line against no time: %.3f\n",
                        ratio);
            bench::record_figure("bench_logging_at_destruction/slow/lines_x_zero_cost", ratio);
        }
        QXConsumer::set_logging_callback(nullptr);
        QXConsumer::disable_verbose_logging();
        status |= server.stop() ? 0 : 1;
    }
    const std::string remove = "rm -rf '" + dir + "'";
    status |= std::system(remove.c_str()) != 0;
    return status;
}
