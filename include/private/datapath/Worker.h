#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>
#include <zmq_addon.hpp>

#include "Error.h"
#include "channels/ComponentFactories.h"
#include "channels/ZmqComponent.h"
#include "datapath/IDataQueue.h"
#include "datapath/LatencyTracker.h"
#include "datapath/MessageQueue.h"
#include "datapath/NotifyQueue.h"
#include "datapath/QueuedMessage.h"
#include "md/MD_Message.h"
#include "protocol/Header.h"
#include "protocol/ServerMessage.h"
#include "yrd/ISocket.h"
#include "yrd/TimerManager.h"

namespace Norvane {
namespace Quessel {

// Decodes the raw market-data messages that the Subscribers hand it into MD messages and
// queues them for the collector. While a topic waits for its initial snapshot, its live
// updates are held back in a bounded MessageQueue; the snapshot records go to the application
// at once, and when the engine reports the snapshot complete, only the held updates newer than
// their instrument's snapshot record are released.
//
// All data handling and all commands run on the component thread; the NotifyQueue is shared
// with the collector (which drains it) and the timer thread (which flushes it).
class Worker : public ZmqComponent, public IDataQueue {
public:
    // Streaming server messages that are not data: end of snapshot, snapshot error.
    using MessageCallback = std::function<void(const std::shared_ptr<ServerMessage>&)>;
    // Topic, number of snapshot records queued for it, outcome of the release, and the one-time
    // topic the release named (which snapshot of the topic it was).
    using SnapshotCompleteCallback =
        std::function<void(const std::string& topic, unsigned count, const Error& outcome,
                           const std::string& one_time_topic)>;

    Worker(MessageCallback message_callback, SnapshotCompleteCallback snapshot_complete_callback,
           const boost::uuids::uuid& id, int high_watermark, const ComponentFactories& factories,
           std::shared_ptr<LatencyTracker> latency_tracker,
           std::shared_ptr<yrd::TimerManager> timer_manager);
    ~Worker() override;

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    uint64_t get_notify_socket() override;
    bool drain(QueuedBatch& out) override;

protected:
    void create_sockets() override;
    void close_sockets() override;
    Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply) override;
    // Hands the read batch's live updates to the collector.
    int after_poll() override;

private:
    // Live updates wait here for the end of the read batch, or until this many wait, and go to
    // the collector in one push: one lock of its queue per batch instead of per message.
    static constexpr size_t MAX_READY = 64;

    Error handle_connect(zmq::multipart_t& request, bool connect);
    Error handle_set_pending(zmq::multipart_t& request);
    Error handle_unset_pending(zmq::multipart_t& request);
    void handle_snapshot_complete(zmq::multipart_t& request);
    Error release(zmq::multipart_t& request, std::string& one_time_topic, std::string& topic,
                  unsigned& count);

    void on_data(zmq::multipart_t& message);
    void on_live_update(zmq::multipart_t& message, std::unique_ptr<QueuedMessage>& record);
    void on_snapshot_update(zmq::multipart_t& message, std::unique_ptr<QueuedMessage>& record);
    void route(std::unique_ptr<QueuedMessage>& record);
    // Queues the record for the collector, after whatever is ready; false when the output queue
    // was full and the record was dropped.
    bool deliver(std::unique_ptr<QueuedMessage>& record);
    // Queues a live update behind the ready ones, to go to the collector with them.
    void deliver_later(std::unique_ptr<QueuedMessage>& record);
    void flush_ready();
    // Ends the run of drops of a topic's held updates, logging its count, when the hold ends.
    static void end_held_drops(const std::string& topic, MessageQueue& queue);
    // Names a topic's held updates in the lines of their drops.
    static std::string held_queue_name(const std::string& topic, const MessageQueue& queue);

    MessageCallback message_callback_;
    SnapshotCompleteCallback snapshot_complete_callback_;
    std::shared_ptr<yrd::ISocket> sub_socket_;
    std::map<std::string, std::shared_ptr<MessageQueue>> pending_;
    std::map<std::string, std::string> aliases_;
    int high_watermark_;
    NotifyQueue notify_queue_;
    QueuedBatch ready_;
    MD::MD_Message::Allocator allocator_;  // this Worker's own pools: no lock shared per message
    std::shared_ptr<QueuedMessagePool> records_;
    std::shared_ptr<LatencyTracker> latency_tracker_;
    std::shared_ptr<yrd::TimerManager> timer_manager_;
    ServerMessages::Header header_;
    std::string snapshot_one_time_topic_;
};

}  // namespace Quessel
}  // namespace Norvane
