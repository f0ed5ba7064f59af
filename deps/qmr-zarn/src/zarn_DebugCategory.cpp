/*
 * Names the debug categories and converts between mask bits and table positions. The table starts
 * with the empty mask, so bit n has its name at index n + 1, and the aggregate masks follow the 32
 * single bits. Reordering entries would therefore give bits wrong names.
 */
#include "zarn/zarn_DebugCategory.h"

namespace zarn {

const DebugCategoryEntry debug_categories[36] = {
    {"NONE", DEB_NONE},
    {"INIT", DEB_INIT},
    {"TRACE", DEB_TRACE},
    {"INPUT", DEB_INPUT},
    {"SOCKET_IN", DEB_SOCKET_IN},
    {"QUEUE_IN", DEB_QUEUE_IN},
    {"OUTPUT", DEB_OUTPUT},
    {"SOCKET_OUT", DEB_SOCKET_OUT},
    {"QUEUE_OUT", DEB_QUEUE_OUT},
    {"MAIN", DEB_MAIN},
    {"MSG_INQ", DEB_MSG_INQ},
    {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},
    {"MSG_IN", DEB_MSG_IN},
    {"MSG_OUT", DEB_MSG_OUT},
    {"TIMER", DEB_TIMER},
    {"TIMER_Q", DEB_TIMER_Q},
    {"DB_LOOKUP", DEB_DB_LOOKUP},
    {"DB_UPDATE", DEB_DB_UPDATE},
    {"DB_DELETE", DEB_DB_DELETE},
    {"DB_INSERT", DEB_DB_INSERT},
    {"JOB1", DEB_JOB1},
    {"JOB2", DEB_JOB2},
    {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},
    {"RESV2", DEB_RESV2},
    {"RESV3", DEB_RESV3},
    {"RESV4", DEB_RESV4},
    {"RESV5", DEB_RESV5},
    {"RESV6", DEB_RESV6},
    {"RESV7", DEB_RESV7},
    {"APP", DEB_APP},
    {"OPEN", DEB_OPEN},
    {"DB_ALL", DEB_DB_ALL},
    {"ALL", DEB_ALL},
    {"", 0},
};

const char* debug_bit_name(int bit) {
    return (bit >= 0 && bit < 32) ? debug_categories[bit + 1].name : "";
}

// Counts from 1, so 0 can mean that no bit is set: 8 gives 4. Callers subtract 1 to get a bit
// number.
int lowest_bit(int value) {
    if (value == 0) {
        return 0;
    }
    // Unsigned, so that a value with only the top bit set shifts down in zeros and gives 32.
    const auto v = static_cast<unsigned>(value);
    int index = 0;
    while (((v >> index) & 1u) == 0) {
        ++index;
    }
    return index + 1;
}

}  // namespace zarn
