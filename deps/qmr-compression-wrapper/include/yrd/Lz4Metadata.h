#pragma once

#include <cstddef>
#include <cstdint>

#include "yrd/GenericMetadata.h"

namespace yrd {

// The generic word followed by the length of the data before compression: 16 bytes, both
// words in host byte order.
class Lz4Metadata : public GenericMetadata {
public:
    Lz4Metadata() = default;

    size_t size() const override;
    bool serialize(void* destination, size_t capacity) const override;
    bool deserialize(const void* source, size_t length) override;

    uint64_t getUncompressedLength() const { return uncompressedLength_; }
    void setUncompressedLength(uint64_t length) { uncompressedLength_ = length; }

private:
    uint64_t uncompressedLength_ = 0;
};

}  // namespace yrd
