#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "md/MD_Export.h"

namespace MD {

namespace FIELDS {

// One dictionary entry. Entries are ordered (and unique) by id.
struct MD_API field_rec {
    unsigned short id = 0;
    unsigned short compact = 0;  // dense load-order number, indexes MD::Optimizer
    unsigned char type = 0;      // MD::FieldType code
    std::string name;

    bool operator<(const field_rec& other) const { return id < other.id; }
};

}  // namespace FIELDS

// The process-wide field dictionary: id <-> name <-> type, and the compact id
// that message indexes are addressed by.
class MD_API MD_FieldMap {
public:
    typedef std::set<FIELDS::field_rec> Entries;
    typedef Entries::const_iterator const_iterator;

    // The id that ends a message's list of field ids when it is iterated: no field has it,
    // and a dictionary entry with it is refused when loading.
    static constexpr unsigned short END_OF_FIELDS = 0xFFFF;
    // The deepest element nesting an XML file may have; a deeper one is refused before it is
    // parsed, as malformed (the XML parser recurses once per level). A field map needs four.
    static constexpr unsigned MAX_XML_DEPTH = 64;

    MD_FieldMap();
    ~MD_FieldMap();
    MD_FieldMap(const MD_FieldMap&) = delete;
    MD_FieldMap& operator=(const MD_FieldMap&) = delete;

    // The current dictionary; created and loaded by the default search on first use. The
    // reference stays valid until destroy(), but it is to the dictionary current when it was
    // taken: when load_text_if_empty replaces an empty dictionary (as a consumer does with the
    // field map that log_in(true) fetched), a reference taken before goes on reading the empty
    // one. Call instance() again after such a load rather than keeping the reference.
    static const MD_FieldMap& instance();
    static int load_file(const std::string& path);

    // What load_text_if_empty found.
    enum TextLoad {
        LOADED,     // the file's fields are the current dictionary now
        UNCHANGED,  // the current dictionary holds these fields already
        DIFFERENT   // the current dictionary holds other fields, and stays
    };
    // Makes the text field map at path the current dictionary when there is none, or when the
    // current one holds no field (its default load found no file) and the file holds some. The
    // file is read into a new dictionary that then replaces the empty one in one step, so
    // threads that decode messages meanwhile see either dictionary, whole; the replaced one
    // stays allocated until destroy(), for the messages and indexes made with it. A dictionary
    // that holds fields is never changed: the result says whether its fields (ids, names and
    // types) are the file's. Throws std::runtime_error when the file cannot be opened.
    static TextLoad load_text_if_empty(const std::string& path);
    // Empty the current dictionary and read it again, in place: no other thread may use the
    // dictionary, or a message or pooled index made with it, while they run. A message made
    // before keeps its index: a field whose compact id the new dictionary gives to another field
    // then counts as absent there (get, getRaw, exists and erase find nothing; update adds it
    // anew); createFromBytes of the message's bytes indexes every field under the new dictionary.
    static void reload(const std::string& path);
    static void reload_text(const std::string& path);
    static void reload_xml(const std::string& path);
    static void destroy();
    static void clear_data_structures(MD_FieldMap* map);

    // These throw std::domain_error when the dictionary has no such field: idToName and idToType
    // with "Invalid id passed to MD_FieldMap::idToName()" (or idToType), nameToType with "Invalid
    // id passed to MD_FieldMap::nameToType()", nameToId with the name it did not find, quoted
    // (a quote, a backslash and control characters escaped), and the dictionary's size:
    // 'MD_FieldMap::nameToId(): no field named "BID" in the field map (size 0)'. To look a field
    // up without an exception, use findById or findByName: end() when there is none.
    const std::string& idToName(unsigned short id) const;
    unsigned char idToType(unsigned short id) const;
    unsigned short nameToId(const std::string& name) const;
    unsigned char nameToType(const std::string& name) const;

    // Constant-time, lock-free lookups; end() when unknown.
    const_iterator findById(unsigned short id) const {
        return id < m_byId.size() ? m_byId[id] : m_entries.end();
    }
    // The by-compact table has one slot per entry plus a last one holding end(); the test
    // is on the table itself so that a lookup during a reload never reads past it.
    const_iterator findByCompact(unsigned short c) const {
        return static_cast<std::size_t>(c) + 1 < m_byCompact.size() ? m_byCompact[c]
                                                                    : m_entries.end();
    }
    const_iterator findByName(const std::string& name) const;
    const_iterator end() const { return m_entries.end(); }

    // The hot path of every field access: compact id and type of an id from
    // one flat 4-byte slot, without touching the entry's tree node.
    bool lookup(unsigned short id, unsigned short& compact, unsigned char& type) const {
        if (id >= m_slots.size() || !m_slots[id].known)
            return false;
        compact = m_slots[id].compact;
        type = m_slots[id].type;
        return true;
    }

    // Number of entries (the next compact id while loading).
    unsigned short size() const { return m_count; }
    unsigned short largest_id() const { return m_largestId; }

private:
    void read_text(const std::string& path);
    void read_xml(const std::string& path);
    void default_load();
    void accept(const std::string& name, unsigned short id, const std::string& typeName);
    bool same_fields(const MD_FieldMap& other) const;
    void build_tables();
    static MD_FieldMap* create();

    struct Slot {
        unsigned short compact;
        unsigned char type;
        unsigned char known;
    };

    Entries m_entries;
    std::vector<Slot> m_slots;  // by id, mirrors m_byId
    std::vector<const_iterator> m_byId;
    std::vector<const_iterator> m_byCompact;
    std::map<std::string, const_iterator> m_byName;
    unsigned short m_largestId = 0;
    unsigned short m_count = 0;
};

}  // namespace MD
