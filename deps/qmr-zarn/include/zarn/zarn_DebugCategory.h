#pragma once

#include <cstdint>

#include "zarn/zarn_Export.h"

namespace zarn {

// One bit per debug category; the last two values are combinations.
enum DebugCategory : uint32_t {
    DEB_NONE = 0x0,
    DEB_INIT = 0x1,
    DEB_TRACE = 0x2,
    DEB_INPUT = 0x4,
    DEB_SOCKET_IN = 0x8,
    DEB_QUEUE_IN = 0x10,
    DEB_OUTPUT = 0x20,
    DEB_SOCKET_OUT = 0x40,
    DEB_QUEUE_OUT = 0x80,
    DEB_MAIN = 0x100,
    DEB_MSG_INQ = 0x200,
    DEB_MSG_RESP = 0x400,
    DEB_MSG_UPD = 0x800,
    DEB_MSG_IN = 0x1000,
    DEB_MSG_OUT = 0x2000,
    DEB_TIMER = 0x4000,
    DEB_TIMER_Q = 0x8000,
    DEB_DB_LOOKUP = 0x10000,
    DEB_DB_UPDATE = 0x20000,
    DEB_DB_DELETE = 0x40000,
    DEB_DB_INSERT = 0x80000,
    DEB_JOB1 = 0x100000,
    DEB_JOB2 = 0x200000,
    DEB_RESV0 = 0x400000,
    DEB_RESV1 = 0x800000,
    DEB_RESV2 = 0x1000000,
    DEB_RESV3 = 0x2000000,
    DEB_RESV4 = 0x4000000,
    DEB_RESV5 = 0x8000000,
    DEB_RESV6 = 0x10000000,
    DEB_RESV7 = 0x20000000,
    DEB_APP = 0x40000000,
    DEB_OPEN = 0x80000000,
    DEB_DB_ALL = 0xf0000,
    DEB_ALL = 0xffffffff,
};

// An entry of the category table: its name (without "DEB_") and its mask.
struct DebugCategoryEntry {
    const char* name;
    uint32_t mask;
};

// The category table: NONE, the 32 single bits from INIT to OPEN, DB_ALL, ALL, and an end entry
// with an empty name and mask 0.
ZARN_API extern const DebugCategoryEntry debug_categories[36];

// Name of bit b (0 to 31), or "" for any other b.
ZARN_API const char* debug_bit_name(int bit);

// 1 plus the index of the lowest set bit of value, or 0 for 0.
ZARN_API int lowest_bit(int value);

}  // namespace zarn
