#pragma once

#include <cstddef>
#include <vector>

#include "md/MD_Export.h"
#include "md/MD_FieldMap.h"

namespace MD {

// The pooled field index of a message: byte offset of each field, addressed by
// the field's compact dictionary id. Offset 0 means absent (byte 0 is always
// header). `present` remembers which slots were set so that a reset costs the
// number of fields used, not the size of the dictionary.
class MD_API Optimizer {
public:
    Optimizer();

    // Records a field at offset when the dictionary knows id with this type.
    bool set(unsigned short id, unsigned char type, size_t offset) {
        unsigned short compact;
        unsigned char known;
        if (!m_map->lookup(id, compact, known) || known != type)
            return false;
        return record(compact, offset);
    }
    // Records a field at offset when the dictionary knows id.
    bool set(unsigned short id, size_t offset) {
        unsigned short compact;
        unsigned char type;
        if (!m_map->lookup(id, compact, type))
            return false;
        return record(compact, offset);
    }
    size_t get(unsigned short id) const {
        unsigned short compact;
        unsigned char type;
        if (!m_map->lookup(id, compact, type) || compact >= m_offsets.size())
            return 0;
        return m_offsets[compact];
    }
    void erase(unsigned short id);
    void clear();
    // Forgets every field recorded at or after offset (the erase operations
    // re-record what is still there).
    void erase_from(size_t offset);
    Optimizer& operator=(const Optimizer& other);
    size_t get_field_count() const { return m_count; }

private:
    bool record(unsigned short compact, size_t offset) {
        if (offset == 0)
            return false;
        if (compact >= m_offsets.size() || m_present.size() >= 2 * m_offsets.size() + 16)
            return recordSlow(compact, offset);
        size_t& slot = m_offsets[compact];
        if (slot == 0) {
            m_present.push_back(compact);
            ++m_count;
        }
        slot = offset;
        return true;
    }
    bool recordSlow(unsigned short compact, size_t offset);

    const MD_FieldMap* m_map;
    std::vector<size_t> m_offsets;
    std::vector<unsigned short> m_present;
    size_t m_count;
};

}  // namespace MD
