#include "yrd/Lz4Compressor.h"

#include <lz4.h>

#include <algorithm>

#include "yrd/Lz4Metadata.h"

namespace yrd {

namespace {

// Each byte of an LZ4 block yields at most 255 bytes of output (a run of match-length bytes
// of 255), so no valid block decodes to more than this many times its own size.
constexpr uint64_t kMaxExpansion = 255;

}  // namespace

static_assert(Lz4Compressor::MAX_UNCOMPRESSED_LENGTH <= static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE),
              "a block LZ4 accepts");

uint64_t Lz4Compressor::maxUncompressedLength(size_t compressedLength) {
    const uint64_t limit = MAX_UNCOMPRESSED_LENGTH;
    if (compressedLength >= limit / kMaxExpansion) {
        return limit;
    }
    return std::min<uint64_t>(limit, compressedLength * kMaxExpansion);
}

Lz4Compressor::Lz4Compressor() : acceleration_(1) {}

std::shared_ptr<ICompressionMetadata> Lz4Compressor::createMetadata() {
    return std::make_shared<Lz4Metadata>();
}

int Lz4Compressor::compress(const std::shared_ptr<ICompressionMetadata>& metadata,
                            const void* source, size_t length, std::vector<char>& output) {
    auto* lz4 = dynamic_cast<Lz4Metadata*>(metadata.get());
    if (lz4 == nullptr) {
        return WRONG_METADATA;
    }
    // LZ4 takes its sizes as int; above its input limit there is nothing it would accept.
    if (length > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        return FAILED;
    }
    const int inputSize = static_cast<int>(length);
    output.resize(static_cast<size_t>(LZ4_compressBound(inputSize)));
    const int written =
        LZ4_compress_fast(static_cast<const char*>(source), output.data(), inputSize,
                          static_cast<int>(output.size()), acceleration_);
    if (written <= 0) {
        return FAILED;
    }
    output.resize(static_cast<size_t>(written));
    lz4->setUncompressedLength(length);
    return SUCCESS;
}

int Lz4Compressor::decompress(const std::shared_ptr<ICompressionMetadata>& metadata,
                              const void* source, int length, std::vector<char>& output) {
    auto* lz4 = dynamic_cast<Lz4Metadata*>(metadata.get());
    if (lz4 == nullptr) {
        return WRONG_METADATA;
    }
    // The uncompressed length comes from the sender: check it before allocating anything.
    const uint64_t expected = lz4->getUncompressedLength();
    if (length < 0 || expected > maxUncompressedLength(static_cast<size_t>(length))) {
        output.clear();
        return FAILED;
    }
    const int target = static_cast<int>(expected);  // at most MAX_UNCOMPRESSED_LENGTH
    output.resize(static_cast<size_t>(target));
    const int decoded = LZ4_decompress_safe_partial(static_cast<const char*>(source), output.data(),
                                                    length, target, target);
    if (decoded < 0 || decoded < target) {
        return FAILED;
    }
    return SUCCESS;
}

}  // namespace yrd
