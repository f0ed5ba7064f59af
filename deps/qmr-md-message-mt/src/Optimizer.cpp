#include "md/Optimizer.h"

#include <algorithm>

#include "md/MD_FieldMap.h"

namespace MD {

Optimizer::Optimizer() : m_map(&MD_FieldMap::instance()), m_count(0), m_size(0), m_presentLimit(0) {
    grow(m_map->size());
}

void Optimizer::grow(size_t size) {
    if (size > m_entries.size())
        m_entries.resize(size, Entry{});
    m_size = m_entries.size();
    // A present-list grown long by erase and re-add cycles is rebuilt once it is this long.
    m_presentLimit = 2 * m_size + 16;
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

// An index made before a reload that added entries.
bool Optimizer::recordSlow(unsigned short compact, Entry entry) {
    grow(std::max<size_t>(m_map->size(), size_t(compact) + 1));
    return record(compact, entry);
}

void Optimizer::trimPresent() {
    if (m_present.size() < m_presentLimit)
        return;
    m_present.clear();
    for (size_t c = 0; c < m_size; ++c) {
        if (m_entries[c].offset != 0)
            m_present.push_back(static_cast<unsigned short>(c));
    }
}

void Optimizer::erase(unsigned short id) {
    unsigned short compact;
    unsigned char type;
    if (!m_map->lookup(id, compact, type) || compact >= m_size)
        return;
    Entry& slot = m_entries[compact];
    if (slot.offset != 0 && slot.id == id) {
        trimPresent();
        slot.offset = 0;
        --m_count;
    }
}

void Optimizer::clear() {
    // Every slot in `present` was recorded, so lies within the table, which never shrinks.
    Entry* const entries = m_entries.data();
    for (unsigned short c : m_present)
        entries[c].offset = 0;
    m_present.clear();
    m_count = 0;
    // Every message that starts afresh passes here: follow the current dictionary.
    m_map = &MD_FieldMap::instance();
}

void Optimizer::erase_from(size_t offset) {
    trimPresent();
    for (unsigned short c : m_present) {
        if (c < m_size && m_entries[c].offset >= offset && m_entries[c].offset != 0) {
            m_entries[c].offset = 0;
            --m_count;
        }
    }
}

Optimizer& Optimizer::operator=(const Optimizer& other) {
    if (this == &other)
        return *this;
    clear();
    grow(other.m_size);
    for (unsigned short c : other.m_present)
        m_entries[c] = other.m_entries[c];
    m_present = other.m_present;
    m_count = other.m_count;
    return *this;
}

}  // namespace MD
