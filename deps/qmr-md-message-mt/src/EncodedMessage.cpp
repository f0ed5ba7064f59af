#include "md/EncodedMessage.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>
#include <type_traits>

#include "IterMapFormat.h"
#include "MessageCodec.h"
#include "MsgTFormat.h"
#include "mIntFormat.h"
#include "md/MD_FieldMap.h"

namespace MD {

namespace {

using detail::FieldHead;

template <typename F>
void reportError(const char* text) {
    std::cerr << F::kErrorPrefix << text << std::endl;
}

// The field at offset, if its header lies within the message.
template <typename F>
bool fieldAt(const MsgData& buf, const MD_FieldMap& map, size_t offset, FieldHead& h) {
    return offset < buf.length && F::decode(buf.data, offset, buf.length, map, h);
}

// True when a field whose header was decoded at offset ends within the message.
bool fits(const MsgData& buf, size_t offset, const FieldHead& h) {
    return h.head + h.length <= buf.length - offset;
}

}  // namespace

template <typename F>
EncodedMessage<F>::EncodedMessage() : MD_Message(DEFAULT_ALLOCATOR) {
    m_buffer->length = 0;
    clear();
    writeHeader();
}

template <typename F>
EncodedMessage<F>::EncodedMessage(const Allocator& alloc) : MD_Message(alloc) {}

template <typename F>
EncodedMessage<F>::~EncodedMessage() = default;

template <typename F>
void EncodedMessage<F>::writeHeader() {
    std::memcpy(m_buffer->data, F::kHeaderBytes, F::kHeader);
}

template <typename F>
unsigned char EncodedMessage<F>::getPB() const {
    return F::kId;
}

template <typename F>
const char* EncodedMessage<F>::getRaw(unsigned short id, unsigned char& type,
                                      unsigned int& size) const {
    size_t offset = 0;
    if (const Optimizer::Entry* e = recorded(id, offset)) {
        type = e->type;
        size = e->length;
        return m_buffer->data + e->offset + e->head;
    }
    FieldHead h;
    if (offset == 0 || !fieldAt<F>(*m_buffer, *m_map, offset, h) || !fits(*m_buffer, offset, h))
        return nullptr;
    type = F::rawType(*m_map, h);
    size = static_cast<unsigned int>(h.length);
    return m_buffer->data + offset + h.head;
}

template <typename F>
std::unique_ptr<MD_Message> EncodedMessage<F>::createEmpty() const {
    return std::unique_ptr<MD_Message>(new typename F::Message());
}

template <typename F>
std::unique_ptr<MD_Message> EncodedMessage<F>::clone() const {
    std::unique_ptr<typename F::Message> copy(new typename F::Message(DEFAULT_ALLOCATOR));
    copy->m_buffer->length = 0;
    detail::reserve(*copy->m_buffer, m_buffer->length);
    std::memcpy(copy->m_buffer->data, m_buffer->data, m_buffer->length);
    copy->m_buffer->length = m_buffer->length;
    *copy->m_index = *m_index;
    return copy;
}

template <typename F>
std::unique_ptr<MD_Message> EncodedMessage<F>::extract() {
    std::unique_ptr<typename F::Message> taken(new typename F::Message(DEFAULT_ALLOCATOR));
    taken->m_buffer.swap(m_buffer);
    taken->m_index.swap(m_index);
    // What is left behind is an empty message of this format.
    clear();
    writeHeader();
    return taken;
}

// --- reads, appends and updates, for every value type ---

// Entries are kept right through every change of the bytes: fromBytes and the erase operations
// record what they parse, appends what they write, and in-place updates keep a field's header.
// A dictionary reloaded since may have given the field's compact id to another field: the slot
// then holds an entry of another id, which answers for nothing, so the field reads as absent
// rather than as the other field. It may also type the field otherwise (IterMap and mInt read by
// the dictionary's type), and an entry recorded with only its offset (Optimizer::set) has no
// lengths: in both cases the read decodes the field's header from the bytes under the current
// dictionary.
template <typename F>
inline const Optimizer::Entry* EncodedMessage<F>::recorded(unsigned short id,
                                                           size_t& offset) const {
    unsigned short compact;
    unsigned char type;
    if (!m_map->lookup(id, compact, type))
        return nullptr;
    const Optimizer::Entry* e = m_index->find(compact, id);
    if (e == nullptr)
        return nullptr;
    offset = e->offset;
    const bool current = F::kWireTyped || e->type == type;
    // The payload may run past the end of received bytes (it is indexed but not readable).
    if (!current || size_t(e->offset) + e->head + e->length > m_buffer->length)
        return nullptr;
    return e;
}

template <typename F>
template <typename T>
bool EncodedMessage<F>::read(unsigned short id, T& out) const {
    size_t offset = 0;
    const Optimizer::Entry* e = recorded(id, offset);
    if (e != nullptr && e->type == detail::TypeCode<T>::value &&
        F::template readable<T>(e->length)) {
        deliver(m_buffer->data + e->offset + e->head, e->length, out);
        return true;
    }
    return offset != 0 && readAt(offset, out);
}

template <typename F>
template <typename T>
bool EncodedMessage<F>::readAt(size_t offset, T& out) const {
    const MsgData& buf = *m_buffer;
    FieldHead h;
    const bool readable = fieldAt<F>(buf, *m_map, offset, h) && fits(buf, offset, h) &&
                          h.type == detail::TypeCode<T>::value && F::template readable<T>(h.length);
    if (!readable) {
        if (F::kGetError != nullptr) {
            reportError<F>(F::kGetError);
            detail::printFieldError(h.id, h.type, h.length);
        }
        return false;
    }
    deliver(buf.data + offset + h.head, h.length, out);
    return true;
}

template <typename F>
template <typename T>
void EncodedMessage<F>::deliver(const char* payload, size_t length, T& out) {
    if constexpr (std::is_same<T, String>::value) {
        out = String{payload, static_cast<unsigned short>(length - 1)};
    } else if constexpr (std::is_same<T, Buffer>::value) {
        out = Buffer{payload, static_cast<unsigned short>(length)};
    } else {
        F::read(payload, length, out);
    }
}

template <typename F>
template <typename T>
bool EncodedMessage<F>::append(unsigned short id, const T& value) {
    MsgData& buf = *m_buffer;
    Optimizer& index = *m_index;
    unsigned short compact = 0;
    unsigned char type = 0;
    const bool known = m_map->lookup(id, compact, type);
    if (known && index.find(compact, id) != nullptr)
        return false;
    constexpr unsigned char code = detail::TypeCode<T>::value;
    const size_t size = F::addSize(value);
    if (!F::sizeAllowed(code, size))
        return false;
    // The field starts where the message ends, which its index entry must be able to hold.
    if (!known || type != code || buf.length > Optimizer::MAX_OFFSET) {
        reportError<F>(F::kAddError);
        detail::printFieldError(id, code, size);
        return false;
    }
    if (!F::lengthFits(code, size))
        return false;
    const size_t head = F::headOf(code);
    detail::reserve(buf, buf.length + head + size);
    index.record(compact,
                 Optimizer::Entry{static_cast<uint32_t>(buf.length), static_cast<uint32_t>(size),
                                  id, static_cast<unsigned char>(head), code});
    F::encode(detail::append(buf, head + size), id, value, size);
    return true;
}

template <typename F>
template <typename T>
bool EncodedMessage<F>::replace(unsigned short id, const T& value) {
    using detail::UpdateTypeTest;
    MsgData& buf = *m_buffer;
    const size_t offset = m_index->get(id);
    if (offset == 0)
        return append(id, value);
    constexpr unsigned char code = detail::TypeCode<T>::value;
    const size_t size = detail::widthOf(value);
    if (!F::sizeAllowed(code, size))
        return false;
    FieldHead h;
    const bool complete = fieldAt<F>(buf, *m_map, offset, h);
    // A received field that runs past the end is written anew, never in place.
    const bool inPlace = complete && fits(buf, offset, h) && h.length == size;
    const bool typeTested = F::kUpdateTypeTest == UpdateTypeTest::First     ? complete
                            : F::kUpdateTypeTest == UpdateTypeTest::InPlace ? inPlace
                                                                            : false;
    if (typeTested && h.type != code) {
        reportError<F>(F::kUpdateError);
        detail::printFieldError(id, h.type, size);
        return false;
    }
    if (inPlace) {
        F::write(buf.data + offset + h.head, value);
        return true;
    }
    erase(id);
    return append(id, value);
}

// Each typed slot of MD_Message forwards to the template of its kind.
#define MD_TYPED_SLOTS(T)                                              \
    template <typename F>                                              \
    bool EncodedMessage<F>::getImpl(unsigned short id, T& out) const { \
        return read(id, out);                                          \
    }                                                                  \
    template <typename F>                                              \
    bool EncodedMessage<F>::addImpl(unsigned short id, T value) {      \
        return append(id, value);                                      \
    }                                                                  \
    template <typename F>                                              \
    bool EncodedMessage<F>::updateImpl(unsigned short id, T value) {   \
        return replace(id, value);                                     \
    }

MD_TYPED_SLOTS(char)
MD_TYPED_SLOTS(int)
MD_TYPED_SLOTS(long long)
MD_TYPED_SLOTS(float)
MD_TYPED_SLOTS(double)
MD_TYPED_SLOTS(MD_Message::String)
MD_TYPED_SLOTS(MD_Message::Buffer)
MD_TYPED_SLOTS(MD_DateTime)
MD_TYPED_SLOTS(MD_EpochNS)

#undef MD_TYPED_SLOTS

// --- parsing and erasing ---

template <typename F>
void EncodedMessage<F>::parse(size_t pos) {
    MsgData& buf = *m_buffer;
    Optimizer& index = *m_index;
    const MD_FieldMap& map = *m_map;
    bool stripped = false;
    while (pos < buf.length) {
        FieldHead h;
        const bool complete = F::decode(buf.data, pos, buf.length, map, h);
        // Field starts stay within what an entry holds: received bytes are shorter than 4 GiB
        // and appends stop there.
        if (complete && h.recordable &&
            index.record(h.compact, Optimizer::Entry{static_cast<uint32_t>(pos),
                                                     static_cast<uint32_t>(h.length), h.id,
                                                     static_cast<unsigned char>(h.head), h.type})) {
            // A payload that runs past the end ends the loop; its read fails.
            pos += h.head + h.length;
            continue;
        }
        stripped = true;
        if (detail::takeReport(F::counter())) {
            std::cerr << "Error: Bad Field on wire!  Skipping!" << std::endl;
            detail::printFieldError(h.id, h.type, h.length);
        }
        const size_t rest = buf.length - pos;
        detail::removeBytes(buf, pos, complete ? std::min(h.head + h.length, rest) : rest);
    }
    if (stripped && F::counter().load(std::memory_order_relaxed) <= 100) {
        // Printed into a stream of its own: the printer sets its stream's field width, which
        // on the shared std::cerr would race with parsers on other threads.
        std::ostringstream report;
        report << "Remainder of message after stripping fields:" << '\n' << "  " << *this << '\n';
        std::cerr << report.str() << std::flush;
    }
}

template <typename F>
bool EncodedMessage<F>::fromBytes(const unsigned char* bytes, unsigned int length) {
    if (bytes == nullptr)
        return false;
    MsgData& buf = *m_buffer;
    buf.length = 0;
    m_index->clear();
    // Fewer bytes than a header are completed with the format's own header, so that fields
    // are never placed over it.
    detail::reserve(buf, std::max<size_t>(length, F::kHeader));
    if (length != 0)
        std::memcpy(buf.data, bytes, length);
    for (size_t i = length; i < F::kHeader; ++i)
        buf.data[i] = F::kHeaderBytes[i];
    buf.length = std::max<size_t>(length, F::kHeader);
    parse(F::kHeader);
    return true;
}

template <typename F>
size_t EncodedMessage<F>::fieldSpan(size_t offset) const {
    const MsgData& buf = *m_buffer;
    FieldHead h;
    if (offset >= buf.length)
        return 0;
    const size_t rest = buf.length - offset;
    if (!F::decode(buf.data, offset, buf.length, *m_map, h))
        return rest;
    return std::min(h.head + h.length, rest);
}

template <typename F>
bool EncodedMessage<F>::erase(unsigned short id) {
    MsgData& buf = *m_buffer;
    Optimizer& index = *m_index;
    if (buf.length <= F::kHeader)
        return false;
    const size_t offset = index.get(id);
    if (offset == 0)
        return false;
    index.erase(id);
    // An offset at or past the end (a field appended inside the claimed payload of a received
    // field that ran past the end, and cut away with it) has no bytes left.
    if (offset >= buf.length)
        return true;
    detail::removeBytes(buf, offset, fieldSpan(offset));
    index.erase_from(offset);
    parse(offset);
    return true;
}

template <typename F>
template <typename Ids>
bool EncodedMessage<F>::eraseMany(const Ids& ids) {
    MsgData& buf = *m_buffer;
    Optimizer& index = *m_index;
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
        read = pos + fieldSpan(pos);
    }
    std::memmove(buf.data + write, buf.data + read, buf.length - read);
    buf.length = write + (buf.length - read);
    index.erase_from(positions.front());
    parse(positions.front());
    return gathered == ids.size();
}

template <typename F>
bool EncodedMessage<F>::erase(const std::vector<unsigned short>& ids) {
    return eraseMany(ids);
}
template <typename F>
bool EncodedMessage<F>::erase(const std::set<unsigned short>& ids) {
    return eraseMany(ids);
}

// --- the rest ---

template <typename F>
void EncodedMessage<F>::clear() {
    detail::reserve(*m_buffer, F::kHeader);
    m_buffer->length = F::kHeader;
    m_index->clear();
}

template <typename F>
bool EncodedMessage<F>::empty() const {
    return m_buffer->length <= F::kHeader;
}

template <typename F>
bool EncodedMessage<F>::exists(unsigned short id) const {
    return m_index->get(id) != 0;
}

template <typename F>
const char* EncodedMessage<F>::data() const {
    return m_buffer->data;
}

template <typename F>
unsigned int EncodedMessage<F>::size() const {
    return static_cast<unsigned int>(m_buffer->length);
}

template <typename F>
void EncodedMessage<F>::appendFieldIds(std::vector<unsigned short>& ids) const {
    const MsgData& buf = *m_buffer;
    size_t pos = F::kHeader;
    while (pos < buf.length) {
        FieldHead h;
        if (!F::decode(buf.data, pos, buf.length, *m_map, h))
            break;
        ids.push_back(h.id);
        pos += h.head + h.length;
    }
}

template class EncodedMessage<IterMapFormat>;
template class EncodedMessage<mIntFormat>;
template class EncodedMessage<MsgTFormat>;

}  // namespace MD
