#pragma once

#include <atomic>
#include <cstdint>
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

    // How long the spreading waits for room in a Worker's queue before an end-of-snapshot
    // copy is given up (counted and logged). Data is never waited for: it is dropped when a
    // Worker's queue is full, as with any publisher.
    static constexpr int SNAPSHOT_END_SEND_TIMEOUT_MS = 5000;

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

    // The 64-bit topic hash that picks a message's Worker.
    static uint64_t topic_hash(const void* data, size_t size);

    // The text form of a received message for the debug log, one line per frame as cppzmq
    // prints it, except that every one-time topic in it is cut to its first characters (they
    // are access tokens and may sit in any text frame of a snapshot message).
    static std::string describe(const zmq::multipart_t& message);

protected:
    void create_sockets() override;
    void close_sockets() override;
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    Error handle_connect(zmq::multipart_t& request);
    Error handle_disconnect(zmq::multipart_t& request);
    Error handle_subscription(zmq::multipart_t& request, bool subscribe);

    void on_server_message(zmq::multipart_t& message);
    void spread(zmq::multipart_t& message);
    void send_to_worker(size_t index, zmq::multipart_t& message, uint64_t receive_time,
                        bool snapshot_end);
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
};

}  // namespace Quessel
}  // namespace Norvane
