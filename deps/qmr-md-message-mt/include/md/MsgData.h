#pragma once

#include <cstddef>

#include "md/MD_Export.h"

namespace MD {

// The pooled byte buffer of a message: the serialized bytes, header included.
// Storage comes from malloc/realloc and grows in steps of 1024 bytes; it is
// never shrunk, so a buffer reused from a pool keeps its capacity.
struct MD_API MsgData {
    MsgData() = default;
    ~MsgData();
    MsgData(const MsgData&) = delete;
    MsgData& operator=(const MsgData&) = delete;

    char* data = nullptr;
    size_t capacity = 0;
    size_t length = 0;
};

}  // namespace MD
