#include "md/Optimizer.h"

#include <algorithm>

#include "md/MD_FieldMap.h"

namespace MD {

Optimizer::Optimizer() : m_map(&MD_FieldMap::instance()), m_offsets(m_map->size(), 0), m_count(0) {}

// The uncommon cases of record: an index made before a reload that added
// entries, and a present-list grown long by erase and re-add cycles.
bool Optimizer::recordSlow(unsigned short compact, size_t offset) {
    if (compact >= m_offsets.size()) {
        m_offsets.resize(std::max<size_t>(m_map->size(), size_t(compact) + 1), 0);
    }
    size_t& slot = m_offsets[compact];
    if (slot == 0) {
        if (m_present.size() >= 2 * m_offsets.size() + 16) {
            m_present.clear();
            for (size_t c = 0; c < m_offsets.size(); ++c) {
                if (m_offsets[c] != 0)
                    m_present.push_back(static_cast<unsigned short>(c));
            }
        }
        m_present.push_back(compact);
        ++m_count;
    }
    slot = offset;
    return true;
}

void Optimizer::erase(unsigned short id) {
    MD_FieldMap::const_iterator it = m_map->findById(id);
    if (it == m_map->end() || it->compact >= m_offsets.size())
        return;
    size_t& slot = m_offsets[it->compact];
    if (slot != 0) {
        slot = 0;
        --m_count;
    }
}

void Optimizer::clear() {
    for (unsigned short c : m_present) {
        if (c < m_offsets.size())
            m_offsets[c] = 0;
    }
    m_present.clear();
    m_count = 0;
    // Every message that starts afresh passes here: follow the current dictionary.
    m_map = &MD_FieldMap::instance();
}

void Optimizer::erase_from(size_t offset) {
    for (unsigned short c : m_present) {
        if (c < m_offsets.size() && m_offsets[c] >= offset && m_offsets[c] != 0) {
            m_offsets[c] = 0;
            --m_count;
        }
    }
}

Optimizer& Optimizer::operator=(const Optimizer& other) {
    if (this == &other)
        return *this;
    clear();
    if (m_offsets.size() < other.m_offsets.size())
        m_offsets.resize(other.m_offsets.size(), 0);
    for (unsigned short c : other.m_present)
        m_offsets[c] = other.m_offsets[c];
    m_present = other.m_present;
    m_count = other.m_count;
    return *this;
}

}  // namespace MD
