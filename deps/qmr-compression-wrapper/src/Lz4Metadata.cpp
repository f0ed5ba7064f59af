/*
 * Extends the generic header with a second 8-byte word: the base class checks the buffer and
 * handles bytes 0 to 7, then the uncompressed length is copied at offset 8.
 */
#include "yrd/Lz4Metadata.h"

#include <cstring>

namespace yrd {

size_t Lz4Metadata::size() const {
    return GenericMetadata::size() + sizeof(uncompressedLength_);
}

bool Lz4Metadata::serialize(void* destination, size_t capacity) const {
    if (!GenericMetadata::serialize(destination, capacity)) {
        return false;
    }
    // The qualified call gives 8, this word's offset; an unqualified size() would give 16, past
    // the end of the header.
    std::memcpy(static_cast<char*>(destination) + GenericMetadata::size(), &uncompressedLength_,
                sizeof(uncompressedLength_));
    return true;
}

bool Lz4Metadata::deserialize(const void* source, size_t length) {
    if (!GenericMetadata::deserialize(source, length)) {
        return false;
    }
    std::memcpy(&uncompressedLength_, static_cast<const char*>(source) + GenericMetadata::size(),
                sizeof(uncompressedLength_));
    return true;
}

}  // namespace yrd
