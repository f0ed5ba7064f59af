#pragma once

// What the three encodings share: buffer growth, the parse loop that indexes
// received bytes and strips bad fields, erase, field-id listing, and the value
// conversions. Everything here is a template over a format's traits so that the
// per-field work of a decode is inlined, with no virtual call per field.
//
// A format's traits provide:
//   static constexpr size_t kHeader;             bytes before the first field
//   static std::atomic<unsigned>& counter();     its stripped-field report counter
//   static bool decode(const char* bytes, size_t pos, size_t end, const MD_FieldMap&,
//                      FieldHead&);              false when the field's header (id and
//                                                length prefix) does not fit before end
//   static bool record(Optimizer&, const FieldHead&, size_t pos);

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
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
    unsigned char type = 0;  // dictionary type (IterMap, mInt) or wire type (MsgT)
    size_t head = 0;         // bytes before the payload
    size_t length = 0;       // payload bytes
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

// --- the shared message operations ---

template <typename F>
struct Codec {
    // Empty message: capacity for the header, length = header, index reset.
    static void clear(MsgData& buf, Optimizer& index) {
        reserve(buf, F::kHeader);
        buf.length = F::kHeader;
        index.clear();
    }

    // The field at offset, if its header lies within the message.
    static bool at(const MsgData& buf, const MD_FieldMap& map, size_t offset, FieldHead& h) {
        return offset < buf.length && F::decode(buf.data, offset, buf.length, map, h);
    }

    // True when a field whose header was decoded at offset ends within the message.
    static bool fits(const MsgData& buf, size_t offset, const FieldHead& h) {
        return h.head + h.length <= buf.length - offset;
    }

    // Indexes the fields from pos to the end, stripping those that cannot be
    // recorded and an incomplete tail.
    static void parse(const MD_Message& msg, MsgData& buf, Optimizer& index, const MD_FieldMap& map,
                      size_t pos) {
        bool stripped = false;
        while (pos < buf.length) {
            FieldHead h;
            const bool complete = F::decode(buf.data, pos, buf.length, map, h);
            if (complete && F::record(index, h, pos)) {
                // A payload that runs past the end ends the loop; its read fails.
                pos += h.head + h.length;
                continue;
            }
            stripped = true;
            if (takeReport(F::counter())) {
                std::cerr << "Error: Bad Field on wire!  Skipping!" << std::endl;
                printFieldError(h.id, h.type, h.length);
            }
            const size_t rest = buf.length - pos;
            removeBytes(buf, pos, complete ? std::min(h.head + h.length, rest) : rest);
        }
        if (stripped && F::counter().load(std::memory_order_relaxed) <= 100) {
            // Printed into a stream of its own: the printer sets its stream's field width, which
            // on the shared std::cerr would race with parsers on other threads.
            std::ostringstream report;
            report << "Remainder of message after stripping fields:" << '\n'
                   << "  " << msg << '\n';
            std::cerr << report.str() << std::flush;
        }
    }

    static bool fromBytes(const MD_Message& msg, MsgData& buf, Optimizer& index,
                          const MD_FieldMap& map, const unsigned char* bytes, unsigned int length,
                          const char* header) {
        if (bytes == nullptr)
            return false;
        buf.length = 0;
        index.clear();
        // Fewer bytes than a header are completed with the format's own header,
        // so that fields are never placed over it.
        reserve(buf, std::max<size_t>(length, F::kHeader));
        if (length != 0)
            std::memcpy(buf.data, bytes, length);
        for (size_t i = length; i < F::kHeader; ++i)
            buf.data[i] = header[i];
        buf.length = std::max<size_t>(length, F::kHeader);
        parse(msg, buf, index, map, F::kHeader);
        return true;
    }

    // Removes one field's bytes (to the end of the message when it runs past it).
    static size_t fieldSpan(const MsgData& buf, const MD_FieldMap& map, size_t offset) {
        FieldHead h;
        if (offset >= buf.length)
            return 0;
        const size_t rest = buf.length - offset;
        if (!F::decode(buf.data, offset, buf.length, map, h))
            return rest;
        return std::min(h.head + h.length, rest);
    }

    static bool erase(const MD_Message& msg, MsgData& buf, Optimizer& index, const MD_FieldMap& map,
                      unsigned short id) {
        if (buf.length <= F::kHeader)
            return false;
        const size_t offset = index.get(id);
        if (offset == 0)
            return false;
        index.erase(id);
        // An offset at or past the end (a field appended inside the claimed payload of a
        // received field that ran past the end, and cut away with it) has no bytes left.
        if (offset >= buf.length)
            return true;
        removeBytes(buf, offset, fieldSpan(buf, map, offset));
        index.erase_from(offset);
        parse(msg, buf, index, map, offset);
        return true;
    }

    template <typename Ids>
    static bool eraseMany(const MD_Message& msg, MsgData& buf, Optimizer& index,
                          const MD_FieldMap& map, const Ids& ids) {
        if (buf.length <= F::kHeader)
            return false;
        if (ids.empty())
            return true;
        std::vector<size_t> positions;
        positions.reserve(ids.size());
        for (unsigned short id : ids) {
            const size_t offset = index.get(id);
            if (offset != 0)
                positions.push_back(offset);
        }
        const size_t gathered = positions.size();
        if (gathered == 0)
            return false;
        for (unsigned short id : ids)
            index.erase(id);
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        // Offsets at or past the end have no bytes left to remove.
        while (!positions.empty() && positions.back() >= buf.length)
            positions.pop_back();
        if (positions.empty()) {
            index.erase_from(buf.length);
            return gathered == ids.size();
        }

        // One pass: every kept run of bytes moves down once.
        size_t write = positions.front();
        size_t read = positions.front();
        for (size_t pos : positions) {
            if (pos < read || pos >= buf.length)
                continue;
            std::memmove(buf.data + write, buf.data + read, pos - read);
            write += pos - read;
            read = pos + fieldSpan(buf, map, pos);
        }
        std::memmove(buf.data + write, buf.data + read, buf.length - read);
        buf.length = write + (buf.length - read);
        index.erase_from(positions.front());
        parse(msg, buf, index, map, positions.front());
        return gathered == ids.size();
    }

    static void appendIds(const MsgData& buf, const MD_FieldMap& map,
                          std::vector<unsigned short>& ids) {
        size_t pos = F::kHeader;
        while (pos < buf.length) {
            FieldHead h;
            if (!F::decode(buf.data, pos, buf.length, map, h))
                break;
            ids.push_back(h.id);
            pos += h.head + h.length;
        }
    }
};

}  // namespace detail
}  // namespace MD
