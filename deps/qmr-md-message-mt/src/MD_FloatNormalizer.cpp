/*
 * Maps the id of one representation of a price-like value (whole/numerator/denominator, float,
 * integer or double) to the ids of its sibling fields. A comma-separated file supplies the groups;
 * load() checks each against the field dictionary and points every id of an accepted group at it,
 * so a lookup is one table access. The shared instance is built at its first use from the
 * process-wide file name and options, which therefore have to be set before that. Afterwards it is
 * read without a lock.
 */
#include "md/MD_FloatNormalizer.h"

#include <atomic>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>

#include "md/FieldType.h"
#include "md/FileSearch.h"
#include "md/ForkHooks.h"
#include "md/MD_FieldMap.h"

namespace MD {

namespace {

constexpr size_t kSlots = 0xFFFF;  // ids 0 to 0xFFFE; NONE is never a key

// Process-wide settings, read when the normaliser is built (start-up only, no lock).
std::string& mapping_file_name() {
    // The string is allocated once and not freed, so it stays usable while other statics are
    // destroyed at exit.
    static std::string* name = new std::string("FloatFieldMapping.txt");
    return *name;
}

MD_FloatNormalizer::LoadOptions& load_options() {
    static MD_FloatNormalizer::LoadOptions options;
    return options;
}

// Made while the library loads, like every table that a thread of the library could otherwise be
// making at its first use when the process forks: no child finds it half made.
[[maybe_unused]] const std::string& g_mappingFileName = mapping_file_name();

// The process's normaliser, built at its first use (which reads the mapping file) under the lock,
// which a fork waits for; read without the lock once it is there.
std::mutex g_normalizerMutex;
// The release store in instance() pairs with the acquire load there: a thread that sees the
// pointer also sees the filled tables.
std::atomic<const MD_FloatNormalizer*> g_normalizer{nullptr};

// A column: an unsigned 16-bit decimal number with an optional sign ('-' negates modulo 65536);
// otherwise NONE for the exact text "0xFFFF" and 0 for anything else.
unsigned short read_id(std::string column) {
    // lexical_cast rejects surrounding white space. Trimming also drops the carriage return that a
    // CR LF file leaves on the last column.
    boost::algorithm::trim(column);
    try {
        return boost::lexical_cast<unsigned short>(column);
    } catch (const boost::bad_lexical_cast&) {
        // An out-of-range number such as "70000" and an empty column both end here as 0, so the
        // row survives only if field 0 has the type that column needs.
        return column == "0xFFFF" ? MD_FloatNormalizer::NONE : 0;
    }
}

bool has_type(const MD_FieldMap& map, unsigned short id, unsigned char type) {
    if (id == MD_FloatNormalizer::NONE) {
        // An absent member passes, so a group may define only some of its six fields.
        return true;
    }
    const MD_FieldMap::const_iterator entry = map.findById(id);
    return entry != map.end() && entry->type == type;
}

const char* kLabels[6] = {"  (WHOLE) ", "  (NUM)   ", "  (DENOM) ",
                          "  (FLOAT) ", "  (OPTI)  ", "  (DOUBLE)"};

// The order must match kLabels, since print() pairs the two by index.
void ids_of(const MD_FloatNormalizer::Mapping& m, unsigned short out[6]) {
    out[0] = m.whole;
    out[1] = m.num;
    out[2] = m.denom;
    out[3] = m.flt;
    out[4] = m.opti;
    out[5] = m.dbl;
}

}  // namespace

MD_FloatNormalizer::MD_FloatNormalizer() : m_byId(kSlots, nullptr) {}

MD_FloatNormalizer::~MD_FloatNormalizer() = default;

const MD_FloatNormalizer& MD_FloatNormalizer::instance() {
    if (const MD_FloatNormalizer* made = g_normalizer.load(std::memory_order_acquire)) {
        return *made;
    }
    // Threads that raced past the first check queue here, and the second check lets only one of
    // them build.
    std::lock_guard<std::mutex> lock(g_normalizerMutex);
    if (g_normalizer.load(std::memory_order_relaxed) == nullptr) {
        std::unique_ptr<MD_FloatNormalizer> n(new MD_FloatNormalizer);
        // This may take the dictionary's lock while the normaliser's is held, so code that needs
        // both must take them in this order.
        MD_FieldMap::instance();
        const std::string path =
            load_options().search
                ? file_search(mapping_file_name().c_str(), FileSearchParameter(CONFIG_PATH),
                              nullptr, "Norvane")
                : mapping_file_name();
        // A missing or empty file leaves the tables empty. The instance is published all the same,
        // so the file is not tried again.
        n->load(path);
        g_normalizer.store(n.release(), std::memory_order_release);
    }
    return *g_normalizer.load(std::memory_order_relaxed);
}

void floatNormalizerBeforeFork() noexcept {
    g_normalizerMutex.lock();
}

void floatNormalizerAfterForkInParent() noexcept {
    g_normalizerMutex.unlock();
}

// The child's only thread is the copy of the one that took the lock before the fork, so it is the
// one to release it.
void floatNormalizerAfterForkInChild() noexcept {
    g_normalizerMutex.unlock();
}

// Returns the name it replaces. Null options leave the current ones as they are. An instance that
// is already built does not notice the change.
std::string MD_FloatNormalizer::set_mapping_config_file(const std::string& name,
                                                        const LoadOptions* options) {
    std::string previous = mapping_file_name();
    mapping_file_name() = name;
    if (options != nullptr) {
        load_options() = *options;
    }
    return previous;
}

void MD_FloatNormalizer::clear() {
    // The table points into m_mappings, so both are emptied together; otherwise lookups would
    // follow dangling pointers.
    m_byId.assign(kSlots, nullptr);
    m_mappings.clear();
}

void MD_FloatNormalizer::load(const std::string& path) {
    clear();
    if (path.empty()) {
        return;
    }
    std::ifstream in(path);
    if (!in) {
        return;
    }
    const MD_FieldMap& map = MD_FieldMap::instance();
    std::vector<std::string> columns;
    // The first character must be a digit, so a row that starts with a space or a sign is skipped
    // too.
    for (std::string line; std::getline(in, line);) {
        // Blank lines, comments and headers need no other marker.
        if (line.empty() || line[0] < '0' || line[0] > '9') {
            continue;
        }
        columns.clear();
        // Adjacent commas are not merged: "1,,3,4,5,6" still has six columns, the second one
        // empty.
        boost::algorithm::split(columns, line, boost::algorithm::is_any_of(","));
        if (columns.size() != 6) {
            continue;
        }
        Mapping m;
        m.whole = read_id(columns[0]);
        m.num = read_id(columns[1]);
        m.denom = read_id(columns[2]);
        m.flt = read_id(columns[3]);
        m.opti = read_id(columns[4]);
        m.dbl = read_id(columns[5]);
        // One wrong type rejects the whole row, so a stored group has only members that the
        // dictionary knew with the expected type at load time.
        m.valid = has_type(map, m.whole, INT) && has_type(map, m.num, INT) &&
                  has_type(map, m.denom, INT) && has_type(map, m.flt, FLOAT) &&
                  has_type(map, m.opti, INT) && has_type(map, m.dbl, DOUBLE);
        if (!m.valid) {
            continue;
        }
        m_mappings.push_back(m);
        // Later rows are appended while this pointer stays in m_byId, so m_mappings must be a
        // container that keeps its elements in place as it grows.
        const Mapping* stored = &m_mappings.back();
        unsigned short ids[6];
        ids_of(*stored, ids);
        for (unsigned short id : ids) {
            if (id != NONE) {
                m_byId[id] = stored;  // the last group read wins for a shared id
            }
        }
    }
}

// The member pointer selects which sibling to return. For a row 10,11,12,13,14,15, id 11 with dbl
// gives 15. On false, out is left untouched.
bool MD_FloatNormalizer::lookup(unsigned short id, unsigned short Mapping::*field,
                                unsigned short& out) const {
    // The bounds check covers ids beyond the last slot, which callers may pass.
    const Mapping* m = id < m_byId.size() ? m_byId[id] : nullptr;
    if (m == nullptr || m->*field == NONE) {
        return false;
    }
    out = m->*field;
    return true;
}

bool MD_FloatNormalizer::get_double_fid(unsigned short id, unsigned short& out) const {
    return lookup(id, &Mapping::dbl, out);
}

bool MD_FloatNormalizer::get_float_fid(unsigned short id, unsigned short& out) const {
    return lookup(id, &Mapping::flt, out);
}

void MD_FloatNormalizer::print_collapsed(std::ostream& out) const {
    print(out, true);
}

void MD_FloatNormalizer::print(std::ostream& out, bool collapsed) const {
    const MD_FieldMap& map = MD_FieldMap::instance();
    if (collapsed) {
        out << std::right << std::setw(32) << "Base w/n/d name"
            << " " << std::setw(32) << "Float field"
            << " " << std::setw(32) << "Double field" << std::endl;
        out << std::setw(32) << "==============="
            << " " << std::setw(32) << "==========="
            << " " << std::setw(32) << "============" << std::endl;
    }
    std::vector<bool> printed(kSlots, false);
    // Ids are scanned upwards and a printed group marks all its members, so it does not appear
    // again at its higher ids.
    for (size_t id = 0; id < kSlots; ++id) {
        const Mapping* m = m_byId[id];
        if (m == nullptr || printed[id]) {
            continue;
        }
        unsigned short ids[6];
        ids_of(*m, ids);
        for (unsigned short i : ids) {
            if (i != NONE) {
                printed[i] = true;
            }
        }
        if (collapsed) {
            std::string base = "@WND_NA@";
            if (m->whole != NONE) {
                // idToName throws for an unknown id. The ids were checked at load, but a
                // dictionary reloaded since then may lack them.
                base = map.idToName(m->whole);
                const size_t cut = base.find("_WHOLE");
                if (cut != std::string::npos) {
                    // Cuts from the first "_WHOLE" to the end, so "BID_WHOLE" is shown as "BID".
                    base.erase(cut);
                }
            }
            const std::string flt = m->flt != NONE ? map.idToName(m->flt) : "@FLOAT_NA@";
            const std::string dbl = m->dbl != NONE ? map.idToName(m->dbl) : "@DOUBLE_NA@";
            out << std::right << std::setw(32) << base << " " << std::setw(32) << flt << " "
                << std::setw(32) << dbl << " " << std::endl;
            continue;
        }
        // The number is the table index plus one, not a running count: a group found at id 10 is
        // headed "Entry 11".
        out << "Entry " << id + 1 << ": " << std::endl;
        for (int k = 0; k < 6; ++k) {
            const std::string name = ids[k] != NONE ? map.idToName(ids[k]) : "Undefined";
            // setw applies only to the next output, so the name and the id each need their own.
            out << kLabels[k] << std::right << std::setw(25) << name << " [" << std::setw(5)
                << ids[k] << "]" << std::endl;
        }
        out << std::endl;
    }
}

}  // namespace MD
