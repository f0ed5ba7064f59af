#pragma once

// What the codecs of the three encodings share: a field's header as decoded, buffer growth,
// the stripped-field report budget, and the value conversions of both byte orders.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <type_traits>
#include <vector>

#include "md/FieldType.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/MsgData.h"
#include "md/Optimizer.h"
#include "platform/ByteOrder.h"

namespace MD {
namespace detail {

// One field as its header describes it.
struct FieldHead {
    unsigned short id = 0;
    unsigned char type = 0;      // dictionary type (IterMap, mInt) or wire type (MsgT)
    size_t head = 0;             // bytes before the payload
    size_t length = 0;           // payload bytes
    unsigned short compact = 0;  // the id's compact dictionary id, when recordable
    bool recordable = false;     // the format's parse rule lets the index record it
};

// The three diagnostic lines that follow every error report of a format.
void printFieldError(unsigned short id, unsigned char type, size_t size);

// Takes one report from a format's budget of 101; false once it is spent.
inline bool takeReport(std::atomic<unsigned>& counter) {
    unsigned seen = counter.load(std::memory_order_relaxed);
    while (seen <= 100) {
        if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Makes room for a message of newLength bytes: capacity grows to the smallest
// multiple of 1024 that holds it and never shrinks.
inline void reserve(MsgData& buf, size_t newLength) {
    if (buf.capacity >= newLength)
        return;
    size_t capacity = (newLength + 1023) / 1024 * 1024;
    char* grown = static_cast<char*>(std::realloc(buf.data, capacity));
    if (grown == nullptr)
        throw std::bad_alloc();
    buf.data = grown;
    buf.capacity = capacity;
}

// Grows the message by n bytes and returns where they start.
inline char* append(MsgData& buf, size_t n) {
    reserve(buf, buf.length + n);
    char* at = buf.data + buf.length;
    buf.length += n;
    return at;
}

// Removes up to n bytes at pos (never past the end); what follows moves down.
inline void removeBytes(MsgData& buf, size_t pos, size_t n) {
    if (pos >= buf.length)
        return;
    n = std::min(n, buf.length - pos);
    std::memmove(buf.data + pos, buf.data + pos + n, buf.length - pos - n);
    buf.length -= n;
}

// --- typed values ---

template <typename T>
struct TypeCode;
template <>
struct TypeCode<char> {
    static constexpr unsigned char value = CHAR;
};
template <>
struct TypeCode<int> {
    static constexpr unsigned char value = INT;
};
template <>
struct TypeCode<long long> {
    static constexpr unsigned char value = INT64;
};
template <>
struct TypeCode<float> {
    static constexpr unsigned char value = FLOAT;
};
template <>
struct TypeCode<double> {
    static constexpr unsigned char value = DOUBLE;
};
template <>
struct TypeCode<MD_Message::String> {
    static constexpr unsigned char value = STRING;
};
template <>
struct TypeCode<MD_Message::Buffer> {
    static constexpr unsigned char value = BUFFER;
};
template <>
struct TypeCode<MD_DateTime> {
    static constexpr unsigned char value = DATETIME;
};
template <>
struct TypeCode<MD_EpochNS> {
    static constexpr unsigned char value = EPOCH_NSEC;
};

// Payload width of the fixed-size values.
inline size_t widthOf(char) {
    return 1;
}
inline size_t widthOf(int) {
    return 4;
}
inline size_t widthOf(long long) {
    return 8;
}
inline size_t widthOf(float) {
    return 4;
}
inline size_t widthOf(double) {
    return 8;
}
inline size_t widthOf(const MD_DateTime&) {
    return 8;
}
inline size_t widthOf(const MD_EpochNS&) {
    return 8;
}
// Payload size of a text: the characters and one NUL.
inline size_t widthOf(const MD_Message::String& s) {
    return size_t(s.length) + 1;
}
inline size_t widthOf(const MD_Message::Buffer& b) {
    return b.length;
}

inline uint32_t bitsOf(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}
inline uint64_t bitsOf(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u;
}
inline float floatOf(uint32_t u) {
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}
inline double doubleOf(uint64_t u) {
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}

// Writes a payload. Texts and buffers may be views into any memory, so they
// are moved, not copied.
inline void putText(char* at, const MD_Message::String& s) {
    if (s.length != 0)
        std::memmove(at, s.data, s.length);
    at[s.length] = '\0';
}
inline void putBytes(char* at, const MD_Message::Buffer& b) {
    if (b.length != 0)
        std::memmove(at, b.data, b.length);
}

// Little-endian values (IterMap, mInt, and the two 64-bit time types of MsgT).
inline void putLE(char* at, char v) {
    *at = v;
}
inline void putLE(char* at, int v) {
    platform::store_le32(at, static_cast<uint32_t>(v));
}
inline void putLE(char* at, long long v) {
    platform::store_le64(at, static_cast<uint64_t>(v));
}
inline void putLE(char* at, float v) {
    platform::store_le32(at, bitsOf(v));
}
inline void putLE(char* at, double v) {
    platform::store_le64(at, bitsOf(v));
}
inline void putLE(char* at, const MD_DateTime& v) {
    MD_DateTime::serialize(at, v);
}
inline void putLE(char* at, const MD_EpochNS& v) {
    platform::store_le64(at, v.get());
}
inline void putLE(char* at, const MD_Message::String& v) {
    putText(at, v);
}
inline void putLE(char* at, const MD_Message::Buffer& v) {
    putBytes(at, v);
}

inline void getLE(const char* at, char& v) {
    v = *at;
}
inline void getLE(const char* at, int& v) {
    v = static_cast<int>(platform::load_le32(at));
}
inline void getLE(const char* at, long long& v) {
    v = static_cast<long long>(platform::load_le64(at));
}
inline void getLE(const char* at, float& v) {
    v = floatOf(platform::load_le32(at));
}
inline void getLE(const char* at, double& v) {
    v = doubleOf(platform::load_le64(at));
}
inline void getLE(const char* at, MD_DateTime& v) {
    MD_DateTime::deserialize(v, at);
}
inline void getLE(const char* at, MD_EpochNS& v) {
    v = MD_EpochNS(platform::load_le64(at));
}

// Big-endian values (MsgT).
inline void putBE(char* at, char v) {
    *at = v;
}
inline void putBE(char* at, int v) {
    platform::store_be32(at, static_cast<uint32_t>(v));
}
inline void putBE(char* at, long long v) {
    platform::store_be64(at, static_cast<uint64_t>(v));
}
inline void putBE(char* at, float v) {
    platform::store_be32(at, bitsOf(v));
}
inline void putBE(char* at, double v) {
    platform::store_be64(at, bitsOf(v));
}
inline void putBE(char* at, const MD_DateTime& v) {
    putLE(at, v);
}
inline void putBE(char* at, const MD_EpochNS& v) {
    putLE(at, v);
}
inline void putBE(char* at, const MD_Message::String& v) {
    putText(at, v);
}
inline void putBE(char* at, const MD_Message::Buffer& v) {
    putBytes(at, v);
}

inline void getBE(const char* at, char& v) {
    v = *at;
}
inline void getBE(const char* at, int& v) {
    v = static_cast<int>(platform::load_be32(at));
}
inline void getBE(const char* at, long long& v) {
    v = static_cast<long long>(platform::load_be64(at));
}
inline void getBE(const char* at, float& v) {
    v = floatOf(platform::load_be32(at));
}
inline void getBE(const char* at, double& v) {
    v = doubleOf(platform::load_be64(at));
}
inline void getBE(const char* at, MD_DateTime& v) {
    getLE(at, v);
}
inline void getBE(const char* at, MD_EpochNS& v) {
    getLE(at, v);
}

// A payload shorter than its type's width fails to read; a text needs its NUL.
template <typename T>
bool readableLength(size_t length) {
    if constexpr (std::is_same<T, MD_Message::Buffer>::value) {
        return true;
    } else if constexpr (std::is_same<T, MD_Message::String>::value) {
        return length >= 1;
    } else {
        return length >= widthOf(T());
    }
}

// When an update tests the type of a field already present.
enum class UpdateTypeTest {
    First,    // before anything else, whatever the sizes
    InPlace,  // only when the value would be written in place
    None      // never: the stored length alone decides
};

}  // namespace detail
}  // namespace MD
