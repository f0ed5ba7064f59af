// The whole market-data path over tcp loopback: a publisher thread (XPUB, in the server's place)
// sends live updates of about 20 fields to one Subscriber, which spreads them over 1, 2 or 4
// Workers; the Collector routes them to the application's callback, which the main thread
// dispatches. For each Worker count it prints:
//   - delivered messages per second at saturation (publisher as fast as it can, Workers without
//     a high-water mark, so nothing is dropped and the slowest stage sets the pace);
//   - heap allocations per delivered message in steady state (after a warm-up that fills the
//     pools), counted by a global operator new, split into the publisher thread's and the rest;
//   - latency percentiles from the header's timestamp to the callback at a fixed rate below
//     saturation (half of the measured rate).
// In the same run, raw libzmq XPUB -> XSUB of the same frames, received without decoding, gives
// the baseline rate and the ratio. Arguments are ignored (make bench passes some).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels/ComponentFactories.h"
#include "channels/SocketSettings.h"
#include "datapath/Collector.h"
#include "datapath/LatencyTracker.h"
#include "datapath/SourcedDataQueue.h"
#include "datapath/Subscriber.h"
#include "datapath/Worker.h"
#include "md/MD_EpochNS.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"

// ---------------------------------------------------------------------------------------------
// Allocation counting: every operator new of the process, and those of the publisher thread.

namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_publisher_allocations{0};
thread_local bool t_is_publisher = false;

void* counted_alloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (t_is_publisher) {
        g_publisher_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace Norvane {
namespace Quessel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short kSeqNum = 1021;
constexpr unsigned short kGenesis = 1409;
constexpr int kTopics = 500;
constexpr size_t kWarmup = 50000;
constexpr size_t kMeasured = 300000;
constexpr auto kLatencyDuration = std::chrono::milliseconds(1500);

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The bench's dictionary plus the fields the Worker fills from the topic; the genesis time is
// read back as a 64-bit integer.
void load_dictionary() {
    std::ifstream in(std::string(BENCH_DATA_DIR) + "/md_field_map.txt");
    std::stringstream text;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("MSG_GENESIS") == std::string::npos) {
            text << line << "\n";
        }
    }
    text << "MSG_GENESIS 1409 INT64\nTOPIC_NUMBER 4 INT\nISO_CODE 17 STRING\n"
            "TOPIC_SECOND 13129 STRING\n";
    char dir[] = "/tmp/bench_data_path_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string file = std::string(dir) + "/field_map.txt";
    std::ofstream(file) << text.str();
    MD::MD_FieldMap::reload_text(file);
    std::remove(file.c_str());
    rmdir(dir);
}

// About 20 fields of a quote and trade update; the topic fields and the genesis time are added
// by the Worker.
std::string md_bytes(int topic_index) {
    std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    const double px = 100.0 + topic_index * 0.25;
    m->add(22, px);                                  // BID
    m->add(25, px + 0.05);                           // ASK
    m->add(6, px + 0.01);                            // TRDPRC_1
    m->add(12, px + 1.5);                            // HIGH_1
    m->add(13, px - 1.5);                            // LOW_1
    m->add(19, px - 0.5);                            // OPEN_PRC
    m->add(21, px - 0.2);                            // HST_CLOSE
    m->add(30, 500);                                 // BIDSIZE
    m->add(31, 700);                                 // ASKSIZE
    m->add(178, 100);                                // TRDVOL_1
    m->add(77, 12345);                               // NUM_MOVES
    m->add(kSeqNum, 0);                              // SEQNUM
    m->add(32, static_cast<long long>(123456789));   // ACVOL_1
    m->add(100, static_cast<long long>(987654321));  // TURNOVER
    m->add(3, "INSTRUMENT NAME");                    // DSPLY_NAME
    m->add(15, "GBP");                               // CURRENCY
    m->add(53, 'L');                                 // EXCH_ID
    m->add(18, MD::MD_DateTime());                   // TRDTIM_1
    return std::string(m->data(), m->size());
}

std::string topic_of(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "7|AB|GB|S%04d", i);
    return text;
}

// A server header: version 1, live update, big-endian timestamp.
void write_header(char* header, uint64_t timestamp) {
    header[0] = static_cast<char>(0x10);
    for (int i = 0; i < 8; ++i) {
        header[1 + i] = static_cast<char>((timestamp >> (56 - 8 * i)) & 0xff);
    }
}

// Pre-built frames of every topic: what the publisher sends, on both paths.
struct Frames {
    std::vector<std::string> topics;
    std::vector<std::string> bodies;
    Frames() {
        for (int i = 0; i < kTopics; ++i) {
            topics.push_back(topic_of(i));
            bodies.push_back(md_bytes(i));
        }
    }
    // Sends message n (topic n modulo the topics) with the current time in its header.
    bool send(zmq::socket_t& socket, size_t n) const {
        const size_t i = n % topics.size();
        char header[9];
        write_header(header, now_ns());
        return socket.send(zmq::buffer(topics[i]), zmq::send_flags::sndmore) &&
               socket.send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore) &&
               socket.send(zmq::buffer(bodies[i]), zmq::send_flags::none);
    }
};

zmq::socket_t make_publisher(zmq::context_t& context, uint16_t& port) {
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::sndhwm, 0);
    publisher.set(zmq::sockopt::xpub_nodrop, 1);
    publisher.set(zmq::sockopt::rcvtimeo, 5000);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.bind("tcp://127.0.0.1:*");
    const std::string endpoint = publisher.get(zmq::sockopt::last_endpoint);
    port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    return publisher;
}

bool wait_subscription(zmq::socket_t& publisher) {
    zmq::message_t subscription;
    return static_cast<bool>(publisher.recv(subscription));
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------------------------
// Raw libzmq baseline: the same frames, XPUB -> XSUB, received without decoding.

double raw_rate(const Frames& frames) {
    zmq::context_t server;
    zmq::context_t client;
    uint16_t port = 0;
    zmq::socket_t publisher = make_publisher(server, port);
    zmq::socket_t xsub(client, zmq::socket_type::xsub);
    xsub.set(zmq::sockopt::linger, 0);
    xsub.connect("tcp://127.0.0.1:" + std::to_string(port));
    const std::string subscribe = std::string(1, '\x01') + "7|";
    xsub.send(zmq::buffer(subscribe));
    if (!wait_subscription(publisher)) {
        std::fprintf(stderr, "raw: no subscription\n");
        return 0;
    }

    const size_t total = kWarmup + kMeasured;
    Clock::time_point start;
    Clock::time_point end;
    std::thread receiver([&] {
        zmq::multipart_t message;
        for (size_t n = 0; n < total; ++n) {
            message.clear();
            if (!message.recv(xsub)) {
                return;
            }
            if (n + 1 == kWarmup) {
                start = Clock::now();
            }
        }
        end = Clock::now();
    });
    std::thread sender([&] {
        for (size_t n = 0; n < total; ++n) {
            frames.send(publisher, n);
        }
    });
    sender.join();
    receiver.join();
    return static_cast<double>(kMeasured) / seconds_between(start, end);
}

// ---------------------------------------------------------------------------------------------
// The library's path.

struct AppState {
    std::atomic<uint64_t> delivered{0};
    bool record_latency = false;
    std::vector<uint64_t> latencies;  // ns, reserved before recording starts
    uint64_t missing_genesis = 0;
};

void on_data(const std::string&, MD::MD_Message& message, void* closure) {
    auto* app = static_cast<AppState*>(closure);
    if (app->record_latency) {
        long long genesis = 0;
        if (message.get(kGenesis, genesis) && genesis > 0) {
            const uint64_t now = now_ns();
            const uint64_t sent = static_cast<uint64_t>(genesis);
            if (app->latencies.size() < app->latencies.capacity()) {
                app->latencies.push_back(now > sent ? now - sent : 0);
            }
        } else {
            ++app->missing_genesis;
        }
    }
    app->delivered.fetch_add(1, std::memory_order_release);
}

struct PathResult {
    double rate = 0;
    double allocations_per_message = 0;
    double publisher_allocations_per_message = 0;
    uint64_t missing_genesis = 0;
};

struct LatencyResult {
    double rate = 0;
    size_t samples = 0;
    double p50_us = 0, p99_us = 0, p999_us = 0;
};

class Path {
public:
    explicit Path(size_t worker_count) {
        factories_.socket_factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1024);
        factories_.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
        factories_.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
        tracker_ = std::make_shared<LatencyTracker>(1, timers_);
        uint16_t port = 0;
        publisher_ = make_publisher(server_, port);
        dealer_ = factories_.socket_factory->createShared(ZMQ_DEALER);
        const int zero = 0;
        dealer_->setsockopt(ZMQ_LINGER, &zero, sizeof(zero));

        std::vector<boost::uuids::uuid> ids;
        std::vector<SourcedDataQueue> producers;
        for (size_t i = 0; i < worker_count; ++i) {
            ids.push_back(uuids_.generate());
            auto worker =
                std::make_shared<Worker>([](const std::shared_ptr<ServerMessage>&) {},
                                         [](const std::string&, unsigned, const Error&) {},
                                         ids.back(), 0, factories_, tracker_, timers_);
            worker->start();
            workers_.push_back(worker);
            producers.emplace_back(worker, QXConsumer::MARKET_DATA);
        }
        subscriber_ = std::make_shared<Subscriber>([](bool) {}, uuids_.generate(), port, ids, 0,
                                                   false, factories_, tracker_, SocketSettings{});
        subscriber_->start();
        for (const auto& worker : workers_) {
            check(worker->connect(dealer_, subscriber_->get_publisher_address()), "connect");
        }
        check(subscriber_->connect(dealer_, "tcp://127.0.0.1"), "connect");
        collector_ = std::make_unique<Collector>(producers, tracker_, timers_);
        collector_->start();

        // A few registrations, so that routing makes a real pass over prefixes.
        uint64_t fd = 0;
        for (const char* other : {"", "7|", "8|", "7|AB|US|", "9|"}) {
            check(collector_->register_callback(other, on_data, &ignored_, QXConsumer::MARKET_DATA,
                                                fd),
                  "register");
        }
        check(
            collector_->register_callback("7|AB|GB|", on_data, &app_, QXConsumer::MARKET_DATA, fd),
            "register");
        check(subscriber_->subscribe(dealer_, "7|"), "subscribe");
        if (!wait_subscription(publisher_)) {
            std::fprintf(stderr, "path: no subscription\n");
            std::exit(1);
        }
    }

    ~Path() {
        collector_.reset();
        subscriber_.reset();
        workers_.clear();
        dealer_->close();
        dealer_.reset();
        publisher_.close();
        tracker_.reset();
    }

    // Delivers what the publisher sends until `until` messages have arrived.
    void dispatch_until(uint64_t until) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (app_.delivered.load(std::memory_order_acquire) < until) {
            collector_->dispatch(100);
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "path: only %" PRIu64 " of %" PRIu64 " delivered\n",
                             app_.delivered.load(), until);
                std::exit(1);
            }
        }
    }

    void saturation(const Frames& frames, PathResult& result) {
        const size_t total = kWarmup + kMeasured;
        std::thread sender([&] {
            t_is_publisher = true;
            for (size_t n = 0; n < total; ++n) {
                frames.send(publisher_, n);
            }
        });
        // Warm-up: pools, queues and pipes reach their working sizes.
        dispatch_until(kWarmup);
        const uint64_t allocations = g_allocations.load();
        const uint64_t publisher_allocations = g_publisher_allocations.load();
        const Clock::time_point start = Clock::now();
        dispatch_until(total);
        const Clock::time_point end = Clock::now();
        const uint64_t all = g_allocations.load() - allocations;
        const uint64_t publisher = g_publisher_allocations.load() - publisher_allocations;
        sender.join();
        result.rate = static_cast<double>(kMeasured) / seconds_between(start, end);
        result.allocations_per_message =
            static_cast<double>(all - publisher) / static_cast<double>(kMeasured);
        result.publisher_allocations_per_message =
            static_cast<double>(publisher) / static_cast<double>(kMeasured);
    }

    void latency(const Frames& frames, double rate, LatencyResult& result) {
        const size_t count =
            static_cast<size_t>(rate * std::chrono::duration<double>(kLatencyDuration).count());
        app_.latencies.clear();
        app_.latencies.reserve(count);
        app_.record_latency = true;
        const uint64_t before = app_.delivered.load();
        std::thread sender([&] {
            t_is_publisher = true;
            const Clock::time_point start = Clock::now();
            for (size_t n = 0; n < count; ++n) {
                const Clock::time_point due =
                    start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * n / rate));
                while (Clock::now() < due) {
                }
                frames.send(publisher_, n);
            }
        });
        dispatch_until(before + count);
        sender.join();
        app_.record_latency = false;

        // The first tenth is a warm-up.
        std::vector<uint64_t> samples(
            app_.latencies.begin() + static_cast<std::ptrdiff_t>(app_.latencies.size() / 10),
            app_.latencies.end());
        std::sort(samples.begin(), samples.end());
        auto percentile = [&](double p) {
            if (samples.empty()) {
                return 0.0;
            }
            const size_t at = std::min(
                samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
            return static_cast<double>(samples[at]) / 1000.0;
        };
        result.rate = rate;
        result.samples = samples.size();
        result.p50_us = percentile(0.50);
        result.p99_us = percentile(0.99);
        result.p999_us = percentile(0.999);
    }

    uint64_t missing_genesis() const { return app_.missing_genesis; }

private:
    static void check(const Error& e, const char* what) {
        if (e != Error::NoError) {
            std::fprintf(stderr, "%s: %s\n", what, e.description().c_str());
            std::exit(1);
        }
    }

    zmq::context_t server_;
    zmq::socket_t publisher_;
    yrd::LockingUuidGenerator uuids_;
    std::shared_ptr<yrd::TimerManager> timers_ = std::make_shared<yrd::TimerManager>();
    ComponentFactories factories_;
    std::shared_ptr<LatencyTracker> tracker_;
    std::shared_ptr<yrd::ISocket> dealer_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::shared_ptr<Subscriber> subscriber_;
    std::unique_ptr<Collector> collector_;
    AppState app_;
    AppState ignored_;
};

}  // namespace
}  // namespace Quessel
}  // namespace Norvane

int main() {
    using namespace Norvane::Quessel;
    const Clock::time_point begin = Clock::now();
    load_dictionary();
    const Frames frames;
    std::printf("data path: %d topics, %zu-byte messages (%s), %zu measured after %zu warm-up\n",
                kTopics, frames.bodies[0].size(), "18 fields + 5 added by the Worker", kMeasured,
                kWarmup);

    const double raw = raw_rate(frames);
    std::printf("raw libzmq XPUB->XSUB, no decoding: %.0f msg/s\n\n", raw);
    std::printf("%-8s %12s %8s %11s | %-28s | %-28s\n", "", "saturation", "", "heap",
                "latency, half saturation", "latency, fixed 10000 msg/s");
    std::printf("%-8s %12s %8s %11s | %9s %9s %8s | %9s %9s %8s\n", "workers", "msg/s", "vs raw",
                "allocs/msg", "p50 us", "p99 us", "p99.9", "p50 us", "p99 us", "p99.9");
    for (size_t workers : {1, 2, 4}) {
        PathResult result;
        LatencyResult half;
        LatencyResult slow;
        uint64_t missing = 0;
        {
            Path path(workers);
            path.saturation(frames, result);
            path.latency(frames, result.rate / 2, half);
            path.latency(frames, 10000, slow);
            missing = path.missing_genesis();
        }
        std::printf("%-8zu %12.0f %8.2f %11.2f | %9.0f %9.0f %8.0f | %9.0f %9.0f %8.0f\n", workers,
                    result.rate, result.rate / raw, result.allocations_per_message, half.p50_us,
                    half.p99_us, half.p999_us, slow.p50_us, slow.p99_us, slow.p999_us);
        if (missing != 0) {
            std::printf("  (%" PRIu64 " messages without a genesis time)\n", missing);
        }
        if (result.publisher_allocations_per_message > 0) {
            std::printf("  (publisher thread, not counted above: %.2f allocs/msg)\n",
                        result.publisher_allocations_per_message);
        }
    }
    std::printf(
        "allocs/msg: operator new calls of every thread but the publisher's, per "
        "delivered message after warm-up (libzmq's own malloc calls are not seen)\n");
    std::printf("\ntotal run time %.1f s\n", seconds_between(begin, Clock::now()));
    return 0;
}
