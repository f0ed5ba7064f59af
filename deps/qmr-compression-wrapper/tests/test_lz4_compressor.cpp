// The LZ4 compressor and its metadata: the 16-byte header layout, round trips, and what a
// corrupt block or a header naming an impossible length does.

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yrd/GenericMetadata.h"
#include "yrd/Lz4Compressor.h"
#include "yrd/Lz4Metadata.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer is sized by the virtual size(), so the result is 8 bytes for a GenericMetadata and 16
// for an Lz4Metadata. A refused serialize is recorded as a failure, but the zero-filled buffer is
// still returned.
Bytes serialized(const yrd::ICompressionMetadata& metadata) {
    Bytes out(metadata.size());
    EXPECT_TRUE(metadata.serialize(out.data(), out.size()));
    return out;
}

// Market data as the stage carries it: records of a frame count and length-prefixed frames.
std::vector<char> recordsPayload(size_t records, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so the same arguments build the
    // same payload on each run.
    std::mt19937 rng(seed);
    std::vector<char> out;
    for (size_t r = 0; r < records; ++r) {
        out.push_back(3);
        for (int f = 0; f < 3; ++f) {
            // The length is 20 to 200, so it fits the low byte; the prefix is still two bytes, low
            // byte first whatever the host order.
            const uint16_t len = static_cast<uint16_t>(20 + rng() % 181);
            out.push_back(static_cast<char>(len & 0xff));
            out.push_back(static_cast<char>(len >> 8));
            // The text is 18 to 20 characters long and is repeated to fill the frame, so even the
            // shortest frame holds it once in full. The repetition is what gives LZ4 matches to
            // encode.
            const std::string text = "EUR/USD bid=1.08" + std::to_string(rng() % 1000) + " ";
            for (uint16_t i = 0; i < len; ++i) {
                out.push_back(text[i % text.size()]);
            }
        }
    }
    return out;
}

// Random bytes leave LZ4 next to nothing to match, so the block comes out about as large as the
// input. That relies on compress sizing its output by LZ4_compressBound rather than by the input
// length.
std::vector<char> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<char> out(n);
    for (auto& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

TEST(Lz4MetadataTest, SizesAreEightAndSixteen) {
    EXPECT_EQ(yrd::GenericMetadata().size(), 8u);
    EXPECT_EQ(yrd::Lz4Metadata().size(), 16u);
}

TEST(Lz4MetadataTest, SerializesGenericWordThenLengthInHostOrder) {
    yrd::Lz4Metadata metadata;
    metadata.setUncompressedLength(300);
    // 300 is 0x012C, so on a little-endian host the length word starts with 0x2C, 0x01. The first
    // eight bytes are the generic word, still zero.
    EXPECT_EQ(serialized(metadata), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C,
                                           0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(Lz4MetadataTest, DeserializeChecksLengthAndReadsOnlyTheFirstSixteenBytes) {
    // Eight bytes of generic word, eight of length, then eight 0xEE bytes that must not show up in
    // either word.
    const Bytes wire = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x01, 0x02, 0x03, 0x04,
                        0x05, 0x06, 0x07, 0x08, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // 8 bytes would satisfy the generic header alone, 15 is one short of the full header, 16 fits
    // exactly, and 24 includes the trailing bytes.
    const struct {
        size_t length;
        bool accepted;
    } cases[] = {{0, false}, {8, false}, {15, false}, {16, true}, {24, true}};
    for (const auto& c : cases) {
        yrd::Lz4Metadata metadata;
        // A nonzero start value tells a header that was left alone from one that was reset to
        // zero.
        metadata.setUncompressedLength(7);
        EXPECT_EQ(metadata.deserialize(wire.data(), c.length), c.accepted) << c.length;
        if (c.accepted) {
            EXPECT_EQ(metadata.getUncompressedLength(), 0x0807060504030201u) << c.length;
            EXPECT_EQ(serialized(metadata), Bytes(wire.begin(), wire.begin() + 16)) << c.length;
        } else {
            // A refused header leaves both words as they were.
            Bytes expected(16, 0);
            // Byte 8 is the lowest byte of the length word on a little-endian host, so it holds
            // the 7 set above.
            expected[8] = 7;
            EXPECT_EQ(serialized(metadata), expected) << c.length;
        }
    }
}

TEST(Lz4MetadataTest, SerializeRefusesShortBufferWithoutWriting) {
    yrd::Lz4Metadata metadata;
    metadata.setUncompressedLength(300);
    // 8 bytes would hold the generic word alone; the whole header is refused.
    for (size_t capacity : {0u, 8u, 15u}) {
        // The generic word is zero here, so a partial write would store zeros; the 0xAB fill makes
        // even those visible.
        Bytes buffer(16, 0xAB);
        EXPECT_FALSE(metadata.serialize(buffer.data(), capacity)) << capacity;
        EXPECT_EQ(buffer, Bytes(16, 0xAB)) << capacity;
    }
}

TEST(Lz4MetadataTest, GenericMetadataCarriesItsWordThroughEightBytes) {
    const Bytes wire = {1, 2, 3, 4, 5, 6, 7, 8};
    yrd::GenericMetadata metadata;
    // One byte short is refused, and the same object must still accept the full eight bytes
    // afterwards.
    EXPECT_FALSE(metadata.deserialize(wire.data(), 7));
    ASSERT_TRUE(metadata.deserialize(wire.data(), wire.size()));
    EXPECT_EQ(serialized(metadata), wire);
}

TEST(Lz4CompressorTest, CreateMetadataGivesZeroedLz4Header) {
    yrd::Lz4Compressor compressor;
    auto metadata = compressor.createMetadata();
    ASSERT_NE(std::dynamic_pointer_cast<yrd::Lz4Metadata>(metadata), nullptr);
    EXPECT_EQ(serialized(*metadata), Bytes(16, 0));
    // This compares pointers: each call must return its own object, otherwise the header of one
    // block would be overwritten by the next.
    EXPECT_NE(compressor.createMetadata(), metadata);
}

TEST(Lz4CompressorTest, RoundTripsRestoreInputAndRecordLength) {
    const struct {
        const char* name;
        std::vector<char> data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"market records", recordsPayload(150, 1)},
        {"random 64 KiB", randomBytes(65536, 2)},
        {"zeros 4 MiB", std::vector<char>(4u << 20, 0)},
    };
    // One compressor serves all the cases, since what belongs to a block is kept in the metadata
    // and the output vector, not in the compressor.
    yrd::Lz4Compressor compressor;
    for (const auto& c : cases) {
        auto metadata = compressor.createMetadata();
        // The generic word travels untouched through compress.
        Bytes preset = {9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_TRUE(metadata->deserialize(preset.data(), preset.size()));

        std::vector<char> block;
        ASSERT_EQ(compressor.compress(metadata, c.data.data(), c.data.size(), block), 0) << c.name;
        // Even empty input yields a block: LZ4 encodes it as a single zero token.
        ASSERT_FALSE(block.empty()) << c.name;
        Bytes header = serialized(*metadata);
        uint64_t length = 0;
        // The length word starts at offset 8 and is in host order, so a plain copy reads it back.
        std::memcpy(&length, header.data() + 8, 8);
        EXPECT_EQ(length, c.data.size()) << c.name;
        EXPECT_EQ(Bytes(header.begin(), header.begin() + 8),
                  Bytes(preset.begin(), preset.begin() + 8))
            << c.name;

        // Decoded through a fresh header read from the wire bytes, as a receiver does.
        auto received = compressor.createMetadata();
        ASSERT_TRUE(received->deserialize(header.data(), header.size()));
        // The stale contents must be replaced whether the output shrinks, as for the empty and
        // one-byte cases, or grows.
        std::vector<char> restored(3, 'z');
        ASSERT_EQ(
            compressor.decompress(received, block.data(), static_cast<int>(block.size()), restored),
            0)
            << c.name;
        EXPECT_EQ(restored, c.data) << c.name;
    }
}

TEST(Lz4CompressorTest, BlocksFromLz4ItselfDecode) {
    const std::vector<char> data = recordsPayload(60, 3);
    std::vector<char> block(LZ4_compressBound(static_cast<int>(data.size())));
    // A block made by LZ4 directly carries no length, so the header is filled in by hand below.
    // The vector keeps its worst-case size, which is why n and not block.size() is passed to
    // decompress.
    const int n = LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                                       static_cast<int>(block.size()));
    ASSERT_GT(n, 0);
    yrd::Lz4Compressor compressor;
    auto metadata = std::make_shared<yrd::Lz4Metadata>();
    metadata->setUncompressedLength(data.size());
    std::vector<char> out;
    ASSERT_EQ(compressor.decompress(metadata, block.data(), n, out), 0);
    EXPECT_EQ(out, data);
}

TEST(Lz4CompressorTest, ZeroUncompressedLengthGivesEmptyOutput) {
    yrd::Lz4Compressor compressor;
    auto metadata = compressor.createMetadata();
    // A lone zero token is a valid empty block. With a block length of 0 the largest accepted
    // length is 0 * 255 = 0, and the header's 0 does not exceed it, so the second call succeeds
    // too.
    const char block[] = {0x00};
    std::vector<char> out(5, 'q');
    EXPECT_EQ(compressor.decompress(metadata, block, 1, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(compressor.decompress(metadata, block, 0, out), 0);
    EXPECT_TRUE(out.empty());
}

// Gives each test a valid block with its header, so that a case fails only through what it
// changes. GoogleTest builds a new fixture per test, so changes to metadata_ do not carry over to
// the next one.
class Lz4DecompressFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = recordsPayload(100, 4);
        metadata_ = std::make_shared<yrd::Lz4Metadata>();
        // A fatal failure in SetUp keeps the test body from running on an unusable block.
        ASSERT_EQ(compressor_.compress(metadata_, data_.data(), data_.size(), block_), 0);
    }
    // Overwrites the length in the shared header, so each case has to name its own. blockLength is
    // separate from the vector so that a case can claim a shorter or a negative size without
    // altering the block.
    int decompressWith(uint64_t length, const std::vector<char>& block, int blockLength,
                       std::vector<char>& out) {
        metadata_->setUncompressedLength(length);
        return compressor_.decompress(metadata_, block.data(), blockLength, out);
    }

    yrd::Lz4Compressor compressor_;
    std::shared_ptr<yrd::Lz4Metadata> metadata_;
    std::vector<char> data_;
    std::vector<char> block_;
};

TEST_F(Lz4DecompressFailureTest, CorruptTruncatedOrShortBlocksFail) {
    // One literal 'a', then a match 16 bytes back, before the start of the output.
    const std::vector<char> farOffset = {0x10, 'a', 0x10, 0x00, 0x50, 'h', 'e', 'l', 'l', 'o'};
    const int full = static_cast<int>(block_.size());
    // The far offset and the half block pass the expansion check and fail in decoding. One byte
    // allows at most 255 bytes, while the payload has at least 100 * 67 = 6700, so that case is
    // refused before LZ4 runs. The last case decodes fully but ends one byte below the target.
    const struct {
        const char* name;
        const std::vector<char>& block;
        int blockLength;
        uint64_t length;
    } cases[] = {
        {"offset before output", farOffset, 10, 10},
        {"truncated block", block_, full / 2, data_.size()},
        {"one byte left", block_, 1, data_.size()},
        {"header names more than the block holds", block_, full, data_.size() + 1},
    };
    for (const auto& c : cases) {
        std::vector<char> out;
        EXPECT_EQ(decompressWith(c.length, c.block, c.blockLength, out), -1) << c.name;
    }
}

TEST_F(Lz4DecompressFailureTest, ImpossibleLengthsAreRefusedBeforeAllocating) {
    const int full = static_cast<int>(block_.size());
    const uint64_t cap = yrd::Lz4Compressor::maxUncompressedLength(block_.size());
    // The true length has to be within the cap, otherwise the cases below would not show that the
    // changed length or block size causes the refusal.
    ASSERT_GE(cap, data_.size());
    // 2^32 cast to int would typically become 0 and pass as an empty block, so the check has to
    // come before the cast. Likewise -1 must be caught before it is converted to size_t, where it
    // would become huge and earn the full 4 MiB limit.
    const struct {
        const char* name;
        uint64_t length;
        int blockLength;
    } cases[] = {
        {"all ones", std::numeric_limits<uint64_t>::max(), full},
        {"2^63", uint64_t{1} << 63, full},
        {"int overflow", uint64_t{1} << 32, full},
        {"above LZ4 input limit", uint64_t{LZ4_MAX_INPUT_SIZE} + 1, full},
        {"above the block limit", yrd::Lz4Compressor::MAX_UNCOMPRESSED_LENGTH + 1, full},
        {"more than 255 times the block", cap + 1, full},
        {"nonzero from an empty block", 1, 0},
        {"negative block length", data_.size(), -1},
    };
    for (const auto& c : cases) {
        std::vector<char> out(4, 'q');
        EXPECT_EQ(decompressWith(c.length, block_, c.blockLength, out), -1) << c.name;
        // clear() empties the vector but keeps its capacity, so a capacity still at 4 shows that
        // no resize to the named length took place.
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(out.capacity(), 4u) << c.name;  // nothing was allocated from the header
    }
}

TEST(Lz4CompressorTest, DenseBlocksDecodeUpToTheBlockLimitOnly) {
    // Zeros compress as far as LZ4 goes: a block of the largest accepted length still passes
    // the expansion check, and a larger one (16 MiB in a 64 KB block) is refused before
    // anything is allocated.
    const uint64_t limit = yrd::Lz4Compressor::MAX_UNCOMPRESSED_LENGTH;
    // From 4194304 / 255 = 16448 block bytes upwards the cap is the fixed limit. All three blocks
    // are at least that large, so the fixed limit and not the expansion ratio decides each result.
    const struct {
        const char* name;
        size_t zeros;
        int result;
    } cases[] = {
        {"at the limit", static_cast<size_t>(limit), 0},
        {"16 MiB", size_t{16} << 20, -1},
        {"one byte over", static_cast<size_t>(limit) + 1, -1},
    };
    yrd::Lz4Compressor compressor;
    for (const auto& c : cases) {
        const std::vector<char> zeros(c.zeros, 0);
        auto metadata = compressor.createMetadata();
        std::vector<char> block;
        // compress has no 4 MiB limit of its own, so the oversized inputs succeed here and are
        // refused only by decompress.
        ASSERT_EQ(compressor.compress(metadata, zeros.data(), zeros.size(), block), 0) << c.name;
        std::vector<char> out;
        EXPECT_EQ(
            compressor.decompress(metadata, block.data(), static_cast<int>(block.size()), out),
            c.result)
            << c.name;
        EXPECT_EQ(out.size(), c.result == 0 ? zeros.size() : 0u) << c.name;
        if (c.result != 0) {
            // out started without storage, so a capacity of 0 proves that the refusal came before
            // the resize.
            EXPECT_EQ(out.capacity(), 0u) << c.name;
        }
    }
    // Large blocks get the limit directly, without multiplying their size by 255, so the product
    // cannot overflow.
    EXPECT_EQ(yrd::Lz4Compressor::maxUncompressedLength(size_t{1} << 40), limit);
}

TEST(Lz4CompressorTest, InputAboveLz4LimitIsRefusedUntouched) {
    yrd::Lz4Compressor compressor;
    auto metadata = std::make_shared<yrd::Lz4Metadata>();
    // The 5 and the two 'q' bytes are markers: compress must return before it resizes the output
    // or records a length.
    metadata->setUncompressedLength(5);
    std::vector<char> out(2, 'q');
    const char byte = 0;
    // LZ4 is never reached: the length alone is refused, so one byte of source suffices.
    EXPECT_EQ(compressor.compress(metadata, &byte, size_t{LZ4_MAX_INPUT_SIZE} + 1, out), -1);
    EXPECT_EQ(out, std::vector<char>(2, 'q'));
    EXPECT_EQ(metadata->getUncompressedLength(), 5u);
}

TEST(Lz4CompressorTest, MetadataOfAnotherKindIsRefused) {
    yrd::Lz4Compressor compressor;
    const std::vector<char> data = recordsPayload(5, 6);
    std::vector<char> block;
    auto lz4 = compressor.createMetadata();
    // The block is valid, so in the loop only the kind of header can cause the refusal.
    ASSERT_EQ(compressor.compress(lz4, data.data(), data.size(), block), 0);

    // A GenericMetadata is the base of Lz4Metadata but not one itself, so the dynamic_cast gives
    // null for it just as it does for the empty pointer.
    for (std::shared_ptr<yrd::ICompressionMetadata> other :
         {std::shared_ptr<yrd::ICompressionMetadata>(std::make_shared<yrd::GenericMetadata>()),
          std::shared_ptr<yrd::ICompressionMetadata>()}) {
        std::vector<char> out(3, 'q');
        EXPECT_EQ(compressor.compress(other, data.data(), data.size(), out), -2);
        EXPECT_EQ(out, std::vector<char>(3, 'q'));
        EXPECT_EQ(compressor.decompress(other, block.data(), static_cast<int>(block.size()), out),
                  -2);
        // Unlike a refused length, which clears the output, a header of the wrong kind leaves it
        // as it was.
        EXPECT_EQ(out, std::vector<char>(3, 'q'));
    }
}

}  // namespace
