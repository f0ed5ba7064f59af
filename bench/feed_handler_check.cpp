// What a whole-market feed handler meets across server restarts, through the public QXConsumer
// against the test servers on loopback (in this process; the broadcast server stopped and started
// again on its ports, as a restarted server comes back), in seven steps, each printed with its
// figures and PASS or FAIL:
//   1. a disconnect while a recovery resubscribes 10,002 topics, then a new session at once that
//      subscribes one other topic: no topic of the old session is subscribed, nor after the new
//      session's own recovery;
//   2. a high-water mark of 1 and 1,006 subscriptions at once: every one answered ok, and every
//      real instrument delivering;
//   3. a second loss while a recovery resubscribes 3,004 topics: one CONNECTION_RECOVERY, no
//      topic reported failed that the consumer then holds, no subscribe of a reported-failed
//      topic refused, no event text over 16 KiB;
//   4. a handler of 50,000 topics churning about 1,000 subscribes and unsubscribes a second
//      through a server restart: CONNECTION_RECOVERY without error within 90 s, every topic it
//      holds subscribed and none it unsubscribed, and its calls' pace (call to event) before,
//      during and after the recovery;
//   5. 600 subscriptions to a silent server, then disconnect with a time-out of 5 s: success
//      within moments, and the session closed;
//   6. 5,000 topics, a time-out of 5 s, and a restart after which the server grants every
//      subscription and confirms none: CONNECTION_RECOVERY within 40 s, each topic reported
//      failed in its own SUBSCRIBE event, none left subscribed, and one subscribed again at once
//      once the server confirms again;
//   7. 10,000 topics restored while the application calls 20,000 subscribes and unsubscribes a
//      second for 30 s from the restart (more than the server answers): CONNECTION_RECOVERY
//      without error within 45 s, every topic restored.
// Exit status 1 when a step fails.
//
// Usage: feed_handler_check [universe [step...]]   (50,000 by default: step 4's size, the others'
// are fixed; every step unless some are named)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "LogMessage.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "md/MD_Message.h"
#include "testservers/LiveEnvironment.h"

using namespace Norvane::Quessel;
using Clock = std::chrono::steady_clock;
using TestServers::BroadcastServer;
using TestServers::LiveEnvironment;

namespace {

// In bytes, 16,384. Step 3 compares the longest CONNECTION_RECOVERY description with it, and a
// text of exactly this length still passes.
constexpr size_t kCodeSevenLimit = 16 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same index gives the same topic, so ranges of indices that do not meet give sets of topics
// that do not meet either; the churn's pool relies on it.
std::string universe_topic(size_t i) {
    return "9|UNIVERSE|" + std::to_string(i) + "|";
}

// --- the log, as the application's logging callback sees it -----------------------------------

class LogWatch {
public:
    // One watch for the whole process, because the logging callback is a plain function without a
    // closure. Its counts run on from step to step, so a step takes the count before its restart
    // and waits for a number above that.
    static LogWatch& instance() {
        static LogWatch watch;
        return watch;
    }
    // Counts a message once for each watched text it contains, however often the text occurs in
    // it. The whole batch is counted under the lock and the waiters are woken once at its end.
    static void receive(const LogMessage* messages, size_t count) {
        LogWatch& self = instance();
        std::lock_guard<std::mutex> lock(self.mutex_);
        for (size_t i = 0; i < count; ++i) {
            const std::string& text = messages[i].get_text();
            for (auto& watched : self.counts_) {
                if (text.find(watched.first) != std::string::npos) {
                    ++watched.second;
                }
            }
            self.longest_ = std::max(self.longest_, text.size());
        }
        self.cv_.notify_all();
    }
    // Counting starts here: messages received earlier are not looked at again. Watching a text a
    // second time keeps the count it has.
    void watch(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_.emplace(text, 0);
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[text];
    }
    // The number is the total since the text was first watched, not the lines that come during the
    // wait. Returns false when the guard runs out first.
    bool wait_for(const std::string& text, size_t at_least, std::chrono::seconds guard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] { return counts_[text] >= at_least; });
    }
    size_t longest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return longest_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, size_t> counts_;
    size_t longest_ = 0;
};

// Part of a line the library logs during a recovery. Should its wording change, the waits for it
// would run out their 60 s guard and the steps would go on from there, since they do not look at
// the result of the wait.
const std::string kRecoveringLine = "Attempting to recover ";

// Takes the values by copy, so sorting them leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Of 10 values, p 0.5 takes index 5 and p 0.9 index 9. p 1.0 would give index 10, past the
    // end, and is held to 9, the largest value; that is how the longest time is got.
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// --- the events, and the application's own view of what it holds -------------------------------

class Feed {
public:
    // The closure is the Feed given to event_cb. The steps declare their Feed before the consumer,
    // so the consumer is destroyed first and the pointer stays good for as long as it can raise
    // events.
    static void on_event(const Event& event, void* closure) {
        static_cast<Feed*>(closure)->take(event);
    }

    // A call made now for the topic in the given phase of the run; its event ends it.
    void called(const std::string& topic, int phase = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_[topic] = Call{Clock::now(), phase};
    }
    // True from called until a SUBSCRIBE or UNSUBSCRIBE event comes for the topic. The churn
    // passes over such topics, so that no topic has two of its calls open at once.
    bool busy(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.count(topic) != 0;
    }
    size_t calls_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }
    std::set<std::string> held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    // In order of arrival, with a topic listed again for each further failure. New failures go to
    // the end, so a caller that noted the size earlier can drop that many from the front to get
    // the later ones.
    std::vector<std::string> failed_topics() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    size_t ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }
    // Counts SUBSCRIBE events, good or failed. Unsubscribes are not in it.
    size_t answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_ + failed_.size();
    }
    std::vector<Error> recoveries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recoveries_;
    }
    // Counts the events since the Feed was made. A caller that has seen some already must ask for
    // one more than that number, or the wait ends at once.
    bool wait_recoveries(size_t count, std::chrono::seconds guard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] { return recoveries_.size() >= count; });
    }
    bool wait_answered(size_t count, std::chrono::seconds guard) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, guard, [&] { return ok_ + failed_.size() >= count; });
    }
    // The call-to-event times of the calls made in the phase, in seconds.
    std::vector<double> latencies(int phase) {
        std::lock_guard<std::mutex> lock(mutex_);
        return latencies_[phase];
    }
    size_t refused_overlapping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overlapping_;
    }
    // What came for the topic, oldest first: a mismatch at the end is printed with it.
    std::vector<std::string> history(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        return history_[topic];
    }

private:
    // Brings the application's view up to date with one event: what is held, what failed, which
    // call is closed. Everything changes under one lock, so a waiter woken at the end sees the
    // event's whole effect.
    void take(const Event& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string topic = event.get_value("TOPIC");
        const bool ok = event.error() == Error::NoError;
        // An event without a topic has no history to go to. The others are recorded before the
        // type is looked at, so the history also shows types that the switch passes over.
        if (!topic.empty()) {
            history_[topic].push_back(Event::to_string(event.type()) + " " +
                                      std::to_string(event.error().code()) + " " +
                                      event.error().description());
        }
        switch (event.type()) {
            case Event::SUBSCRIBE:
                if (ok) {
                    ++ok_;
                    held_.insert(topic);
                } else {
                    failed_.push_back(topic);
                    // Refused as overlapping: a subscription of the topic holds already.
                    const bool overlapping =
                        event.error().description().find("overlapping") != std::string::npos;
                    overlapping_ += overlapping;
                    // A refusal as overlapping means that the topic is subscribed, so it stays
                    // held. With another error the topic is gone, and this is also how topics that
                    // a recovery could not restore leave the view.
                    if (!overlapping) {
                        held_.erase(topic);
                    }
                }
                break;
            case Event::UNSUBSCRIBE:
                // A failed unsubscribe leaves the topic in the view, as the subscription is taken
                // to stand.
                if (ok) {
                    held_.erase(topic);
                }
                break;
            case Event::CONNECTION_RECOVERY:
                recoveries_.push_back(event.error());
                break;
            default:
                // Leaves at once: other types neither close a call nor wake a waiter.
                return;
        }
        // A topic without an open call is normal here: most steps do not record their calls, and a
        // recovery can report a topic that nobody has just called for.
        const auto call = calls_.find(topic);
        if (call != calls_.end() &&
            (event.type() == Event::SUBSCRIBE || event.type() == Event::UNSUBSCRIBE)) {
            // Filed under the phase in which the call was made, not the one in which it was
            // answered. A subscribe made while the server was away counts there even when the
            // recovery answers it much later.
            latencies_[call->second.phase].push_back(
                std::chrono::duration<double>(Clock::now() - call->second.at).count());
            timeline_.push_back({call->second.at, Clock::now(), event.type()});
            calls_.erase(call);
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    // An open call: when it was made, and in which phase of the churn.
    struct Call {
        Clock::time_point at;
        int phase;
    };
    std::map<std::string, Call> calls_;
    std::set<std::string> held_;
    std::vector<std::string> failed_;
    size_t ok_ = 0;
    size_t overlapping_ = 0;
    std::vector<Error> recoveries_;
    std::map<int, std::vector<double>> latencies_;
    // A closed call, kept with both its times so that print_timeline can sort it by the second in
    // which it was made. The type is that of the event that closed it.
    struct Answered {
        Clock::time_point called;
        Clock::time_point answered;
        int type;
    };
    std::vector<Answered> timeline_;

public:
    // Per second from `from`, by when the call was made: how many, and the p50 and the longest
    // call to event, for subscribes and unsubscribes apart.
    void print_timeline(Clock::time_point from, int seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int second = 0; second < seconds; ++second) {
            std::map<int, std::vector<double>> by_type;
            for (const Answered& a : timeline_) {
                const double at = std::chrono::duration<double>(a.called - from).count();
                // Half open, so that a call falls into one second: one made 2.0 s after the start
                // belongs to second 2, not to second 1. Calls from before the start have a
                // negative time and are not printed.
                if (at >= second && at < second + 1) {
                    by_type[a.type].push_back(
                        std::chrono::duration<double>(a.answered - a.called).count());
                }
            }
            std::printf("  %3d s:", second);
            for (const auto& entry : by_type) {
                std::printf("  %s %zu p50 %.3f max %.3f",
                            Event::to_string(static_cast<Event::EventType>(entry.first)).c_str(),
                            entry.second.size(), percentile(entry.second, 0.5),
                            percentile(entry.second, 1.0));
            }
            std::printf("\n");
        }
    }
    std::map<std::string, std::vector<std::string>> history_;
};

// --- the session --------------------------------------------------------------------------------

class Servers {
public:
    Servers() { env_.auth().trust_test_ca(); }
    LiveEnvironment& env() { return env_; }
    BroadcastServer& broadcast() { return env_.broadcast(); }

    // The broadcast server goes away and comes back on its ports, knowing no connection.
    void restart(std::chrono::milliseconds away) {
        // The pause lies between stop and start, so clients find nothing on the ports for at least
        // that long. The call returns once the server has been started again, not once a client
        // has recovered.
        env_.stop_broadcast();
        std::this_thread::sleep_for(away);
        env_.start_broadcast_again();
    }

    bool log_in(QXConsumer& consumer, const std::string& dir) {
        // The counter is read from the test server at each log-in instead of being kept, so a step
        // can log in a second time. The three calls stop at the first that fails, and the result
        // does not say which it was.
        const auto& account = env_.auth().options().account;
        const Error authenticated = consumer.authenticate(
            env_.auth().auth_host(), account.user, account.serial, account.key_id,
            env_.auth().key_hex(), std::to_string(env_.auth().otp().counter()), dir, true);
        return authenticated == Error::NoError && consumer.connect() == Error::NoError &&
               consumer.log_in(false) == Error::NoError;
    }

private:
    LiveEnvironment env_;
};

std::unique_ptr<QXConsumer> make_consumer(Feed& feed, int high_watermark = 0) {
    QXConsumerOptions options;
    options.set_worker_count(2);
    // With 0 the option is not set at all and the consumer keeps its default.
    if (high_watermark > 0) {
        options.set_high_watermark(high_watermark);
    }
    auto consumer = std::make_unique<QXConsumer>(options);
    // Registered before the consumer is handed out, so the events of the log-in and of the first
    // subscriptions already reach the Feed.
    consumer->event_cb(&Feed::on_event, &feed);
    // The heartbeats find a restarted server at once.
    consumer->heartbeat_interval_sec(1);
    return consumer;
}

// Subscribes the topics all at once; true when every one was answered ok.
bool subscribe_all(QXConsumer& consumer, Feed& feed, const std::vector<std::string>& topics) {
    // The Feed counts over its whole life, so both numbers are taken before the first call; an
    // answer that came during the loop would otherwise be missed.
    const size_t before = feed.answered();
    const size_t ok_before = feed.ok();
    for (const std::string& topic : topics) {
        consumer.subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    }
    // Failures count as answers, so a refused topic does not hold the wait up to its 300 s; the
    // comparison of the good ones then turns the result to false.
    return feed.wait_answered(before + topics.size(), std::chrono::seconds(300)) &&
           feed.ok() - ok_before == topics.size();
}

std::vector<std::string> universe(size_t count, const std::vector<std::string>& real) {
    std::vector<std::string> topics = real;
    // Fills up to the count with made topics after the real ones: 10,002 with 2 real ones gives
    // indices 0 to 9,999. A count below the number of real topics returns just those.
    for (size_t i = 0; topics.size() < count; ++i) {
        topics.push_back(universe_topic(i));
    }
    return topics;
}

bool report(const char* step, bool pass, const std::string& figures) {
    std::printf("%s %s: %s\n", pass ? "PASS" : "FAIL", step, figures.c_str());
    // Flushed so that a step's result is seen as soon as it ends, also when the output goes to a
    // file or a pipe.
    std::fflush(stdout);
    return pass;
}

void ignore_data(const std::string&, MD::MD_Message&, void*) {}

// --- the steps -----------------------------------------------------------------------------------

bool disconnect_during_a_recovery(Servers& servers, const std::string& dir) {
    Feed feed;
    auto consumer = make_consumer(feed);
    const std::vector<std::string> old_topics =
        universe(10002, {"7|EQ|GB|VOD|", "8|FX|XX|EURUSD|"});
    if (!servers.log_in(*consumer, dir) || !subscribe_all(*consumer, feed, old_topics)) {
        return report("disconnect during a recovery", false, "the session did not start");
    }
    // Earlier steps and their recoveries have logged such lines too, so the wait below has to
    // start from the present count.
    const size_t recovering = LogWatch::instance().count(kRecoveringLine);
    servers.restart(std::chrono::milliseconds(500));
    // Under way: the resubscriptions have begun.
    LogWatch::instance().wait_for(kRecoveringLine, recovering + 2, std::chrono::seconds(60));
    // Lets the recovery get further into its topics. The disconnect has to come before the
    // recovery ends, or the step would test no more than an ordinary disconnect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point called = Clock::now();
    const Error disconnected = consumer->disconnect();
    const double disconnect_s = seconds_since(called);
    // The same consumer logs in again without a pause, so whatever the broken-off recovery left
    // behind would show in this session.
    const bool again = servers.log_in(*consumer, dir) &&
                       consumer->subscribe("7|EQ|US|IBM|", QXConsumer::NO_SNAPSHOT,
                                           QXConsumer::REAL_TIME) == Error::NoError;
    // Time for a late resubscription of the old session to take effect before the topics are
    // counted.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto count_old = [&] {
        // Asks the consumer itself, not the Feed, whose view spans both sessions.
        return std::count_if(old_topics.begin(), old_topics.end(), [&](const std::string& topic) {
            return consumer->is_subscribed(topic);
        });
    };
    const long old_held = count_old();
    // Taken after the new log-in, so that an event of the broken-off recovery cannot pass for the
    // one awaited below.
    const size_t recoveries = feed.recoveries().size();
    servers.restart(std::chrono::milliseconds(500));
    // The order matters: back() is reached only when the wait has succeeded, and the list then has
    // an entry.
    const bool recovered = feed.wait_recoveries(recoveries + 1, std::chrono::seconds(90)) &&
                           feed.recoveries().back() == Error::NoError;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long old_held_after = count_old();
    const bool new_held = consumer->is_subscribed("7|EQ|US|IBM|");
    consumer->disconnect();
    return report("disconnect during a recovery of 10,002, then a new session",
                  disconnected == Error::NoError && again && old_held == 0 && recovered &&
                      old_held_after == 0 && new_held,
                  "disconnect " + std::to_string(disconnected.code()) + " in " +
                      std::to_string(disconnect_s) +
                      " s; old topics subscribed in the new session " + std::to_string(old_held) +
                      ", after its recovery " + std::to_string(old_held_after) +
                      "; its own topic held: " + (new_held ? "yes" : "no"));
}

bool small_high_water_mark(Servers& servers, const std::string& dir) {
    Feed feed;
    auto consumer = make_consumer(feed, 1);
    const std::vector<std::string> real = BroadcastServer::default_instruments();
    std::map<std::string, size_t> delivered;
    std::mutex mutex;
    // The callback is a lambda without captures, as a plain function pointer needs, so it reaches
    // the map and its mutex through this closure.
    struct Delivery {
        std::map<std::string, size_t>* delivered;
        std::mutex* mutex;
    } delivery{&delivered, &mutex};
    uint64_t fd = 0;
    consumer->register_callback(
        "",
        [](const std::string& topic, MD::MD_Message&, void* closure) {
            auto* d = static_cast<Delivery*>(closure);
            std::lock_guard<std::mutex> lock(*d->mutex);
            ++(*d->delivered)[topic];
        },
        &delivery, QXConsumer::MARKET_DATA, fd);
    const Clock::time_point start = Clock::now();
    const bool started = servers.log_in(*consumer, dir);
    // Without a log-in nothing is subscribed and the step goes on to report a failure. The time
    // taken below covers the log-in as well as the subscriptions.
    const bool all_ok = started && subscribe_all(*consumer, feed, universe(1006, real));
    const double subscribed_s = seconds_since(start);
    servers.broadcast().publish({}, 100, 200);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    size_t delivering = 0;
    while (Clock::now() < deadline && delivering < real.size()) {
        consumer->dispatch(50);
        // Locked after dispatch has returned: the callback takes the same mutex, and one run from
        // within dispatch would block if the loop held it. The map has an entry for each topic
        // with at least one message, so its size is the number delivering.
        std::lock_guard<std::mutex> lock(mutex);
        delivering = delivered.size();
    }
    // The server is shared with the steps that follow, so publishing must not run on into them.
    servers.broadcast().stop_publishing();
    consumer->disconnect();
    return report("high-water mark 1, 1,006 at once", all_ok && delivering == real.size(),
                  std::to_string(feed.ok()) + " of 1006 ok in " + std::to_string(subscribed_s) +
                      " s; instruments delivering " + std::to_string(delivering) + " of " +
                      std::to_string(real.size()));
}

bool second_loss_during_a_recovery(Servers& servers, const std::string& dir) {
    Feed feed;
    auto consumer = make_consumer(feed);
    const std::vector<std::string> topics =
        universe(3004, {"7|EQ|GB|VOD|", "7|EQ|US|IBM|", "8|FX|XX|EURUSD|", "8|FX|XX|GBPUSD|"});
    if (!servers.log_in(*consumer, dir) || !subscribe_all(*consumer, feed, topics)) {
        return report("second loss during a recovery", false, "the session did not start");
    }
    const size_t failed_before = feed.failed_topics().size();
    const size_t recovering = LogWatch::instance().count(kRecoveringLine);
    servers.restart(std::chrono::milliseconds(500));
    LogWatch::instance().wait_for(kRecoveringLine, recovering + 2, std::chrono::seconds(60));
    // The second restart has to hit the recovery while it is still resubscribing. Much longer
    // here, and the first recovery could end on its own and send its own event.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    servers.restart(std::chrono::milliseconds(500));
    const bool ended = feed.wait_recoveries(1, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(8));  // a second event would come by now
    const std::vector<Error> recoveries = feed.recoveries();
    size_t longest = 0;
    for (const Error& recovery : recoveries) {
        longest = std::max(longest, recovery.description().size());
    }
    std::vector<std::string> failed = feed.failed_topics();
    // Drops the failures from before the first restart, so that what follows concerns the recovery
    // alone.
    failed.erase(failed.begin(), failed.begin() + static_cast<long>(failed_before));
    size_t held_unasked = 0;
    size_t refused = 0;
    // Must come before the topics are subscribed again, since after that they are rightly held.
    // Adding a bool counts the true ones.
    for (const std::string& topic : failed) {
        held_unasked += consumer->is_subscribed(topic);
    }
    for (const std::string& topic : failed) {
        const Error again =
            consumer->subscribe(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
        // Counts the INVALID code alone as a refusal. A topic that fails for another reason is
        // missing from the count of held topics below, so it fails the step too.
        refused += again.code() == Error::INVALID;
    }
    size_t held = 0;
    for (const std::string& topic : topics) {
        held += consumer->is_subscribed(topic);
    }
    consumer->disconnect();
    // Needs exactly one CONNECTION_RECOVERY, but not a good one: its code is printed and not
    // tested, as a recovery hit by a second loss may report failed topics.
    return report(
        "second loss during a recovery of 3,004",
        ended && recoveries.size() == 1 && held_unasked == 0 && refused == 0 &&
            longest <= kCodeSevenLimit && held == topics.size(),
        std::to_string(recoveries.size()) + " CONNECTION_RECOVERY (first: code " +
            (recoveries.empty() ? std::string("none") : std::to_string(recoveries.front().code())) +
            "), " + std::to_string(failed.size()) + " reported failed, " +
            std::to_string(held_unasked) + " of those held unasked, " + std::to_string(refused) +
            " refused when subscribed again; longest text " + std::to_string(longest) +
            " characters; " + std::to_string(held) + " of " + std::to_string(topics.size()) +
            " held at the end");
}

bool churn_through_a_restart(Servers& servers, const std::string& dir, size_t size) {
    Feed feed;
    auto consumer = make_consumer(feed);
    const std::vector<std::string> topics =
        universe(size, {"7|EQ|GB|VOD|", "7|EQ|US|IBM|", "8|FX|XX|EURUSD|"});
    const Clock::time_point start = Clock::now();
    if (!servers.log_in(*consumer, dir) || !subscribe_all(*consumer, feed, topics)) {
        return report("churn through a restart", false, "the session did not start");
    }
    std::printf("  %zu subscribed in %.1f s\n", topics.size(), seconds_since(start));
    // The pool the churn draws from: the universe and as many again.
    std::vector<std::string> pool = topics;
    // For 50,000 topics the pool has 100,000, half of them held at the start, so random picks give
    // about as many subscribes as unsubscribes. The indices start at the universe's size, above
    // those it uses, so no topic is in the pool twice.
    for (size_t i = size; i < 2 * size; ++i) {
        pool.push_back(universe_topic(i));
    }
    // The phase of the run a call is made in: before the server goes away, while it is away and
    // the session still open (the loss not yet known), the recovery before and after its log-in,
    // and after the CONNECTION_RECOVERY event.
    enum Phase { BEFORE, UNNOTICED, RECOVERING, RESUBSCRIBING, AFTER };
    std::atomic<bool> lost_{false};
    std::atomic<bool> churning{true};
    std::atomic<uint64_t> calls{0};
    std::thread churn([&] {
        // A fixed seed, so each run draws the same sequence of topics.
        std::mt19937 random(7);
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        const auto period = std::chrono::microseconds(1000);  // about 1,000 calls a second
        Clock::time_point next = Clock::now();
        // The thread's own view, changed as soon as a call is made, because the answer comes
        // later. It decides between subscribe and unsubscribe.
        std::set<std::string> held = feed.held();
        bool closed = false;  // the session was seen closed for the recovery
        while (churning) {
            const std::string& topic = pool[pick(random)];
            // Another topic is drawn at once, without waiting out a period, so busy topics do not
            // lower the pace. A second call here would overwrite the start time of the first.
            if (feed.busy(topic)) {
                continue;
            }
            // Every 1,000 calls the view is taken from the Feed again, which corrects it for calls
            // that failed and for topics the recovery lost.
            if (calls % 1000 == 0) {
                held = feed.held();
            }
            const bool logged_in = consumer->logged_in();
            // Stays true once set. logged_in() is true both before the loss is noticed and after
            // the recovery's log-in, and this flag tells the two apart: true, then false, then
            // true again reads as UNNOTICED, RECOVERING, RESUBSCRIBING.
            closed = closed || (lost_ && !logged_in);
            const int phase = !lost_                       ? BEFORE
                              : !feed.recoveries().empty() ? AFTER
                              : !closed                    ? UNNOTICED
                              : logged_in                  ? RESUBSCRIBING
                                                           : RECOVERING;
            // Recorded before the call is made: its event may come at once from another thread,
            // and would find no open call to close.
            feed.called(topic, phase);
            if (held.count(topic) != 0) {
                consumer->unsubscribe_async(topic);
                held.erase(topic);
            } else {
                consumer->subscribe_async(topic, QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
                held.insert(topic);
            }
            ++calls;
            // The times are fixed in advance, not counted from the end of the last call. After a
            // call that took 5 ms the next ones follow without sleep until the schedule is met
            // again, so the average pace holds.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
    // About 10,000 calls with the server up, as the measure for the later phases.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const Clock::time_point lost = Clock::now();
    // Set before the server is stopped, so a call made while it goes down does not count as made
    // before the loss.
    lost_ = true;
    servers.restart(std::chrono::seconds(2));
    const bool recovered = feed.wait_recoveries(1, std::chrono::seconds(90));
    // Counted from the loss, so the 2 s in which the server is away are included.
    const double recovery_s = seconds_since(lost);
    // The churn goes on for 5 s, to give the phase after the event some calls of its own.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    churning = false;
    churn.join();
    const Clock::time_point settling = Clock::now();
    // A call under way may have changed the consumer and not yet the Feed, or the other way round,
    // so the two are compared once no call is open. After 60 s the comparison is made anyway.
    while (feed.calls_open() != 0 && seconds_since(settling) < 60) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::set<std::string> held = feed.held();
    size_t missing = 0;
    size_t unasked = 0;
    // Compares the Feed's view with the consumer's in both directions, over the whole pool, so
    // topics that should not be subscribed are found as well as lost ones. Of the mismatches, the
    // first five are printed with their histories.
    for (const std::string& topic : pool) {
        const bool subscribed = consumer->is_subscribed(topic);
        const bool mismatch = (held.count(topic) != 0) != subscribed;
        missing += held.count(topic) != 0 && !subscribed;
        unasked += held.count(topic) == 0 && subscribed;
        if (mismatch && missing + unasked <= 5) {
            std::printf("  %s %s; its events:\n", topic.c_str(),
                        subscribed ? "subscribed, not held" : "held, not subscribed");
            for (const std::string& line : feed.history(topic)) {
                std::printf("    %s\n", line.c_str());
            }
        }
    }
    const std::vector<Error> recoveries = feed.recoveries();
    const bool clean = recovered && recoveries.size() == 1 && recoveries.front() == Error::NoError;
    std::string pace;
    for (const int phase : {BEFORE, UNNOTICED, RECOVERING, RESUBSCRIBING, AFTER}) {
        // Indexed by the phase, so the names must keep the order of the enum.
        static const char* const kNames[] = {
            "before the loss", "with the server away, the loss not yet known",
            "recovering, before its log-in", "while it resubscribed", "after its event"};
        const std::vector<double> times = feed.latencies(phase);
        char line[160];
        std::snprintf(line, sizeof line, "%s%s %zu calls, p50 %.3f s, p90 %.3f s, max %.3f s",
                      pace.empty() ? "" : "; ", kNames[phase], times.size(), percentile(times, 0.5),
                      percentile(times, 0.9), percentile(times, 1.0));
        pace += line;
    }
    char figures[1024];
    // The five phases take at most 159 characters each, 795 together, which leaves 228 of the
    // 1,023 for the figures before them. The string made for the code lives until the call has
    // returned, so its c_str() is good for that long.
    std::snprintf(
        figures, sizeof figures,
        "%llu calls; CONNECTION_RECOVERY %s after %.1f s (%zu in all); %zu held, %zu of "
        "them not subscribed, %zu subscribed not held; call to event: %s",
        static_cast<unsigned long long>(calls.load()),
        recoveries.empty() ? "none" : ("code " + std::to_string(recoveries.front().code())).c_str(),
        recovery_s, recoveries.size(), held.size(), missing, unasked, pace.c_str());
    if (std::getenv("FEED_CHECK_TIMELINE") != nullptr) {
        // Runs a little past the recovery: one of 12.7 s prints 15 rows, seconds 0 to 14 after the
        // loss.
        feed.print_timeline(lost, static_cast<int>(recovery_s) + 3);
    }
    if (!recoveries.empty() && recoveries.front() != Error::NoError) {
        std::printf("  CONNECTION_RECOVERY: %s\n",
                    recoveries.front().description().substr(0, 600).c_str());
    }
    consumer->disconnect();
    return report("churn of 1,000 calls a second through a restart",
                  clean && recovery_s < 90 && missing == 0 && unasked == 0, figures);
}

bool disconnect_from_a_silent_server(Servers& servers, const std::string& dir) {
    Feed feed;
    auto consumer = make_consumer(feed);
    if (!servers.log_in(*consumer, dir)) {
        return report("disconnect from a silent server", false, "the session did not start");
    }
    // Switched on after the log-in, which needs the server's answers; the subscriptions are what
    // meets the silence.
    servers.broadcast().set_silent("", true);
    consumer->timeout_sec(5);
    for (size_t i = 0; i < 600; ++i) {
        consumer->subscribe_async(universe_topic(i), QXConsumer::NO_SNAPSHOT,
                                  QXConsumer::REAL_TIME);
    }
    // Gives the requests time to go out, so that the disconnect finds them open and unanswered.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Clock::time_point called = Clock::now();
    const Error disconnected = consumer->disconnect();
    const double took = seconds_since(called);
    const bool connected = consumer->connected();
    // The next steps use the same server and need its answers.
    servers.broadcast().set_silent("", false);
    return report("600 requests to a silent server, disconnect with 5 s",
                  disconnected == Error::NoError && !connected,
                  "code " + std::to_string(disconnected.code()) + " in " + std::to_string(took) +
                      " s, connected afterwards: " + (connected ? "yes" : "no"));
}

bool silent_data_ports_after_a_restart(Servers& servers, const std::string& dir) {
    Feed feed;
    auto consumer = make_consumer(feed);
    consumer->timeout_sec(5);
    const std::vector<std::string> topics = universe(5000, {});
    if (!servers.log_in(*consumer, dir) || !subscribe_all(*consumer, feed, topics)) {
        return report("silent data ports after a restart", false, "the session did not start");
    }
    const size_t failed_before = feed.failed_topics().size();
    const Clock::time_point lost = Clock::now();
    // The restarted server answers heartbeats, the log-in and every grant, and confirms none.
    servers.restart(std::chrono::milliseconds(500));
    servers.broadcast().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE,
                                  BroadcastServer::Reply::with(BroadcastServer::Reply::SILENCE));
    // Far more than the 40 s the step allows: a recovery that is too slow is still waited for, and
    // its time printed, instead of ending as no event at all.
    const bool ended = feed.wait_recoveries(1, std::chrono::seconds(600));
    const double recovery_s = seconds_since(lost);
    std::vector<std::string> failed = feed.failed_topics();
    failed.erase(failed.begin(), failed.begin() + static_cast<long>(failed_before));
    // The list and the set are both compared with the number of topics. 5,000 failures of 4,999
    // different topics would mean one reported twice and one not at all, which the list alone
    // would not show.
    const std::set<std::string> told(failed.begin(), failed.end());
    size_t held = 0;
    for (const std::string& topic : topics) {
        held += consumer->is_subscribed(topic);
    }
    const std::vector<Error> recoveries = feed.recoveries();
    // Here -1 means that no event came; the step has then failed already, because the wait ran
    // out.
    const int code = recoveries.empty() ? -1 : recoveries.front().code();
    // Confirmations are back before the topic is subscribed again, and for the steps that follow.
    servers.broadcast().set_reply(BroadcastServer::SUBSCRIBE_RESPONSE, BroadcastServer::Reply());
    const Error again =
        consumer->subscribe(topics.front(), QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME);
    consumer->disconnect();
    return report("silent data ports after a restart, 5,000 topics, time-out 5 s",
                  ended && recovery_s < 40 && code == Error::OPERATION_FAILED &&
                      failed.size() == topics.size() && told.size() == topics.size() && held == 0 &&
                      again == Error::NoError,
                  "CONNECTION_RECOVERY code " + std::to_string(code) + " after " +
                      std::to_string(recovery_s) + " s; " + std::to_string(failed.size()) +
                      " SUBSCRIBE events failed, for " + std::to_string(told.size()) + " topics; " +
                      std::to_string(held) + " subscribed afterwards; subscribed again: code " +
                      std::to_string(again.code()));
}

bool recovery_beside_a_flood(Servers& servers, const std::string& dir) {
    Feed feed;
    auto consumer = make_consumer(feed);
    const std::vector<std::string> topics = universe(10000, {});
    if (!servers.log_in(*consumer, dir) || !subscribe_all(*consumer, feed, topics)) {
        return report("recovery beside a flood", false, "the session did not start");
    }
    // The application's own topics, none a universe topic: each is subscribed and unsubscribed in
    // turn, whether its last call was answered or not (the calls of a topic go in order).
    std::vector<std::string> pool;
    // At 20,000 calls a second one pass over the 100,000 topics takes 5 s. The first pass
    // subscribes them, the second unsubscribes them, and the 30 s hold six passes, or 600,000
    // calls, when the pace is kept.
    for (size_t i = 0; i < 100000; ++i) {
        pool.push_back("9|FLOOD|" + std::to_string(i) + "|");
    }
    std::atomic<uint64_t> calls{0};
    const Clock::time_point lost = Clock::now();
    std::thread flood([&] {
        std::set<std::string> held;
        size_t next = 0;
        Clock::time_point tick = Clock::now();
        while (seconds_since(lost) < 30) {
            for (int k = 0; k < 20; ++k) {  // 20 a millisecond
                const std::string& topic = pool[next++ % pool.size()];
                // One look-up both decides and updates: erase gives 1 for a topic that was held,
                // which is then unsubscribed, and 0 for one that has to be subscribed.
                if (held.erase(topic) != 0) {
                    consumer->unsubscribe_async(topic);
                } else {
                    consumer->subscribe_async(topic, QXConsumer::NO_SNAPSHOT,
                                              QXConsumer::REAL_TIME);
                    held.insert(topic);
                }
                ++calls;
            }
            // Ticks on a fixed schedule, so a slow batch is made up for by the next ones without
            // sleep.
            tick += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(tick);
        }
    });
    servers.restart(std::chrono::milliseconds(500));
    const bool recovered = feed.wait_recoveries(1, std::chrono::seconds(120));
    // Taken before the join: the flood runs its full 30 s even when the recovery ends sooner, and
    // the rest of it must not count as recovery time.
    const double recovery_s = seconds_since(lost);
    // The thread uses the consumer and locals of this function, so it has to end before the
    // disconnect and the return.
    flood.join();
    size_t held = 0;
    for (const std::string& topic : topics) {
        held += consumer->is_subscribed(topic);
    }
    const std::vector<Error> recoveries = feed.recoveries();
    const int code = recoveries.empty() ? -1 : recoveries.front().code();
    consumer->disconnect();
    return report("10,000 restored beside 20,000 calls a second for 30 s",
                  recovered && recovery_s < 45 && code == 0 && held == topics.size(),
                  "CONNECTION_RECOVERY code " + std::to_string(code) + " after " +
                      std::to_string(recovery_s) + " s; " + std::to_string(calls.load()) +
                      " calls; " + std::to_string(held) + " of " + std::to_string(topics.size()) +
                      " subscribed afterwards");
}

}  // namespace

int main(int argc, char** argv) {
    // The universe comes first, so steps can be named only after it: the arguments 50000 4 7 run
    // steps 4 and 7 with 50,000 topics.
    const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    // The steps to run (1 to 7), all when none is given.
    std::set<int> steps;
    for (int i = 2; i < argc; ++i) {
        steps.insert(std::atoi(argv[i]));
    }
    const auto runs = [&](int step) { return steps.empty() || steps.count(step) != 0; };
    // Watched before the callback is installed, so the first message received is already checked
    // for the text.
    LogWatch::instance().watch(kRecoveringLine);
    QXConsumer::set_logging_callback(&LogWatch::receive);
    // A writable array, because mkdtemp puts the name it chose in place of the six X characters.
    char pattern[] = "/tmp/feed_handler_check_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cannot make a directory\n");
        return 1;
    }
    const std::string dir = pattern;
    // The records of the real instruments decode with the server's own field map.
    if (!BroadcastServer::install_field_map(BroadcastServer::default_field_map())) {
        std::fprintf(stderr, "cannot install the field map\n");
        return 1;
    }
    bool pass = true;
    {
        // The block ends the servers before the longest line is printed and the directory removed,
        // so what is logged while they shut down is still measured.
        Servers servers;
        // A step that is not to run counts as passed. The &= evaluates its right side even when
        // pass is already false, so a failed step does not keep the later ones from running.
        pass &= !runs(1) || disconnect_during_a_recovery(servers, dir);
        pass &= !runs(2) || small_high_water_mark(servers, dir);
        pass &= !runs(3) || second_loss_during_a_recovery(servers, dir);
        pass &= !runs(4) || churn_through_a_restart(servers, dir, size);
        pass &= !runs(5) || disconnect_from_a_silent_server(servers, dir);
        pass &= !runs(6) || silent_data_ports_after_a_restart(servers, dir);
        pass &= !runs(7) || recovery_beside_a_flood(servers, dir);
    }
    std::printf("longest log line: %zu characters\n", LogWatch::instance().longest());
    QXConsumer::set_logging_callback(nullptr);
    const std::string remove = "rm -rf '" + dir + "'";
    // A directory that cannot be removed makes the exit status 1 as well, even when the steps
    // passed.
    pass &= std::system(remove.c_str()) == 0;
    return pass ? 0 : 1;
}
