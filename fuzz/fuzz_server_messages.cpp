// Splits arbitrary bytes into a multipart frame set and feeds it to every parser of the binary
// server messages: the entry point for each kind (and an unknown kind), the per-kind dispatch
// functions, the header decoder, every field reader at every index, and the demultiplexer of
// the out-of-band snapshot channel. Every message built is printed. Any read outside a frame
// shows up under AddressSanitizer.
//
// Input layout: byte 0 = frame count (0 to 255); then per frame a 16-bit little-endian length
// followed by that many bytes. Lengths are clamped to the bytes that remain, and missing frames
// are empty, so every input is a valid frame set.
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <zmq_addon.hpp>

#include "protocol/BroadcastMessageHandlerMap.h"
#include "protocol/BroadcastMessageParser.h"
#include "protocol/FinalSnapshotMessage.h"
#include "protocol/MessageDemux.h"
#include "protocol/RecoveryComplete.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotUpdate.h"
#include "zarn/zarn_Log.h"

namespace SM = Norvane::Quessel::ServerMessages;
namespace NQ = Norvane::Quessel;

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

volatile size_t sink;

void discard(const zarn::LogRecord* records, size_t count) {
    // Touch the texts so that formatting cannot be optimised away.
    for (size_t i = 0; i < count; ++i)
        sink = sink + records[i].text.size();
}

Frames split(const uint8_t* data, size_t size) {
    Frames frames;
    if (size == 0)
        return frames;
    const size_t count = data[0];
    size_t pos = 1;
    for (size_t i = 0; i < count; ++i) {
        size_t length = 0;
        if (pos + 2 <= size) {
            length = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
            pos += 2;
        } else {
            pos = size;
        }
        if (length > size - pos)
            length = size - pos;
        frames.emplace_back(data + pos, data + pos + length);
        pos += length;
    }
    return frames;
}

zmq::multipart_t build(const Frames& frames) {
    zmq::multipart_t mp;
    for (const auto& f : frames)
        mp.addmem(f.data(), f.size());
    return mp;
}

void print(const std::shared_ptr<NQ::ServerMessage>& message) {
    if (!message)
        return;
    std::ostringstream os;
    os << *message;
    sink = sink + os.str().size() + message->get_type() + message->get_version() +
           static_cast<size_t>(message->get_source());
    if (auto update = std::dynamic_pointer_cast<NQ::SnapshotUpdate>(message)) {
        sink = sink + update->get_message_binary().size();
    }
}

void read_every_field(const Frames& frames) {
    auto mp = build(frames);
    for (size_t i = 0; i <= frames.size(); ++i) {
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        boost::uuids::uuid id{};
        std::string text;
        std::vector<uint8_t> bytes;
        SM::read_uint16_frame(mp, i, u16);
        SM::read_uint32_frame(mp, i, u32);
        SM::read_uuid_frame(mp, i, id);
        SM::read_string_frame(mp, i, text);
        SM::read_bytes_frame(mp, i, bytes);
        sink = sink + u16 + u32 + id.data[15] + text.size() + bytes.size();
        if (i < frames.size()) {
            SM::Header header;
            SM::parse_header(mp[i], header);
            sink = sink + header.timestamp + header.type;
        }
    }
}

void route(const Frames& frames) {
    using Map = NQ::BroadcastMessageHandlerMap<SM::StreamingType>;
    auto parser = std::make_shared<NQ::BroadcastMessageParser>(SM::STREAMING);
    auto map = std::make_shared<Map>();
    map->set_default_handler([](std::shared_ptr<NQ::ServerMessage>& m) { print(m); });
    map->add_handler<NQ::SnapshotUpdate>(
           SM::SNAPSHOT_UPDATE, [](const std::shared_ptr<NQ::SnapshotUpdate>& m) { print(m); })
        .add_handler<NQ::FinalSnapshotMessage>(
            SM::SNAPSHOT_COMPLETE,
            [](const std::shared_ptr<NQ::FinalSnapshotMessage>& m) { print(m); })
        .add_handler<NQ::FinalSnapshotMessage>(
            SM::SNAPSHOT_ERROR,
            [](const std::shared_ptr<NQ::FinalSnapshotMessage>& m) { print(m); });
    NQ::MessageDemux<zmq::multipart_t&, SM::StreamingType, std::shared_ptr<NQ::ServerMessage>>
        demux(parser, map);
    auto mp = build(frames);
    demux.process(mp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zarn::Logger::set_sink(&discard);
    zarn::Logger::severity = zarn::ZARN_LOG_ALL;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Frames frames = split(data, size);

    // Each parse gets a fresh multipart: a snapshot update takes over one of its frames.
    for (const int source : {0, 1, 2, 3}) {  // streaming, control, recovery, unknown
        auto mp = build(frames);
        print(SM::parse(mp, static_cast<SM::MessageSource>(source)));
    }

    // The dispatch functions under a header taken from any frame, with every type.
    if (!frames.empty()) {
        auto header_frame = build(frames);
        SM::Header header;
        SM::parse_header(header_frame[frames.size() > 1 ? 1 : 0], header);
        for (unsigned type = 0; type < 16; ++type) {
            header.type = static_cast<uint8_t>(type);
            auto control = build(frames);
            print(SM::parse_control(header, control));
            auto streaming = build(frames);
            print(SM::parse_streaming(header, streaming));
            auto recovery = build(frames);
            print(SM::parse_recovery(header, recovery));
        }
        // The recovery channel parses into an object of its own.
        auto recovery = build(frames);
        auto complete = std::make_shared<NQ::RecoveryComplete>();
        if (complete->parse(header, recovery))
            print(complete);
    }

    read_every_field(frames);
    route(frames);
    return 0;
}
