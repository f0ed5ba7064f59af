#pragma once

#include "md/EncodedMessage.h"

namespace MD {

struct MsgTFormat;
// Instantiated once, in the library.
extern template class MD_API EncodedMessage<MsgTFormat>;

// Self-describing encoding (format id 78, header "NVQ1"): each field has an
// 8-byte header {id, type code, payload length}, big-endian, then the payload;
// numbers are big-endian except DATETIME and EPOCH_NSEC (little-endian).
class MD_API MsgT : public EncodedMessage<MsgTFormat> {
public:
    MsgT();
    ~MsgT() override;

private:
    friend class MD_Message;
    friend class EncodedMessage<MsgTFormat>;
    // On the given pools, nothing written: filled by fromBytes or a copy.
    explicit MsgT(const Allocator& alloc);
};

}  // namespace MD
