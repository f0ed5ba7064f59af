#include "md/MsgT.h"

#include <iostream>
#include <type_traits>

#include "MessageCodec.h"
#include "md/FieldType.h"
#include "md/MD_FieldMap.h"

namespace MD {

namespace {

using detail::FieldHead;

const char kHeaderBytes[] = {'N', 'V', 'Q', '1'};

struct MsgTFormat {
    static constexpr size_t kHeader = 4;

    static std::atomic<unsigned>& counter() {
        static std::atomic<unsigned> stripped{0};
        return stripped;
    }

    // Header: id (16), type code (16, only its low byte is used), length (32),
    // all big-endian.
    static bool decode(const char* bytes, size_t pos, size_t end, const MD_FieldMap&,
                       FieldHead& h) {
        const size_t available = end - pos;
        if (available >= 2)
            h.id = platform::load_be16(bytes + pos);
        if (available >= 4)
            h.type = static_cast<unsigned char>(bytes[pos + 3]);
        if (available < 8)
            return false;
        h.head = 8;
        h.length = platform::load_be32(bytes + pos + 4);
        return true;
    }

    // The wire type must be the dictionary's type of the id.
    static bool record(Optimizer& index, const FieldHead& h, size_t pos) {
        return index.set(h.id, h.type, pos);
    }
};

typedef detail::Codec<MsgTFormat> Codec;

void reportError(const char* text) {
    std::cerr << "MsgT Error: " << text << std::endl;
}

// A payload shorter than its type's width fails to read; text needs its NUL.
template <typename T>
bool readableLength(size_t length) {
    if constexpr (std::is_same<T, MD_Message::Buffer>::value) {
        return true;
    } else if constexpr (std::is_same<T, MD_Message::String>::value) {
        return length >= 1;
    } else {
        return length >= detail::widthOf(T());
    }
}

struct MsgTOps {
    template <typename T>
    static bool get(const MsgData& buf, const Optimizer& index, const MD_FieldMap& map,
                    unsigned short id, T& out) {
        const size_t offset = index.get(id);
        if (offset == 0)
            return false;
        FieldHead h;
        const bool readable = Codec::at(buf, map, offset, h) && Codec::fits(buf, offset, h) &&
                              h.type == detail::TypeCode<T>::value && readableLength<T>(h.length);
        if (!readable) {
            reportError("Attempting to GET a field of incorrect type!");
            detail::printFieldError(h.id, h.type, h.length);
            return false;
        }
        const char* payload = buf.data + offset + h.head;
        if constexpr (std::is_same<T, MD_Message::String>::value) {
            out = MD_Message::String{payload, static_cast<unsigned short>(h.length - 1)};
        } else if constexpr (std::is_same<T, MD_Message::Buffer>::value) {
            out = MD_Message::Buffer{payload, static_cast<unsigned short>(h.length)};
        } else {
            detail::getBE(payload, out);
        }
        return true;
    }

    template <typename T>
    static bool add(MsgData& buf, Optimizer& index, unsigned short id, const T& value) {
        if (index.get(id) != 0)
            return false;
        constexpr unsigned char code = detail::TypeCode<T>::value;
        const size_t payload = detail::widthOf(value);
        detail::reserve(buf, buf.length + 8 + payload);
        if (!index.set(id, code, buf.length)) {
            reportError("Attempting to ADD a field with incorrect id or type!");
            detail::printFieldError(id, code, payload);
            return false;
        }
        char* at = detail::append(buf, 8 + payload);
        platform::store_be16(at, id);
        platform::store_be16(at + 2, code);
        platform::store_be32(at + 4, static_cast<uint32_t>(payload));
        detail::putBE(at + 8, value);
        return true;
    }

    // The wire type is tested first, whatever the sizes.
    template <typename T>
    static bool update(MsgT& msg, MsgData& buf, Optimizer& index, const MD_FieldMap& map,
                       unsigned short id, const T& value) {
        const size_t offset = index.get(id);
        if (offset == 0)
            return add(buf, index, id, value);
        constexpr unsigned char code = detail::TypeCode<T>::value;
        const size_t size = detail::widthOf(value);
        FieldHead h;
        const bool complete = Codec::at(buf, map, offset, h);
        if (complete && h.type != code) {
            reportError("Attempting to UPDATE a field with an incorrect type!");
            detail::printFieldError(id, h.type, size);
            return false;
        }
        // A received field that runs past the end is written anew, never in place.
        if (complete && Codec::fits(buf, offset, h) && h.length == size) {
            detail::putBE(buf.data + offset + h.head, value);
            return true;
        }
        msg.erase(id);
        return add(buf, index, id, value);
    }
};

}  // namespace

MsgT::MsgT() : MD_Message(DEFAULT_ALLOCATOR) {
    m_buffer->length = 0;
    Codec::clear(*m_buffer, *m_index);
    std::memcpy(m_buffer->data, kHeaderBytes, sizeof kHeaderBytes);
}

MsgT::MsgT(const Allocator& alloc) : MD_Message(alloc) {}

MsgT::~MsgT() = default;

unsigned char MsgT::getPB() const {
    return PB_MSG_T;
}

const char* MsgT::getRaw(unsigned short id, unsigned char& type, unsigned int& size) const {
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

std::unique_ptr<MD_Message> MsgT::createEmpty() const {
    return std::unique_ptr<MD_Message>(new MsgT());
}

std::unique_ptr<MD_Message> MsgT::clone() const {
    std::unique_ptr<MsgT> copy(new MsgT(DEFAULT_ALLOCATOR));
    copy->m_buffer->length = 0;
    detail::reserve(*copy->m_buffer, m_buffer->length);
    std::memcpy(copy->m_buffer->data, m_buffer->data, m_buffer->length);
    copy->m_buffer->length = m_buffer->length;
    *copy->m_index = *m_index;
    return copy;
}

std::unique_ptr<MD_Message> MsgT::extract() {
    std::unique_ptr<MsgT> taken(new MsgT(DEFAULT_ALLOCATOR));
    taken->m_buffer.swap(m_buffer);
    taken->m_index.swap(m_index);
    // What is left behind is an empty message of this format.
    Codec::clear(*m_buffer, *m_index);
    std::memcpy(m_buffer->data, kHeaderBytes, sizeof kHeaderBytes);
    return taken;
}

bool MsgT::getImpl(unsigned short id, char& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, int& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, long long& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, float& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, double& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, String& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, Buffer& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, MD_DateTime& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}
bool MsgT::getImpl(unsigned short id, MD_EpochNS& out) const {
    return MsgTOps::get(*m_buffer, *m_index, *m_map, id, out);
}

bool MsgT::addImpl(unsigned short id, char value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, int value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, long long value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, float value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, double value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, String value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, Buffer value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, MD_DateTime value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}
bool MsgT::addImpl(unsigned short id, MD_EpochNS value) {
    return MsgTOps::add(*m_buffer, *m_index, id, value);
}

bool MsgT::updateImpl(unsigned short id, char value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, int value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, long long value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, float value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, double value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, String value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, Buffer value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, MD_DateTime value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}
bool MsgT::updateImpl(unsigned short id, MD_EpochNS value) {
    return MsgTOps::update(*this, *m_buffer, *m_index, *m_map, id, value);
}

bool MsgT::erase(const std::vector<unsigned short>& ids) {
    return Codec::eraseMany(*this, *m_buffer, *m_index, *m_map, ids);
}
bool MsgT::erase(const std::set<unsigned short>& ids) {
    return Codec::eraseMany(*this, *m_buffer, *m_index, *m_map, ids);
}
bool MsgT::erase(unsigned short id) {
    return Codec::erase(*this, *m_buffer, *m_index, *m_map, id);
}
void MsgT::clear() {
    Codec::clear(*m_buffer, *m_index);
}
bool MsgT::empty() const {
    return m_buffer->length <= MsgTFormat::kHeader;
}
bool MsgT::exists(unsigned short id) const {
    return m_index->get(id) != 0;
}
const char* MsgT::data() const {
    return m_buffer->data;
}
unsigned int MsgT::size() const {
    return static_cast<unsigned int>(m_buffer->length);
}

bool MsgT::fromBytes(const unsigned char* bytes, unsigned int length) {
    return Codec::fromBytes(*this, *m_buffer, *m_index, *m_map, bytes, length, kHeaderBytes);
}

void MsgT::appendFieldIds(std::vector<unsigned short>& ids) const {
    Codec::appendIds(*m_buffer, *m_map, ids);
}

}  // namespace MD
