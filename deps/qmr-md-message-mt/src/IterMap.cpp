#include "md/IterMap.h"

#include <iostream>
#include <type_traits>

#include "MessageCodec.h"
#include "md/FieldType.h"
#include "md/MD_FieldMap.h"

namespace MD {

namespace {

using detail::FieldHead;

const char kHeaderBytes[] = {PB_ITER_MAP};

// Payload bytes of the types without a length prefix, by dictionary type code.
size_t fixedSize(unsigned char type) {
    static const unsigned char kSizes[23] = {0, 1, 4, 2, 4, 8, 0, 0, 0, 4, 4, 12,
                                             0, 0, 0, 4, 4, 4, 4, 8, 8, 0, 8};
    return type < 23 ? kSizes[type] : 0;
}

size_t prefixWidth(unsigned char type) {
    return type == STRING ? 2 : type == BUFFER ? 4 : 0;
}

struct IterMapFormat {
    static constexpr size_t kHeader = 1;

    static std::atomic<unsigned>& counter() {
        static std::atomic<unsigned> stripped{0};
        return stripped;
    }

    static bool decode(const char* bytes, size_t pos, size_t end, const MD_FieldMap& map,
                       FieldHead& h) {
        if (end - pos < 2)
            return false;
        h.id = platform::load_le16(bytes + pos);
        unsigned short compact;
        if (!map.lookup(h.id, compact, h.type))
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

    // The type comes from the dictionary: only an unknown id fails.
    static bool record(Optimizer& index, const FieldHead& h, size_t pos) {
        return index.set(h.id, pos);
    }
};

typedef detail::Codec<IterMapFormat> Codec;

void reportError(const char* text) {
    std::cerr << "IterMap Error: " << text << std::endl;
}

// Shared bodies of the typed operations, for every value type.
struct IterMapOps {
    template <typename T>
    static bool get(const MsgData& buf, const Optimizer& index, const MD_FieldMap& map,
                    unsigned short id, T& out) {
        const size_t offset = index.get(id);
        if (offset == 0)
            return false;
        FieldHead h;
        const bool readable = Codec::at(buf, map, offset, h) && Codec::fits(buf, offset, h) &&
                              h.type == detail::TypeCode<T>::value &&
                              (h.type != STRING || h.length >= 1);
        if (!readable) {
            reportError("Attempting to GET a field of incorrect type OR overflow error");
            detail::printFieldError(h.id, h.type, h.length);
            return false;
        }
        const char* payload = buf.data + offset + h.head;
        if constexpr (std::is_same<T, MD_Message::String>::value) {
            out = MD_Message::String{payload, static_cast<unsigned short>(h.length - 1)};
        } else if constexpr (std::is_same<T, MD_Message::Buffer>::value) {
            out = MD_Message::Buffer{payload, static_cast<unsigned short>(h.length)};
        } else {
            detail::getLE(payload, out);
        }
        return true;
    }

    template <typename T>
    static bool add(MsgData& buf, Optimizer& index, unsigned short id, const T& value) {
        if (index.get(id) != 0)
            return false;
        constexpr unsigned char code = detail::TypeCode<T>::value;
        const size_t payload = detail::widthOf(value);
        // The 16-bit prefix counts the NUL: 65,534 characters at most.
        if (code == STRING && payload > 0xFFFF)
            return false;
        const size_t prefix = prefixWidth(code);
        detail::reserve(buf, buf.length + 2 + prefix + payload);
        if (!index.set(id, code, buf.length)) {
            reportError("Attempting to ADD a field with incorrect id or type");
            detail::printFieldError(id, code, payload);
            return false;
        }
        char* at = detail::append(buf, 2 + prefix + payload);
        platform::store_le16(at, id);
        if (code == STRING)
            platform::store_le16(at + 2, static_cast<uint16_t>(payload));
        if (code == BUFFER)
            platform::store_le32(at + 2, static_cast<uint32_t>(payload));
        detail::putLE(at + 2 + prefix, value);
        return true;
    }

    template <typename T>
    static bool update(IterMap& msg, MsgData& buf, Optimizer& index, const MD_FieldMap& map,
                       unsigned short id, const T& value) {
        const size_t offset = index.get(id);
        if (offset == 0)
            return add(buf, index, id, value);
        constexpr unsigned char code = detail::TypeCode<T>::value;
        const size_t size = detail::widthOf(value);
        if (code == STRING && size > 0xFFFF)
            return false;
        FieldHead h;
        // A received field that runs past the end is written anew, never in place.
        if (Codec::at(buf, map, offset, h) && Codec::fits(buf, offset, h) && h.length == size) {
            if (h.type != code) {
                reportError("Attempting to UPDATE a field with incorrect type");
                detail::printFieldError(id, h.type, size);
                return false;
            }
            detail::putLE(buf.data + offset + h.head, value);
            return true;
        }
        msg.erase(id);
        return add(buf, index, id, value);
    }
};

}  // namespace

IterMap::IterMap() : MD_Message(DEFAULT_ALLOCATOR) {
    m_buffer->length = 0;
    Codec::clear(*m_buffer, *m_index);
    m_buffer->data[0] = static_cast<char>(PB_ITER_MAP);
}

IterMap::IterMap(const Allocator& alloc) : MD_Message(alloc) {}

IterMap::~IterMap() = default;

unsigned char IterMap::getPB() const {
    return PB_ITER_MAP;
}

const char* IterMap::getRaw(unsigned short id, unsigned char& type, unsigned int& size) const {
    const size_t offset = m_index->get(id);
    FieldHead h;
    if (offset == 0 || !Codec::at(*m_buffer, *m_map, offset, h) ||
        !Codec::fits(*m_buffer, offset, h)) {
        return nullptr;
    }
    type = h.type;
    size = static_cast<unsigned int>(h.length);
    return m_buffer->data + offset + h.head;
}

std::unique_ptr<MD_Message> IterMap::createEmpty() const {
    return std::unique_ptr<MD_Message>(new IterMap());
}

std::unique_ptr<MD_Message> IterMap::clone() const {
    std::unique_ptr<IterMap> copy(new IterMap(DEFAULT_ALLOCATOR));
    copy->m_buffer->length = 0;
    detail::reserve(*copy->m_buffer, m_buffer->length);
    std::memcpy(copy->m_buffer->data, m_buffer->data, m_buffer->length);
    copy->m_buffer->length = m_buffer->length;
    *copy->m_index = *m_index;
    return copy;
}

std::unique_ptr<MD_Message> IterMap::extract() {
    std::unique_ptr<IterMap> taken(new IterMap(DEFAULT_ALLOCATOR));
    taken->m_buffer.swap(m_buffer);
    taken->m_index.swap(m_index);
    // What is left behind is an empty message of this format.
    Codec::clear(*m_buffer, *m_index);
    m_buffer->data[0] = static_cast<char>(PB_ITER_MAP);
    return taken;
}

bool IterMap::getImpl(unsigned short id, char& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, int& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, long long& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, float& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, double& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, String& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, Buffer& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, MD_DateTime& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool IterMap::getImpl(unsigned short id, MD_EpochNS& out) const {
    return IterMapOps::get(*m_buffer, *m_index, *m_map, id, out);
}

bool IterMap::addImpl(unsigned short id, char value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, int value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, long long value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, float value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, double value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, String value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, Buffer value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, MD_DateTime value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}
bool IterMap::addImpl(unsigned short id, MD_EpochNS value) {
    return IterMapOps::add(*m_buffer, *m_index, id, value);
}

bool IterMap::updateImpl(unsigned short id, char value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, int value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, long long value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, float value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, double value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, String value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, Buffer value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, MD_DateTime value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool IterMap::updateImpl(unsigned short id, MD_EpochNS value) {
    return IterMapOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}

bool IterMap::erase(const std::vector<unsigned short>& ids) {
    return Codec::eraseMany(*this, *m_buffer, *m_index, *m_map, ids);
}
bool IterMap::erase(const std::set<unsigned short>& ids) {
    return Codec::eraseMany(*this, *m_buffer, *m_index, *m_map, ids);
}
bool IterMap::erase(unsigned short id) {
    return Codec::erase(*this, *m_buffer, *m_index, *m_map, id);
}
void IterMap::clear() {
    Codec::clear(*m_buffer, *m_index);
}
bool IterMap::empty() const {
    return m_buffer->length <= IterMapFormat::kHeader;
}
bool IterMap::exists(unsigned short id) const {
    return m_index->get(id) != 0;
}
const char* IterMap::data() const {
    return m_buffer->data;
}
unsigned int IterMap::size() const {
    return static_cast<unsigned int>(m_buffer->length);
}

bool IterMap::fromBytes(const unsigned char* bytes, unsigned int length) {
    return Codec::fromBytes(*this, *m_buffer, *m_index, *m_map, bytes, length, kHeaderBytes);
}

void IterMap::appendFieldIds(std::vector<unsigned short>& ids) const {
    Codec::appendIds(*m_buffer, *m_map, ids);
}

// --- Field ---

unsigned short IterMap::Field::id() const {
    return platform::load_le16(m_at);
}

unsigned char IterMap::Field::type() const {
    const MD_FieldMap& map = MD_FieldMap::instance();
    MD_FieldMap::const_iterator it = map.findById(id());
    return it == map.end() ? 0 : it->type;
}

unsigned int IterMap::Field::size() const {
    const unsigned char t = type();
    if (t == STRING)
        return platform::load_le16(m_at + 2);
    if (t == BUFFER)
        return platform::load_le32(m_at + 2);
    return static_cast<unsigned int>(fixedSize(t));
}

char* IterMap::Field::data_ptr() const {
    return m_at + 2 + prefixWidth(type());
}

IterMap::Field::operator MD_Message::Buffer() const {
    return MD_Message::Buffer{data_ptr(), static_cast<unsigned short>(size())};
}
IterMap::Field::operator MD_Message::String() const {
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
