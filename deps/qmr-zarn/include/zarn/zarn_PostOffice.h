#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/zarn_networking.h"
#include "zarn/zarn_thread.h"

namespace zarn {

class LogThrottle;

// The host-local control bus. Processes of one host send each other short messages (a subject
// and a data text) addressed to a process id, an application name or everybody, as UDP
// datagrams to a multicast group on the loopback interface with a time-to-live of 0. Every
// process that has the bus open receives every datagram and keeps those addressed to it; the
// logger takes its run-time commands from it.
//
// The bus is outside input: the socket is bound to the group address (no unicast to the port
// reaches it), receives only the group it joined, and the reader refuses every datagram whose
// sender is not a loopback address, so no other host reaches the subscribers. Of the local
// senders, only this process's own user and root reach them: the sender's user is the owner of
// the local sockets that hold its port (a message from anyone else is answered "ERROR:
// Permission denied"). The internal subjects ("_HELP", "_HEARTBEAT") answer anybody. That check
// cannot be sound: a datagram carries no credentials, and a sender that has closed its socket
// leaves only other sockets on its port. So the logger, the library's subscriber, carries out
// its commands only where the application allows them.
//
// One process-wide instance, made on first use and never destroyed. A forked child does not
// share its parent's: the child's first use of the bus makes one of its own, under its own
// process id. Every operation runs under
// the post-office lock, which the holder may take again; the lock comes before the logger's
// mutex, never after it. What a thread logs while it holds the lock reaches an application's
// logging callback once it has let go (LogDeferral). Callbacks run on one delivery thread, one
// message at a time, without the lock.
class PostOffice {
public:
    static constexpr uint16_t PORT = 30256;
    static constexpr uint32_t GROUP = 0xe0004c1e;      // 224.0.76.30
    static constexpr uint32_t INTERFACE = 0x7f000001;  // 127.0.0.1
    static constexpr int MAX_DATAGRAM = 5000;          // the twelve length bytes included
    // Deliveries waiting for the delivery thread; a message beyond them is refused.
    static constexpr size_t MAX_QUEUED_DELIVERIES = 64;

    // The six texts of one message, in wire order.
    struct Packet {
        std::string dest_app;
        std::string dest_pid;
        std::string src_app;
        std::string src_pid;
        std::string subject;
        std::string data;

        bool operator==(const Packet& other) const;
    };

    // reply_to is the sender's address (process id, ':', application name), ready for
    // reply_ack; subject arrives upper-cased.
    using Callback = void (*)(int subscription_id, const std::string& reply_to,
                              const std::string& subject, const std::string& data, void* user_data);

    struct Subscription {
        int id = -1;
        std::string pattern;  // upper-cased
        std::string help;     // shown by "_HELP"
        Callback callback = nullptr;
        void* user_data = nullptr;
        bool threaded = false;  // delivered on the delivery thread, not kept in `pending`
        bool reply = false;     // the subscriber answers the messages itself
    };

    // One message on its way to a callback.
    struct Delivery {
        int subscription_id = -1;
        Callback callback = nullptr;
        void* user_data = nullptr;
        bool threaded = false;
        std::string reply_to;
        std::string subject;
        std::string data;
    };

    PostOffice(const PostOffice&) = delete;
    PostOffice& operator=(const PostOffice&) = delete;

    // The instance, made (with its identity) on the first call. Call with the lock held.
    static PostOffice* instance();
    static void lock();
    static void unlock();

    // Sends subject and data to destination: "<process part>:<application part>", '*' in
    // either part for any; empty for this process only. 0, 10022 for a destination without
    // ':', -1 for a message over 5000 bytes, or the error of opening the bus or sending.
    static int post(const std::string& destination, const std::string& subject,
                    const std::string& data);
    // post(reply_to, "%REPLY.ACK." + subject, data).
    static int reply_ack(const std::string& reply_to, const std::string& subject,
                         const std::string& data);

    // Subscribes pattern (dotted, '*' one element, '>' one or more, '+' zero or more; matched
    // without regard to case). 0 with the new id in *id_out (released ids are reused, last
    // released first), or the error of opening the bus or starting the reader.
    static int subscribe(const std::string& pattern, const std::string& help, Callback callback,
                         void* user_data, int* id_out, bool reply, bool threaded);
    // 0, or 10022 for an id that is not in use. Deliveries still queued for the subscription are
    // dropped; one that the delivery thread has begun still runs.
    static int unsubscribe(unsigned id);

    // The wire format: six fields, each a 16-bit big-endian length and its bytes.
    // encode: 0 and the datagram's length, or -1 when it would exceed 5000 bytes or capacity.
    static int encode(const Packet& packet, char* buffer, int capacity, int* length);
    // decode: 0, or -1 unless the datagram holds exactly six whole fields and at most 5000
    // bytes. out is refilled from nothing, so no field keeps a value of an earlier datagram.
    // The subject is upper-cased and the destination application lower-cased.
    static int decode(Packet& out, const unsigned char* datagram, int length);
    static int put_string(char* at, const std::string& text);
    // Bytes consumed: 2 + the length, or 0 when the field does not fit before end.
    static int get_string(const unsigned char* at, const unsigned char* end, std::string& out);

private:
    PostOffice() = default;

    // decode without the log line: the reader reports what it refuses itself, at a bounded rate.
    static bool parse(Packet& out, const unsigned char* datagram, int length);
    int open();
    // Opens the bus and starts the reader unless the bus is open; 0 or the error.
    int open_bus();
    int sendto(const Packet& packet);
    // Sends kind + the received subject, with data, back to the sender of received.
    void answer(const Packet& received, const char* kind, const std::string& data);
    void reply_nak(const Packet& received, const char* message);
    void identity();
    int start_thread();
    static int reader_main(void* arg);
    void read_socket_loop();
    bool for_this_process(const Packet& packet) const;
    // Answers "_HELP", "_HEARTBEAT" or an unknown internal subject. Anybody local may send them,
    // so what they log is bounded: unknown subjects with the refusals, "_HELP" by its own
    // throttle.
    void handle_internal(const Packet& received, LogThrottle& refusals, LogThrottle& help_requests);
    Delivery make_delivery(const Subscription& subscription, const Packet& packet) const;
    // Queues a delivery for the delivery thread (started on first use): null, or why it could
    // not be queued.
    const char* queue_delivery(const Delivery& delivery);
    static int delivery_main(void* arg);
    void run_deliveries();

    std::string name_;
    int pid_ = 0;
    sys_socket_t socket_ = SYS_INVALID_SOCKET;
    ThreadHandle reader_thread_;
    uint16_t port_ = 0;
    uint32_t group_ip_ = 0;
    std::list<Subscription> subscriptions_;
    std::vector<std::list<Subscription>::iterator> by_id_;
    std::vector<unsigned> free_ids_;
    std::list<Delivery> pending_;

    // Deliveries of threaded subscriptions run one at a time on one thread, in the order they
    // came, from a queue of at most MAX_QUEUED_DELIVERIES. The queue has its own mutex, taken
    // after the post-office lock and never held while a callback runs.
    std::mutex delivery_mutex_;
    std::condition_variable delivery_ready_;
    std::deque<Delivery> queued_;
    bool delivery_thread_started_ = false;
    ThreadHandle delivery_thread_;
};

}  // namespace zarn
