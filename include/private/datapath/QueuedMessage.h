#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "md/MD_Message.h"
#include "md/PooledStorage.h"

namespace Norvane {
namespace Quessel {

// The field that carries a live update's server timestamp (MSG_GENESIS).
constexpr unsigned short MSG_GENESIS_FIELD = 1409;

struct QueuedMessageStorage;
using QueuedMessagePool = MD::ReusableContainer<QueuedMessageStorage>;

// One decoded market-data message on its way to the application. Always owned through
// std::unique_ptr<QueuedMessage> and moved from queue to queue, never copied. Producers queue
// only records that hold a message.
class QueuedMessage {
public:
    QueuedMessage() = default;
    QueuedMessage(const QueuedMessage&) = delete;
    QueuedMessage& operator=(const QueuedMessage&) = delete;

    // Decodes `frame` into `message` (any previous message is destroyed first). False, with
    // `message` empty, when the bytes are not a message of a known format.
    bool set_message(const zmq::message_t& frame, const MD::MD_Message::Allocator& allocator);

    // `topic` := the frame's bytes / the given bytes.
    void set_topic(const zmq::message_t& frame);
    void set_topic(const char* data, size_t size);

    // Fills fields 4, 13129, VENDOR_SYMBOL (1010) and ISO_CODE (17) from the topic. False, with
    // nothing changed, when header_version is not 1, the topic does not parse or the record
    // holds no message. A field the process's dictionary does not know is left out (see
    // set_genesis).
    bool set_topic_fields(int header_version);

    // MSG_GENESIS := the server's timestamp (ns since 1970), when the dictionary knows the field.
    // Without it the write would fail all the same, and the message library would report the
    // failure on the standard error stream for every record: a session without a field map is
    // reported once in the log instead (by the Worker).
    void set_genesis(uint64_t server_timestamp);

    std::string topic;
    uint64_t timestamp = 0;     // server header timestamp, ns since 1970 (0 from the channels)
    uint64_t receive_time = 0;  // when the Subscriber received it, ns since 1970 (0: channels)
    std::unique_ptr<MD::MD_Message> message;

    // Records are made in pooled storage: new (pool) takes it from a producer's own pool, plain
    // new from a process-wide one. A record freed inside an MD::PoolReturnBatch goes back at the
    // end of the batch.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::shared_ptr<QueuedMessagePool>& pool);
    static void operator delete(void* p);
    static void operator delete(void* p, const std::shared_ptr<QueuedMessagePool>& pool);
};

struct QueuedMessageStorage : MD::PooledBlock<sizeof(QueuedMessage)> {};

// The messages of one hand-over between threads, in arrival order. A vector, so that a queue
// and the batch it is drained into swap their storage and keep it: a deque allocated and freed
// a block every 64 messages at each hop.
using QueuedBatch = std::vector<std::unique_ptr<QueuedMessage>>;

}  // namespace Quessel
}  // namespace Norvane
