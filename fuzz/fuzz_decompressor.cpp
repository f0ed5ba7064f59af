// Feeds arbitrary bytes to the decompressor stage's two readers of received data, without
// sockets:
//  - the whole input as a decompressed payload (records of length-prefixed frames);
//  - the input as a compressed message: byte 0 gives the size of the metadata frame (0 to 31),
//    the next bytes are that frame and the rest is the compressed block.
// Any read outside the input, any allocation sized from an unchecked header, any message
// holding more bytes than its payload, any empty message and any payload unpacked past the
// stage's limits shows up under the sanitizers or traps here. Run with a low -rss_limit_mb and
// -malloc_limit_mb, so that an input that inflates a small block into a mass of messages fails.
#include <cstdint>
#include <cstring>
#include <vector>

#include <zmq_addon.hpp>

#include "yrd/Lz4Compressor.h"
#include "yrd/Lz4Metadata.h"
#include "yrd/ZmqDecompressor.h"
#include "zarn/zarn_Log.h"

namespace {

void discard(const zarn::LogRecord*, size_t) {}

// The frames of the unpacked messages are copies of distinct payload bytes, each behind its
// count or length bytes, so together they never exceed the payload. A message without frames
// carries nothing and must not be made: each one costs hundreds of bytes of memory, so a block
// of zeros would otherwise become millions of them.
void checkUnpacked(const std::vector<zmq::multipart_t>& messages, size_t payloadSize) {
    if (messages.size() > yrd::ZmqDecompressor::MAX_MESSAGES_PER_PAYLOAD) {
        __builtin_trap();
    }
    size_t total = 0;
    size_t frames = 0;
    for (const auto& m : messages) {
        if (m.empty()) {
            __builtin_trap();
        }
        total += 1;  // the frame count
        frames += m.size();
        for (const auto& frame : m) {
            total += 2 + frame.size();
        }
    }
    if (total > payloadSize || frames > yrd::ZmqDecompressor::MAX_FRAMES_PER_PAYLOAD) {
        __builtin_trap();
    }
}

void fuzzMetadata(const uint8_t* data, size_t size) {
    yrd::Lz4Metadata metadata;
    if (!metadata.deserialize(data, size)) {
        if (size >= metadata.size()) {
            __builtin_trap();
        }
        return;
    }
    uint8_t out[16];
    if (!metadata.serialize(out, sizeof(out)) || std::memcmp(out, data, sizeof(out)) != 0) {
        __builtin_trap();
    }
}

void fuzzMessage(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const size_t metadataSize = data[0] % 32;
    ++data;
    --size;
    const size_t headerSize = metadataSize < size ? metadataSize : size;

    zmq::multipart_t message;
    message.addstr("FUZZ");
    message.addmem(data, headerSize);
    message.addmem(data + headerSize, size - headerSize);

    static yrd::Lz4Compressor compressor;
    auto metadata = compressor.createMetadata();
    std::vector<zmq::multipart_t> out;
    if (yrd::ZmqDecompressor::decompressMessage(compressor, metadata, message, out)) {
        const auto* lz4 = static_cast<const yrd::Lz4Metadata*>(metadata.get());
        if (lz4->getUncompressedLength() > yrd::Lz4Compressor::MAX_UNCOMPRESSED_LENGTH) {
            __builtin_trap();
        }
        checkUnpacked(out, lz4->getUncompressedLength());
    } else if (!out.empty()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Error lines are expected for most inputs; format them, but write nothing.
    zarn::Logger::set_sink(&discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end lands outside the allocation.
    const std::vector<char> payload(data, data + size);
    std::vector<zmq::multipart_t> messages;
    yrd::ZmqDecompressor::unpack(payload, messages);
    checkUnpacked(messages, size);

    fuzzMetadata(data, size);
    fuzzMessage(data, size);
    return 0;
}
