/*
 * Turns compressed multipart messages arriving on an in-process PAIR socket into the messages
 * packed inside them, and sends those back through the same socket. The poller calls the handler
 * registered in the constructor; it has the frames checked and decompressed, then the payload
 * split, and sends the results in order. The destructor undoes the registration before closing the
 * socket.
 */
#include "yrd/ZmqDecompressor.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "yrd/LockingUuidGenerator.h"
#include "yrd/Poller.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace yrd {

namespace {

enum : size_t { kIdentityFrame = 0, kMetadataFrame = 1, kBlockFrame = 2, kMinFrames = 3 };

}  // namespace

ZmqDecompressor::ZmqDecompressor(const std::shared_ptr<ISocketFactory>& socketFactory,
                                 std::shared_ptr<Poller> poller,
                                 std::shared_ptr<ICompressor> compressor)
    : poller_(std::move(poller)),
      compressor_(std::move(compressor)),
      metadata_(compressor_->createMetadata()),
      address_("inproc://ZmqDecompressor" + LockingUuidGenerator::process().generateString()),
      socket_(socketFactory->createShared(ZMQ_PAIR)) {
    socket_->bind(address_);
    poller_->addSocket(address_, socket_,
                       [this](zmq::multipart_t& message) { handleMessage(message); });
}

ZmqDecompressor::~ZmqDecompressor() {
    // The poller's handler refers to this object: take it out before going, so that a later
    // poll rebuilds its set without it instead of polling a closed socket.
    poller_->removeSocket(socket_);
    socket_->close();
}

void ZmqDecompressor::handleMessage(zmq::multipart_t& message) {
    std::vector<zmq::multipart_t> messages;
    if (!decompressMessage(*compressor_, metadata_, message, messages)) {
        return;
    }
    for (auto& m : messages) {
        // A failed send is logged and the remaining messages are still tried.
        if (!socket_->send(m, 0)) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to send message");
        }
    }
}

// Returns false with `out` empty when frames are missing or the metadata or block is refused. A
// payload that exceeds a limit still returns true, with the messages unpacked before that point.
bool ZmqDecompressor::decompressMessage(ICompressor& compressor,
                                        const std::shared_ptr<ICompressionMetadata>& metadata,
                                        const zmq::multipart_t& message,
                                        std::vector<zmq::multipart_t>& out) {
    out.clear();
    if (message.size() < kMinFrames) {
        return false;
    }
    const zmq::message_t& header = message[kMetadataFrame];
    if (!metadata->deserialize(header.data(), header.size())) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to deserialize metadata");
        return false;
    }
    const zmq::message_t& block = message[kBlockFrame];
    std::vector<char> payload;
    // The compressor takes the block's size as an int; a frame beyond that cannot be a block.
    const int result = block.size() > static_cast<size_t>(INT_MAX)
                           ? ICompressor::FAILED
                           : compressor.decompress(metadata, block.data(),
                                                   static_cast<int>(block.size()), payload);
    if (result != ICompressor::SUCCESS) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Error " << result << ": unable to decompress message with identity "
                          << zarn::printable(message[kIdentityFrame].to_string()));
        return false;
    }
    if (!unpack(payload, out)) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Message with identity "
                                           << zarn::printable(message[kIdentityFrame].to_string())
                                           << " holds more than " << MAX_MESSAGES_PER_PAYLOAD
                                           << " messages or " << MAX_FRAMES_PER_PAYLOAD
                                           << " frames: the rest is dropped");
    }
    return true;
}

// The payload is a run of messages: a count byte, then for each frame a two-byte length and its
// bytes. For example, 02 01 00 41 02 00 42 43 yields one message with the frames "A" and "BC".
// False means a limit was reached; a truncated payload returns true.
bool ZmqDecompressor::unpack(const std::vector<char>& payload, std::vector<zmq::multipart_t>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    const size_t size = payload.size();
    size_t pos = 0;
    size_t frames = 0;
    while (pos < size) {
        const unsigned count = p[pos++];
        if (count == 0) {
            continue;  // nothing to deliver
        }
        // Tested with the announced count before a frame is read, so a message over the limit is
        // left out whole.
        if (out.size() == MAX_MESSAGES_PER_PAYLOAD || frames + count > MAX_FRAMES_PER_PAYLOAD) {
            return false;
        }
        out.emplace_back();
        zmq::multipart_t& current = out.back();
        bool cut = false;
        for (unsigned i = 0; i < count; ++i) {
            // `pos` never passes `size`, so this subtraction cannot wrap around.
            if (size - pos < 2) {
                cut = true;
                break;
            }
            // Low byte first: 2C 01 is 300, and a frame holds at most 65535 bytes.
            const size_t length = static_cast<size_t>(p[pos]) | static_cast<size_t>(p[pos + 1])
                                                                    << 8;
            pos += 2;
            if (size - pos < length) {
                cut = true;
                break;
            }
            current.addmem(p + pos, length);
            pos += length;
        }
        // Counts the frames really added, which are fewer than `count` when the message was cut.
        frames += current.size();
        // A message cut before its first complete frame is dropped; one cut later is kept with the
        // frames it has.
        if (current.empty()) {
            out.pop_back();
        }
        if (cut) {
            break;
        }
    }
    return true;
}

}  // namespace yrd
