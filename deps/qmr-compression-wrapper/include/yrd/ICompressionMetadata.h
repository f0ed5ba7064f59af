#pragma once

// The small header carried next to each compressed block.

#include <cstddef>

namespace yrd {

class ICompressionMetadata {
public:
    virtual ~ICompressionMetadata() = default;

    // Number of bytes the header occupies once serialised.
    virtual size_t size() const = 0;

    // Writes the header to destination; false (nothing written) when capacity < size().
    virtual bool serialize(void* destination, size_t capacity) const = 0;

    // Reads the header from source; false (nothing changed) when length < size(). Bytes past
    // size() are ignored.
    virtual bool deserialize(const void* source, size_t length) = 0;
};

}  // namespace yrd
