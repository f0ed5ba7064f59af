/*
 * Runs a publisher and a bare XSUB in one process and times what the XSUB receives: the rate, the
 * latency, the latency behind a relay of threads, and the longest silence. The constructor
 * connects the two sockets and waits for the subscription, so a run can send at once. Each run
 * then gives the XSUB to a receiver thread and the publisher to a sender thread, and joins both
 * before it reads their results. Runs share the two sockets, so they must follow one another, and
 * each must receive as many messages as it sends or the next would count the leftovers.
 */
#include "RawSubscriber.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Fail.h"
#include "Publisher.h"
#include "Settings.h"
#include "System.h"
#include "WakePair.h"
#include "zarn/zarn_networking.h"

namespace Norvane::Quessel::data_path_bench {

// Relies on the order of the members: both contexts come before the sockets made from them, and
// port_ comes before publisher_, because its default of 0 would otherwise overwrite the port that
// make_publisher() stored.
RawSubscriber::RawSubscriber()
    : publisher_(make_publisher(server_, port_)), xsub_(client_, ZMQ_XSUB) {
    xsub_.set(zmq::sockopt::linger, 0);
    xsub_.connect("tcp://127.0.0.1:" + std::to_string(port_));
    // An XSUB subscribes by sending a message: the byte 1, then the topic prefix. The byte is a
    // string of its own because in a single literal the digit 7 would be read as part of the hex
    // escape.
    const std::string subscribe = std::string(1, '\x01') + "7|";
    xsub_.send(zmq::buffer(subscribe));
    if (!wait_subscription(publisher_)) {
        fail("raw: no subscription");
    }
}

// Only the messages after the warm-up count towards the rate, although the publisher's own rate
// covers all of them.
double RawSubscriber::saturation(const Frames& frames, double& publisher_rate) {
    const size_t total = settings().warmup + settings().measured;
    Clock::time_point start;
    Clock::time_point end;
    std::thread receiver([&] {
        zmq::message_t frame;
        for (size_t n = 0; n < total; ++n) {
            do {
                if (!xsub_.recv(frame)) {
                    return;
                }
            } while (frame.more());
            // The clock starts once the last warm-up message is complete: with a warm-up of 200000
            // that is message 200000, and the 2000000 after it fill the measured time exactly.
            if (n + 1 == settings().warmup) {
                start = Clock::now();
            }
        }
        end = Clock::now();
    });
    std::thread sender([&] { publisher_rate = publish(frames, publisher_, total); });
    sender.join();
    receiver.join();
    return static_cast<double>(settings().measured) / seconds_between(start, end);
}

LatencyResult RawSubscriber::latency(const Frames& frames, double rate) {
    // The run's length fixes the number of messages: 10000 msg/s for 1000 ms makes 10000. Sender
    // and receiver both count to it, so neither needs a signal to stop.
    const size_t count = static_cast<size_t>(
        rate * std::chrono::duration<double>(settings().latency_duration).count());
    std::vector<uint64_t> latencies;
    latencies.reserve(count);
    std::thread receiver([&] {
        zmq::message_t frame;
        uint64_t sent = 0;
        for (size_t n = 0; n < count; ++n) {
            size_t index = 0;
            do {
                if (!xsub_.recv(frame)) {
                    return;
                }
                // Part 0 is the topic and part 1 the header that carries the send time.
                if (index++ == 1) {
                    sent = header_time(frame);
                }
            } while (frame.more());
            const uint64_t now = wall_ns();
            // The wall clock can be set back during a run; a negative difference becomes 0 instead
            // of wrapping round to a huge unsigned value.
            latencies.push_back(now > sent ? now - sent : 0);
        }
    });
    std::thread sender([&] { publish_paced(frames, publisher_, rate, count); });
    sender.join();
    receiver.join();
    return latency_of(latencies);
}

// Threads start from the back of the chain to the front, so that each stage has its reader before
// messages flow, and the header's own time is passed along, so the last figure covers the whole
// way. `firsts` must be at least 1, as it divides the topic's hash, and at most 256, as a thread's
// id is one byte.
RelayedLatency RawSubscriber::relayed_latency(const Frames& frames, double rate, size_t firsts) {
    const size_t count = static_cast<size_t>(
        rate * std::chrono::duration<double>(settings().latency_duration).count());
    zmq::socket_t relay_pub(client_, ZMQ_PUB);
    // No limit on the queue, here and at the subscribers: a PUB drops messages for a subscriber
    // whose queue is full, and those would be missing at the third thread.
    relay_pub.set(zmq::sockopt::sndhwm, 0);
    relay_pub.set(zmq::sockopt::linger, 0);
    // A new name for each call, so that a bind never depends on the previous call's endpoint
    // having been released.
    const std::string relay_address = "inproc://raw-relay-" + std::to_string(++relays_);
    relay_pub.bind(relay_address);
    std::vector<std::unique_ptr<WakePair>> first_second;
    for (size_t i = 0; i < firsts; ++i) {
        first_second.push_back(std::make_unique<WakePair>());
    }
    WakePair second_third;
    std::atomic<bool> stop{false};
    std::atomic<bool> third_done{false};
    std::atomic<size_t> connected{0};
    std::vector<uint64_t> arrivals;
    std::vector<uint64_t> ends;
    arrivals.reserve(count);
    ends.reserve(count);
    std::vector<std::thread> first;
    for (size_t i = 0; i < firsts; ++i) {
        first.emplace_back([&, i] {
            // An inproc address is known only within one context, so this socket has to come from
            // client_, as relay_pub does.
            zmq::socket_t sub(client_, ZMQ_SUB);
            sub.set(zmq::sockopt::rcvhwm, 0);
            sub.set(zmq::sockopt::linger, 0);
            // Wakes the loop at least every 100 ms to look at `stop`, even when no message comes.
            sub.set(zmq::sockopt::rcvtimeo, 100);
            const unsigned char id = static_cast<unsigned char>(i);
            sub.set(zmq::sockopt::subscribe, zmq::buffer(&id, 1));
            sub.connect(relay_address);
            connected.fetch_add(1);
            zmq::message_t frame;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!sub.recv(frame)) {
                    continue;
                }
                uint64_t sent = 0;
                size_t index = 0;
                for (;;) {
                    // The first thread's id, the topic, the header, the body.
                    if (index++ == 2) {
                        sent = header_time(frame);
                    }
                    if (!frame.more() || !sub.recv(frame)) {
                        break;
                    }
                }
                // A time the second thread made no room for is lost: the run says how many
                // reached the third.
                (void)first_second[i]->hand_on(sent);
            }
        });
    }
    std::thread second([&] {
        std::vector<zarn::sys_pollfd> waits;
        for (const auto& pair : first_second) {
            waits.push_back(zarn::sys_pollfd{pair->read_end(), zarn::SYS_POLL_READ, 0});
        }
        std::vector<uint64_t> times;
        while (!stop.load(std::memory_order_relaxed)) {
            int ready = 0;
            // One poll covers the pairs of all first threads; the limit of 100 ms lets this loop
            // see `stop` too.
            if (zarn::sys_poll(waits.data(), static_cast<int>(waits.size()), &ready, 100) != 0 ||
                ready == 0) {
                continue;
            }
            times.clear();
            for (size_t i = 0; i < waits.size(); ++i) {
                if (waits[i].revents != 0) {
                    first_second[i]->take(times);
                }
            }
            for (const uint64_t sent : times) {
                // The third thread made no room for seconds: the rest would only wait as long.
                if (!second_third.hand_on(sent)) {
                    break;
                }
            }
        }
    });
    std::thread third([&] {
        std::vector<uint64_t> times;
        while (ends.size() < count && !stop.load(std::memory_order_relaxed)) {
            second_third.wait_take(times);
            // Times taken in one wake-up share this reading, since they all reached this thread
            // together.
            const uint64_t now = wall_ns();
            for (const uint64_t sent : times) {
                ends.push_back(now > sent ? now - sent : 0);
            }
        }
        // A join has no time limit, so the flag is what lets the calling thread wait with a
        // deadline.
        third_done = true;
    });
    // Every first thread has subscribed, and the publisher has had time to take the
    // subscriptions in, before the first message leaves the receiver: a message for a first
    // thread that it does not know of yet would be lost.
    while (connected.load() < firsts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread receiver([&] {
        zmq::message_t frame;
        std::vector<zmq::message_t> frames_of_message;
        for (size_t n = 0; n < count; ++n) {
            frames_of_message.clear();
            uint64_t sent = 0;
            do {
                if (!xsub_.recv(frame)) {
                    return;
                }
                // One stored part means that the topic is in and `frame` is now the header. It is
                // read here because the next step moves the frame away.
                if (frames_of_message.size() == 1) {
                    sent = header_time(frame);
                }
                frames_of_message.push_back(std::move(frame));
            } while (frames_of_message.back().more());
            // Taken before the relay sends, so a message's arrival does not include its own
            // forwarding.
            const uint64_t now = wall_ns();
            arrivals.push_back(now > sent ? now - sent : 0);
            const std::string_view topic(frames_of_message[0].data<char>(),
                                         frames_of_message[0].size());
            // The same topic always goes to the same first thread: a hash of 10 with 4 threads
            // gives id 2.
            const unsigned char id =
                static_cast<unsigned char>(std::hash<std::string_view>()(topic) % firsts);
            (void)relay_pub.send(zmq::buffer(&id, 1), zmq::send_flags::sndmore);
            // The id sent ahead of these parts is what the subscriptions match, so one first
            // thread gets the message. Every part but the last is flagged as having more to
            // follow.
            for (size_t i = 0; i < frames_of_message.size(); ++i) {
                (void)relay_pub.send(frames_of_message[i], i + 1 < frames_of_message.size()
                                                               ? zmq::send_flags::sndmore
                                                               : zmq::send_flags::none);
            }
        }
    });
    std::thread sender([&] { publish_paced(frames, publisher_, rate, count); });
    sender.join();
    receiver.join();
    // Every message reaches the third thread, or the deadline ends the wait for the rest.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (!third_done.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Set only after the third thread is done or the deadline has passed, because the first and
    // second threads leave their loops on it even with messages still queued.
    stop = true;
    third.join();
    for (std::thread& thread : first) {
        thread.join();
    }
    second.join();
    if (ends.size() < count) {
        std::printf("  (raw relay: %zu of %zu messages reached the third thread)\n", ends.size(),
                    count);
    }
    return RelayedLatency{latency_of(arrivals), latency_of(ends)};
}

// Arrivals at 10, 12 and 19 ms with a `long_ns` of 5000000 give a longest stretch of 7 ms and one
// long stretch.
double RawSubscriber::longest_stretch_ms(const Frames& frames, double rate, size_t count,
                                         uint64_t long_ns, uint64_t& long_stretches) {
    uint64_t longest = 0;
    long_stretches = 0;
    std::thread receiver([&] {
        zmq::message_t frame;
        uint64_t previous = 0;
        for (size_t n = 0; n < count; ++n) {
            do {
                if (!xsub_.recv(frame)) {
                    return;
                }
            } while (frame.more());
            // The steady clock, as only this thread's own readings are compared and a change of
            // the wall clock must not look like a silence.
            const uint64_t now = steady_ns();
            // A `previous` of 0 marks the first message, which has no stretch before it.
            if (previous != 0 && now - previous > longest) {
                longest = now - previous;
            }
            if (previous != 0 && now - previous > long_ns) {
                ++long_stretches;
            }
            previous = now;
        }
    });
    std::thread sender([&] { publish_paced(frames, publisher_, rate, count); });
    sender.join();
    receiver.join();
    return static_cast<double>(longest) / 1e6;
}

}  // namespace Norvane::Quessel::data_path_bench
