#pragma once

#include "md/EncodedMessage.h"

namespace MD {

struct mIntFormat;
// Instantiated once, in the library.
extern template class MD_API EncodedMessage<mIntFormat>;

// Compact encoding (format id 6): each field is its 16-bit id, a one-byte value
// length and the value, little-endian; INT values take 1, 2 or 4 bytes by value.
// Types come from the field dictionary; strings and buffers hold at most 255 bytes.
class MD_API mInt : public EncodedMessage<mIntFormat> {
public:
    mInt();
    ~mInt() override;

private:
    friend class MD_Message;
    friend class EncodedMessage<mIntFormat>;
    // On the given pools, nothing written: filled by fromBytes or a copy.
    explicit mInt(const Allocator& alloc);
};

}  // namespace MD
