/*
 * Reads a field in place from the encoded bytes at m_at: a little-endian id, a length prefix for
 * some types, then the payload. The bytes carry no type, so type() looks the id up in the
 * process-wide dictionary on each call, and size() and data_ptr() build on that answer. The
 * conversion operators decode the payload without checking that the type matches.
 */
#include "md/IterMap.h"

#include "IterMapFormat.h"
#include "MessageCodec.h"
#include "md/FieldType.h"
#include "md/MD_FieldMap.h"

namespace MD {

IterMap::IterMap() = default;

IterMap::IterMap(const Allocator& alloc) : EncodedMessage(alloc) {}

IterMap::~IterMap() = default;

// --- Field ---

unsigned short IterMap::Field::id() const {
    return platform::load_le16(m_at);
}

unsigned char IterMap::Field::type() const {
    const MD_FieldMap& map = MD_FieldMap::instance();
    MD_FieldMap::const_iterator it = map.findById(id());
    // An unknown id gives type 0, which has no prefix and a fixed size of 0.
    return it == map.end() ? 0 : it->type;
}

unsigned int IterMap::Field::size() const {
    const unsigned char t = type();
    if (t == STRING)
        return platform::load_le16(m_at + 2);
    if (t == BUFFER)
        return platform::load_le32(m_at + 2);
    return static_cast<unsigned int>(IterMapFormat::fixedSize(t));
}

char* IterMap::Field::data_ptr() const {
    // The payload starts at m_at + 4 for a STRING, m_at + 6 for a BUFFER and m_at + 2 otherwise.
    return m_at + 2 + IterMapFormat::prefixWidth(type());
}

IterMap::Field::operator MD_Message::Buffer() const {
    return MD_Message::Buffer{data_ptr(), static_cast<unsigned short>(size())};
}
IterMap::Field::operator MD_Message::String() const {
    // The stored length counts the terminating NUL, which the returned length leaves out.
    return MD_Message::String{data_ptr(), static_cast<unsigned short>(size() - 1)};
}
IterMap::Field::operator MD_EpochNS() const {
    MD_EpochNS v;
    detail::getLE(data_ptr(), v);
    return v;
}
IterMap::Field::operator char() const {
    return *data_ptr();
}
IterMap::Field::operator int() const {
    int v;
    detail::getLE(data_ptr(), v);
    return v;
}
IterMap::Field::operator float() const {
    float v;
    detail::getLE(data_ptr(), v);
    return v;
}
IterMap::Field::operator double() const {
    double v;
    detail::getLE(data_ptr(), v);
    return v;
}
IterMap::Field::operator long long() const {
    long long v;
    detail::getLE(data_ptr(), v);
    return v;
}

}  // namespace MD
