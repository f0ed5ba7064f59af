#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "yrd/ICompressor.h"

namespace yrd {

// LZ4 raw blocks (no frame header) with an Lz4Metadata header.
class Lz4Compressor : public ICompressor {
public:
    // The largest uncompressed length decompress accepts for one block, whatever its size. A
    // block of market data holds tens to hundreds of records (kilobytes); the length comes from
    // the sender, and a block of zeros LZ4 packs 255 to 1 would otherwise be inflated to
    // whatever the header names.
    static constexpr uint64_t MAX_UNCOMPRESSED_LENGTH = uint64_t{4} << 20;  // 4 MiB

    // The largest uncompressed length decompress accepts for a block of compressedLength
    // bytes: an LZ4 block never expands more than 255 times, and no block more than
    // MAX_UNCOMPRESSED_LENGTH. A header that names more is refused before anything is
    // allocated.
    static uint64_t maxUncompressedLength(size_t compressedLength);

    Lz4Compressor();

    std::shared_ptr<ICompressionMetadata> createMetadata() override;

    // Returns SUCCESS with output holding the block and the metadata's uncompressed length
    // set; FAILED when LZ4 refuses (also for more than LZ4_MAX_INPUT_SIZE bytes, in which case
    // nothing is changed); WRONG_METADATA when metadata is not an Lz4Metadata.
    int compress(const std::shared_ptr<ICompressionMetadata>& metadata, const void* source,
                 size_t length, std::vector<char>& output) override;

    // Returns SUCCESS with output holding exactly the metadata's uncompressed length of bytes;
    // FAILED when the block is corrupt or decodes to fewer bytes, and, with output left empty,
    // when the length is negative or the uncompressed length is above
    // maxUncompressedLength(length); WRONG_METADATA when metadata is not an Lz4Metadata.
    int decompress(const std::shared_ptr<ICompressionMetadata>& metadata, const void* source,
                   int length, std::vector<char>& output) override;

private:
    int acceleration_;
};

}  // namespace yrd
