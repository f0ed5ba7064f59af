#pragma once

#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "yrd/ICompressionMetadata.h"
#include "yrd/ICompressor.h"
#include "yrd/ISocket.h"
#include "yrd/ISocketFactory.h"

namespace yrd {

class Poller;

// Turns compressed messages back into the messages they hold. A compressed message is
// [identity][metadata][one compressed block][...ignored], and the block decompresses to a run
// of records {u8 frame count N; N x (u16 little-endian length, bytes)}, one record per
// message. A record without frames carries nothing and yields no message.
//
// The stage owns a PAIR socket bound to getAddress() and registered in the owner's Poller: the
// owner forwards each compressed message to it through a PAIR socket of its own and receives
// the unpacked messages back on that same pair, all on the polling thread. The owner's end
// must accept without a high-water mark, since the stage sends without waiting.
class ZmqDecompressor {
public:
    // What one payload may unpack to. A block is at most Lz4Compressor::MAX_UNCOMPRESSED_LENGTH
    // bytes, but every message and frame costs far more memory than the bytes it is read from,
    // so a payload of tiny records is bounded by count as well. Real blocks hold tens to
    // hundreds of records of a few frames each.
    static constexpr size_t MAX_MESSAGES_PER_PAYLOAD = 32768;
    static constexpr size_t MAX_FRAMES_PER_PAYLOAD = 131072;

    // Binds the PAIR socket to a fresh "inproc://ZmqDecompressor<uuid>" address and registers
    // it in poller under that address. Call on the polling thread.
    ZmqDecompressor(const std::shared_ptr<ISocketFactory>& socketFactory,
                    std::shared_ptr<Poller> poller, std::shared_ptr<ICompressor> compressor);
    // Takes the socket out of the poller and closes it. Destroy on the polling thread, or once
    // the poller is no longer polled.
    ~ZmqDecompressor();

    ZmqDecompressor(const ZmqDecompressor&) = delete;
    ZmqDecompressor& operator=(const ZmqDecompressor&) = delete;

    const std::string& getAddress() const { return address_; }

    // The poller's handler: unpacks one compressed message and sends each message it holds,
    // in order, back on the pair. Messages of fewer than three frames are ignored; a bad header
    // or block is logged and the message dropped.
    void handleMessage(zmq::multipart_t& message);

    // Decompresses a compressed message into the messages it holds; no socket involved. False
    // (out empty, one ERROR line) when the header or the block is refused; a message of fewer
    // than three frames also gives false, silently. A payload that holds more than the limits
    // above gives the messages up to them, after one ERROR line.
    static bool decompressMessage(ICompressor& compressor,
                                  const std::shared_ptr<ICompressionMetadata>& metadata,
                                  const zmq::multipart_t& message,
                                  std::vector<zmq::multipart_t>& out);

    // Splits a decompressed payload into messages. Reading stops at the first record that runs
    // past the end of the payload; that record's message keeps the frames read before the
    // cut. Records without frames (also one cut before its first frame) are skipped. False when
    // reading stopped at MAX_MESSAGES_PER_PAYLOAD or MAX_FRAMES_PER_PAYLOAD, with what came
    // before in out.
    static bool unpack(const std::vector<char>& payload, std::vector<zmq::multipart_t>& out);

private:
    std::shared_ptr<Poller> poller_;
    std::shared_ptr<ICompressor> compressor_;
    std::shared_ptr<ICompressionMetadata> metadata_;
    std::string address_;
    std::shared_ptr<ISocket> socket_;
};

}  // namespace yrd
