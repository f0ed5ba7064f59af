#include "md/Optimizer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "md/MD_FieldMap.h"

namespace MD {

Optimizer::Optimizer()
    : m_map(&MD_FieldMap::instance()),
      m_entries(nullptr),
      m_present(nullptr),
      m_count(0),
      m_presentCount(0),
      m_size(0),
      m_presentLimit(0),
      m_borrowed(false) {}

Optimizer::Optimizer(const Optimizer& other)
    : m_map(other.m_map),
      m_entries(nullptr),
      m_present(nullptr),
      m_count(0),
      m_presentCount(0),
      m_size(0),
      m_presentLimit(0),
      m_borrowed(false) {
    grow(other.m_size);
    if (m_size != 0)
        std::memcpy(m_entries, other.m_entries, m_size * sizeof(Entry));
    std::copy(other.m_present, other.m_present + other.m_presentCount, m_present);
    m_presentCount = other.m_presentCount;
    m_count = other.m_count;
}

Optimizer::~Optimizer() {
    if (!m_borrowed)
        ::operator delete(m_entries);
}

namespace {
// The bytes of a table of `size` entries and its `present` list.
size_t tableBytes(size_t size) {
    return size * sizeof(Optimizer::Entry) + (size + 16) * sizeof(unsigned short);
}
}  // namespace

void Optimizer::grow(size_t size) {
    if (size <= m_size)
        return;
    // Room for every slot in `present` at once, beside the table: a message parsed into a new
    // index does not grow it field by field. Two bytes per field of the dictionary, beside the
    // table's twelve.
    const size_t limit = size + 16;
    void* const block = ::operator new(tableBytes(size));
    Entry* const entries = static_cast<Entry*>(block);
    for (size_t c = 0; c < size; ++c)
        new (&entries[c]) Entry(c < m_size ? m_entries[c] : Entry{});
    unsigned short* const present = reinterpret_cast<unsigned short*>(entries + size);
    std::copy(m_present, m_present + m_presentCount, present);
    if (!m_borrowed)
        ::operator delete(m_entries);
    m_borrowed = false;
    m_entries = entries;
    m_present = present;
    m_size = size;
    m_presentLimit = limit;
}

bool Optimizer::set(unsigned short id, unsigned char type, size_t offset) {
    unsigned short compact;
    unsigned char known;
    if (!m_map->lookup(id, compact, known) || known != type || offset == 0 || offset > MAX_OFFSET)
        return false;
    // A length no field can have: the entry never passes as readable.
    return record(compact, Entry{static_cast<uint32_t>(offset), UINT32_MAX, id, 0, type});
}

bool Optimizer::set(unsigned short id, size_t offset) {
    unsigned short compact;
    unsigned char type;
    if (!m_map->lookup(id, compact, type))
        return false;
    return set(id, type, offset);
}

bool Optimizer::recordSlow(unsigned short compact, Entry entry) {
    if (compact >= m_size)
        grow(std::max<size_t>(m_map->size(), size_t(compact) + 1));
    else
        rebuildPresent();  // the slot is not set: what is set leaves room for it
    return record(compact, entry);
}

size_t Optimizer::ready_bytes() noexcept {
    return tableBytes(MD_FieldMap::instance().size());
}

void Optimizer::make_ready(void* memory, size_t bytes) noexcept {
    const size_t size = m_map->size();
    if (m_size != 0 || size == 0 || memory == nullptr || bytes < tableBytes(size))
        return;
    Entry* const entries = static_cast<Entry*>(memory);
    for (size_t c = 0; c < size; ++c)
        new (&entries[c]) Entry{};
    m_entries = entries;
    m_present = reinterpret_cast<unsigned short*>(entries + size);
    m_size = size;
    m_presentLimit = size + 16;
    m_borrowed = true;
}

void Optimizer::rebuildPresent() {
    m_presentCount = 0;
    for (size_t c = 0; c < m_size; ++c) {
        if (m_entries[c].offset != 0)
            m_present[m_presentCount++] = static_cast<unsigned short>(c);
    }
}

void Optimizer::erase(unsigned short id) {
    unsigned short compact;
    unsigned char type;
    if (!m_map->lookup(id, compact, type) || compact >= m_size)
        return;
    Entry& slot = m_entries[compact];
    if (slot.offset != 0 && slot.id == id) {
        slot.offset = 0;
        --m_count;
    }
}

void Optimizer::clear() {
    // Every slot in `present` was recorded, so lies within the table, which never shrinks.
    for (size_t i = 0; i < m_presentCount; ++i)
        m_entries[m_present[i]].offset = 0;
    m_presentCount = 0;
    m_count = 0;
    // Every message that starts afresh passes here: follow the current dictionary.
    m_map = &MD_FieldMap::instance();
}

void Optimizer::erase_from(size_t offset) {
    for (size_t i = 0; i < m_presentCount; ++i) {
        Entry& e = m_entries[m_present[i]];
        if (e.offset >= offset && e.offset != 0) {
            e.offset = 0;
            --m_count;
        }
    }
}

Optimizer& Optimizer::operator=(const Optimizer& other) {
    if (this == &other)
        return *this;
    clear();
    grow(other.m_size);
    for (size_t i = 0; i < other.m_presentCount; ++i)
        m_entries[other.m_present[i]] = other.m_entries[other.m_present[i]];
    std::copy(other.m_present, other.m_present + other.m_presentCount, m_present);
    m_presentCount = other.m_presentCount;
    m_count = other.m_count;
    return *this;
}

}  // namespace MD
