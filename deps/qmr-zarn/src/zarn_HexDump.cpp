/*
 * Streams a memory block as rows of sixteen bytes: offset, hex values with a gap after the eighth,
 * then printable ASCII between bars. Output stops at the smaller of the block's length and its
 * maximum, and the caller's stream formatting is put back at the end.
 */
#include "zarn/zarn_HexDump.h"

#include <algorithm>
#include <cstdint>
#include <iomanip>

namespace zarn {

namespace {

void write_text_column(std::ostream& os, const char* column) {
    os << "  |";
    os.write(column, 16);
    os << "|\n";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const HexDump& dump) {
    const size_t n = std::min(dump.length, dump.max_length);
    const auto* bytes = static_cast<const unsigned char*>(dump.data);

    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill();
    const std::streamsize width = os.width();
    os << std::hex << std::setfill('0');

    // Only a dump starting at offset 0 opens a new line; one with a later offset continues
    // directly.
    if (dump.offset == 0) {
        os << '\n';
    }
    char column[16];
    size_t col = 0;
    size_t offset = dump.offset;
    for (size_t i = 0; i < n; ++i, ++offset) {
        if (col == 0) {
            os << std::setw(4) << static_cast<uint32_t>(offset) << "    ";
        }
        const unsigned char byte = bytes[i];
        os << std::setw(2) << static_cast<unsigned>(byte) << ' ';
        if (col == 7) {
            os << ' ';
        }
        column[col] = (byte >= 0x20 && byte < 0x7f) ? static_cast<char>(byte) : '.';
        if (++col == 16) {
            write_text_column(os, column);
            col = 0;
        }
    }
    if (col != 0) {
        // The middle gap is written after the eighth byte, so a shorter row still lacks it. Five
        // bytes get this space plus eleven blank cells.
        if (col <= 7) {
            os << ' ';
        }
        for (size_t k = col; k < 16; ++k) {
            os << "   ";
            column[k] = ' ';
        }
        write_text_column(os, column);
    }

    os.flags(flags);
    os.fill(fill);
    os.width(width);
    os.flush();
    return os;
}

}  // namespace zarn
