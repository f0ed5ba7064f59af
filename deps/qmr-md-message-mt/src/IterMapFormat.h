#pragma once

#include <atomic>
#include <cstddef>

#include "MessageCodec.h"
#include "md/FieldType.h"
#include "md/IterMap.h"
#include "md/Optimizer.h"
#include "md/PBFormat.h"

namespace MD {

// The IterMap codec: a field is its id, a length prefix for STRING (16-bit, counts the NUL) and
// BUFFER (32-bit), then the payload, little-endian. The dictionary's type of the id gives the
// payload's size, so only a field of an unknown id is stripped.
struct IterMapFormat {
    typedef IterMap Message;
    // Reads go by the dictionary's type: a reload that changes it is seen.
    static constexpr bool kWireTyped = false;
    static constexpr unsigned char kId = PB_ITER_MAP;
    static constexpr size_t kHeader = 1;
    static constexpr char kHeaderBytes[kHeader] = {static_cast<char>(PB_ITER_MAP)};
    static constexpr detail::UpdateTypeTest kUpdateTypeTest = detail::UpdateTypeTest::InPlace;

    static constexpr const char* kErrorPrefix = "IterMap Error: ";
    static constexpr const char* kAddError = "Attempting to ADD a field with incorrect id or type";
    static constexpr const char* kGetError =
        "Attempting to GET a field of incorrect type OR overflow error";
    static constexpr const char* kUpdateError = "Attempting to UPDATE a field with incorrect type";

    // Payload bytes of the types without a length prefix, by dictionary type code.
    static size_t fixedSize(unsigned char type) {
        static const unsigned char kSizes[23] = {0, 1, 4, 2, 4, 8, 0, 0, 0, 4, 4, 12,
                                                 0, 0, 0, 4, 4, 4, 4, 8, 8, 0, 8};
        return type < 23 ? kSizes[type] : 0;
    }
    static size_t prefixWidth(unsigned char type) {
        return type == STRING ? 2 : type == BUFFER ? 4 : 0;
    }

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
        h.recordable = map.lookup(h.id, h.compact, h.type);
        if (!h.recordable)
            h.type = 0;
        h.head = 2 + prefixWidth(h.type);
        if (end - pos < h.head)
            return false;
        if (h.type == STRING) {
            h.length = platform::load_le16(bytes + pos + 2);
        } else if (h.type == BUFFER) {
            h.length = platform::load_le32(bytes + pos + 2);
        } else {
            h.length = fixedSize(h.type);
        }
        return true;
    }

    static unsigned char rawType(const MD_FieldMap&, const detail::FieldHead& h) { return h.type; }

    template <typename T>
    static bool readable(size_t length) {
        return detail::readableLength<T>(length);
    }
    template <typename T>
    static void read(const char* payload, size_t, T& out) {
        detail::getLE(payload, out);
    }
    template <typename T>
    static void write(char* payload, const T& value) {
        detail::putLE(payload, value);
    }

    template <typename T>
    static size_t addSize(const T& value) {
        return detail::widthOf(value);
    }
    // The 16-bit prefix counts the NUL: 65,534 characters at most.
    static bool sizeAllowed(unsigned char code, size_t size) {
        return code != STRING || size <= 0xFFFF;
    }
    static bool lengthFits(unsigned char, size_t) { return true; }
    static size_t headOf(unsigned char code) { return 2 + prefixWidth(code); }
    template <typename T>
    static void encode(char* at, unsigned short id, const T& value, size_t size) {
        constexpr unsigned char code = detail::TypeCode<T>::value;
        platform::store_le16(at, id);
        if (code == STRING)
            platform::store_le16(at + 2, static_cast<uint16_t>(size));
        if (code == BUFFER)
            platform::store_le32(at + 2, static_cast<uint32_t>(size));
        detail::putLE(at + headOf(code), value);
    }
};

}  // namespace MD
