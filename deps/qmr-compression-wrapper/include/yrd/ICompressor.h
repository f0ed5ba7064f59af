#pragma once

// A block compressor and the kind of header it carries next to each block.

#include <cstddef>
#include <memory>
#include <vector>

#include "yrd/ICompressionMetadata.h"

namespace yrd {

class ICompressor {
public:
    // Results of compress and decompress.
    static constexpr int SUCCESS = 0;
    static constexpr int FAILED = -1;          // the block operation failed
    static constexpr int WRONG_METADATA = -2;  // the header is not of this compressor's kind

    virtual ~ICompressor() = default;

    // A new, zeroed header of the kind this compressor uses.
    virtual std::shared_ptr<ICompressionMetadata> createMetadata() = 0;

    // Compresses length bytes of source into output and records what decompress needs in
    // metadata.
    virtual int compress(const std::shared_ptr<ICompressionMetadata>& metadata, const void* source,
                         size_t length, std::vector<char>& output) = 0;

    // Decompresses the block of length bytes at source into output, as metadata describes it.
    virtual int decompress(const std::shared_ptr<ICompressionMetadata>& metadata,
                           const void* source, int length, std::vector<char>& output) = 0;
};

}  // namespace yrd
