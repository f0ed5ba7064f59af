#include "zarn/zarn_PostOffice.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#include "platform/log_platform.h"
#include "platform/peer_posix.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_LogThrottle.h"
#include "zarn/zarn_fork.h"
#include "zarn/zarn_socket_errors.h"
#include "zarn/zarn_subject_match.h"
#include "zarn/zarn_text.h"
#include "zarn/zarn_thread.h"

namespace zarn {

namespace {

// The post-office lock: recursive, usable before the instance exists, and never destroyed, so
// that the detached reader and delivery threads find it intact during process exit. log_open and
// log_close wait for it: every hold of it is a LogDeferral stretch, so what a thread logs under it
// reaches an application's logging callback once the thread has let go of it.
std::recursive_mutex& po_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

PostOffice* g_instance = nullptr;

constexpr int kFieldCount = 6;

bool is_loopback(uint32_t ip) {
    return (ip >> 24) == 127;
}

// Answers are never answered: this keeps "%REPLY." messages, which a process also receives from
// itself, from causing further answers.
bool answerable(const std::string& subject) {
    return subject.empty() || subject[0] != '%';
}

std::string* field(PostOffice::Packet& p, int index) {
    std::string* fields[kFieldCount] = {&p.dest_app, &p.dest_pid, &p.src_app,
                                        &p.src_pid,  &p.subject,  &p.data};
    return fields[index];
}

const std::string& field(const PostOffice::Packet& p, int index) {
    return *field(const_cast<PostOffice::Packet&>(p), index);
}

// A datagram carries no credentials, but on loopback the sender is a socket of this host: only
// the process's own user and root may give it commands. Every local socket that holds the
// sender's port must belong to one of them (a port shared by several users' sockets could be
// any of theirs), and a sender whose socket has gone cannot be told from another user's.
bool sent_by_own_user(uint16_t port) {
    std::vector<uint32_t> owners;
    if (platform::udp_port_owners(port, &owners) != 0 || owners.empty()) {
        return false;
    }
    const uint32_t self = platform::effective_user();
    for (const uint32_t owner : owners) {
        if (owner != 0 && owner != self) {
            return false;
        }
    }
    return true;
}

HexDump dump_of(const void* data, int length) {
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    return HexDump{data, n, 0, n};
}

// What the bus refuses (bad datagrams, other users' messages, messages beyond the queue) is seen
// by every bus process of the host: it is reported at most once per interval, with a count of
// the rest, and only the start of a bad datagram is dumped.
constexpr int64_t kRefusalReportMs = 10000;
constexpr size_t kRefusalDumpBytes = 64;

void report_held_back(uint64_t count) {
    if (count != 0) {
        ZARN_LOG(ZARN_LOG_WARN, "PO: " << count << " more refused datagrams were not logged");
    }
}

// Whether one more refusal may be reported now (after the count of those held back).
bool may_report(LogThrottle& refusals) {
    uint64_t held_back = 0;
    const bool admitted = refusals.admit(LogThrottle::steady_now_ms(), &held_back);
    report_held_back(held_back);
    return admitted;
}

// Anybody local may ask for "_HELP", whose log lines (one per subscription) are bounded as
// refusals are: the first request of an interval is logged, the rest counted.
void report_help_held_back(uint64_t count) {
    if (count != 0) {
        ZARN_LOG(ZARN_LOG_INFO,
                 "PO: " << count << " more _HELP requests were answered without a log line");
    }
}

HexDump start_of(const void* data, int length) {
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    return HexDump{data, n, 0, kRefusalDumpBytes};
}

}  // namespace

bool PostOffice::Packet::operator==(const Packet& other) const {
    return dest_app == other.dest_app && dest_pid == other.dest_pid && src_app == other.src_app &&
           src_pid == other.src_pid && subject == other.subject && data == other.data;
}

PostOffice* PostOffice::instance() {
    if (g_instance == nullptr) {
        g_instance = new PostOffice;
        g_instance->identity();
    }
    return g_instance;
}

void PostOffice::lock() {
    LogDeferral::enter();
    po_mutex().lock();
}

void PostOffice::unlock() {
    po_mutex().unlock();
    LogDeferral::leave();
}

void PostOffice::identity() {
    const int pid = log_platform::process_id();
    if (pid == pid_) {
        return;
    }
    pid_ = pid;
    int64_t seconds = 0;
    uint32_t micros = 0;
    gettimeofday(&seconds, &micros);
    name_ = "?" + std::to_string(pid) + "unknown" + std::to_string(static_cast<int>(seconds)) + "?";
}

int PostOffice::open() {
    sys_socket_t s = SYS_INVALID_SOCKET;
    // Bound to the group, not to every interface: a unicast datagram to the port never arrives.
    int rc = sys_udp_open(&s, PORT, true, GROUP);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: unable to open udp port " << PORT << " E:" << rc);
        return rc;
    }
    // Only the group this socket joined, never another group some other socket of the host
    // joined on the same port.
    rc = sys_mcast_set_all(s, false);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: unable to limit the socket to its group e:" << rc);
        sys_close(s);
        return rc;
    }
    rc = sys_mcast_join(s, GROUP, INTERFACE);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: unable to join mcast address " << IpPort{GROUP, port_}
                                                                             << " e:" << rc);
        sys_close(s);
        return rc;
    }
    rc = sys_mcast_set_ttl(s, 0);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_WARN, "PostOffice: setsockopt unable to set ttl. E:" << rc);
        sys_close(s);
        return rc;
    }
    rc = sys_mcast_set_if(s, INTERFACE);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "PostOffice unable to send on localhost interface e:" << rc);
        sys_close(s);
        return rc;
    }
    socket_ = s;
    group_ip_ = GROUP;
    port_ = PORT;
    return 0;
}

int PostOffice::open_bus() {
    if (socket_ != SYS_INVALID_SOCKET) {
        return 0;
    }
    int rc = open();
    if (rc != 0) {
        return rc;
    }
    rc = start_thread();
    if (rc != 0) {
        sys_close(socket_);
        socket_ = SYS_INVALID_SOCKET;
    }
    return rc;
}

int PostOffice::post(const std::string& destination, const std::string& subject,
                     const std::string& data) {
    const LogDeferral deferral;
    std::lock_guard<std::recursive_mutex> lock(po_mutex());
    PostOffice* po = instance();
    const int rc = po->open_bus();
    if (rc != 0) {
        return rc;
    }
    po->identity();

    Packet packet;
    packet.src_pid = std::to_string(po->pid_);
    packet.src_app = po->name_;
    if (!destination.empty()) {
        const size_t colon = destination.find(':');
        if (colon == std::string::npos) {
            ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: Invalid argument in post: "
                                         << printable(destination) << ", " << printable(subject)
                                         << ", " << printable(data));
            return kErrInvalidArgument;
        }
        packet.dest_pid = destination.substr(0, colon);
        packet.dest_app = destination.substr(colon + 1);
    } else {
        packet.dest_pid = packet.src_pid;
    }
    packet.subject = subject;
    packet.data = data;
    return po->sendto(packet);
}

int PostOffice::reply_ack(const std::string& reply_to, const std::string& subject,
                          const std::string& data) {
    return post(reply_to, "%REPLY.ACK." + subject, data);
}

int PostOffice::sendto(const Packet& packet) {
    char buffer[MAX_DATAGRAM];
    int length = 0;
    if (encode(packet, buffer, sizeof buffer, &length) != 0) {
        return -1;
    }
    int sent = 0;
    const int rc = sys_sendto(socket_, buffer, length, &sent, group_ip_, port_);
    ZARN_DEBUG_FILTERED(DEB_OUTPUT, "POSTOFFICE",
                        "post() sock: " << socket_ << " ip: " << group_ip_ << " port:" << port_
                                        << " E:" << rc << " sz:" << sent
                                        << " data=" << dump_of(buffer, length));
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR,
                 "PostOffice::sendto E:" << rc << " Msg->" << dump_of(buffer, length));
    }
    return rc;
}

int PostOffice::put_string(char* at, const std::string& text) {
    const size_t n = text.size();
    at[0] = static_cast<char>((n >> 8) & 0xff);
    at[1] = static_cast<char>(n & 0xff);
    text.copy(at + 2, n);
    return static_cast<int>(2 + n);
}

int PostOffice::get_string(const unsigned char* at, const unsigned char* end, std::string& out) {
    if (at == nullptr || end - at < 2) {
        return 0;
    }
    const size_t n = (static_cast<size_t>(at[0]) << 8) | at[1];
    if (static_cast<size_t>(end - at) < 2 + n) {
        return 0;
    }
    out.assign(reinterpret_cast<const char*>(at + 2), n);
    return static_cast<int>(2 + n);
}

int PostOffice::encode(const Packet& packet, char* buffer, int capacity, int* length) {
    size_t total = 2 * kFieldCount;
    for (int i = 0; i < kFieldCount; ++i) {
        total += field(packet, i).size();
    }
    // A field longer than 65,535 bytes already makes the datagram too long, so its 16-bit length
    // never misstates the bytes that follow.
    if (buffer == nullptr || length == nullptr || capacity < 0 ||
        total > static_cast<size_t>(MAX_DATAGRAM) || total > static_cast<size_t>(capacity)) {
        // The fields may quote a received message (an answer to it).
        ZARN_LOG(ZARN_LOG_ERROR,
                 "Unable to write message of size:"
                     << total << "m: " << printable(packet.dest_app) << ":"
                     << printable(packet.dest_pid) << "|" << printable(packet.src_app) << ":"
                     << printable(packet.src_pid) << "[" << printable(packet.subject) << "] "
                     << printable(packet.data));
        return -1;
    }
    char* at = buffer;
    for (int i = 0; i < kFieldCount; ++i) {
        at += put_string(at, field(packet, i));
    }
    *length = static_cast<int>(total);
    return 0;
}

int PostOffice::decode(Packet& out, const unsigned char* datagram, int length) {
    if (parse(out, datagram, length)) {
        return 0;
    }
    ZARN_LOG(ZARN_LOG_ERROR,
             "PostOfffice: decode msg: " << dump_of(datagram, datagram != nullptr ? length : 0));
    return -1;
}

bool PostOffice::parse(Packet& out, const unsigned char* datagram, int length) {
    out = Packet();
    if (datagram == nullptr || length < 0 || length > MAX_DATAGRAM) {
        return false;
    }
    const unsigned char* at = datagram;
    const unsigned char* const end = datagram + length;
    // Exactly six whole fields: a datagram that stops early is refused, not read with empty
    // fields.
    for (int i = 0; i < kFieldCount; ++i) {
        const int used = get_string(at, end, *field(out, i));
        if (used == 0) {
            out = Packet();
            return false;
        }
        at += used;
    }
    if (at != end) {
        out = Packet();
        return false;
    }
    to_upper(out.subject);
    to_lower(out.dest_app);
    return true;
}

void PostOffice::answer(const Packet& received, const char* kind, const std::string& data) {
    // The sender fields of an answer are what the message was addressed to ("*" included).
    Packet answer;
    answer.dest_app = received.src_app;
    answer.dest_pid = received.src_pid;
    answer.src_app = received.dest_app;
    answer.src_pid = received.dest_pid;
    answer.subject = std::string(kind) + received.subject;
    answer.data = data;
    sendto(answer);
}

void PostOffice::reply_nak(const Packet& received, const char* message) {
    answer(received, "%REPLY.NAK.", message != nullptr ? message : "");
}

int PostOffice::subscribe(const std::string& pattern, const std::string& help, Callback callback,
                          void* user_data, int* id_out, bool reply, bool threaded) {
    const LogDeferral deferral;
    std::lock_guard<std::recursive_mutex> lock(po_mutex());
    PostOffice* po = instance();
    const int rc = po->open_bus();
    if (rc != 0) {
        return rc;
    }
    Subscription record;
    record.pattern = pattern;
    to_upper(record.pattern);
    record.help = help;
    record.callback = callback;
    record.user_data = user_data;
    record.reply = reply;
    record.threaded = threaded;
    const auto element = po->subscriptions_.insert(po->subscriptions_.end(), record);

    unsigned id = 0;
    if (po->free_ids_.empty()) {
        id = static_cast<unsigned>(po->by_id_.size());
        po->by_id_.push_back(element);
    } else {
        id = po->free_ids_.back();
        po->free_ids_.pop_back();
        po->by_id_[id] = element;
    }
    element->id = static_cast<int>(id);
    if (id_out != nullptr) {
        *id_out = static_cast<int>(id);
    }
    return 0;
}

int PostOffice::unsubscribe(unsigned id) {
    const LogDeferral deferral;
    std::lock_guard<std::recursive_mutex> lock(po_mutex());
    PostOffice* po = instance();
    if (id >= po->by_id_.size() || po->by_id_[id] == po->subscriptions_.end()) {
        return kErrInvalidArgument;
    }
    const auto of_id = [id](const Delivery& d) {
        return d.subscription_id == static_cast<int>(id);
    };
    po->pending_.remove_if(of_id);
    {
        std::lock_guard<std::mutex> delivery_lock(po->delivery_mutex_);
        po->queued_.erase(std::remove_if(po->queued_.begin(), po->queued_.end(), of_id),
                          po->queued_.end());
    }
    po->subscriptions_.erase(po->by_id_[id]);
    po->by_id_[id] = po->subscriptions_.end();
    po->free_ids_.push_back(id);
    return 0;
}

int PostOffice::start_thread() {
    const int rc = ThreadCreate(&reader_thread_, &PostOffice::reader_main, this);
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: start_thread() E:" << rc);
        return rc;
    }
    ThreadSetName(&reader_thread_, "zarn::PostOffice");
    const int detached = ThreadDetach(&reader_thread_);
    if (detached != 0) {
        ZARN_LOG(ZARN_LOG_WARN, "PostOffice: ThreadDetach E:" << detached);
    }
    return 0;
}

int PostOffice::reader_main(void* arg) {
    static_cast<PostOffice*>(arg)->read_socket_loop();
    return 0;
}

void PostOffice::read_socket_loop() {
    // The lock is held while a datagram is handled and released only while waiting for one.
    lock();
    instance();
    std::unique_ptr<char[]> buffer(new char[MAX_DATAGRAM]);
    Packet packet;
    LogThrottle refusals(kRefusalReportMs);
    LogThrottle help_requests(kRefusalReportMs);
    for (;;) {
        const sys_socket_t s = socket_;
        unlock();
        int size = 0;
        uint32_t ip = 0;
        uint16_t port = 0;
        const int rc = sys_recvfrom(s, buffer.get(), MAX_DATAGRAM, &size, &ip, &port);
        lock();
        const int kept = rc == 0 ? size : 0;
        ZARN_DEBUG_FILTERED(DEB_INPUT, "POSTOFFICE",
                            "read_socket_loop() E:" << rc << " sz:" << size
                                                    << " data=" << dump_of(buffer.get(), kept));
        if (rc == kErrInterrupted) {
            continue;
        }
        report_held_back(refusals.take_held_back(LogThrottle::steady_now_ms()));
        report_help_held_back(help_requests.take_held_back(LogThrottle::steady_now_ms()));
        if (rc == kErrMessageSize) {
            // Longer than any packet: refused like any bad packet, and reading goes on.
            if (may_report(refusals)) {
                ZARN_LOG(ZARN_LOG_WARN,
                         "PO: Bad packet from " << IpPort{ip, port} << " sz = " << size);
            }
            continue;
        }
        if (rc != 0) {
            ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: Error reading socket. E:" << rc);
            sys_close(s);
            socket_ = SYS_INVALID_SOCKET;
            break;
        }
        // Only processes of this host may use the bus.
        if (!is_loopback(ip) ||
            !parse(packet, reinterpret_cast<const unsigned char*>(buffer.get()), size)) {
            if (may_report(refusals)) {
                ZARN_LOG(ZARN_LOG_WARN, "PO: Bad packet from " << IpPort{ip, port}
                                                               << " sz = " << size
                                                               << start_of(buffer.get(), size));
            }
            continue;
        }
        identity();
        if (!for_this_process(packet)) {
            continue;
        }
        if (!packet.subject.empty() && packet.subject[0] == '_') {
            handle_internal(packet, refusals, help_requests);
            continue;
        }
        bool matched = false;
        for (const Subscription& subscription : subscriptions_) {
            matched =
                matched || subject_match(packet.subject.c_str(), subscription.pattern.c_str());
        }
        if (matched && !sent_by_own_user(port)) {
            if (may_report(refusals)) {
                ZARN_LOG(ZARN_LOG_WARN, "PO: Refused a message from "
                                            << IpPort{ip, port}
                                            << ": its sender is not this process's user");
            }
            if (answerable(packet.subject)) {
                reply_nak(packet, "ERROR: Permission denied");
            }
            continue;
        }
        for (const Subscription& subscription : subscriptions_) {
            if (!subject_match(packet.subject.c_str(), subscription.pattern.c_str())) {
                continue;
            }
            const Delivery delivery = make_delivery(subscription, packet);
            if (subscription.threaded) {
                const char* refused = queue_delivery(delivery);
                if (refused != nullptr && may_report(refusals)) {
                    ZARN_LOG(ZARN_LOG_WARN,
                             "PO: Refused a message from " << IpPort{ip, port} << ": " << refused);
                }
                if (refused != nullptr && answerable(packet.subject)) {
                    reply_nak(packet, refused);
                }
            } else {
                pending_.push_back(delivery);
            }
            if (!subscription.reply && answerable(packet.subject)) {
                // No answer will come from this subscription: say so at once.
                reply_nak(packet, nullptr);
            }
        }
        if (!matched && answerable(packet.subject)) {
            reply_nak(packet, "ERROR: No subscriptions for this subject");
        }
    }
    unlock();
}

bool PostOffice::for_this_process(const Packet& packet) const {
    if (!packet.dest_pid.empty() && packet.dest_pid[0] == '*') {
        return (!packet.dest_app.empty() && packet.dest_app[0] == '*') || packet.dest_app == name_;
    }
    // Decimal, octal ("0...") or hexadecimal ("0x..."), as the sender wrote it.
    return std::strtol(packet.dest_pid.c_str(), nullptr, 0) == pid_;
}

void PostOffice::handle_internal(const Packet& received, LogThrottle& refusals,
                                 LogThrottle& help_requests) {
    std::ostringstream text;
    if (received.subject == "_HELP") {
        text << "Application [" << name_ << "] with pid [" << pid_
             << "] subscribed to subjects: \n";
        uint64_t held_back = 0;
        const bool logged = help_requests.admit(LogThrottle::steady_now_ms(), &held_back);
        if (logged) {
            report_help_held_back(held_back);
        }
        for (const Subscription& s : subscriptions_) {
            const char* reply = s.reply ? "true" : "false";
            const char* threaded = s.threaded ? "true>" : "false>";
            text << std::left << std::setw(20) << s.pattern << " <reply: " << reply
                 << " mt: " << threaded << "\n"
                 << s.help << "\n";
            if (logged) {
                ZARN_LOG(ZARN_LOG_INFO, "PO:" << std::left << std::setw(15) << s.pattern
                                              << " <reply: " << reply << " mt: " << threaded << "\n"
                                              << s.help);
            }
        }
    } else if (received.subject == "_HEARTBEAT") {
        text << "I am alive\n";
    } else {
        std::ostringstream line;
        line << "PO: Unknown internal message: " << printable(received.subject) << ","
             << printable(received.data) << " from " << printable(received.src_pid) << ":"
             << printable(received.src_app);
        // Anybody can send these to every bus process: logged like a refused datagram.
        if (may_report(refusals)) {
            ZARN_LOG(ZARN_LOG_WARN, line.str());
        }
        text << line.str() << "\n";
    }
    answer(received, "%REPLY.ACK.", text.str());
}

PostOffice::Delivery PostOffice::make_delivery(const Subscription& subscription,
                                               const Packet& packet) const {
    Delivery d;
    d.subscription_id = subscription.id;
    d.callback = subscription.callback;
    d.user_data = subscription.user_data;
    d.threaded = subscription.threaded;
    d.reply_to = packet.src_pid + ":" + packet.src_app;
    d.subject = packet.subject;
    d.data = packet.data;
    return d;
}

const char* PostOffice::queue_delivery(const Delivery& delivery) {
    if (!delivery_thread_started_) {
        const int rc = ThreadCreate(&delivery_thread_, &PostOffice::delivery_main, this);
        if (rc != 0) {
            ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: cannot start the delivery thread E:" << rc);
            return "ERROR: Could not create dispatch thread";
        }
        ThreadSetName(&delivery_thread_, "zarn::PODeliver");
        const int detached = ThreadDetach(&delivery_thread_);
        if (detached != 0) {
            ZARN_LOG(ZARN_LOG_WARN, "PostOffice: ThreadDetach E:" << detached);
        }
        delivery_thread_started_ = true;
    }
    std::lock_guard<std::mutex> lock(delivery_mutex_);
    if (queued_.size() >= MAX_QUEUED_DELIVERIES) {
        return "ERROR: Too many messages waiting";
    }
    queued_.push_back(delivery);
    delivery_ready_.notify_one();
    return nullptr;
}

int PostOffice::delivery_main(void* arg) {
    static_cast<PostOffice*>(arg)->run_deliveries();
    return 0;
}

void PostOffice::run_deliveries() {
    // Runs for the life of the process, like the reader.
    for (;;) {
        Delivery delivery;
        {
            std::unique_lock<std::mutex> lock(delivery_mutex_);
            delivery_ready_.wait(lock, [this] { return !queued_.empty(); });
            delivery = std::move(queued_.front());
            queued_.pop_front();
        }
        if (delivery.callback == nullptr) {
            continue;
        }
        // The library's own subscribers (the logger's commands), with no lock held.
        try {
            delivery.callback(delivery.subscription_id, delivery.reply_to, delivery.subject,
                              delivery.data, delivery.user_data);
        } catch (const std::exception& e) {
            // An escaping exception would end the process.
            ZARN_LOG(ZARN_LOG_ERROR, "PostOffice: callback for " << printable(delivery.subject)
                                                                 << " failed: " << e.what());
        }
    }
}

// Before a fork: the lock exists, so that the child never finds it half made.
void post_office_before_fork() {
    po_mutex();
}

// A forked child has none of the bus's threads, and a thread of the parent may have held the lock
// or been changing the instance at the fork. The child starts over as a bus process of its own:
// a new lock, and a new instance (its own socket and threads) at its first use of the bus. The
// old instance is left as it was, with its copy of the parent's socket (close-on-exec).
void post_office_after_fork_in_child() {
    new (&po_mutex()) std::recursive_mutex;
    g_instance = nullptr;
}

}  // namespace zarn
