// The decompressor stage: compressed messages sent over a real inproc pair come back as the
// messages they hold; bad headers, blocks and payloads are dropped or cut cleanly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "yrd/Lz4Compressor.h"
#include "yrd/Lz4Metadata.h"
#include "yrd/Poller.h"
#include "yrd/ZmqDecompressor.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_Log.h"

namespace {

using Message = std::vector<std::string>;  // one string per frame

// Keeps the text of every log record.
class LogLines {
public:
    // Installs the sink first and clears second, so texts left by an earlier instance, or captured
    // before the clear, do not reach the test. The store is static and thus common to all
    // instances.
    LogLines() : previous_(zarn::Logger::set_sink(&LogLines::sink)) { clear(); }
    ~LogLines() { zarn::Logger::set_sink(previous_); }

    // Returns a copy made under the lock, so a caller can compare it while other records still
    // arrive.
    static std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }

private:
    // The logger takes a plain function and no object, which is why the sink and all it touches
    // are static. The lock covers a whole batch of records, keeping them together in the store.
    static void sink(const zarn::LogRecord* records, size_t count) {
        std::lock_guard<std::mutex> lock(mutex());
        for (size_t i = 0; i < count; ++i) {
            store().push_back(records[i].text);
        }
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> v;
        return v;
    }
    zarn::Logger::Sink previous_;
};

// Takes ints because a value such as 0xFF may not fit a signed char, and a braced list of char
// would then be refused as narrowing; the cast keeps the byte as written.
std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// The record layout the server packs: u8 frame count, then each frame as u16 LE length + bytes.
std::vector<char> pack(const std::vector<Message>& messages) {
    // {"ab", "c"} becomes 02, 02 00 'a' 'b', 01 00 'c'. Callers keep to at most 255 frames a
    // message and 0xFFFF bytes a frame, since the casts drop higher bits and the layout would no
    // longer match the data.
    std::vector<char> out;
    for (const auto& m : messages) {
        out.push_back(static_cast<char>(m.size()));
        for (const auto& frame : m) {
            out.push_back(static_cast<char>(frame.size() & 0xff));
            out.push_back(static_cast<char>(frame.size() >> 8));
            out.insert(out.end(), frame.begin(), frame.end());
        }
    }
    return out;
}

// Copies each frame into a string, so that messages compare by exact content and length, and a
// failed check prints readable text.
Message framesOf(const zmq::multipart_t& m) {
    Message out;
    for (const auto& frame : m) {
        out.push_back(frame.to_string());
    }
    return out;
}

std::vector<Message> framesOf(const std::vector<zmq::multipart_t>& messages) {
    std::vector<Message> out;
    for (const auto& m : messages) {
        out.push_back(framesOf(m));
    }
    return out;
}

// Three frames a message: the topic and two of 20 to 200 digits (20 plus 0 to 180). The engine's
// raw output is used with a remainder, not a standard distribution, so one seed gives the same
// data with every standard library.
std::vector<Message> marketData(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Message> out;
    for (size_t i = 0; i < count; ++i) {
        Message m;
        m.push_back("EQ.XPAR.TICKER" + std::to_string(rng() % 500));  // topic
        for (int f = 0; f < 2; ++f) {
            std::string frame(20 + rng() % 181, '\0');
            for (auto& c : frame) {
                c = static_cast<char>('0' + rng() % 10);
            }
            m.push_back(frame);
        }
        out.push_back(m);
    }
    return out;
}

// Two 8-byte fields in the machine's own byte order: `generic` at offset 0 and the unpacked length
// at offset 8. Tests cut or falsify this string to get bad metadata.
std::string header(uint64_t generic, uint64_t length) {
    std::string out(16, '\0');
    std::memcpy(&out[0], &generic, 8);
    std::memcpy(&out[8], &length, 8);
    return out;
}

// The buffer has LZ4's worst-case size, so compression cannot run out of room; it is then cut to
// the bytes written. A result of 0 or less would give an empty block.
std::string compressBlock(const std::vector<char>& payload) {
    std::string block(LZ4_compressBound(static_cast<int>(payload.size())), '\0');
    const int n = LZ4_compress_default(payload.data(), &block[0], static_cast<int>(payload.size()),
                                       static_cast<int>(block.size()));
    block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return block;
}

zmq::multipart_t multipart(const Message& frames) {
    zmq::multipart_t m;
    for (const auto& f : frames) {
        m.addstr(f);
    }
    return m;
}

// A compressed message as the server sends it.
Message compressed(const std::string& identity, const std::vector<Message>& messages) {
    // The header carries the length of the packed payload before compression, not that of the
    // block: the receiver needs it to know how much to unpack.
    const std::vector<char> payload = pack(messages);
    return {identity, header(0x1122334455667788u, payload.size()), compressBlock(payload)};
}

// --- The payload reader --------------------------------------------------------------------

TEST(DecompressorUnpackTest, SplitsRecordsAndStopsAtTheFirstCut) {
    // The largest length a u16 can hold. The "z" behind it shows that the reader lands exactly on
    // the next frame after 65535 bytes.
    const std::string maxFrame(0xFFFF, 'm');
    const std::vector<char> maxPayload = pack({{maxFrame, "z"}});
    const std::vector<char> manyPayload = pack({Message(255, "f")});
    // A cut record keeps the frames completed before the cut, and yields no message if there are
    // none. In the fourth case the second record announces 3 frames and holds only "b", so {"b"}
    // comes out; in "frame runs past the end" 5 bytes are announced, 4 follow, and nothing does.
    // Note {{""}}, one message with an empty frame, against {}, no message at all.
    const struct {
        const char* name;
        std::vector<char> payload;
        std::vector<Message> expected;
    } cases[] = {
        {"two records",
         bytes({0x02, 0x02, 0x00, 0x61, 0x62, 0x01, 0x00, 0x63, 0x01, 0x00, 0x00}),
         {{"ab", "c"}, {""}}},
        {"empty payload", {}, {}},
        {"record without frames", bytes({0x00, 0x01, 0x01, 0x00, 0x78}), {{"x"}}},
        {"last record announces 3 frames, holds 1",
         bytes({0x01, 0x01, 0x00, 0x61, 0x03, 0x01, 0x00, 0x62}),
         {{"a"}, {"b"}}},
        {"length cut after one byte", bytes({0x02, 0x01, 0x00, 0x61, 0x05}), {{"a"}}},
        {"frame runs past the end", bytes({0x01, 0x05, 0x00, 0x61, 0x62, 0x63, 0x64}), {}},
        {"length 0xFFFF runs past the end", bytes({0x01, 0xFF, 0xFF, 0x61}), {}},
        {"frame count alone at the end", bytes({0x01, 0x00, 0x00, 0x02}), {{""}}},
        {"largest frame", maxPayload, {{maxFrame, "z"}}},
        {"255 frames", manyPayload, {Message(255, "f")}},
    };
    for (const auto& c : cases) {
        // Stale content of out is replaced.
        std::vector<zmq::multipart_t> out(2);
        // True is expected for the cut payloads too: unpack treats a cut as the end of the data,
        // not as a failure.
        EXPECT_TRUE(yrd::ZmqDecompressor::unpack(c.payload, out)) << c.name;
        EXPECT_EQ(framesOf(out), c.expected) << c.name;
    }
}

// The messages differ in frame count and include an empty frame, so cuts fall on frame counts,
// inside lengths, inside bodies and between records.
TEST(DecompressorUnpackTest, EveryPrefixOfAPayloadIsReadWithinBounds) {
    // Cutting a valid payload anywhere yields the whole messages before the cut and then the
    // frames of the cut message that are complete.
    const std::vector<Message> messages = {{"topic", "hdr", "body"}, {"t2", ""}, {"x"}};
    const std::vector<char> payload = pack(messages);
    // The records take 19, 7 and 4 bytes, so the cuts run from 0 to 30, the last being the whole
    // payload. A cut at 10 leaves "topic" and the length of "hdr" without its bytes, which gives
    // {"topic"}.
    for (size_t cut = 0; cut <= payload.size(); ++cut) {
        // A vector of its own rather than a shorter view of the payload: the bytes after the cut
        // are not there to be read by mistake.
        const std::vector<char> prefix(payload.begin(), payload.begin() + cut);
        std::vector<zmq::multipart_t> out;
        yrd::ZmqDecompressor::unpack(prefix, out);
        const auto got = framesOf(out);
        ASSERT_LE(got.size(), messages.size()) << cut;
        for (size_t i = 0; i < got.size(); ++i) {
            const Message& want = messages[i];
            // Needed before the std::equal below, which reads as many elements of `want` as
            // `got[i]` has.
            ASSERT_LE(got[i].size(), want.size()) << cut;
            EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), want.begin())) << cut;
            // Only the last message may be short; one that has another after it must be complete.
            if (i + 1 < got.size()) {
                EXPECT_EQ(got[i], want) << cut;
            }
        }
    }
}

// --- Header and block, without sockets -----------------------------------------------------

TEST(DecompressorMessageTest, RefusedHeadersAndBlocksGiveNothing) {
    LogLines log;
    const std::vector<Message> data = marketData(20, 7);
    const std::vector<char> payload = pack(data);
    const std::string block = compressBlock(payload);
    const std::string good = header(0, payload.size());
    // Each case spoils one thing and leaves the rest good. Messages of fewer than three frames are
    // dropped without a log line. In the corrupt block the literal is split so that the 'a' is not
    // taken as part of the hex escape, and its size of 10 is given because it holds a zero byte
    // that would end it early. An announced length one byte above the real one is already refused,
    // while one below it is accepted as a cut (see TruncatedPayloadSendsWhatPrecedesTheCut).
    const struct {
        const char* name;
        Message message;
        std::vector<std::string> log;
    } cases[] = {
        {"two frames", {"TOPIC", good}, {}},
        {"no frames", {}, {}},
        {"15-byte metadata",
         {"TOPIC", good.substr(0, 15), block},
         {"Unable to deserialize metadata"}},
        {"empty metadata", {"TOPIC", "", block}, {"Unable to deserialize metadata"}},
        {"corrupt block",
         {"TOPIC", good,
          std::string("\x10"
                      "a\x10\x00\x50hello",
                      10)},
         {"Error -1: unable to decompress message with identity TOPIC"}},
        {"truncated block",
         {"TOPIC", good, block.substr(0, block.size() / 2)},
         {"Error -1: unable to decompress message with identity TOPIC"}},
        {"empty block",
         {"TOPIC", good, ""},
         {"Error -1: unable to decompress message with identity TOPIC"}},
        {"length larger than the block holds",
         {"TOPIC", header(0, payload.size() + 1), block},
         {"Error -1: unable to decompress message with identity TOPIC"}},
        {"length of all ones",
         {"TOPIC", header(0, std::numeric_limits<uint64_t>::max()), block},
         {"Error -1: unable to decompress message with identity TOPIC"}},
        {"length above the LZ4 input limit",
         {"TOPIC", header(0, uint64_t{LZ4_MAX_INPUT_SIZE} + 1), block},
         {"Error -1: unable to decompress message with identity TOPIC"}},
        {"length beyond 255 times the block",
         {"TOPIC", header(0, block.size() * 255 + 1), block},
         {"Error -1: unable to decompress message with identity TOPIC"}},
    };
    // One compressor and one metadata object serve all the cases, so a refused message must not
    // spoil them for the next.
    yrd::Lz4Compressor compressor;
    auto metadata = compressor.createMetadata();
    for (const auto& c : cases) {
        LogLines::clear();
        // Starts with one stale message, so that finding it empty afterwards proves that a refusal
        // clears it too.
        std::vector<zmq::multipart_t> out(1);
        EXPECT_FALSE(yrd::ZmqDecompressor::decompressMessage(compressor, metadata,
                                                             multipart(c.message), out))
            << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        // Compares the whole log, so a case that lists no line also checks that nothing was
        // logged.
        EXPECT_EQ(LogLines::texts(), c.log) << c.name;
    }
}

TEST(DecompressorMessageTest, DenseBlocksAndTinyRecordsAreBounded) {
    // A 64 KB block of 16 MiB of zeros once unpacked to 16 million empty messages (11 GB). Now
    // the length is refused, zeros under the limit unpack to nothing, and a payload of tiny
    // records stops at the message or frame limit.
    using yrd::ZmqDecompressor;
    // The smallest record that still yields a message: one frame of length 0, in 3 bytes.
    const std::vector<char> oneFrameRecord = bytes({0x01, 0x00, 0x00});
    std::vector<char> tinyRecords;
    // Ten records past the limit, so that the payload still has data when the reader stops and the
    // cut is logged.
    for (size_t i = 0; i < ZmqDecompressor::MAX_MESSAGES_PER_PAYLOAD + 10; ++i) {
        tinyRecords.insert(tinyRecords.end(), oneFrameRecord.begin(), oneFrameRecord.end());
    }
    const std::vector<char> wideRecord = pack({Message(255, "")});
    // Whole 255-frame records that fit under the frame limit, plus five. The expected count is the
    // rounded-down quotient: a limit of 1000, say, would let 3 records through (765 frames), and
    // the fourth, which would reach 1020, would not be delivered even in part.
    const size_t wideRecords = ZmqDecompressor::MAX_FRAMES_PER_PAYLOAD / 255 + 5;
    std::vector<char> wide;
    for (size_t i = 0; i < wideRecords; ++i) {
        wide.insert(wide.end(), wideRecord.begin(), wideRecord.end());
    }
    const std::string cutLine =
        "Message with identity TOPIC holds more than " +
        std::to_string(ZmqDecompressor::MAX_MESSAGES_PER_PAYLOAD) + " messages or " +
        std::to_string(ZmqDecompressor::MAX_FRAMES_PER_PAYLOAD) + " frames: the rest is dropped";
    // The two payloads of zeros differ only in size. Each zero byte is a record without frames, so
    // 1 MiB of them is accepted and yields no message and no log line, while 16 MiB is refused for
    // its length before it is unpacked.
    const struct {
        const char* name;
        std::vector<char> payload;
        bool accepted;
        size_t messages;
        std::vector<std::string> log;
    } cases[] = {
        {"16 MiB of zeros",
         std::vector<char>(size_t{16} << 20, 0),
         false,
         0,
         {"Error -1: unable to decompress message with identity TOPIC"}},
        {"1 MiB of zeros", std::vector<char>(size_t{1} << 20, 0), true, 0, {}},
        {"one-frame records past the message limit",
         tinyRecords,
         true,
         ZmqDecompressor::MAX_MESSAGES_PER_PAYLOAD,
         {cutLine}},
        {"255-frame records past the frame limit",
         wide,
         true,
         ZmqDecompressor::MAX_FRAMES_PER_PAYLOAD / 255,
         {cutLine}},
    };
    LogLines log;
    yrd::Lz4Compressor compressor;
    auto metadata = compressor.createMetadata();
    for (const auto& c : cases) {
        LogLines::clear();
        std::vector<zmq::multipart_t> out;
        // The header names the true size of the payload, so a refusal here comes from the limit
        // and not from a header that disagrees with its block.
        const Message message = {"TOPIC", header(0, c.payload.size()), compressBlock(c.payload)};
        EXPECT_EQ(ZmqDecompressor::decompressMessage(compressor, metadata, multipart(message), out),
                  c.accepted)
            << c.name;
        EXPECT_EQ(out.size(), c.messages) << c.name;
        // No empty message may reach the caller. ASSERT ends the test at the first one, rather
        // than reporting each of a very long list.
        for (const auto& m : out) {
            ASSERT_FALSE(m.empty()) << c.name;
        }
        EXPECT_EQ(LogLines::texts(), c.log) << c.name;
    }
}

// --- The stage over real inproc sockets ----------------------------------------------------

class DecompressorStageTest : public ::testing::Test {
protected:
    // The order matters: the stage needs the factory and the poller, and the peer can connect only
    // once the stage has its address.
    void SetUp() override {
        factory_ = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1023);
        poller_ = std::make_shared<yrd::Poller>(
            "Subscriber", std::make_shared<yrd::ZmqPollFactory>(), 1000, factory_);
        decompressor_ = std::make_unique<yrd::ZmqDecompressor>(
            factory_, poller_, std::make_shared<yrd::Lz4Compressor>());
        // The owner's end, as a subscriber sets it: no high-water marks.
        peer_ = factory_->createShared(ZMQ_PAIR);
        // 0 means no limit. It is set before connect because the marks apply to connections made
        // afterwards. The tests read results only after `forward` has returned, so all messages of
        // a payload must be able to queue on the pair.
        const int unlimited = 0;
        peer_->setsockopt(ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
        peer_->setsockopt(ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
        // Guards the test against hanging on a message that never comes.
        const int timeoutMs = 10000;
        peer_->setsockopt(ZMQ_RCVTIMEO, &timeoutMs, sizeof(timeoutMs));
        peer_->connect(decompressor_->getAddress());
    }
    // Sockets go before the factory, whose destructor terminates the context and waits until all
    // its sockets are closed; a peer left open would hang the test there.
    // DestroyedStageLeavesThePoller has already done the first two steps itself, so both must bear
    // repeating.
    void TearDown() override {
        peer_->close();
        decompressor_.reset();
        poller_.reset();
        factory_.reset();
    }

    // Forwards one message to the stage and lets the poller hand it to the stage's handler.
    void forward(const Message& frames) {
        // A local copy, since send takes a message it may change and `frames` is const.
        zmq::multipart_t m = multipart(frames);
        ASSERT_TRUE(peer_->send(m, 0));
        // The stage has no thread in this fixture: a message is handled only when the test polls.
        // Requiring exactly 1 also shows that a message to be dropped did reach the stage.
        ASSERT_EQ(poller_->poll(10000), 1);
    }

    Message receive() {
        zmq::multipart_t m;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. At the
        // 10-second time-out the test is marked as failed and an empty message is returned.
        EXPECT_TRUE(peer_->recv(m, 0)) << "nothing came back";
        return framesOf(m);
    }

    // Reads exactly `count` messages and does not look for more; a surplus one would show up as
    // the first result of a later receive.
    std::vector<Message> receive(size_t count) {
        std::vector<Message> out;
        for (size_t i = 0; i < count; ++i) {
            out.push_back(receive());
        }
        return out;
    }

    // Declared first and so destroyed last: the log is still captured while the other members go
    // away.
    LogLines log_;
    std::shared_ptr<yrd::ZmqSocketAdapterFactory> factory_;
    std::shared_ptr<yrd::Poller> poller_;
    std::unique_ptr<yrd::ZmqDecompressor> decompressor_;
    std::shared_ptr<yrd::ISocket> peer_;
};

TEST_F(DecompressorStageTest, AddressIsUniquePerStageAndNamesItsSocket) {
    const std::string& address = decompressor_->getAddress();
    const std::string prefix = "inproc://ZmqDecompressor";
    // 36 characters are the text form of a UUID: 32 hex digits and 4 hyphens. The pattern below
    // also fixes the version digit 4 and the variant digit, 8 to b, of a random one.
    ASSERT_EQ(address.size(), prefix.size() + 36);
    EXPECT_EQ(address.compare(0, prefix.size(), prefix), 0);
    EXPECT_THAT(address.substr(prefix.size()),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                        "[0-9a-f]{12}"));
    EXPECT_THAT(poller_->socketNames(), ::testing::HasSubstr(address));

    // The second stage shares the factory and hence the context, where an inproc name can be bound
    // only once: with equal addresses it could not bind.
    yrd::ZmqDecompressor other(factory_, poller_, std::make_shared<yrd::Lz4Compressor>());
    EXPECT_NE(other.getAddress(), address);
}

TEST_F(DecompressorStageTest, BlockOfMarketDataComesBackAsItsMessages) {
    const std::vector<Message> data = marketData(150, 11);
    Message message = compressed("EQ.XPAR", data);
    message.push_back("frames past the block are ignored");
    forward(message);
    // Compares order as well as content: the 150 messages must arrive as they were packed.
    EXPECT_EQ(receive(data.size()), data);
    EXPECT_TRUE(LogLines::texts().empty());

    // The one metadata object serves the next message too.
    const std::vector<Message> more = marketData(3, 12);
    forward(compressed("EQ.XPAR", more));
    EXPECT_EQ(receive(more.size()), more);
}

TEST_F(DecompressorStageTest, RecordsWithAndWithoutFramesOverThePair) {
    // Two frames "ab" and "c", then a record without frames (which sends nothing), then one
    // empty frame.
    const std::vector<char> payload =
        bytes({0x02, 0x02, 0x00, 0x61, 0x62, 0x01, 0x00, 0x63, 0x00, 0x01, 0x00, 0x00});
    forward({"T", header(0, payload.size()), compressBlock(payload)});
    // Three records give two messages. Anything sent for the record without frames would arrive
    // second, in place of {""}.
    EXPECT_EQ(receive(2), (std::vector<Message>{{"ab", "c"}, {""}}));
}

TEST_F(DecompressorStageTest, TruncatedPayloadSendsWhatPrecedesTheCut) {
    // A last record announcing 3 frames but holding 1.
    std::vector<char> payload = pack({{"one", "two"}});
    const std::vector<char> tail = bytes({0x03, 0x01, 0x00, 0x61});
    payload.insert(payload.end(), tail.begin(), tail.end());
    forward({"T", header(0, payload.size()), compressBlock(payload)});
    EXPECT_EQ(receive(2), (std::vector<Message>{{"one", "two"}, {"a"}}));

    // A header naming fewer bytes than the block holds cuts the payload the same way.
    const std::vector<Message> data = {{"first", "1"}, {"second", "22"}};
    const std::vector<char> full = pack(data);
    // The cut falls in the length of "22": "second" is complete, "22" is not.
    const size_t cut = pack({data[0]}).size() + 1 + 2 + 6 + 1;
    forward({"T", header(0, cut), compressBlock(full)});
    EXPECT_EQ(receive(2), (std::vector<Message>{data[0], {"second"}}));
    // Both cuts pass without a log line, unlike a refused header or block.
    EXPECT_TRUE(LogLines::texts().empty());
}

TEST_F(DecompressorStageTest, DroppedMessagesSendNothing) {
    const std::vector<Message> data = marketData(10, 13);
    const Message good = compressed("EQ.XPAR", data);
    const std::vector<Message> bad = {
        {good[0], good[1]},                                        // two frames: silent
        {good[0], good[1].substr(0, 15), good[2]},                 // short metadata
        {good[0], header(0, uint64_t{1} << 40), good[2]},          // oversized length
        {good[0], good[1], good[2].substr(0, good[2].size() / 3)}  // truncated block
    };
    // Three lines for four messages, as the one with two frames is dropped silently. The order is
    // that of `bad`.
    const std::vector<std::string> expectedLog = {
        "Unable to deserialize metadata",
        "Error -1: unable to decompress message with identity EQ.XPAR",
        "Error -1: unable to decompress message with identity EQ.XPAR"};
    for (const auto& m : bad) {
        forward(m);
    }
    // The first thing to come back belongs to the next good message.
    const std::vector<Message> sentinel = {{"sentinel", "s"}};
    forward(compressed("EQ.XPAR", sentinel));
    EXPECT_EQ(receive(), sentinel[0]);
    EXPECT_EQ(LogLines::texts(), expectedLog);
}

TEST_F(DecompressorStageTest, DestroyedStageLeavesThePoller) {
    // A copy, not a reference: the string must outlive the stage that is destroyed below.
    const std::string address = decompressor_->getAddress();
    peer_->close();
    decompressor_.reset();
    // Checked before any poll: the stage has to take its socket out of the poller while it is
    // being destroyed, not at the next poll.
    EXPECT_THAT(poller_->socketNames(), ::testing::Not(::testing::HasSubstr(address)));
    // The next poll rebuilds its set without the closed socket.
    EXPECT_EQ(poller_->poll(0), 0);
    EXPECT_TRUE(LogLines::texts().empty());
}

// --- Refused sends, through a socket that refuses on demand --------------------------------

class RefusingSocket : public yrd::ISocket {
public:
    using ISocket::recv;
    using ISocket::send;
    using ISocket::setsockopt;

    void setsockopt(int, const void*, size_t) override {}
    void getsockopt(int, void*, size_t*) override {}
    // Refuses a single frame when told to, then accepts again. Accepted frames gather in `current`
    // and move to `sent` as one message at the frame without ZMQ_SNDMORE. A refused frame is not
    // recorded, so a sender that went on with the rest of that message would leave a shortened one
    // in `sent`.
    bool send(zmq::message_t& message, int flags) override {
        if (refuseNext) {
            refuseNext = false;
            return false;
        }
        current.push_back(message.to_string());
        if ((flags & ZMQ_SNDMORE) == 0) {
            sent.push_back(current);
            current.clear();
        }
        return true;
    }
    bool send(zmq::message_t&& message, int flags) override {
        // The named reference is an lvalue, so the call goes to the overload above and not back to
        // this one.
        zmq::message_t& m = message;
        return send(m, flags);
    }
    size_t send(const void*, size_t, int) override { return 0; }
    bool recv(zmq::multipart_t&, int) override { return false; }
    bool recv(zmq::message_t&, int) override { return false; }
    bool recv(zmq::message_t*, int) override { return false; }
    size_t recv(void*, size_t, int) override { return 0; }
    void close() override { closed = true; }
    void bind(const std::string& endpoint) override { bound = endpoint; }
    void unbind(const std::string&) override {}
    void connect(const std::string&) override {}
    void disconnect(const std::string&) override {}
    bool valid() override { return !closed; }

    bool refuseNext = false;
    bool closed = false;
    std::string bound;
    Message current;
    std::vector<Message> sent;
};

// Hands out the same socket at each createShared and keeps a reference to it, so the test can
// steer the socket during the stage's life and inspect it afterwards.
class RefusingFactory : public yrd::ISocketFactory {
public:
    std::unique_ptr<yrd::ISocket> create(int) override { return nullptr; }
    std::shared_ptr<yrd::ISocket> createShared(int type) override {
        EXPECT_EQ(type, ZMQ_PAIR);
        return socket;
    }
    std::shared_ptr<RefusingSocket> socket = std::make_shared<RefusingSocket>();
};

TEST(DecompressorSendTest, RefusedSendIsLoggedAndTheOthersStillGo) {
    LogLines log;
    auto factory = std::make_shared<RefusingFactory>();
    // The poller gets real sockets from its own factory; only the stage is given the refusing one.
    auto zmqFactory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 16);
    auto poller = std::make_shared<yrd::Poller>(
        "Subscriber", std::make_shared<yrd::ZmqPollFactory>(), 1000, zmqFactory);
    {
        // Lives in an inner block so that its destructor has run when `closed` is checked below.
        yrd::ZmqDecompressor stage(factory, poller, std::make_shared<yrd::Lz4Compressor>());
        EXPECT_EQ(factory->socket->bound, stage.getAddress());

        factory->socket->refuseNext = true;  // the first frame of the first message
        // Refusing "a" must also hold back "b", or {"b"} would be the first entry in `sent`. The
        // loss is logged once for the message, and the two after it still go out whole.
        zmq::multipart_t m = multipart(compressed("T", {{"a", "b"}, {"c"}, {"d", "e"}}));
        // Called directly, since the fake socket has no transport through which a poll could
        // deliver the message.
        stage.handleMessage(m);
        EXPECT_EQ(factory->socket->sent, (std::vector<Message>{{"c"}, {"d", "e"}}));
        EXPECT_EQ(LogLines::texts(), std::vector<std::string>{"Unable to send message"});
    }
    EXPECT_TRUE(factory->socket->closed);
}

}  // namespace
