#pragma once

#include <cstddef>
#include <cstdint>

#include "yrd/ICompressionMetadata.h"

namespace yrd {

// A header of one 64-bit word that is carried through serialisation and never interpreted.
// Serialised as 8 bytes in host byte order.
class GenericMetadata : public ICompressionMetadata {
public:
    GenericMetadata() = default;

    size_t size() const override;
    bool serialize(void* destination, size_t capacity) const override;
    bool deserialize(const void* source, size_t length) override;

private:
    uint64_t genericWord_ = 0;
};

}  // namespace yrd
