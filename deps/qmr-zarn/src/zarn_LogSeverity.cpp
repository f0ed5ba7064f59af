/*
 * Maps severity levels to padded log labels; negative levels wrap to large indexes and get
 * question marks.
 */
#include "zarn/zarn_LogSeverity.h"

namespace zarn {

const char* severity_name(int level) {
    static const char* const names[] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};
    const unsigned index = static_cast<unsigned>(level);
    return index <= 5 ? names[index] : "?????";
}

}  // namespace zarn
