#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <zmq_addon.hpp>

#include "Error.h"
#include "channels/ComponentFactories.h"
#include "channels/SocketSettings.h"
#include "channels/ZmqComponent.h"
#include "datapath/DropRun.h"
#include "datapath/LatencyTracker.h"
#include "protocol/Header.h"
#include "yrd/ICompressionMetadata.h"
#include "yrd/ICompressor.h"
#include "yrd/ISocket.h"
#include "yrd/ISocketMonitor.h"

namespace Norvane {
namespace Quessel {

// Receives the market data of one server data port and spreads it over the Workers: every
// message goes to the one Worker chosen by a hash of its topic, so all messages of a topic
// reach the same Worker in order; the end-of-snapshot marker goes to every Worker. Messages
// that the server sends LZ4-compressed are unpacked first, each contained message then spread
// like an uncompressed one.
//
// To a Worker a message goes, on the in-process publisher, as
// [16-byte Worker id][the server's frames unchanged][8-byte receive time, host byte order].
//
// All work runs on the component thread; only the connection monitor has a thread of its own.
class Subscriber : public ZmqComponent {
public:
    using StatusCallback = std::function<void(bool)>;

    // Messages read in one poll are handed to the Workers together once the poll's reading is
    // done (at most MAX_OUTGOING at a time), one Worker's after another's, each Worker's in the
    // order read; at low rates a batch is one message, so this adds no delay. Nothing waits for
    // room in a Worker's queue: the read loop goes on. Data that finds a
    // Worker's queue full is dropped, counted and logged, as with any publisher. An
    // end-of-snapshot copy, which every Worker must see, is held instead and sent again from
    // the poll loop every SNAPSHOT_END_RETRY_MS, ahead of anything else for that Worker; it is
    // given up (counted and logged) after SNAPSHOT_END_SEND_TIMEOUT_MS, when more than
    // MAX_HELD_SNAPSHOT_ENDS copies are held, or when the Subscriber stops.
    static constexpr int SNAPSHOT_END_SEND_TIMEOUT_MS = 5000;
    static constexpr int SNAPSHOT_END_RETRY_MS = 10;
    static constexpr size_t MAX_HELD_SNAPSHOT_ENDS = 1024;
    static constexpr size_t MAX_OUTGOING = 1024;

    // `worker_ids` holds at least one id; the order decides which Worker takes which topic.
    // `high_watermark` is kept for the record only: the sockets take their limits from
    // `socket_settings`. No socket is made here (that happens when the component starts).
    Subscriber(StatusCallback status_callback, const boost::uuids::uuid& id, uint16_t port,
               const std::vector<boost::uuids::uuid>& worker_ids, int high_watermark,
               bool compression, const ComponentFactories& factories,
               std::shared_ptr<LatencyTracker> latency_tracker,
               const SocketSettings& socket_settings);
    ~Subscriber() override;

    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    uint16_t get_port() const { return port_; }
    // The in-process address the Workers connect their SUB sockets to.
    std::string get_publisher_address() const { return publisher_address_; }

    // End-of-snapshot copies that could not be handed to a Worker. Any thread.
    uint64_t get_lost_snapshot_ends() const { return lost_snapshot_ends_.load(); }
    // Data messages dropped because a Worker's queue was full. Any thread.
    uint64_t get_dropped_messages() const { return dropped_messages_.load(); }

    // The 64-bit topic hash that picks a message's Worker.
    static uint64_t topic_hash(const void* data, size_t size);

protected:
    void create_sockets() override;
    void close_sockets() override;
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override;
    int after_poll() override;

private:
    // An end-of-snapshot copy waiting for room in its Worker's queue; component thread only.
    struct HeldCopy {
        size_t worker;
        zmq::multipart_t message;  // as it goes to the Worker
        std::string one_time_topic;
        std::chrono::steady_clock::time_point deadline;
    };

    // A message read in the current poll, waiting for the end of the read batch: its server
    // frames are out_frames_[first, first + count).
    struct Outgoing {
        size_t worker;
        size_t first;
        size_t count;
        uint64_t receive_time;
        bool snapshot_end;
    };

    Error handle_connect(zmq::multipart_t& request);
    Error handle_disconnect(zmq::multipart_t& request);
    Error handle_subscription(zmq::multipart_t& request, bool subscribe);
    // Sends the data socket's subscription (or unsubscription) of one topic.
    Error subscription(const std::string& topic, bool subscribe);

    void on_server_message(zmq::multipart_t& message);
    void spread(zmq::multipart_t& message);
    // The index of the Worker that serves `key` (topic_hash modulo the Workers).
    size_t worker_for(const char* key, size_t size);
    // Queues a message for `worker` until the end of the read batch; `frames` are moved out.
    void queue_for_worker(size_t worker, zmq::multipart_t& frames, uint64_t receive_time,
                          bool snapshot_end);
    // Hands every queued message to its Worker: Worker by Worker, each in the order read.
    void flush_outgoing();
    void send_to_worker(const Outgoing& outgoing);
    // Hands a whole message [id][frames][receive time] to the publisher without waiting; false,
    // with nothing sent and the frames untouched, when the Worker's queue is full.
    bool try_send(size_t worker, zmq::message_t* frames, size_t count, uint64_t receive_time);
    bool try_send(zmq::multipart_t& message);
    // Sends the held copies for `worker` (all Workers when SIZE_MAX) in order, up to the first
    // that still finds no room; gives up those past their deadline. False while copies for
    // `worker` are still held.
    bool retry_held(size_t worker);
    void lose_snapshot_end(size_t worker, const std::string& one_time_topic, const char* why);
    void count_drop(size_t worker);
    std::string worker_queue_name(size_t worker) const;
    void run_monitor();

    StatusCallback status_callback_;
    std::shared_ptr<yrd::ISocket> sub_socket_;
    std::shared_ptr<yrd::ISocket> pub_socket_;
    uint16_t port_;
    std::thread monitor_thread_;
    std::shared_ptr<yrd::ISocketMonitor> monitor_;
    std::string publisher_address_;
    std::vector<boost::uuids::uuid> workers_;
    [[maybe_unused]] int high_watermark_;  // kept as given; the sockets use socket_settings_
    bool compression_;
    std::string endpoint_;
    std::shared_ptr<LatencyTracker> latency_tracker_;
    // LZ4 blocks are unpacked on the component thread, in arrival order, by the decompressor
    // stage's own routine.
    std::shared_ptr<yrd::ICompressor> compressor_;
    std::shared_ptr<yrd::ICompressionMetadata> compression_metadata_;
    SocketSettings socket_settings_;
    ServerMessages::Header header_;
    std::atomic<uint64_t> lost_snapshot_ends_{0};
    std::atomic<uint64_t> dropped_messages_{0};
    std::deque<HeldCopy> held_;
    // Messages of the current read batch, sent together once the batch is read, so that a
    // Worker that has emptied its queue is woken once per batch rather than once per message.
    // Both keep their capacity: nothing is allocated per message.
    std::vector<zmq::message_t> out_frames_;
    std::vector<Outgoing> outgoing_;
    // flush_outgoing's chains of each Worker's messages through outgoing_ (indexes), kept too.
    std::vector<size_t> first_for_worker_;
    std::vector<size_t> last_for_worker_;
    std::vector<size_t> next_for_worker_;
    std::vector<size_t> held_per_worker_;
    // Data dropped for each Worker since its queue last took a message; a run is logged when it
    // starts and when it ends.
    std::vector<DropRun> dropping_;
    // The last key spread and its Worker.
    std::string last_key_;
    size_t last_worker_ = 0;
    bool has_last_key_ = false;
};

}  // namespace Quessel
}  // namespace Norvane
