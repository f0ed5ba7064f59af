#pragma once

#include <cstddef>
#include <ostream>

#include "zarn/zarn_Export.h"

namespace zarn {

// Argument of the hex-dump inserter: rows of 16 bytes with their offset and a text column.
struct HexDump {
    const void* data;
    size_t length;
    size_t offset;      // number printed for the first byte; 0 also asks for a leading line end
    size_t max_length;  // at most this many bytes are dumped
};

// Writes the dump and flushes the stream; the stream's format state is restored.
ZARN_API std::ostream& operator<<(std::ostream& os, const HexDump& dump);

}  // namespace zarn
