#include "md/mInt.h"

#include <iostream>
#include <stdexcept>
#include <type_traits>

#include "MessageCodec.h"
#include "md/FieldType.h"
#include "md/MD_FieldMap.h"

namespace MD {

namespace {

using detail::FieldHead;

const char kHeaderBytes[] = {PB_M_INT};
constexpr size_t kMaxLength = 255;

struct mIntFormat {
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
        if (end - pos < 3)
            return false;
        unsigned short compact;
        if (!map.lookup(h.id, compact, h.type))
            h.type = 0;
        h.head = 3;
        h.length = static_cast<unsigned char>(bytes[pos + 2]);
        return true;
    }

    // The type comes from the dictionary: only an unknown id fails.
    static bool record(Optimizer& index, const FieldHead& h, size_t pos) {
        return index.set(h.id, pos);
    }
};

typedef detail::Codec<mIntFormat> Codec;

// Smallest width that carries an INT: 1 byte for 0..127, 2 bytes up to 32,767,
// else 4 bytes.
size_t addWidth(int v) {
    return v >= 0 && v < 128 ? 1 : v >= 0 && v < 32768 ? 2 : 4;
}
template <typename T>
size_t addWidth(const T& v) {
    return detail::widthOf(v);
}

// Least stored length that holds a value of the type; shorter values fail to read.
template <typename T>
bool readableLength(size_t length) {
    if constexpr (std::is_same<T, int>::value) {
        return length == 1 || length == 2 || length == 4;
    } else if constexpr (std::is_same<T, MD_Message::Buffer>::value) {
        return true;
    } else if constexpr (std::is_same<T, MD_Message::String>::value) {
        return length >= 1;
    } else {
        return length >= detail::widthOf(T());
    }
}

struct mIntOps {
    template <typename T>
    static bool get(const MsgData& buf, const Optimizer& index, const MD_FieldMap& map,
                    unsigned short id, T& out) {
        const size_t offset = index.get(id);
        if (offset == 0)
            return false;
        FieldHead h;
        if (!Codec::at(buf, map, offset, h) || !Codec::fits(buf, offset, h) ||
            h.type != detail::TypeCode<T>::value || !readableLength<T>(h.length)) {
            return false;
        }
        const char* value = buf.data + offset + h.head;
        if constexpr (std::is_same<T, MD_Message::String>::value) {
            out = MD_Message::String{value, static_cast<unsigned short>(h.length - 1)};
        } else if constexpr (std::is_same<T, MD_Message::Buffer>::value) {
            out = MD_Message::Buffer{value, static_cast<unsigned short>(h.length)};
        } else if constexpr (std::is_same<T, int>::value) {
            if (h.length == 1) {
                out = static_cast<signed char>(value[0]);
            } else if (h.length == 2) {
                out = static_cast<int16_t>(platform::load_le16(value));
            } else {
                detail::getLE(value, out);
            }
        } else {
            detail::getLE(value, out);
        }
        return true;
    }

    template <typename T>
    static bool add(MsgData& buf, Optimizer& index, unsigned short id, const T& value) {
        if (index.get(id) != 0)
            return false;
        constexpr unsigned char code = detail::TypeCode<T>::value;
        const size_t width = addWidth(value);
        if (!index.set(id, code, buf.length)) {
            std::cerr << "mInt Error: Attempting to ADD a field with incorrect id!" << std::endl;
            detail::printFieldError(id, code, width);
            return false;
        }
        if ((code == STRING || code == BUFFER) && width > kMaxLength) {
            std::cerr << "mInt Error: Attempting to ADD field of length " << width
                      << " which is > max length " << kMaxLength << std::endl;
            index.erase(id);
            return false;
        }
        try {
            detail::reserve(buf, buf.length + 3 + width);
        } catch (...) {
            index.erase(id);
            throw;
        }
        char* at = detail::append(buf, 3 + width);
        platform::store_le16(at, id);
        at[2] = static_cast<char>(width);
        if constexpr (std::is_same<T, int>::value) {
            if (width == 1) {
                at[3] = static_cast<char>(value);
            } else if (width == 2) {
                platform::store_le16(at + 3, static_cast<uint16_t>(value));
            } else {
                detail::putLE(at + 3, value);
            }
        } else {
            detail::putLE(at + 3, value);
        }
        return true;
    }

    // The stored length alone decides an in-place write (INT counts as 4 bytes).
    template <typename T>
    static bool update(mInt& msg, MsgData& buf, Optimizer& index, const MD_FieldMap& map,
                       unsigned short id, const T& value) {
        const size_t offset = index.get(id);
        if (offset == 0)
            return add(buf, index, id, value);
        FieldHead h;
        // A received field that runs past the end is written anew, never in place.
        if (Codec::at(buf, map, offset, h) && Codec::fits(buf, offset, h) &&
            h.length == detail::widthOf(value)) {
            detail::putLE(buf.data + offset + h.head, value);
            return true;
        }
        msg.erase(id);
        return add(buf, index, id, value);
    }
};

}  // namespace

mInt::mInt() : MD_Message(DEFAULT_ALLOCATOR) {
    m_buffer->length = 0;
    Codec::clear(*m_buffer, *m_index);
    m_buffer->data[0] = static_cast<char>(PB_M_INT);
}

mInt::mInt(const Allocator& alloc) : MD_Message(alloc) {}

mInt::~mInt() = default;

unsigned char mInt::getPB() const {
    return PB_M_INT;
}

const char* mInt::getRaw(unsigned short id, unsigned char& type, unsigned int& size) const {
    const size_t offset = m_index->get(id);
    FieldHead h;
    if (offset == 0 || !Codec::at(*m_buffer, *m_map, offset, h) ||
        !Codec::fits(*m_buffer, offset, h)) {
        return nullptr;
    }
    type = m_map->idToType(h.id);
    size = static_cast<unsigned int>(h.length);
    return m_buffer->data + offset + h.head;
}

std::unique_ptr<MD_Message> mInt::createEmpty() const {
    return std::unique_ptr<MD_Message>(new mInt());
}

std::unique_ptr<MD_Message> mInt::clone() const {
    std::unique_ptr<mInt> copy(new mInt(DEFAULT_ALLOCATOR));
    copy->m_buffer->length = 0;
    detail::reserve(*copy->m_buffer, m_buffer->length);
    std::memcpy(copy->m_buffer->data, m_buffer->data, m_buffer->length);
    copy->m_buffer->length = m_buffer->length;
    *copy->m_index = *m_index;
    return copy;
}

std::unique_ptr<MD_Message> mInt::extract() {
    std::unique_ptr<mInt> taken(new mInt(DEFAULT_ALLOCATOR));
    taken->m_buffer.swap(m_buffer);
    taken->m_index.swap(m_index);
    // What is left behind is an empty message of this format.
    Codec::clear(*m_buffer, *m_index);
    m_buffer->data[0] = static_cast<char>(PB_M_INT);
    return taken;
}

bool mInt::getImpl(unsigned short id, char& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, int& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, long long& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, float& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, double& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, String& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, Buffer& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, MD_DateTime& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool mInt::getImpl(unsigned short id, MD_EpochNS& out) const {
    return mIntOps::get(*m_buffer, *m_index, *m_map, id, out);
}

bool mInt::addImpl(unsigned short id, char value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, int value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, long long value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, float value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, double value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, String value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, Buffer value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, MD_DateTime value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}
bool mInt::addImpl(unsigned short id, MD_EpochNS value) {
    return mIntOps::add(*m_buffer, *m_index, id, value);
}

bool mInt::updateImpl(unsigned short id, char value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, int value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, long long value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, float value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, double value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, String value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, Buffer value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, MD_DateTime value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool mInt::updateImpl(unsigned short id, MD_EpochNS value) {
    return mIntOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}

bool mInt::erase(const std::vector<unsigned short>& ids) {
    return Codec::eraseMany(*this, *m_buffer, *m_index, *m_map, ids);
}
bool mInt::erase(const std::set<unsigned short>& ids) {
    return Codec::eraseMany(*this, *m_buffer, *m_index, *m_map, ids);
}
bool mInt::erase(unsigned short id) {
    return Codec::erase(*this, *m_buffer, *m_index, *m_map, id);
}
void mInt::clear() {
    Codec::clear(*m_buffer, *m_index);
}
bool mInt::empty() const {
    return m_buffer->length <= mIntFormat::kHeader;
}
bool mInt::exists(unsigned short id) const {
    return m_index->get(id) != 0;
}
const char* mInt::data() const {
    return m_buffer->data;
}
unsigned int mInt::size() const {
    return static_cast<unsigned int>(m_buffer->length);
}

bool mInt::fromBytes(const unsigned char* bytes, unsigned int length) {
    return Codec::fromBytes(*this, *m_buffer, *m_index, *m_map, bytes, length, kHeaderBytes);
}

void mInt::appendFieldIds(std::vector<unsigned short>& ids) const {
    Codec::appendIds(*m_buffer, *m_map, ids);
}

}  // namespace MD
