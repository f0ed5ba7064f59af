#include "md/MD_Message.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <utility>

#include "MessageCodec.h"
#include "md/BufferHolder.h"
#include "md/FieldType.h"
#include "md/FileSearch.h"
#include "md/ForkHooks.h"
#include "md/IterMap.h"
#include "md/MD_FieldMap.h"
#include "md/MessageStorage.h"
#include "md/MsgT.h"
#include "md/PooledStorage.h"
#include "md/mInt.h"

namespace MD {

// Constant-initialised: both pool pointers empty select the process-wide pools.
const MD_Message::Allocator MD_Message::DEFAULT_ALLOCATOR{};

namespace {

// Texts are carried with a 16-bit length: longer ones are refused, not cut.
constexpr size_t kMaxText = 0xFFFF;

// The process-wide pool of message storage: never destroyed, like the other process-wide pools,
// so that a message that dies during the exit of the process still has a pool to go back to.
ReusableContainer<MessageStorage>& processStorage() {
    static ReusableContainer<MessageStorage>* const pool = new ReusableContainer<MessageStorage>(1);
    return *pool;
}

// Made while the library loads, like every pool and table that a thread of the library could
// otherwise be making at its first use when the process forks: no child finds it half made.
[[maybe_unused]] ReusableContainer<MessageStorage>& g_processStorage = processStorage();

using Storage = PooledStorage<MessageStorage>;

// The last value accepted from "message/preferred.conf"; starts at MsgT.
std::atomic<int> g_lastPreferred{PB_MSG_T};

unsigned char readPreferred() {
    const std::string path =
        file_search("message/preferred.conf", FileSearchParameter(CONFIG_PATH), nullptr, "Norvane");
    if (!path.empty()) {
        std::ifstream in(path.c_str());
        std::string word;
        if (in && (in >> word)) {
            // The leading decimal number as atoi reads it (saturated, never undefined),
            // reduced to its low 8 bits.
            const long n = std::strtol(word.c_str(), nullptr, 10);
            const int value = static_cast<int>(static_cast<unsigned long>(n) & 0xFFu);
            if (value >= 1 && value <= 78)
                g_lastPreferred.store(value);
        }
    }
    return static_cast<unsigned char>(g_lastPreferred.load());
}

// The encoding that the first cached use read (0: not read yet), under the lock, which a fork
// waits for; read without the lock once it is there.
std::mutex g_preferredMutex;
std::atomic<unsigned char> g_cachedPreferred{0};

unsigned char cachedPreferred() {
    const unsigned char read = g_cachedPreferred.load(std::memory_order_acquire);
    if (read != 0)
        return read;
    std::lock_guard<std::mutex> lock(g_preferredMutex);
    if (g_cachedPreferred.load(std::memory_order_relaxed) == 0)
        g_cachedPreferred.store(readPreferred(), std::memory_order_release);
    return g_cachedPreferred.load(std::memory_order_relaxed);
}

}  // namespace

namespace detail {

void printFieldError(unsigned short id, unsigned char type, size_t size) {
    std::cerr << "  Field id:   " << id << std::endl
              << "  Field type: " << static_cast<int>(type) << std::endl
              << "  Field size: " << static_cast<uint32_t>(size) << std::endl;
}

}  // namespace detail

void* MD_Message::operator new(std::size_t size) {
    return Storage::make(size, nullptr, processStorage());
}

void* MD_Message::operator new(std::size_t size, const Allocator& alloc) {
    return Storage::make(size, alloc.messages, processStorage());
}

void MD_Message::operator delete(void* p, std::size_t) {
    Storage::release(p);
}

void MD_Message::operator delete(void* p, const Allocator&) {
    Storage::release(p);
}

MD_Message::MD_Message(const Allocator& alloc)
    : m_map(&MD_FieldMap::instance()),
      m_buffer(true, alloc.buffers),
      m_index(true, alloc.indexes) {}

MD_Message::MD_Message() : MD_Message(DEFAULT_ALLOCATOR) {}

// The index goes back first, then the buffer: the members are destroyed in that order.
MD_Message::~MD_Message() {}

void MD_Message::printError(unsigned short id, unsigned char type, size_t size) const {
    detail::printFieldError(id, type, size);
}

// --- text forms ---

bool MD_Message::get(unsigned short id, std::string& out) const {
    String s;
    if (!getImpl(id, s))
        return false;
    out.assign(s.data, s.length);
    return true;
}

bool MD_Message::getString(unsigned short id, std::string& out) const {
    return get(id, out);
}

bool MD_Message::add(unsigned short id, const std::string& s) {
    if (s.size() > kMaxText)
        return false;
    return addImpl(id, String{s.data(), static_cast<unsigned short>(s.size())});
}

bool MD_Message::add(unsigned short id, const char* s) {
    if (s == nullptr)
        return false;
    const size_t length = std::strlen(s);
    if (length > kMaxText)
        return false;
    return addImpl(id, String{s, static_cast<unsigned short>(length)});
}

bool MD_Message::addString(unsigned short id, const std::string& s) {
    return add(id, s);
}
bool MD_Message::addString(unsigned short id, const char* s) {
    return add(id, s);
}

bool MD_Message::addString(unsigned short id, const char* s, unsigned short length) {
    if (s == nullptr && length != 0)
        return false;
    return addImpl(id, String{s, length});
}

bool MD_Message::update(unsigned short id, const std::string& s) {
    if (s.size() > kMaxText)
        return false;
    return updateImpl(id, String{s.data(), static_cast<unsigned short>(s.size())});
}

bool MD_Message::update(unsigned short id, const char* s) {
    if (s == nullptr)
        return false;
    const size_t length = std::strlen(s);
    if (length > kMaxText)
        return false;
    return updateImpl(id, String{s, static_cast<unsigned short>(length)});
}

bool MD_Message::updateString(unsigned short id, const std::string& s) {
    return update(id, s);
}
bool MD_Message::updateString(unsigned short id, const char* s) {
    return update(id, s);
}

bool MD_Message::updateString(unsigned short id, const char* s, unsigned short length) {
    if (s == nullptr && length != 0)
        return false;
    return updateImpl(id, String{s, length});
}

// --- variants ---

bool MD_Message::get(unsigned short id, MD_Variant& out) const {
    MD_FieldMap::const_iterator it = m_map->findById(id);
    if (it == m_map->end())
        return false;
    switch (it->type) {
        case CHAR: {
            char v;
            if (!get(id, v))
                return false;
            out.set(v);
            return true;
        }
        case INT: {
            int v;
            if (!get(id, v))
                return false;
            out.set(v);
            return true;
        }
        case FLOAT: {
            float v;
            if (!get(id, v))
                return false;
            out.set(v);
            return true;
        }
        case DOUBLE: {
            double v;
            if (!get(id, v))
                return false;
            out.set(v);
            return true;
        }
        case INT64: {
            long long v;
            if (!get(id, v))
                return false;
            out.set(v);
            return true;
        }
        case DATETIME: {
            MD_DateTime v;
            if (!get(id, v))
                return false;
            out.set(v);
            return true;
        }
        case EPOCH_NSEC: {
            MD_EpochNS v;
            if (!get(id, v))
                return false;
            out.set(v);
            return true;
        }
        case STRING: {
            String v;
            if (!get(id, v))
                return false;
            out.set(std::string(v.data, v.length));
            return true;
        }
        case BUFFER: {
            Buffer v;
            if (!get(id, v))
                return false;
            out.set(v.data, v.length);
            return true;
        }
        default:
            return false;
    }
}

namespace {

// Applies a typed add or update with the variant's payload. The variant must
// carry the field's dictionary type: its payload is only read as that type.
template <typename Op>
bool withVariant(const MD_FieldMap& map, unsigned short id, const MD_Variant& value, Op op) {
    MD_FieldMap::const_iterator it = map.findById(id);
    if (it == map.end() || value.type() != it->type)
        return false;
    switch (it->type) {
        case CHAR:
            return op(value.asChar());
        case INT:
            return op(value.asInt());
        case FLOAT:
            return op(value.asFloat());
        case DOUBLE:
            return op(value.asDouble());
        case INT64:
            return op(value.asInt64());
        case EPOCH_NSEC:
            return op(value.asEpochNS());
        case DATETIME: {
            const MD_DateTime* v = value.asDateTime();
            return v != nullptr && op(*v);
        }
        case STRING: {
            const std::string* v = value.asString();
            if (v == nullptr || v->size() > kMaxText)
                return false;
            return op(MD_Message::String{v->data(), static_cast<unsigned short>(v->size())});
        }
        case BUFFER: {
            const BufferHolder* v = value.asBuffer();
            if (v == nullptr || v->size() > kMaxText)
                return false;
            return op(MD_Message::Buffer{v->data(), static_cast<unsigned short>(v->size())});
        }
        default:
            return false;
    }
}

}  // namespace

bool MD_Message::add(unsigned short id, const MD_Variant& value) {
    return withVariant(*m_map, id, value, [&](auto v) { return add(id, v); });
}

bool MD_Message::update(unsigned short id, const MD_Variant& value) {
    return withVariant(*m_map, id, value, [&](auto v) { return update(id, v); });
}

void MD_Message::copyMsg(const MD_Message& other) {
    if (&other == this)
        return;  // every field is already here
    std::vector<unsigned short> ids;
    other.appendFieldIds(ids);
    auto put = [&](unsigned short id, auto v) {
        if (!add(id, v))
            update(id, v);
    };
    for (unsigned short id : ids) {
        MD_FieldMap::const_iterator it = m_map->findById(id);
        if (it == m_map->end())
            continue;
        switch (it->type) {
            case CHAR: {
                char v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case INT: {
                int v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case FLOAT: {
                float v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case DOUBLE: {
                double v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case INT64: {
                long long v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case DATETIME: {
                MD_DateTime v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case EPOCH_NSEC: {
                MD_EpochNS v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case STRING: {
                String v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            case BUFFER: {
                Buffer v;
                if (other.get(id, v))
                    put(id, v);
                break;
            }
            default:
                break;
        }
    }
}

bool MD_Message::getWND(unsigned short whole_id, unsigned short num_id, unsigned short denom_id,
                        double& out) const {
    int whole = 0;
    int num = 0;
    int denom = 100;
    const bool anyWhole = get(whole_id, whole);
    const bool anyNum = get(num_id, num);
    const bool anyDenom = get(denom_id, denom);
    if (!anyWhole && !anyNum && !anyDenom)
        return false;
    out = static_cast<double>(num) / static_cast<double>(denom) + static_cast<double>(whole);
    return true;
}

// --- other members ---

void MD_Message::get_field_ids(std::vector<unsigned short>& ids) const {
    ids.clear();
    appendFieldIds(ids);
}

size_t MD_Message::fieldCount() const {
    return m_index->get_field_count();
}

void MD_Message::swap(MD_Message& other) {
    m_buffer.swap(other.m_buffer);
    m_index.swap(other.m_index);
}

MD_Message::const_iterator MD_Message::begin() const {
    const_iterator it(this);
    appendFieldIds(it.m_ids);
    it.m_ids.push_back(MD_FieldMap::END_OF_FIELDS);
    it.updateval();
    return it;
}

MD_Message::const_iterator MD_Message::end() const {
    const_iterator it(this);
    it.m_ids.push_back(MD_FieldMap::END_OF_FIELDS);
    return it;
}

// --- factories ---

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const unsigned char* bytes,
                                                        unsigned int length,
                                                        const Allocator& alloc) {
    if (bytes == nullptr || length == 0)
        return std::unique_ptr<MD_Message>();
    std::unique_ptr<MD_Message> message;
    switch (bytes[0]) {
        case PB_ITER_MAP:
            message.reset(new (alloc) IterMap(alloc));
            break;
        case PB_M_INT:
            message.reset(new (alloc) mInt(alloc));
            break;
        case PB_MSG_T:
            message.reset(new (alloc) MsgT(alloc));
            break;
        default:
            return message;
    }
    message->fromBytes(bytes, length);
    return message;
}

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const unsigned char* bytes,
                                                        unsigned int length) {
    return createFromBytes(bytes, length, DEFAULT_ALLOCATOR);
}

std::unique_ptr<MD_Message> MD_Message::createFromPB(unsigned char pb) {
    switch (pb) {
        case PB_ITER_MAP:
            return std::unique_ptr<MD_Message>(new IterMap());
        case PB_M_INT:
            return std::unique_ptr<MD_Message>(new mInt());
        case PB_MSG_T:
            return std::unique_ptr<MD_Message>(new MsgT());
        default:
            return std::unique_ptr<MD_Message>();
    }
}

std::unique_ptr<MD_Message> MD_Message::createPreferred(bool useCached) {
    return createFromPB(useCached ? cachedPreferred() : readPreferred());
}

void preferredFormatBeforeFork() noexcept {
    g_preferredMutex.lock();
}

void preferredFormatAfterForkInParent() noexcept {
    g_preferredMutex.unlock();
}

void preferredFormatAfterForkInChild() noexcept {
    g_preferredMutex.unlock();
}

// --- iterator ---

MD_Message::const_iterator::const_iterator() : m_message(nullptr), m_position(0), m_value() {}

MD_Message::const_iterator::const_iterator(const MD_Message* message)
    : m_message(message), m_position(0), m_value() {}

MD_Message::const_iterator::const_iterator(const const_iterator& other) = default;

MD_Message::const_iterator& MD_Message::const_iterator::operator=(const_iterator other) {
    std::swap(m_message, other.m_message);
    m_ids.swap(other.m_ids);
    std::swap(m_position, other.m_position);
    std::swap(m_value.first, other.m_value.first);
    std::swap(m_value.second, other.m_value.second);
    return *this;
}

MD_Message::const_iterator::~const_iterator() = default;

unsigned short MD_Message::const_iterator::getId() const {
    // A default-constructed iterator has no ids: it stands at the end.
    return static_cast<size_t>(m_position) < m_ids.size() ? m_ids[m_position]
                                                          : MD_FieldMap::END_OF_FIELDS;
}

bool MD_Message::const_iterator::operator==(const const_iterator& other) const {
    return getId() == other.getId();
}

bool MD_Message::const_iterator::operator!=(const const_iterator& other) const {
    return !(*this == other);
}

MD_Message::const_iterator& MD_Message::const_iterator::operator++() {
    if (static_cast<size_t>(m_position) + 1 < m_ids.size())
        ++m_position;
    updateval();
    return *this;
}

MD_Message::const_iterator MD_Message::const_iterator::operator++(int) {
    const_iterator before(*this);
    ++*this;
    return before;
}

void MD_Message::const_iterator::updateval() {
    m_value.first = getId();
    // A field the variant read cannot take (a type without a typed read, a value that runs
    // past the end) is shown empty, not with the value of the field before it.
    m_value.second.reset();
    if (m_value.first != MD_FieldMap::END_OF_FIELDS && m_message != nullptr)
        m_message->get(m_value.first, m_value.second);
}

}  // namespace MD
