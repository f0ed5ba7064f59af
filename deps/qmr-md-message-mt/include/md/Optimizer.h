#pragma once

#include <cstddef>
#include <cstdint>

#include "md/MD_Export.h"
#include "md/MD_FieldMap.h"

namespace MD {

// The pooled field index of a message, addressed by the field's compact dictionary id. Each
// entry keeps what parsing learnt of its field, so that a read needs neither a second look at
// the field's header nor a second lookup: where the field starts (0 means absent: byte 0 is
// always header), its id, the sizes of its header and payload, and the type its reads go by
// (the wire type of MsgT, the dictionary's for the other encodings). `present` remembers which
// slots were set so that a reset costs the number of fields used, not the size of the dictionary.
// The table and that list share one allocation, made when the index records its first field and
// sized for the dictionary then: an index costs one allocation beside itself however many fields
// its messages have, and an index a pool makes ahead of need holds no table until it is used,
// unless the pool readies it with memory of its own (make_ready), as a data path's pools do.
//
// An entry answers only for the id it holds. A reload that renumbers the dictionary leaves each
// slot with the entry of the field that had its compact id before: such an entry is no field's
// as far as lookups go (the field reads as absent until the bytes are decoded again), and an
// append of the id that owns the slot now takes it over.
class MD_API Optimizer {
public:
    struct Entry {
        uint32_t offset;
        uint32_t length;  // payload bytes; UINT32_MAX when only the offset is known
        unsigned short id;
        unsigned char head;  // bytes before the payload
        unsigned char type;
    };
    // The furthest a field can start into a message (its entry holds 32 bits).
    static constexpr size_t MAX_OFFSET = UINT32_MAX;

    Optimizer();
    Optimizer(const Optimizer& other);
    ~Optimizer();

    // Records that field id starts at offset, when the dictionary knows id with this type; false,
    // with nothing changed, for another type, an unknown id, offset 0 (which marks an absent field)
    // or an offset past MAX_OFFSET. Only the offset is known: every operation on such an entry
    // takes the field's header and size from the bytes. The message code records what it parses
    // and appends with `record`; this is the form for callers that know only where a field is.
    bool set(unsigned short id, unsigned char type, size_t offset);
    // The same with the dictionary's type of id.
    bool set(unsigned short id, size_t offset);
    // Records a field whose header was read, under its compact id (entry.offset is not 0).
    // Inlined into every append and the parse loop: a call costs as much as the work.
    [[gnu::always_inline]] bool record(unsigned short compact, Entry entry) {
        if (compact >= m_size)
            return recordSlow(compact, entry);
        Entry& slot = m_entries[compact];
        if (slot.offset == 0) {
            if (m_presentCount == m_presentLimit)
                return recordSlow(compact, entry);
            m_present[m_presentCount++] = compact;
            ++m_count;
        }
        slot = entry;
        return true;
    }
    // The entry of id, found at its compact id; null when that slot holds no field or another
    // field's entry.
    const Entry* find(unsigned short compact, unsigned short id) const {
        if (compact >= m_size || m_entries[compact].offset == 0 || m_entries[compact].id != id)
            return nullptr;
        return &m_entries[compact];
    }
    // Where the field id starts; 0 when it is absent.
    size_t get(unsigned short id) const {
        unsigned short compact;
        unsigned char type;
        if (!m_map->lookup(id, compact, type) || compact >= m_size)
            return 0;
        const Entry& e = m_entries[compact];
        return e.id == id ? e.offset : 0;
    }
    void erase(unsigned short id);
    void clear();
    // What a table for the current dictionary takes (make_ready).
    static size_t ready_bytes() noexcept;
    // An index without a table takes `memory` (`bytes` long, aligned for an entry) for a table
    // sized for the current dictionary, when it is large enough, so that its first use takes
    // nothing from the heap. The memory stays its owner's: it must outlive the index, which never
    // frees it (a table that must grow later is made anew).
    void make_ready(void* memory, size_t bytes) noexcept;
    // Forgets every field recorded at or after offset (the erase operations
    // re-record what is still there).
    void erase_from(size_t offset);
    Optimizer& operator=(const Optimizer& other);
    size_t get_field_count() const { return m_count; }

private:
    // A first field, a slot past the table (a dictionary reloaded with more entries) or a full
    // `present`.
    bool recordSlow(unsigned short compact, Entry entry);
    // Sizes the table for at least `size` entries, and `present` with it.
    void grow(size_t size);
    // Slots set back to 0 stay in `present` and are pushed again when recorded again, so erase
    // and re-add cycles fill it: once full, it is made again from the table.
    void rebuildPresent();

    const MD_FieldMap* m_map;
    Entry* m_entries;  // m_size entries, then room for m_presentLimit slot numbers: `present`
    unsigned short* m_present;
    size_t m_count;
    size_t m_presentCount;
    size_t m_size;
    size_t m_presentLimit;  // `present` holds at most this many: the table's size and 16
    bool m_borrowed;        // the table is in memory given by make_ready
};

}  // namespace MD
