#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <type_traits>

#include "MessageCodec.h"
#include "md/FieldType.h"
#include "md/MD_FieldMap.h"
#include "md/Optimizer.h"
#include "md/PBFormat.h"
#include "md/mInt.h"

namespace MD {

// The mInt codec: a field is its id, a one-byte value length and the value, little-endian; an
// INT takes 1, 2 or 4 bytes by value. Types come from the dictionary; strings and buffers hold
// at most 255 bytes. Reads fail silently, and the stored length alone decides an update.
struct mIntFormat {
    typedef mInt Message;
    // Reads go by the dictionary's type: a reload that changes it is seen.
    static constexpr bool kWireTyped = false;
    static constexpr unsigned char kId = PB_M_INT;
    static constexpr size_t kHeader = 1;
    static constexpr char kHeaderBytes[kHeader] = {static_cast<char>(PB_M_INT)};
    static constexpr detail::UpdateTypeTest kUpdateTypeTest = detail::UpdateTypeTest::None;
    static constexpr size_t kMaxLength = 255;

    static constexpr const char* kErrorPrefix = "mInt Error: ";
    static constexpr const char* kAddError = "Attempting to ADD a field with incorrect id!";
    static constexpr const char* kGetError = nullptr;
    static constexpr const char* kUpdateError = nullptr;

    static std::atomic<unsigned>& counter() {
        static std::atomic<unsigned> stripped{0};
        return stripped;
    }

    // A field is recorded when the dictionary knows its id.
    static bool decode(const char* bytes, size_t pos, size_t end, const MD_FieldMap& map,
                       detail::FieldHead& h) {
        if (end - pos < 2)
            return false;
        h.id = platform::load_le16(bytes + pos);
        if (end - pos < 3)
            return false;
        h.recordable = map.lookup(h.id, h.compact, h.type);
        if (!h.recordable)
            h.type = 0;
        h.head = 3;
        h.length = static_cast<unsigned char>(bytes[pos + 2]);
        return true;
    }

    // Asks the dictionary, which throws std::domain_error for an id it does not know.
    static unsigned char rawType(const MD_FieldMap& map, const detail::FieldHead& h) {
        return map.idToType(h.id);
    }

    template <typename T>
    static bool readable(size_t length) {
        if constexpr (std::is_same<T, int>::value) {
            return length == 1 || length == 2 || length == 4;
        } else {
            return detail::readableLength<T>(length);
        }
    }
    template <typename T>
    static void read(const char* value, size_t length, T& out) {
        if constexpr (std::is_same<T, int>::value) {
            if (length == 1) {
                out = static_cast<signed char>(value[0]);
            } else if (length == 2) {
                out = static_cast<int16_t>(platform::load_le16(value));
            } else {
                detail::getLE(value, out);
            }
        } else {
            detail::getLE(value, out);
        }
    }
    // In place only over a value of the same stored length: an INT there has 4 bytes.
    template <typename T>
    static void write(char* value, const T& v) {
        detail::putLE(value, v);
    }

    // Smallest width that carries an INT: 1 byte for 0..127, 2 bytes up to 32,767, else 4.
    static size_t addSize(int v) { return v >= 0 && v < 128 ? 1 : v >= 0 && v < 32768 ? 2 : 4; }
    template <typename T>
    static size_t addSize(const T& value) {
        return detail::widthOf(value);
    }
    static bool sizeAllowed(unsigned char, size_t) { return true; }
    static bool lengthFits(unsigned char code, size_t size) {
        if ((code != STRING && code != BUFFER) || size <= kMaxLength)
            return true;
        std::cerr << kErrorPrefix << "Attempting to ADD field of length " << size
                  << " which is > max length " << kMaxLength << std::endl;
        return false;
    }
    static size_t headOf(unsigned char) { return 3; }
    template <typename T>
    static void encode(char* at, unsigned short id, const T& value, size_t size) {
        platform::store_le16(at, id);
        at[2] = static_cast<char>(size);
        if constexpr (std::is_same<T, int>::value) {
            if (size == 1) {
                at[3] = static_cast<char>(value);
            } else if (size == 2) {
                platform::store_le16(at + 3, static_cast<uint16_t>(value));
            } else {
                detail::putLE(at + 3, value);
            }
        } else {
            detail::putLE(at + 3, value);
        }
    }
};

}  // namespace MD
