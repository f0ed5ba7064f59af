#pragma once

#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "md/MD_Export.h"

namespace MD {

// The process-wide table of price groups: a price may travel in one message as a fraction in
// three INT fields (whole, numerator, denominator), as a FLOAT field, as an INT "opti" field and
// as a DOUBLE field. Given any field id of a group, the normaliser tells which field carries the
// price as a float or as a double. The groups are read once from "FloatFieldMapping.txt", one
// line "WHOLE,NUM,DENOM,FLOAT,OPTI,DOUBLE" each (0xFFFF for a field the group lacks), and
// checked against the field dictionary.
class MD_API MD_FloatNormalizer {
public:
    // How the mapping file is found.
    struct LoadOptions {
        bool reserved = true;  // carried, not read
        bool search = true;    // look the name up on the configuration search path (else a path)
    };

    static constexpr unsigned short NONE = 0xFFFF;

    // One group; NONE for a field it lacks.
    struct Mapping {
        unsigned short whole = NONE;
        unsigned short num = NONE;
        unsigned short denom = NONE;
        unsigned short flt = NONE;
        unsigned short opti = NONE;
        unsigned short dbl = NONE;
        bool valid = false;  // every present id passed the dictionary check
    };

    // An empty normaliser (every lookup false).
    MD_FloatNormalizer();
    ~MD_FloatNormalizer();
    MD_FloatNormalizer(const MD_FloatNormalizer&) = delete;
    MD_FloatNormalizer& operator=(const MD_FloatNormalizer&) = delete;

    // The process-wide normaliser, built on the first call (thread-safe) from the mapping file
    // found with the current settings and the current field dictionary. Never destroyed, so a
    // thread reading it while the process ends finds it intact.
    static const MD_FloatNormalizer& instance();
    // Replaces the mapping file's name (and, when options is not null, the load options);
    // returns the previous name. Only matters before the first instance().
    static std::string set_mapping_config_file(const std::string& name, const LoadOptions* options);

    // Empties this normaliser and reads the mapping file at path (an empty path or a file that
    // cannot be read leaves it empty). Lines that do not start with a digit, lines without
    // exactly six columns and groups that do not match the dictionary are skipped silently.
    void load(const std::string& path);
    // Deletes every group once and empties the id table.
    void clear();

    // The DOUBLE (FLOAT) field of the group holding id: false (out untouched) for NONE, an id in
    // no group, or a group without such a field.
    bool get_double_fid(unsigned short id, unsigned short& out) const;
    bool get_float_fid(unsigned short id, unsigned short& out) const;

    // The table, each group once: in full, or one line per group (base, float and double names).
    // Names come from the dictionary: an id it no longer knows throws std::domain_error.
    void print(std::ostream& out, bool collapsed) const;
    void print_collapsed(std::ostream& out) const;

private:
    // The given field of the group holding id.
    bool lookup(unsigned short id, unsigned short Mapping::*field, unsigned short& out) const;

    // Every group read, owned here once; the id table points into it.
    std::list<Mapping> m_mappings;
    // One slot per id from 0 to 0xFFFE: the group holding it, or null. A later group that shares
    // an id takes the slot.
    std::vector<const Mapping*> m_byId;
};

}  // namespace MD
