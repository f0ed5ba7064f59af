#pragma once

namespace MD {

// Type codes of dictionary entries and of MsgT fields on the wire.
// 15 and 21 are unassigned; OPTI_PRICE in a dictionary file is another name for INT.
enum FieldType : unsigned char {
    RAW = 0,
    CHAR = 1,
    INT = 2,
    SHORT = 3,
    FLOAT = 4,
    DOUBLE = 5,
    STRING = 6,
    VECTOR = 7,
    MSG_T = 8,
    DATE = 9,
    TIME = 10,
    FRACTION = 11,
    CHILD_MSG = 12,
    FOLDED_INT = 13,
    BUFFER = 14,
    UINT = 16,
    LONG_INT = 17,
    ULONG_INT = 18,
    INT64 = 19,
    DATETIME = 20,
    EPOCH_NSEC = 22
};

}  // namespace MD
