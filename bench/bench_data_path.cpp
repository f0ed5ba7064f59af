// The whole market-data path over tcp loopback: a publisher thread (XPUB, in the server's place,
// with a server's send high-water mark of 1000 and blocking sends, so nothing is dropped) sends
// live updates of about 20 fields to one Subscriber, which spreads them over 1 or 4 Workers; the
// Collector routes them to the application's callback, which the main thread dispatches. The
// publisher sends pre-built frames (the body without a copy, the header's time read once every
// 64 messages), so that it is faster than any receiver; what it reaches is printed.
//
// Each figure is the median of RUNS runs with their min and max; a ratio is taken run by run,
// from runs made one after the other in the same process, and reported the same way.
//   - One busy topic: a raw libzmq XSUB receiving the same frames without decoding (the
//     baseline, and what the publisher reaches), the ceiling of the library's own layout
//     without decoding (tcp XSUB, one thread that forwards the frames with the Worker id in
//     front and the receive time behind on an inproc PUB, what one read finds waiting sent
//     together, as the Subscriber does, and one reader that only receives), and 1 Worker
//     delivering through dispatch: its rate against both, the CPU time per delivered message of
//     each thread (from the thread's own clock), futex system calls per delivered message of
//     each thread (a hand-off between threads that needs none is futex-free), heap allocations
//     per delivered message (operator new of every thread but the publisher's).
//   - Latency from the header's timestamp to the callback at a fixed 10,000 msg/s of the busy
//     topic, with the default notification limits and with the limits set to 1 message, beside
//     a raw libzmq XSUB's over the same link.
//   - 100 topics: the raw XSUB, 1 Worker and 4 Workers; then latency at 10,000 msg/s spread
//     over the 100 topics with the notification limit 1 message, the raw XSUB, 1 Worker and
//     4 Workers taking turns, with what each hop inside the library adds: the latency tracker's
//     stage records of each message, matched up by the message's header timestamp (unique per
//     message at a paced rate), give the time from one stage to the next. Beside them, what three
//     threads woken one after the other per message cost the raw XSUB with nothing else in them
//     (the library wakes a Worker, the collector and the application after its receiver): at
//     the third thread, and at the receiver itself, which they slow down too.
//   - After a backlog: the application dispatches nothing while a burst is queued, then a few
//     threads dispatch while the publisher sends a steady 100,000 msg/s over 500 topics; the
//     longest stretch with no callback on any of those threads, and resident memory before,
//     at the backlog's peak and once it is gone; beside the longest stretch with nothing
//     received of a raw libzmq XSUB at the same rate and topics (no backlog), which is what the
//     machine itself leaves a receiver.
//   - createFromBytes plus reading all fields of a 20-field message beside a minimal
//     hand-written decoder of the same bytes (copy and index), in alternating blocks timed on
//     the thread's own CPU clock, with the goal (at most 2 x, no allocation) and its verdict.
// The figures that bench/goals.txt names also go to the file BENCH_FIGURES names (BenchFigures.h).
// BENCH_QUICK=1 in the environment makes one short run of each, for trying changes (its spreads
// are then a single run's).
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "BenchFigures.h"
#include "channels/ComponentFactories.h"
#include "channels/SocketSettings.h"
#include "datapath/Collector.h"
#include "datapath/LatencyTracker.h"
#include "datapath/NotifyQueue.h"
#include "datapath/SourcedDataQueue.h"
#include "datapath/Subscriber.h"
#include "datapath/Worker.h"
#include "md/MD_DateTime.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"
#include "md/ReusableContainer.h"
#include "yrd/LockingUuidGenerator.h"
#include "yrd/TimerManager.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_networking.h"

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

constexpr unsigned short kGenesis = 1409;
constexpr int kManyTopics = 100;
constexpr int kBacklogTopics = 500;
constexpr int kPublisherHighWatermark = 1000;  // what a server's publisher uses

struct Settings {
    size_t runs = 5;
    size_t warmup = 200000;
    size_t measured = 2000000;
    std::chrono::milliseconds latency_duration{1000};
    // After a backlog: its size, then the steady phase (long enough for the pools to see several
    // trim periods go by with the backlog gone).
    size_t backlog = 300000;
    std::chrono::milliseconds steady_duration{8000};
};
Settings g_settings;

uint64_t wall_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

uint64_t steady_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------------------------
// Threads of the process: CPU time from each thread's own clock, futex calls from a kernel
// tracepoint counter per thread (when the kernel lets us open one).

pid_t current_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::set<pid_t> list_threads() {
    std::set<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return tids;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            tids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    closedir(dir);
    return tids;
}

// The CPU-time clock of another thread of this process (the kernel's per-thread clock id).
uint64_t thread_cpu_ns(pid_t tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int futex_tracepoint_id() {
    static const int id = [] {
        for (const char* path : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                                 "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
            std::ifstream in(path);
            int value = -1;
            if (in >> value) {
                return value;
            }
        }
        return -1;
    }();
    return id;
}

int open_futex_counter(pid_t tid) {
    if (futex_tracepoint_id() < 0) {
        return -1;
    }
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = static_cast<uint64_t>(futex_tracepoint_id());
    attr.sample_period = 0;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
}

uint64_t read_counter(int fd) {
    uint64_t value = 0;
    if (fd < 0 || read(fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
        return 0;
    }
    return value;
}

// Names the threads of a path by the step that made them, and sums what each used over the
// measured runs.
class ThreadCensus {
public:
    // Every thread that appeared since the last call gets `label`.
    void label_new(const std::string& label) {
        for (pid_t tid : list_threads()) {
            if (labels_.count(tid) == 0) {
                labels_[tid] = label;
            }
        }
    }
    void label(pid_t tid, const std::string& label) { labels_[tid] = label; }

    void begin() {
        label_new("other");
        for (const auto& entry : labels_) {
            Probe& probe = probes_[entry.first];
            probe.cpu_start = thread_cpu_ns(entry.first);
            probe.futex_fd = open_futex_counter(entry.first);
            probe.futex_start = read_counter(probe.futex_fd);
        }
    }
    void end() {
        last_run_.clear();
        for (auto& entry : probes_) {
            Probe& probe = entry.second;
            const uint64_t cpu = thread_cpu_ns(entry.first);
            Usage run;
            run.cpu_ns = cpu > probe.cpu_start ? cpu - probe.cpu_start : 0;
            if (probe.futex_fd >= 0) {
                run.futex = read_counter(probe.futex_fd) - probe.futex_start;
                close(probe.futex_fd);
                run.futex_counted = true;
            }
            usage_[labels_[entry.first]].add(run);
            last_run_[labels_[entry.first]].add(run);
        }
        probes_.clear();
    }

    struct Usage {
        uint64_t cpu_ns = 0;
        uint64_t futex = 0;
        bool futex_counted = false;
        void add(const Usage& other) {
            cpu_ns += other.cpu_ns;
            futex += other.futex;
            futex_counted = futex_counted || other.futex_counted;
        }
    };
    // Over every measured run, and over the last one alone.
    const std::map<std::string, Usage>& usage() const { return usage_; }
    const std::map<std::string, Usage>& last_run() const { return last_run_; }

private:
    struct Probe {
        uint64_t cpu_start = 0;
        int futex_fd = -1;
        uint64_t futex_start = 0;
    };
    std::map<pid_t, std::string> labels_;
    std::map<pid_t, Probe> probes_;
    std::map<std::string, Usage> usage_;
    std::map<std::string, Usage> last_run_;
};

// ---------------------------------------------------------------------------------------------
// Messages.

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
// by the Worker. `complete` adds the symbol and the genesis time here already (20 fields).
std::string md_bytes(int topic_index, bool complete = false) {
    std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    const double px = 100.0 + topic_index * 0.25;
    m->add(22, px);                                   // BID
    m->add(25, px + 0.05);                            // ASK
    m->add(6, px + 0.01);                             // TRDPRC_1
    m->add(12, px + 1.5);                             // HIGH_1
    m->add(13, px - 1.5);                             // LOW_1
    m->add(19, px - 0.5);                             // OPEN_PRC
    m->add(21, px - 0.2);                             // HST_CLOSE
    m->add(30, 500);                                  // BIDSIZE
    m->add(31, 700);                                  // ASKSIZE
    m->add(178, 100);                                 // TRDVOL_1
    m->add(77, 12345);                                // NUM_MOVES
    m->add(1021, 0);                                  // SEQNUM
    m->add(32, static_cast<long long>(123456789));    // ACVOL_1
    m->add(100, static_cast<long long>(987654321));   // TURNOVER
    m->add(3, "INSTRUMENT NAME");                     // DSPLY_NAME
    m->add(15, "GBP");                                // CURRENCY
    m->add(53, 'L');                                  // EXCH_ID
    m->add(18, MD::MD_DateTime(20240105, 93000, 0));  // TRDTIM_1
    if (complete) {
        m->add(1010, "VOD");                                      // VENDOR_SYMBOL
        m->add(kGenesis, static_cast<long long>(1700000000000));  // MSG_GENESIS
    }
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

// Pre-built frames of every topic: what the publisher sends, on every path.
struct Frames {
    std::vector<std::string> topics;
    std::vector<std::string> bodies;
    explicit Frames(int topic_count) {
        for (int i = 0; i < topic_count; ++i) {
            topics.push_back(topic_of(i));
            bodies.push_back(md_bytes(i));
        }
    }
    // Sends message n (topic n modulo the topics) with `timestamp` in its header. The body goes
    // out from these frames' own storage (a constant message: no allocation, no copy); the topic
    // and the header are small enough to travel inside the message itself.
    bool send(zmq::socket_t& socket, size_t n, uint64_t timestamp) const {
        const size_t i = n % topics.size();
        char header[9];
        write_header(header, timestamp);
        zmq::message_t body(const_cast<char*>(bodies[i].data()), bodies[i].size(), nullptr);
        return socket.send(zmq::buffer(topics[i]), zmq::send_flags::sndmore) &&
               socket.send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore) &&
               socket.send(body, zmq::send_flags::none);
    }
    // With the current time in its header.
    bool send(zmq::socket_t& socket, size_t n) const { return send(socket, n, wall_ns()); }
};

// The server's side: a publisher that queues at most 1000 messages per subscriber and then
// blocks the sender (instead of dropping), so that every message sent arrives.
zmq::socket_t make_publisher(zmq::context_t& context, uint16_t& port) {
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::sndhwm, kPublisherHighWatermark);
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

// As fast as the receiver takes them; the time in the headers is read once every 64 messages.
// Returns the publisher's own rate (msg/s).
double publish(const Frames& frames, zmq::socket_t& publisher, size_t count) {
    t_is_publisher = true;
    const Clock::time_point start = Clock::now();
    uint64_t timestamp = 0;
    for (size_t n = 0; n < count; ++n) {
        if (n % 64 == 0) {
            timestamp = wall_ns();
        }
        frames.send(publisher, n, timestamp);
    }
    return static_cast<double>(count) / seconds_between(start, Clock::now());
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
    Spread s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.median = values[values.size() / 2];
    return s;
}

struct LatencyResult {
    size_t samples = 0;
    double p50_us = 0, p99_us = 0, p999_us = 0;
};

// Percentiles of samples in ns, taken as they are.
LatencyResult percentiles_of(std::vector<uint64_t> samples) {
    std::sort(samples.begin(), samples.end());
    auto percentile = [&](double p) {
        if (samples.empty()) {
            return 0.0;
        }
        const size_t at = std::min(samples.size() - 1,
                                   static_cast<size_t>(p * static_cast<double>(samples.size())));
        return static_cast<double>(samples[at]) / 1000.0;
    };
    LatencyResult result;
    result.samples = samples.size();
    result.p50_us = percentile(0.50);
    result.p99_us = percentile(0.99);
    result.p999_us = percentile(0.999);
    return result;
}

// Percentiles of latencies in ns; the first tenth is a warm-up and left out.
LatencyResult latency_of(const std::vector<uint64_t>& latencies) {
    return percentiles_of(std::vector<uint64_t>(
        latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 10), latencies.end()));
}

// The machine's load average (1, 5 and 15 minutes), as /proc/loadavg has it.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) {
        return "unknown";
    }
    return one + " " + five + " " + fifteen;
}

// Resident memory of the process in MB.
double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0;
}

// Sends `count` messages at `rate` msg/s, each with the time it is sent in its header.
void publish_paced(const Frames& frames, zmq::socket_t& publisher, double rate, size_t count) {
    t_is_publisher = true;
    const Clock::time_point start = Clock::now();
    for (size_t n = 0; n < count; ++n) {
        const Clock::time_point due =
            start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * n / rate));
        // Sleeps through most of the gap and spins only its end, so that the publisher does not
        // take a whole core from the threads it measures.
        const Clock::time_point wake = due - std::chrono::microseconds(100);
        if (Clock::now() < wake) {
            std::this_thread::sleep_until(wake);
        }
        while (Clock::now() < due) {
        }
        frames.send(publisher, n);
    }
}

// The header's timestamp of a received header frame (big-endian, after the version byte).
uint64_t header_time(const zmq::message_t& header) {
    if (header.size() < 9) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(header.data());
    uint64_t time = 0;
    for (int i = 1; i < 9; ++i) {
        time = (time << 8) | bytes[i];
    }
    return time;
}

// Header times handed from one thread to the next over a wake-up pair, eight bytes each: the
// reader sleeps in poll(2) until one is written, as the library's notification queues' readers do.
class WakePair {
public:
    WakePair() {
        if (zarn::sys_tcp_pipe_open(&write_end_, &read_end_, false) != 0) {
            std::fprintf(stderr, "raw relay: no wake-up pair\n");
            std::exit(1);
        }
    }
    ~WakePair() {
        zarn::sys_close(write_end_);
        zarn::sys_close(read_end_);
    }
    WakePair(const WakePair&) = delete;
    WakePair& operator=(const WakePair&) = delete;

    void hand_on(uint64_t time) {
        int sent = 0;
        if (zarn::sys_send(write_end_, reinterpret_cast<const char*>(&time), sizeof time, &sent) !=
                0 ||
            sent != static_cast<int>(sizeof time)) {
            std::fprintf(stderr, "raw relay: a time was not handed on\n");
            std::exit(1);
        }
    }

    zarn::sys_socket_t read_end() const { return read_end_; }

    // Waits up to 100 ms; `times` gets what was handed on, whole times only.
    void wait_take(std::vector<uint64_t>& times) {
        times.clear();
        int revents = 0;
        if (zarn::sys_poll1(read_end_, zarn::SYS_POLL_READ, &revents, 100) == 0 && revents != 0) {
            take(times);
        }
    }

    // Appends to `times` what was handed on, without waiting.
    void take(std::vector<uint64_t>& times) {
        int received = 0;
        if (zarn::sys_recv(read_end_, buffer_ + held_, sizeof buffer_ - held_, &received) != 0) {
            return;
        }
        held_ += static_cast<unsigned>(received);
        const unsigned whole = held_ / sizeof(uint64_t);
        for (unsigned i = 0; i < whole; ++i) {
            uint64_t time = 0;
            std::memcpy(&time, buffer_ + i * sizeof time, sizeof time);
            times.push_back(time);
        }
        held_ -= whole * static_cast<unsigned>(sizeof(uint64_t));
        std::memmove(buffer_, buffer_ + whole * sizeof(uint64_t), held_);
    }

private:
    zarn::sys_socket_t write_end_ = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t read_end_ = zarn::SYS_INVALID_SOCKET;
    char buffer_[512] = {};
    unsigned held_ = 0;
};

struct RelayedLatency {
    LatencyResult arrival;  // at the receiver, with the three threads behind it
    LatencyResult end;      // at the third thread
};

// ---------------------------------------------------------------------------------------------
// Raw libzmq baseline: the same frames, XPUB -> XSUB, received without decoding.

class RawSubscriber {
public:
    RawSubscriber() : publisher_(make_publisher(server_, port_)), xsub_(client_, ZMQ_XSUB) {
        xsub_.set(zmq::sockopt::linger, 0);
        xsub_.connect("tcp://127.0.0.1:" + std::to_string(port_));
        const std::string subscribe = std::string(1, '\x01') + "7|";
        xsub_.send(zmq::buffer(subscribe));
        if (!wait_subscription(publisher_)) {
            std::fprintf(stderr, "raw: no subscription\n");
            std::exit(1);
        }
    }

    // One run at saturation: the rate received, and the publisher's own in `publisher_rate`.
    double saturation(const Frames& frames, double& publisher_rate) {
        const size_t total = g_settings.warmup + g_settings.measured;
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
                if (n + 1 == g_settings.warmup) {
                    start = Clock::now();
                }
            }
            end = Clock::now();
        });
        std::thread sender([&] { publisher_rate = publish(frames, publisher_, total); });
        sender.join();
        receiver.join();
        return static_cast<double>(g_settings.measured) / seconds_between(start, end);
    }

    // From the header's timestamp to the receiver having the whole message, at `rate` msg/s.
    LatencyResult latency(const Frames& frames, double rate) {
        const size_t count = static_cast<size_t>(
            rate * std::chrono::duration<double>(g_settings.latency_duration).count());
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
                    if (index++ == 1) {
                        sent = header_time(frame);
                    }
                } while (frame.more());
                const uint64_t now = wall_ns();
                latencies.push_back(now > sent ? now - sent : 0);
            }
        });
        std::thread sender([&] { publish_paced(frames, publisher_, rate, count); });
        sender.join();
        receiver.join();
        return latency_of(latencies);
    }

    // As latency(), with three threads behind the receiver that each sleep until the one before
    // hands a message on, as the library's threads behind its receiver do, but do nothing else:
    // the receiver publishes each message on inproc to a first thread (one of `firsts`, chosen
    // by topic, as Workers are), which writes the header's time into a wake-up pair (the
    // library's own) to the second, which writes it on to the third. What the machine charges
    // for waking three threads per message, with none of the library's work: at the third
    // thread, and at the receiver itself with them behind it.
    RelayedLatency relayed_latency(const Frames& frames, double rate, size_t firsts) {
        const size_t count = static_cast<size_t>(
            rate * std::chrono::duration<double>(g_settings.latency_duration).count());
        zmq::socket_t relay_pub(client_, ZMQ_PUB);
        relay_pub.set(zmq::sockopt::sndhwm, 0);
        relay_pub.set(zmq::sockopt::linger, 0);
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
                zmq::socket_t sub(client_, ZMQ_SUB);
                sub.set(zmq::sockopt::rcvhwm, 0);
                sub.set(zmq::sockopt::linger, 0);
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
                    first_second[i]->hand_on(sent);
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
                if (zarn::sys_poll(waits.data(), static_cast<int>(waits.size()), &ready, 100) !=
                        0 ||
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
                    second_third.hand_on(sent);
                }
            }
        });
        std::thread third([&] {
            std::vector<uint64_t> times;
            while (ends.size() < count && !stop.load(std::memory_order_relaxed)) {
                second_third.wait_take(times);
                const uint64_t now = wall_ns();
                for (const uint64_t sent : times) {
                    ends.push_back(now > sent ? now - sent : 0);
                }
            }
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
                    if (frames_of_message.size() == 1) {
                        sent = header_time(frame);
                    }
                    frames_of_message.push_back(std::move(frame));
                } while (frames_of_message.back().more());
                const uint64_t now = wall_ns();
                arrivals.push_back(now > sent ? now - sent : 0);
                const std::string_view topic(frames_of_message[0].data<char>(),
                                             frames_of_message[0].size());
                const unsigned char id =
                    static_cast<unsigned char>(std::hash<std::string_view>()(topic) % firsts);
                (void)relay_pub.send(zmq::buffer(&id, 1), zmq::send_flags::sndmore);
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
        stop = true;
        third.join();
        for (std::thread& thread : first) {
            thread.join();
        }
        second.join();
        if (ends.size() < count) {
            std::printf("  (raw relay: %zu of %zu messages reached the third thread)\n",
                        ends.size(), count);
        }
        return RelayedLatency{latency_of(arrivals), latency_of(ends)};
    }

    // The longest stretch with nothing received while `count` messages arrive at `rate` msg/s,
    // in ms, and how many stretches were longer than `long_ns`: what the machine itself gives a
    // receiver at that rate, beside which the library's stretches after a backlog are read.
    double longest_stretch_ms(const Frames& frames, double rate, size_t count, uint64_t long_ns,
                              uint64_t& long_stretches) {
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
                const uint64_t now = steady_ns();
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

private:
    zmq::context_t server_;
    zmq::context_t client_;
    uint16_t port_ = 0;
    zmq::socket_t publisher_;
    zmq::socket_t xsub_;
    size_t relays_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Ceiling of the library's layout without decoding: tcp XSUB, one forwarding thread that adds
// the reader's 16-byte id in front and an 8-byte receive time behind and publishes the frames on
// inproc, N readers that receive whole messages and count them.

double layout_ceiling(const Frames& frames, size_t readers) {
    zmq::context_t server;
    zmq::context_t client(1);
    uint16_t port = 0;
    zmq::socket_t publisher = make_publisher(server, port);
    zmq::socket_t xsub(client, zmq::socket_type::xsub);
    xsub.set(zmq::sockopt::linger, 0);
    zmq::socket_t pub(client, zmq::socket_type::pub);
    pub.set(zmq::sockopt::sndhwm, 0);
    pub.set(zmq::sockopt::linger, 0);
    pub.bind("inproc://ceiling");

    const size_t total = g_settings.warmup + g_settings.measured;
    // The readers count in steps of kStep: the run ends once all but their last steps are in.
    constexpr size_t kStep = 256;
    const size_t last = total - readers * kStep;
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    Clock::time_point start;
    Clock::time_point end;
    std::atomic<size_t> ready{0};
    std::vector<std::thread> reader_threads;
    for (size_t r = 0; r < readers; ++r) {
        reader_threads.emplace_back([&, r] {
            zmq::socket_t sub(client, zmq::socket_type::sub);
            sub.set(zmq::sockopt::rcvhwm, 0);
            sub.set(zmq::sockopt::linger, 0);
            sub.set(zmq::sockopt::rcvtimeo, 100);
            unsigned char id[16] = {};
            id[0] = static_cast<unsigned char>(r + 1);
            sub.set(zmq::sockopt::subscribe, zmq::buffer(id, sizeof id));
            sub.connect("inproc://ceiling");
            ready.fetch_add(1);
            zmq::message_t frame;
            // Counted in steps, so that the readers do not share a counter per message.
            size_t local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!sub.recv(frame)) {
                    continue;
                }
                while (frame.more()) {
                    (void)sub.recv(frame);
                }
                if (++local < kStep) {
                    continue;
                }
                const size_t before = received.fetch_add(local);
                const size_t after = before + local;
                local = 0;
                if (before < g_settings.warmup && after >= g_settings.warmup) {
                    start = Clock::now();
                }
                if (before < last && after >= last) {
                    end = Clock::now();
                    stop = true;
                }
            }
        });
    }
    while (ready.load() < readers) {
        std::this_thread::yield();
    }
    xsub.connect("tcp://127.0.0.1:" + std::to_string(port));
    const std::string subscribe = std::string(1, '\x01') + "7|";
    xsub.send(zmq::buffer(subscribe));
    if (!wait_subscription(publisher)) {
        std::fprintf(stderr, "ceiling: no subscription\n");
        std::exit(1);
    }
    // Like the Subscriber: what one read finds waiting (up to 1000 messages) is sent together.
    std::thread forwarder([&] {
        struct Span {
            size_t first, count, reader;
            uint64_t time;
        };
        std::vector<zmq::message_t> held;
        std::vector<Span> spans;
        held.reserve(8000);
        spans.reserve(1000);
        size_t n = 0;
        while (n < total) {
            for (bool first = true; n < total && spans.size() < 1000; first = false) {
                const size_t at = held.size();
                held.emplace_back();
                if (!xsub.recv(held.back(),
                               first ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) {
                    held.pop_back();
                    break;
                }
                while (held.back().more()) {
                    held.emplace_back();
                    (void)xsub.recv(held.back());
                }
                const uint64_t h = Subscriber::topic_hash(held[at].data(), held[at].size());
                spans.push_back(Span{at, held.size() - at, h % readers, wall_ns()});
                ++n;
            }
            for (const Span& span : spans) {
                unsigned char id[16] = {};
                id[0] = static_cast<unsigned char>(span.reader + 1);
                pub.send(zmq::buffer(id, sizeof id), zmq::send_flags::sndmore);
                for (size_t i = 0; i < span.count; ++i) {
                    pub.send(held[span.first + i], zmq::send_flags::sndmore);
                }
                pub.send(zmq::buffer(&span.time, sizeof span.time), zmq::send_flags::none);
            }
            held.clear();
            spans.clear();
        }
    });
    std::thread sender([&] { publish(frames, publisher, total); });
    sender.join();
    forwarder.join();
    for (std::thread& reader : reader_threads) {
        reader.join();
    }
    if (received.load() < last) {
        std::fprintf(stderr, "ceiling: only %zu of %zu received\n", received.load(), total);
        return 0;
    }
    return static_cast<double>(last - g_settings.warmup) / seconds_between(start, end);
}

// ---------------------------------------------------------------------------------------------
// The hops inside the library, from the latency tracker's stage records of each message.

// Each hop runs from one stage record to the next; the first from the header's timestamp, the
// time the publisher sent the message.
enum Hop : size_t {
    HOP_SERVER_SUBSCRIBER,  // on the wire, and until the Subscriber's read takes it
    HOP_SUBSCRIBER_WORKER,  // the rest of the Subscriber's read, the in-process hop, the Worker
    HOP_WORKER_QUEUE,       // decode and push, the collector's wake-up, routing
    HOP_QUEUE_CALLBACK,     // the dispatching thread's wake-up and drain, up to the callback
    HOP_COUNT
};
const char* const kHopNames[HOP_COUNT] = {
    "server -> Subscriber",
    "Subscriber -> Worker",
    "Worker -> callback queue (decode, push, wake, route)",
    "callback queue -> callback (dispatch)",
};
const char* const kHopKeys[HOP_COUNT] = {"server_subscriber", "subscriber_worker", "worker_queue",
                                         "queue_callback"};

struct HopLatencies {
    std::array<LatencyResult, HOP_COUNT> hops;
    size_t matched = 0;    // messages with one record at every stage
    size_t unmatched = 0;  // messages that reached dispatch without one record at each stage
};

// Keeps the tracker's records of one latency run in storage reserved before it starts: each
// record takes a slot with one atomic increment, so the recording threads neither lock nor
// allocate. A message's records are matched up afterwards by its header timestamp.
class HopRecorder : public LatencyTracker::Observer {
public:
    // Room for `messages` messages (and some more) at each stage; forgets the previous run.
    void arm(size_t messages) {
        for (Stage& stage : stages_) {
            stage.records.assign(messages + messages / 10 + 64, Record{});
            stage.used.store(0);
        }
    }

    void observe(LatencyStage stage, uint64_t timestamp_ns, uint64_t now) override {
        const size_t index = static_cast<size_t>(stage);
        if (index >= kStages) {
            return;  // CALLBACK_TIME: once per dispatch, not per message
        }
        Stage& s = stages_[index];
        const size_t slot = s.used.fetch_add(1, std::memory_order_relaxed);
        if (slot < s.records.size()) {
            s.records[slot] = Record{timestamp_ns, now};
        }
    }

    // The hops of the messages that reached dispatch, once every one of them has been delivered;
    // the first tenth by timestamp is a warm-up and left out, as from the end-to-end figures.
    HopLatencies hops() {
        std::array<std::vector<Record>, kStages> by_time;
        for (size_t i = 0; i < kStages; ++i) {
            const size_t used = std::min(stages_[i].used.load(), stages_[i].records.size());
            by_time[i].assign(stages_[i].records.begin(),
                              stages_[i].records.begin() + static_cast<std::ptrdiff_t>(used));
            std::sort(by_time[i].begin(), by_time[i].end(), [](const Record& a, const Record& b) {
                return a.timestamp_ns < b.timestamp_ns;
            });
        }
        const std::vector<Record>& last = by_time[DISPATCH];
        std::array<std::vector<uint64_t>, HOP_COUNT> samples;
        HopLatencies result;
        for (size_t n = last.size() / 10; n < last.size(); ++n) {
            // The message's record at each stage: exactly one, or the message is not counted.
            std::array<uint64_t, kStages + 1> at{};
            at[0] = last[n].timestamp_ns;
            bool whole = at[0] != 0;
            for (size_t stage = 0; stage < kStages && whole; ++stage) {
                const std::vector<Record>& records = by_time[stage];
                const auto range =
                    std::equal_range(records.begin(), records.end(), Record{at[0], 0},
                                     [](const Record& a, const Record& b) {
                                         return a.timestamp_ns < b.timestamp_ns;
                                     });
                whole = range.second - range.first == 1;
                if (whole) {
                    at[stage + 1] = range.first->now_ns;
                }
            }
            if (!whole) {
                ++result.unmatched;
                continue;
            }
            ++result.matched;
            for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
                samples[hop].push_back(at[hop + 1] > at[hop] ? at[hop + 1] - at[hop] : 0);
            }
        }
        for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
            result.hops[hop] = percentiles_of(std::move(samples[hop]));
        }
        return result;
    }

private:
    struct Record {
        uint64_t timestamp_ns = 0;
        uint64_t now_ns = 0;
    };
    struct Stage {
        std::vector<Record> records;
        std::atomic<size_t> used{0};
    };
    static constexpr size_t kStages = DISPATCH + 1;  // SUBSCRIBER, WORKER, CALLBACK_QUEUE, DISPATCH
    std::array<Stage, kStages> stages_;
};

// ---------------------------------------------------------------------------------------------
// The library's path.

// Raises `max` to `value`; a concurrent larger value is never replaced by a smaller one.
void raise_to(std::atomic<uint64_t>& max, uint64_t value) {
    uint64_t seen = max.load(std::memory_order_relaxed);
    while (seen < value && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Stretches of more than this with no callback are counted as well as the longest.
constexpr uint64_t kLongGapNs = 5000000;

struct AppState {
    std::atomic<uint64_t> delivered{0};
    bool record_latency = false;
    std::vector<uint64_t> latencies;  // ns, reserved before recording starts
    uint64_t missing_genesis = 0;
    // The stretches between consecutive callbacks on any dispatching thread, while measured.
    std::atomic<bool> track_gaps{false};
    std::atomic<uint64_t> last_callback_ns{0};  // steady clock
    std::atomic<uint64_t> longest_gap_ns{0};
    std::atomic<uint64_t> long_gaps{0};
};

void on_data(const std::string&, MD::MD_Message& message, void* closure) {
    auto* app = static_cast<AppState*>(closure);
    if (app->track_gaps.load(std::memory_order_relaxed)) {
        // The exchange orders the callbacks of all threads: each gap is from the one before.
        const uint64_t now = steady_ns();
        const uint64_t previous = app->last_callback_ns.exchange(now);
        if (now > previous) {
            raise_to(app->longest_gap_ns, now - previous);
            if (now - previous > kLongGapNs) {
                app->long_gaps.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (app->record_latency) {
        long long genesis = 0;
        if (message.get(kGenesis, genesis) && genesis > 0) {
            const uint64_t now = wall_ns();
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

struct BacklogResult {
    size_t backlog = 0;
    size_t steady = 0;     // messages sent at the steady rate
    double drained_s = 0;  // from the first dispatch until the backlog was delivered
    double longest_gap_ms = 0;
    uint64_t long_gaps = 0;  // stretches over kLongGapNs
    double rss_before_mb = 0, rss_peak_mb = 0, rss_after_mb = 0;
};

class Path {
public:
    // `dispatch_prefixes`: more callbacks of the application, each with a queue of its own, for
    // several threads to dispatch at once.
    explicit Path(size_t worker_count, const std::vector<std::string>& dispatch_prefixes = {}) {
        census_.label(current_tid(), "dispatcher (application)");
        census_.label_new("other");
        uint16_t port = 0;
        publisher_ = make_publisher(server_, port);
        census_.label_new("server (not counted)");
        timers_ = std::make_shared<yrd::TimerManager>();
        census_.label_new("timer");
        factories_.socket_factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1024);
        factories_.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
        factories_.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
        tracker_ = std::make_shared<LatencyTracker>(1, timers_);
        dealer_ = factories_.socket_factory->createShared(ZMQ_DEALER);
        const int zero = 0;
        dealer_->setsockopt(ZMQ_LINGER, &zero, sizeof(zero));
        census_.label_new("zmq I/O");

        std::vector<boost::uuids::uuid> ids;
        std::vector<SourcedDataQueue> producers;
        for (size_t i = 0; i < worker_count; ++i) {
            ids.push_back(uuids_.generate());
            auto worker = std::make_shared<Worker>(
                [](const std::shared_ptr<ServerMessage>&) {},
                [](const std::string&, unsigned, const Error&, const std::string&) {}, ids.back(),
                0, factories_, tracker_, timers_);
            worker->start();
            census_.label_new("worker " + std::to_string(i));
            workers_.push_back(worker);
            producers.emplace_back(worker, QXConsumer::MARKET_DATA);
        }
        subscriber_ = std::make_shared<Subscriber>([](bool) {}, uuids_.generate(), port, ids, 0,
                                                   false, factories_, tracker_, SocketSettings{});
        subscriber_->start();
        census_.label_new("subscriber");
        for (const auto& worker : workers_) {
            check(worker->connect(dealer_, subscriber_->get_publisher_address()), "connect");
        }
        check(subscriber_->connect(dealer_, "tcp://127.0.0.1"), "connect");
        collector_ = std::make_unique<Collector>(producers, tracker_, timers_);
        collector_->start();
        census_.label_new("collector");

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
        for (const std::string& prefix : dispatch_prefixes) {
            check(
                collector_->register_callback(prefix, on_data, &app_, QXConsumer::MARKET_DATA, fd),
                "register");
        }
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
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (app_.delivered.load(std::memory_order_acquire) < until) {
            collector_->dispatch(100);
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "path: only %" PRIu64 " of %" PRIu64 " delivered\n",
                             app_.delivered.load(), until);
                std::exit(1);
            }
        }
    }

    // One run at saturation: the rate, with the threads' use and the allocations counted into
    // the totals.
    double saturation(const Frames& frames) {
        const size_t total = g_settings.warmup + g_settings.measured;
        const uint64_t first = app_.delivered.load();
        std::atomic<pid_t> sender_tid{0};
        std::thread sender([&] {
            sender_tid = current_tid();
            publish(frames, publisher_, total);
        });
        while (sender_tid.load() == 0) {
            std::this_thread::yield();
        }
        census_.label(sender_tid.load(), "publisher (not counted)");
        // Warm-up: pools, queues and pipes reach their working sizes.
        dispatch_until(first + g_settings.warmup);
        census_.begin();
        const uint64_t allocations = g_allocations.load();
        const uint64_t publisher_allocations = g_publisher_allocations.load();
        const Clock::time_point start = Clock::now();
        dispatch_until(first + total);
        const Clock::time_point end = Clock::now();
        // Read before the census closes the run: its own tables would be counted otherwise.
        const uint64_t run_allocations = g_allocations.load() - allocations -
                                         (g_publisher_allocations.load() - publisher_allocations);
        census_.end();
        allocations_ += run_allocations;
        measured_ += g_settings.measured;
        last_run_allocations_per_message_ =
            static_cast<double>(run_allocations) / static_cast<double>(g_settings.measured);
        sender.join();
        return static_cast<double>(g_settings.measured) / seconds_between(start, end);
    }

    // From the header's timestamp to the callback, at `rate` msg/s; with `hops`, what each hop
    // inside the library adds too, from the latency tracker's stage records of each message.
    LatencyResult latency(const Frames& frames, double rate, HopLatencies* hops = nullptr) {
        const size_t count = static_cast<size_t>(
            rate * std::chrono::duration<double>(g_settings.latency_duration).count());
        app_.latencies.clear();
        app_.latencies.reserve(count);
        app_.record_latency = true;
        if (hops != nullptr) {
            recorder_.arm(count);
            tracker_->set_observer(&recorder_);
        }
        const uint64_t before = app_.delivered.load();
        std::thread sender([&] { publish_paced(frames, publisher_, rate, count); });
        dispatch_until(before + count);
        sender.join();
        app_.record_latency = false;
        if (hops != nullptr) {
            // Every message is delivered: no record of this run can still be in progress.
            tracker_->set_observer(nullptr);
            *hops = recorder_.hops();
        }
        return latency_of(app_.latencies);
    }

    // Queues `backlog` messages sent as fast as the library takes them while nobody dispatches;
    // then `dispatchers` threads dispatch while the publisher sends `steady` more at `rate`
    // msg/s. Measures the longest stretch between two callbacks from the first dispatch to the
    // last message, and resident memory before, once the backlog is queued and at the end.
    BacklogResult after_backlog(const Frames& frames, size_t backlog, double rate, size_t steady,
                                size_t dispatchers) {
        BacklogResult result;
        result.backlog = backlog;
        result.steady = steady;
        result.rss_before_mb = resident_mb();
        const uint64_t first = app_.delivered.load();
        std::thread burst([&] { publish(frames, publisher_, backlog); });
        burst.join();
        // The sends block once the library is 1000 behind: the last of them are queued soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        result.rss_peak_mb = resident_mb();

        app_.longest_gap_ns = 0;
        app_.long_gaps = 0;
        app_.last_callback_ns = steady_ns();
        app_.track_gaps = true;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < dispatchers; ++i) {
            threads.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    collector_->dispatch(10);
                }
            });
        }
        // Stretches are counted while the steady rate lasts: once the publisher has sent its
        // last message, the last few wait for the notification rule's time limit (fewer than
        // its message limit are left), which is the rule at the end of a flow, not a pause.
        std::thread sender([&] {
            publish_paced(frames, publisher_, rate, steady);
            app_.track_gaps = false;
        });
        const Clock::time_point deadline =
            start +
            std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(steady) / rate)) +
            std::chrono::seconds(60);
        bool drained = false;
        while (app_.delivered.load(std::memory_order_acquire) < first + backlog + steady) {
            if (!drained && app_.delivered.load(std::memory_order_acquire) >= first + backlog) {
                drained = true;
                result.drained_s = seconds_between(start, Clock::now());
            }
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "backlog: only %" PRIu64 " of %zu delivered\n",
                             app_.delivered.load() - first, backlog + steady);
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        app_.track_gaps = false;
        sender.join();
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        result.longest_gap_ms = static_cast<double>(app_.longest_gap_ns.load()) / 1e6;
        result.long_gaps = app_.long_gaps.load();
        result.rss_after_mb = resident_mb();
        return result;
    }

    uint64_t missing_genesis() const { return app_.missing_genesis; }
    uint64_t dropped() const { return subscriber_->get_dropped_messages(); }
    double allocations_per_message() const {
        return measured_ == 0 ? 0 : static_cast<double>(allocations_) / measured_;
    }
    // The last run's, after the earlier ones brought the pools to their working sizes.
    double last_run_allocations_per_message() const { return last_run_allocations_per_message_; }
    uint64_t measured() const { return measured_; }
    const ThreadCensus& census() const { return census_; }

    // The CPU time per delivered message of the busiest thread of the library in the last run,
    // and its label. Not counted: the publisher's and the server's threads, and libzmq's I/O
    // thread, which reads the tcp stream for the raw XSUB just as much.
    double busiest_cpu_ns_last_run(std::string& which) const {
        double busiest = 0;
        for (const auto& entry : census_.last_run()) {
            if (!counts_as_library(entry.first)) {
                continue;
            }
            const double cpu =
                static_cast<double>(entry.second.cpu_ns) / static_cast<double>(g_settings.measured);
            if (cpu > busiest) {
                busiest = cpu;
                which = entry.first;
            }
        }
        return busiest;
    }
    static bool counts_as_library(const std::string& label) {
        return label.find("not counted") == std::string::npos && label != "other" &&
               label != "zmq I/O";
    }

private:
    static void check(const Error& e, const char* what) {
        if (e != Error::NoError) {
            std::fprintf(stderr, "%s: %s\n", what, e.description().c_str());
            std::exit(1);
        }
    }

    ThreadCensus census_;
    zmq::context_t server_;
    zmq::socket_t publisher_;
    yrd::LockingUuidGenerator uuids_;
    std::shared_ptr<yrd::TimerManager> timers_;
    ComponentFactories factories_;
    HopRecorder recorder_;  // before the tracker, which may hand records to it: outlives it
    std::shared_ptr<LatencyTracker> tracker_;
    std::shared_ptr<yrd::ISocket> dealer_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::shared_ptr<Subscriber> subscriber_;
    std::unique_ptr<Collector> collector_;
    AppState app_;
    AppState ignored_;
    uint64_t allocations_ = 0;
    uint64_t measured_ = 0;
    double last_run_allocations_per_message_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Decoding: the library against a minimal hand-written decoder of the same MsgT bytes.

uint16_t load_be16(const char* p) {
    return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                 static_cast<unsigned char>(p[1]));
}
uint32_t load_be32(const char* p) {
    return (static_cast<uint32_t>(load_be16(p)) << 16) | load_be16(p + 2);
}
uint64_t load_be64(const char* p) {
    return (static_cast<uint64_t>(load_be32(p)) << 32) | load_be32(p + 4);
}

// Copies the bytes and indexes each field's offset by id; reads then go through the index.
class HandDecoder {
public:
    void decode(const char* bytes, size_t length) {
        for (unsigned short id : present_) {
            offsets_[id] = 0;
        }
        present_.clear();
        if (buffer_.size() < length) {
            buffer_.resize(length);
        }
        std::memcpy(buffer_.data(), bytes, length);
        length_ = length;
        size_t pos = 4;
        while (pos + 8 <= length_) {
            const uint16_t id = load_be16(&buffer_[pos]);
            const uint32_t size = load_be32(&buffer_[pos + 4]);
            if (size > length_ - pos - 8) {
                break;
            }
            if (offsets_[id] == 0) {
                present_.push_back(id);
            }
            offsets_[id] = static_cast<uint32_t>(pos);
            pos += 8 + size;
        }
    }
    const char* payload(unsigned short id, unsigned char type, uint32_t& size) const {
        const uint32_t at = offsets_[id];
        if (at == 0 || static_cast<unsigned char>(buffer_[at + 3]) != type) {
            return nullptr;
        }
        size = load_be32(&buffer_[at + 4]);
        return &buffer_[at + 8];
    }
    double get_double(unsigned short id) const {
        uint32_t size = 0;
        const char* p = payload(id, 5, size);
        if (p == nullptr || size < 8) {
            return 0;
        }
        const uint64_t bits = load_be64(p);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    long long get_int(unsigned short id, unsigned char type) const {
        uint32_t size = 0;
        const char* p = payload(id, type, size);
        if (p == nullptr) {
            return 0;
        }
        if (size >= 8) {
            return static_cast<long long>(load_be64(p));
        }
        return size >= 4 ? static_cast<int32_t>(load_be32(p)) : (size >= 1 ? p[0] : 0);
    }
    size_t get_text(unsigned short id) const {
        uint32_t size = 0;
        return payload(id, 6, size) == nullptr ? 0 : size;
    }

private:
    std::vector<char> buffer_;
    size_t length_ = 0;
    std::vector<uint32_t> offsets_ = std::vector<uint32_t>(65536, 0);
    std::vector<unsigned short> present_;
};

const unsigned short kDoubles[] = {22, 25, 6, 12, 13, 19, 21};
const unsigned short kInts[] = {30, 31, 178, 77, 1021};
const unsigned short kInt64s[] = {32, 100, kGenesis};
const unsigned short kTexts[] = {3, 15, 1010};

struct DecodeResult {
    Spread library_ns;
    Spread hand_ns;
    Spread ratio;
    double allocations_per_message = 0;
};

// The goal for the library's decode: at most this many times the hand-written decoder.
constexpr double kDecodeGoal = 2.0;

DecodeResult decode_cost() {
    std::vector<std::string> inputs;
    for (int i = 0; i < 64; ++i) {
        inputs.push_back(md_bytes(i, true));
    }
    MD::MD_Message::Allocator allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                                        std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1)};
    double sink = 0;
    auto library = [&](size_t n) {
        const std::string& in = inputs[n % inputs.size()];
        std::unique_ptr<MD::MD_Message> m =
            MD::MD_Message::createFromBytes(reinterpret_cast<const unsigned char*>(in.data()),
                                            static_cast<unsigned>(in.size()), allocator);
        double d = 0;
        int v = 0;
        long long l = 0;
        char c = 0;
        MD::MD_Message::String s{nullptr, 0};
        MD::MD_DateTime t;
        for (unsigned short id : kDoubles) {
            m->get(id, d);
            sink += d;
        }
        for (unsigned short id : kInts) {
            m->get(id, v);
            sink += v;
        }
        for (unsigned short id : kInt64s) {
            m->get(id, l);
            sink += static_cast<double>(l);
        }
        for (unsigned short id : kTexts) {
            m->get(id, s);
            sink += s.length;
        }
        m->get(53, c);
        m->get(18, t);
        sink += c;
    };
    HandDecoder hand;
    auto handwritten = [&](size_t n) {
        const std::string& in = inputs[n % inputs.size()];
        hand.decode(in.data(), in.size());
        for (unsigned short id : kDoubles) {
            sink += hand.get_double(id);
        }
        for (unsigned short id : kInts) {
            sink += static_cast<double>(hand.get_int(id, 2));
        }
        for (unsigned short id : kInt64s) {
            sink += static_cast<double>(hand.get_int(id, 19));
        }
        for (unsigned short id : kTexts) {
            sink += static_cast<double>(hand.get_text(id));
        }
        sink += static_cast<double>(hand.get_int(53, 1));
        sink += static_cast<double>(hand.get_int(18, 20));
    };
    // Each run times 200,000 messages of each decoder on this thread's own CPU clock, in blocks
    // that alternate between the two, so that a busy machine slows both alike.
    const size_t block = 20000;
    const size_t blocks = 10;
    for (size_t n = 0; n < 10000; ++n) {
        library(n);
        handwritten(n);
    }
    const pid_t self = current_tid();
    std::vector<double> library_runs;
    std::vector<double> hand_runs;
    std::vector<double> ratios;
    uint64_t allocations = 0;
    size_t next = 0;
    for (size_t r = 0; r < 5; ++r) {
        uint64_t library_cpu = 0;
        uint64_t hand_cpu = 0;
        for (size_t b = 0; b < blocks; ++b, next += block) {
            const uint64_t allocations_before = g_allocations.load();
            const uint64_t start = thread_cpu_ns(self);
            for (size_t n = next; n < next + block; ++n) {
                library(n);
            }
            const uint64_t middle = thread_cpu_ns(self);
            allocations += g_allocations.load() - allocations_before;
            for (size_t n = next; n < next + block; ++n) {
                handwritten(n);
            }
            library_cpu += middle - start;
            hand_cpu += thread_cpu_ns(self) - middle;
        }
        library_runs.push_back(static_cast<double>(library_cpu) / (block * blocks));
        hand_runs.push_back(static_cast<double>(hand_cpu) / (block * blocks));
        ratios.push_back(library_runs.back() / hand_runs.back());
    }
    DecodeResult result;
    result.library_ns = spread_of(library_runs);
    result.hand_ns = spread_of(hand_runs);
    result.ratio = spread_of(ratios);
    result.allocations_per_message = static_cast<double>(allocations) / (5.0 * block * blocks);
    if (sink == 42) {
        std::printf(" ");
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

void print_usage(const Path& path) {
    const double messages = static_cast<double>(path.measured());
    double cpu_total = 0;
    double futex_total = 0;
    bool futex_counted = false;
    std::printf("    %-26s %12s %12s\n", "thread", "CPU ns/msg", "futex/msg");
    for (const auto& entry : path.census().usage()) {
        const double cpu = static_cast<double>(entry.second.cpu_ns) / messages;
        const double futex = static_cast<double>(entry.second.futex) / messages;
        if (entry.second.futex_counted) {
            std::printf("    %-26s %12.0f %12.4f\n", entry.first.c_str(), cpu, futex);
        } else {
            std::printf("    %-26s %12.0f %12s\n", entry.first.c_str(), cpu, "n/a");
        }
        if (entry.first.find("not counted") == std::string::npos) {
            cpu_total += cpu;
            futex_total += futex;
            futex_counted = futex_counted || entry.second.futex_counted;
        }
    }
    if (futex_counted) {
        std::printf("    %-26s %12.0f %12.4f\n", "client side, all threads", cpu_total,
                    futex_total);
    } else {
        std::printf("    %-26s %12.0f %12s\n", "client side, all threads", cpu_total, "n/a");
        std::printf(
            "    (futex calls are counted through the kernel's syscall tracepoint, which needs "
            "tracefs: as root, mount -t tracefs nodev /sys/kernel/tracing)\n");
    }
}

// A figure of the runs: "median [min, max]" printed after `what`, the median recorded as `name`.
Spread report(const char* what, const std::vector<double>& runs, const char* unit,
              const std::string& name) {
    const Spread s = spread_of(runs);
    const bool big = s.median >= 1000;
    std::printf(big ? "  %-50s %10.0f %-5s [%.0f, %.0f]\n" : "  %-50s %10.3f %-5s [%.3f, %.3f]\n",
                what, s.median, unit, s.min, s.max);
    bench::record_figure("bench_data_path/" + name, s.median);
    return s;
}

}  // namespace
}  // namespace Quessel
}  // namespace Norvane

int main() {
    using namespace Norvane::Quessel;
    const char* quick = std::getenv("BENCH_QUICK");
    if (quick != nullptr && quick[0] == '1') {
        g_settings.runs = 1;
        g_settings.warmup = 50000;
        g_settings.measured = 500000;
        g_settings.backlog = 100000;
        g_settings.steady_duration = std::chrono::milliseconds(5000);
    }
    const std::string load_at_start = load_average();
    const Clock::time_point begin = Clock::now();
    load_dictionary();
    const Frames one_topic(1);
    const Frames many_topics(kManyTopics);
    std::printf(
        "data path: %zu-byte messages (%s), %zu measured after %zu warm-up, median of %zu runs "
        "[min, max]\n",
        one_topic.bodies[0].size(), "18 fields + 5 added by the Worker", g_settings.measured,
        g_settings.warmup, g_settings.runs);
    std::printf("publisher: XPUB, send high-water mark %d, blocking sends (nothing dropped)\n",
                kPublisherHighWatermark);
    std::printf("load average at the start (1, 5, 15 min): %s on %u cores\n", load_at_start.c_str(),
                std::thread::hardware_concurrency());

    RawSubscriber raw;
    {
        std::printf("\none busy topic\n");
        std::vector<double> publisher, raw_rates, ceiling, rates, x_raw, x_ceiling, busiest,
            ceiling_x_raw;
        std::string busiest_thread;
        Path path(1);
        for (size_t r = 0; r < g_settings.runs; ++r) {
            double publisher_rate = 0;
            raw_rates.push_back(raw.saturation(one_topic, publisher_rate));
            publisher.push_back(publisher_rate);
            ceiling.push_back(layout_ceiling(one_topic, 1));
            rates.push_back(path.saturation(one_topic));
            x_raw.push_back(rates.back() / raw_rates.back());
            x_ceiling.push_back(rates.back() / ceiling.back());
            ceiling_x_raw.push_back(ceiling.back() / raw_rates.back());
            busiest.push_back(path.busiest_cpu_ns_last_run(busiest_thread));
        }
        report("publisher, sending to the raw XSUB:", publisher, "msg/s",
               "one_topic/publisher_per_s");
        report("raw libzmq XPUB->XSUB, no decoding:", raw_rates, "msg/s", "one_topic/raw_per_s");
        report("layout ceiling, no decoding:", ceiling, "msg/s", "one_topic/ceiling_per_s");
        // What the Subscriber's inproc hop to its Worker leaves of the raw rate, before any work.
        report("  against the raw XSUB (run by run):", ceiling_x_raw, "x",
               "one_topic/ceiling_x_raw");
        report("1 Worker, delivered through dispatch:", rates, "msg/s",
               "one_topic/delivered_per_s");
        report("  against the raw XSUB (run by run):", x_raw, "x", "one_topic/x_raw");
        report("  against the layout ceiling (run by run):", x_ceiling, "x", "one_topic/x_ceiling");
        report(("busiest library thread (" + busiest_thread + "), CPU:").c_str(), busiest, "ns/msg",
               "one_topic/busiest_cpu_ns");
        std::printf("  heap allocations per delivered message:   %9.3f (last run %.3f)\n",
                    path.allocations_per_message(), path.last_run_allocations_per_message());
        bench::record_figure("bench_data_path/one_topic/allocs_per_msg_last_run",
                             path.last_run_allocations_per_message());
        std::printf("  per thread, over the measured runs:\n");
        print_usage(path);

        // Latency at a fixed rate, the raw XSUB's and the library's runs taking turns.
        std::vector<double> raw_p99, default_p99, immediate_p99, p99_x_raw;
        LatencyResult raw_latency;
        LatencyResult by_default;
        LatencyResult immediate;
        for (size_t r = 0; r < g_settings.runs; ++r) {
            raw_latency = raw.latency(one_topic, 10000);
            by_default = path.latency(one_topic, 10000);
            const uint64_t message_limit = NotifyQueue::message_limit.exchange(1);
            immediate = path.latency(one_topic, 10000);
            NotifyQueue::message_limit.store(message_limit);
            raw_p99.push_back(raw_latency.p99_us);
            default_p99.push_back(by_default.p99_us);
            immediate_p99.push_back(immediate.p99_us);
            p99_x_raw.push_back(immediate.p99_us / raw_latency.p99_us);
        }
        std::printf("latency at 10000 msg/s (last run: p50, p99.9 in us)\n");
        std::printf("  raw libzmq XSUB:          p50 %7.0f  p99.9 %7.0f\n", raw_latency.p50_us,
                    raw_latency.p999_us);
        std::printf("  default limits:           p50 %7.0f  p99.9 %7.0f\n", by_default.p50_us,
                    by_default.p999_us);
        std::printf("  limit 1 message:          p50 %7.0f  p99.9 %7.0f\n", immediate.p50_us,
                    immediate.p999_us);
        report("p99, raw libzmq XSUB:", raw_p99, "us", "one_topic/raw_p99_us");
        report("p99, 1 Worker, default notification limits:", default_p99, "us",
               "one_topic/p99_us_default_limits");
        report("p99, 1 Worker, notification limit 1 message:", immediate_p99, "us",
               "one_topic/p99_us_limit_1");
        report("  against the raw XSUB's (run by run):", p99_x_raw, "x", "one_topic/p99_x_raw");
        if (path.dropped() != 0 || path.missing_genesis() != 0) {
            std::printf("  (dropped %" PRIu64 ", without genesis time %" PRIu64 ")\n",
                        path.dropped(), path.missing_genesis());
        }
    }

    {
        std::printf("\n%d topics\n", kManyTopics);
        std::vector<double> raw_rates, one_rates, four_rates, x_one;
        Path one_worker(1);
        Path four_workers(4);
        for (size_t r = 0; r < g_settings.runs; ++r) {
            double publisher_rate = 0;
            raw_rates.push_back(raw.saturation(many_topics, publisher_rate));
            one_rates.push_back(one_worker.saturation(many_topics));
            four_rates.push_back(four_workers.saturation(many_topics));
            x_one.push_back(four_rates.back() / one_rates.back());
        }
        report("raw libzmq XPUB->XSUB, no decoding:", raw_rates, "msg/s", "topics_100/raw_per_s");
        report("1 Worker, delivered through dispatch:", one_rates, "msg/s",
               "topics_100/workers_1/delivered_per_s");
        report("4 Workers, delivered through dispatch:", four_rates, "msg/s",
               "topics_100/workers_4/delivered_per_s");
        report("  4 Workers against 1 (run by run):", x_one, "x",
               "topics_100/workers_4/x_workers_1");
        for (const Path* path : {&one_worker, &four_workers}) {
            const size_t workers = path == &one_worker ? 1 : 4;
            std::printf(
                "  %zu Worker%s: heap allocations per delivered message %.3f (last run %.3f)\n",
                workers, workers == 1 ? "" : "s", path->allocations_per_message(),
                path->last_run_allocations_per_message());
            bench::record_figure("bench_data_path/topics_100/workers_" + std::to_string(workers) +
                                     "/allocs_per_msg_last_run",
                                 path->last_run_allocations_per_message());
            if (path->dropped() != 0) {
                std::printf("  (dropped %" PRIu64 ")\n", path->dropped());
            }
            std::printf("  per thread, over the measured runs:\n");
            print_usage(*path);
        }

        // Latency at 10,000 msg/s spread over the topics, with the notification limit 1 message
        // so that the notification rule adds nothing; the raw XSUB and the two paths take turns.
        const std::string load_here = load_average();
        std::vector<double> raw_p50, raw_p99, added_p50, p99_x_raw, four_over_one;
        // The raw XSUB with three idle threads woken after it: one first thread, and four taking
        // the topics in turn as 4 Workers do.
        std::array<std::vector<double>, 2> relayed_arrival_p50, relayed_arrival_p99,
            relayed_end_p50, relayed_end_p99, added_to_relayed_p50;
        std::vector<double> relayed_four_over_one;
        std::array<std::vector<double>, 2> p50, p99;
        std::array<std::array<std::vector<double>, HOP_COUNT>, 2> hop_p50, hop_p99;
        std::array<size_t, 2> unmatched{};
        for (size_t r = 0; r < g_settings.runs; ++r) {
            const LatencyResult raw_latency = raw.latency(many_topics, 10000);
            const std::array<RelayedLatency, 2> relayed = {
                raw.relayed_latency(many_topics, 10000, 1),
                raw.relayed_latency(many_topics, 10000, 4)};
            const uint64_t message_limit = NotifyQueue::message_limit.exchange(1);
            std::array<HopLatencies, 2> hops;
            const std::array<LatencyResult, 2> library = {
                one_worker.latency(many_topics, 10000, &hops[0]),
                four_workers.latency(many_topics, 10000, &hops[1])};
            NotifyQueue::message_limit.store(message_limit);
            raw_p50.push_back(raw_latency.p50_us);
            raw_p99.push_back(raw_latency.p99_us);
            relayed_four_over_one.push_back(relayed[1].end.p50_us - relayed[0].end.p50_us);
            for (size_t w = 0; w < 2; ++w) {
                relayed_arrival_p50[w].push_back(relayed[w].arrival.p50_us);
                relayed_arrival_p99[w].push_back(relayed[w].arrival.p99_us);
                relayed_end_p50[w].push_back(relayed[w].end.p50_us);
                relayed_end_p99[w].push_back(relayed[w].end.p99_us);
                added_to_relayed_p50[w].push_back(library[w].p50_us - relayed[w].end.p50_us);
                p50[w].push_back(library[w].p50_us);
                p99[w].push_back(library[w].p99_us);
                for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
                    hop_p50[w][hop].push_back(hops[w].hops[hop].p50_us);
                    hop_p99[w][hop].push_back(hops[w].hops[hop].p99_us);
                }
                unmatched[w] += hops[w].unmatched;
            }
            added_p50.push_back(library[0].p50_us - raw_latency.p50_us);
            p99_x_raw.push_back(library[0].p99_us / raw_latency.p99_us);
            four_over_one.push_back(library[1].p50_us - library[0].p50_us);
        }
        const auto median = [](const std::vector<double>& runs) { return spread_of(runs).median; };
        std::printf(
            "latency at 10000 msg/s over %d topics, notification limit 1 message: what each hop "
            "adds, us, median of %zu runs\n(load average at the start of the run %s, of this "
            "section %s)\n",
            kManyTopics, g_settings.runs, load_at_start.c_str(), load_here.c_str());
        std::printf("    %-54s %16s %16s\n", "", "1 Worker", "4 Workers");
        std::printf("    %-54s %7s %8s %7s %8s\n", "hop", "p50", "p99", "p50", "p99");
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n",
                    "raw libzmq XSUB, header -> arrival (the baseline)", median(raw_p50),
                    median(raw_p99), median(raw_p50), median(raw_p99));
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n",
                    "  with 3 idle threads woken after it, -> arrival",
                    median(relayed_arrival_p50[0]), median(relayed_arrival_p99[0]),
                    median(relayed_arrival_p50[1]), median(relayed_arrival_p99[1]));
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n",
                    "  with 3 idle threads woken after it, -> the third",
                    median(relayed_end_p50[0]), median(relayed_end_p99[0]),
                    median(relayed_end_p50[1]), median(relayed_end_p99[1]));
        std::printf("    %-54s\n", "  (for 4 Workers, 4 first threads take the topics in turn)");
        for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
            std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n", kHopNames[hop],
                        median(hop_p50[0][hop]), median(hop_p99[0][hop]), median(hop_p50[1][hop]),
                        median(hop_p99[1][hop]));
            for (size_t w = 0; w < 2; ++w) {
                const std::string name = "topics_100/latency/workers_" +
                                         std::string(w == 0 ? "1" : "4") + "/hop_" + kHopKeys[hop];
                bench::record_figure("bench_data_path/" + name + "_p50_us",
                                     median(hop_p50[w][hop]));
                bench::record_figure("bench_data_path/" + name + "_p99_us",
                                     median(hop_p99[w][hop]));
            }
        }
        std::printf("    %-54s %7.1f %8.1f %7.1f %8.1f\n", "end-to-end, header -> callback",
                    median(p50[0]), median(p99[0]), median(p50[1]), median(p99[1]));
        if (unmatched[0] + unmatched[1] != 0) {
            std::printf(
                "    (messages without one record at every stage, left out of the hops: "
                "%zu with 1 Worker, %zu with 4)\n",
                unmatched[0], unmatched[1]);
        }
        bench::record_figure("bench_data_path/topics_100/latency/workers_1/p50_us", median(p50[0]));
        bench::record_figure("bench_data_path/topics_100/latency/workers_4/p50_us", median(p50[1]));
        bench::record_figure("bench_data_path/topics_100/latency/workers_4/p99_us", median(p99[1]));
        report("p50, raw libzmq XSUB:", raw_p50, "us", "topics_100/latency/raw_p50_us");
        report("p99, raw libzmq XSUB:", raw_p99, "us", "topics_100/latency/raw_p99_us");
        report("p99, 1 Worker:", p99[0], "us", "topics_100/latency/workers_1/p99_us");
        report("1 Worker, added to the raw p50 (run by run):", added_p50, "us",
               "topics_100/latency/workers_1/added_p50_us");
        report("1 Worker, p99 against the raw p99 (run by run):", p99_x_raw, "x",
               "topics_100/latency/workers_1/p99_x_raw");
        report("4 Workers' p50 above 1 Worker's (run by run):", four_over_one, "us",
               "topics_100/latency/workers_4/p50_over_workers_1_us");
        report("raw XSUB, 3 idle threads woken after it, p50 at the third:", relayed_end_p50[0],
               "us", "topics_100/latency/raw_relayed_p50_us");
        report("1 Worker, added to that (run by run):", added_to_relayed_p50[0], "us",
               "topics_100/latency/workers_1/added_to_relayed_p50_us");
        report("the same with 4 first threads, above 1 (run by run):", relayed_four_over_one, "us",
               "topics_100/latency/raw_relayed_4_over_1_us");
        report(
            "4 Workers, added to that with 4 first threads (run by run):", added_to_relayed_p50[1],
            "us", "topics_100/latency/workers_4/added_to_relayed_p50_us");
        for (const Path* path : {&one_worker, &four_workers}) {
            if (path->dropped() != 0 || path->missing_genesis() != 0) {
                std::printf("  (dropped %" PRIu64 ", without genesis time %" PRIu64 ")\n",
                            path->dropped(), path->missing_genesis());
            }
        }
    }

    {
        // After a backlog: 2 Workers, three callbacks with queues of their own (100, 100 and 300
        // of the topics, so that the busiest queue still wakes its dispatcher every 2 ms or so
        // at the default notification limits) and three dispatching threads.
        constexpr double kSteadyRate = 100000;
        constexpr size_t kDispatchers = 3;
        const Frames backlog_topics(kBacklogTopics);
        const size_t steady = static_cast<size_t>(
            kSteadyRate * std::chrono::duration<double>(g_settings.steady_duration).count());
        // The same rate and topics to the raw XSUB first: its longest stretch is the machine's.
        uint64_t raw_long_stretches = 0;
        const double raw_longest_ms = raw.longest_stretch_ms(backlog_topics, kSteadyRate, steady,
                                                             kLongGapNs, raw_long_stretches);
        BacklogResult result;
        {
            Path path(2, {"7|AB|GB|S00", "7|AB|GB|S01"});
            result = path.after_backlog(backlog_topics, g_settings.backlog, kSteadyRate, steady,
                                        kDispatchers);
            if (path.dropped() != 0) {
                std::printf("  (dropped %" PRIu64 ")\n", path.dropped());
            }
        }
        std::printf(
            "\nafter a backlog: %zu messages queued with nobody dispatching, then %zu threads "
            "dispatch while %.0f msg/s arrive over %d topics for %.1f s (2 Workers)\n",
            result.backlog, kDispatchers, kSteadyRate, kBacklogTopics,
            static_cast<double>(result.steady) / kSteadyRate);
        std::printf("  backlog delivered after:                   %9.2f s\n", result.drained_s);
        std::printf(
            "  longest stretch with no callback:          %9.2f ms (%" PRIu64
            " stretches over %.0f ms), from the first dispatch until the last message is sent\n",
            result.longest_gap_ms, result.long_gaps, static_cast<double>(kLongGapNs) / 1e6);
        std::printf(
            "  raw libzmq XSUB at the same rate and topics, longest stretch with nothing "
            "received: %.2f ms (%" PRIu64 " stretches over %.0f ms)\n",
            raw_longest_ms, raw_long_stretches, static_cast<double>(kLongGapNs) / 1e6);
        bench::record_figure("bench_data_path/backlog/raw_longest_gap_ms", raw_longest_ms);
        std::printf(
            "  resident memory: before %.1f MB, backlog queued %.1f MB, backlog gone %.1f MB "
            "(at the end of the steady phase)\n",
            result.rss_before_mb, result.rss_peak_mb, result.rss_after_mb);
        bench::record_figure("bench_data_path/backlog/longest_gap_ms", result.longest_gap_ms);
        bench::record_figure("bench_data_path/backlog/rss_before_mb", result.rss_before_mb);
        bench::record_figure("bench_data_path/backlog/rss_peak_mb", result.rss_peak_mb);
        bench::record_figure("bench_data_path/backlog/rss_after_mb", result.rss_after_mb);
    }

    const DecodeResult decode = decode_cost();
    std::printf(
        "\ndecode of a 20-field MsgT message and reading every field, CPU ns of this thread per "
        "message, median of 5 runs [min, max]:\n"
        "  createFromBytes and reads:                %9.0f [%.0f, %.0f]  %.3f allocs/msg\n"
        "  hand-written copy-and-index decoder:      %9.0f [%.0f, %.0f]\n"
        "  ratio:                                    %9.2f [%.2f, %.2f]  goal at most %.1f x: %s\n",
        decode.library_ns.median, decode.library_ns.min, decode.library_ns.max,
        decode.allocations_per_message, decode.hand_ns.median, decode.hand_ns.min,
        decode.hand_ns.max, decode.ratio.median, decode.ratio.min, decode.ratio.max, kDecodeGoal,
        decode.ratio.median <= kDecodeGoal && decode.allocations_per_message == 0 ? "reached"
                                                                                  : "not reached");
    bench::record_figure("bench_data_path/decode/x_hand_written", decode.ratio.median);
    std::printf(
        "allocations: operator new calls of every thread but the publisher's (libzmq's own "
        "malloc calls are not seen); futex: futex system calls per delivered message\n");
    std::printf("\ntotal run time %.1f s\n", seconds_between(begin, Clock::now()));
    return 0;
}
