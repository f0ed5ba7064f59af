#pragma once

#include <atomic>
#include <cstddef>

#include "MessageCodec.h"
#include "md/MsgT.h"
#include "md/Optimizer.h"
#include "md/PBFormat.h"

namespace MD {

// The MsgT codec: an 8-byte field header {id (16), type code (16, only its low byte is used),
// payload length (32)}, all big-endian; numbers big-endian, the two 64-bit time types
// little-endian. The wire type decides every read: the dictionary is not consulted.
struct MsgTFormat {
    typedef MsgT Message;
    // Reads go by the wire type, which the index keeps: the dictionary is not consulted.
    static constexpr bool kWireTyped = true;
    static constexpr unsigned char kId = PB_MSG_T;
    static constexpr size_t kHeader = 4;
    static constexpr char kHeaderBytes[kHeader] = {'N', 'V', 'Q', '1'};
    static constexpr detail::UpdateTypeTest kUpdateTypeTest = detail::UpdateTypeTest::First;

    static constexpr const char* kErrorPrefix = "MsgT Error: ";
    static constexpr const char* kAddError = "Attempting to ADD a field with incorrect id or type!";
    static constexpr const char* kGetError = "Attempting to GET a field of incorrect type!";
    static constexpr const char* kUpdateError =
        "Attempting to UPDATE a field with an incorrect type!";

    static std::atomic<unsigned>& counter() {
        static std::atomic<unsigned> stripped{0};
        return stripped;
    }

    // A field is recorded when its wire type is the dictionary's type of its id.
    static bool decode(const char* bytes, size_t pos, size_t end, const MD_FieldMap& map,
                       detail::FieldHead& h) {
        const char* at = bytes + pos;
        const size_t available = end - pos;
        if (available < 8) {
            // What there is of the header, for the report of the stripped tail.
            if (available >= 2)
                h.id = platform::load_be16(at);
            if (available >= 4)
                h.type = static_cast<unsigned char>(at[3]);
            return false;
        }
        h.id = platform::load_be16(at);
        h.type = static_cast<unsigned char>(at[3]);
        h.head = 8;
        h.length = platform::load_be32(at + 4);
        unsigned char known;
        h.recordable = map.lookup(h.id, h.compact, known) && known == h.type;
        return true;
    }

    static unsigned char rawType(const MD_FieldMap&, const detail::FieldHead& h) { return h.type; }

    template <typename T>
    static bool readable(size_t length) {
        return detail::readableLength<T>(length);
    }
    template <typename T>
    static void read(const char* payload, size_t, T& out) {
        detail::getBE(payload, out);
    }
    template <typename T>
    static void write(char* payload, const T& value) {
        detail::putBE(payload, value);
    }

    template <typename T>
    static size_t addSize(const T& value) {
        return detail::widthOf(value);
    }
    static bool sizeAllowed(unsigned char, size_t) { return true; }
    static bool lengthFits(unsigned char, size_t) { return true; }
    static size_t headOf(unsigned char) { return 8; }
    template <typename T>
    static void encode(char* at, unsigned short id, const T& value, size_t size) {
        platform::store_be16(at, id);
        platform::store_be16(at + 2, detail::TypeCode<T>::value);
        platform::store_be32(at + 4, static_cast<uint32_t>(size));
        detail::putBE(at + 8, value);
    }
};

}  // namespace MD
