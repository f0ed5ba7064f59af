#include "md/MD_FieldMap.h"

#include <tinyxml.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "XmlNesting.h"
#include "md/FieldType.h"
#include "md/FileSearch.h"
#include "md/ForkHooks.h"
#include "zarn/zarn_text.h"

namespace MD {

namespace {

// Guards creating, installing and destroying the process-wide dictionary.
std::mutex g_dictionaryMutex;
// The installed dictionary (under the mutex).
MD_FieldMap* g_current = nullptr;
// The same dictionary once its first load has finished: what instance() hands out
// without the lock, so that no reader sees a dictionary that is still being filled.
std::atomic<MD_FieldMap*> g_ready{nullptr};
// Empty dictionaries that load_text_if_empty replaced (under the mutex): messages and pooled
// indexes made before may still point at them, so they live until destroy(). The list itself is
// never destroyed, like the installed dictionary: a static vector would be freed at exit while
// worker threads may still read through what it holds, and what it held would then be unreachable.
std::vector<MD_FieldMap*>& g_replaced = *new std::vector<MD_FieldMap*>();

const char* const kCompany = "Norvane";

// Type names of dictionary files; built once (thread-safe static initialisation) and never
// destroyed, like the dictionary.
const std::map<std::string, unsigned char>& typeNames() {
    static const std::map<std::string, unsigned char>* const table =
        new std::map<std::string, unsigned char>{
            {"RAW", RAW},
            {"CHAR", CHAR},
            {"INT", INT},
            {"SHORT", SHORT},
            {"FLOAT", FLOAT},
            {"DOUBLE", DOUBLE},
            {"STRING", STRING},
            {"VECTOR", VECTOR},
            {"MSG_T", MSG_T},
            {"DATE", DATE},
            {"TIME", TIME},
            {"FRACTION", FRACTION},
            {"CHILD_MSG", CHILD_MSG},
            {"FOLDED_INT", FOLDED_INT},
            {"BUFFER", BUFFER},
            {"OPTI_PRICE", INT},
            {"UINT", UINT},
            {"LONG_INT", LONG_INT},
            {"ULONG_INT", ULONG_INT},
            {"INT64", INT64},
            {"DATETIME", DATETIME},
            {"EPOCH_NSEC", EPOCH_NSEC},
        };
    return *table;
}

// Made while the library loads, like every table that a thread of the library could otherwise be
// making at its first use when the process forks: no child finds it half made.
[[maybe_unused]] const std::map<std::string, unsigned char>& g_typeNames = typeNames();

// An ID of a text file: decimal digits only, at most 65535.
bool parseTextId(const std::string& token, unsigned short* id) {
    if (token.empty())
        return false;
    unsigned long value = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > std::numeric_limits<unsigned short>::max())
            return false;
    }
    *id = static_cast<unsigned short>(value);
    return true;
}

// The Code text of an XML entry, read as atoi reads it (leading white space, an optional
// sign, the digits up to the first other character, 0 without digits) and cut to its low
// 16 bits. Unsigned arithmetic wraps, which keeps exactly those bits for any length.
unsigned short parseXmlCode(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    unsigned long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10 + static_cast<unsigned>(*p - '0');
    if (negative)
        value = 0 - value;
    return static_cast<unsigned short>(value);
}

// The text of an XML file as TinyXML's own file loading hands it to the parser: up to its
// first NUL, with CR LF and lone CR made LF. False when the file cannot be read.
bool readXmlText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return false;
    const std::string raw = content.str();
    text.clear();
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size() && raw[i] != '\0'; ++i) {
        if (raw[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
        } else {
            text.push_back(raw[i]);
        }
    }
    return true;
}

// The text of a child element, or null when the child is missing or has no text.
const char* childText(const TiXmlElement* parent, const char* name) {
    const TiXmlElement* child = parent->FirstChildElement(name);
    if (child == nullptr)
        return nullptr;
    const char* text = child->GetText();
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// A name quoted for an error text: escaped as every outside text is, and a quote escaped with a
// backslash too, so that the name cannot seem to end early. A quote never falls inside a UTF-8
// character, so the pieces between quotes are escaped as the whole name would be.
std::string quoted(const std::string& text) {
    const std::string_view name(text);
    std::string out = "\"";
    for (size_t start = 0;;) {
        const size_t quote = name.find('"', start);
        out += zarn::printable(name.substr(start, quote - start));  // to the end without one
        if (quote == std::string_view::npos) {
            break;
        }
        out += "\\\"";
        start = quote + 1;
    }
    out += '"';
    return out;
}

}  // namespace

MD_FieldMap::MD_FieldMap() = default;

MD_FieldMap::~MD_FieldMap() = default;

MD_FieldMap* MD_FieldMap::create() {
    std::lock_guard<std::mutex> lock(g_dictionaryMutex);
    if (g_current == nullptr) {
        // Installed before it is loaded: a load that throws leaves it installed (with what
        // was accepted), and later calls return it without loading again.
        g_current = new MD_FieldMap();
        struct Publish {
            ~Publish() { g_ready.store(g_current, std::memory_order_release); }
        } publish;
        g_current->default_load();
    }
    return g_current;
}

const MD_FieldMap& MD_FieldMap::instance() {
    MD_FieldMap* ready = g_ready.load(std::memory_order_acquire);
    return ready != nullptr ? *ready : *create();
}

int MD_FieldMap::load_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_dictionaryMutex);
    if (g_current != nullptr)
        return -1;
    g_current = new MD_FieldMap();
    int result = 0;
    try {
        g_current->read_xml(path);
    } catch (const std::exception&) {
        result = -2;
    }
    g_ready.store(g_current, std::memory_order_release);
    return result;
}

MD_FieldMap::TextLoad MD_FieldMap::load_text_if_empty(const std::string& path) {
    // Read before the lock is taken: the file is complete before anything can see it.
    std::unique_ptr<MD_FieldMap> loaded(new MD_FieldMap());
    loaded->read_text(path);
    std::lock_guard<std::mutex> lock(g_dictionaryMutex);
    // A file without a field would only replace one empty dictionary by another.
    if (g_current != nullptr && (g_current->m_count != 0 || loaded->m_count == 0))
        return g_current->same_fields(*loaded) ? UNCHANGED : DIFFERENT;
    if (g_current != nullptr)
        g_replaced.push_back(g_current);
    g_current = loaded.release();
    g_ready.store(g_current, std::memory_order_release);
    return LOADED;
}

void MD_FieldMap::reload(const std::string& path) {
    MD_FieldMap* map = create();
    clear_data_structures(map);
    if (path.empty()) {
        map->default_load();
    } else {
        map->read_xml(path);
    }
}

void MD_FieldMap::reload_text(const std::string& path) {
    MD_FieldMap* map = create();
    clear_data_structures(map);
    map->read_text(path);
}

void MD_FieldMap::reload_xml(const std::string& path) {
    MD_FieldMap* map = create();
    clear_data_structures(map);
    map->read_xml(path);
}

void MD_FieldMap::destroy() {
    std::lock_guard<std::mutex> lock(g_dictionaryMutex);
    g_ready.store(nullptr, std::memory_order_release);
    delete g_current;
    g_current = nullptr;
    for (MD_FieldMap* replaced : g_replaced)
        delete replaced;
    g_replaced.clear();
}

// A load in progress ends before the fork: the child never finds the lock held, nor the dictionary
// half installed.
void fieldMapBeforeFork() noexcept {
    g_dictionaryMutex.lock();
}

void fieldMapAfterForkInParent() noexcept {
    g_dictionaryMutex.unlock();
}

void fieldMapAfterForkInChild() noexcept {
    g_dictionaryMutex.unlock();
}

void MD_FieldMap::clear_data_structures(MD_FieldMap* map) {
    if (map == nullptr)
        return;
    map->m_byId.clear();
    map->m_slots.clear();
    map->m_byCompact.clear();
    map->m_byName.clear();
    map->m_entries.clear();
    map->m_largestId = 0;
    map->m_count = 0;
}

const std::string& MD_FieldMap::idToName(unsigned short id) const {
    const_iterator it = findById(id);
    if (it == end())
        throw std::domain_error("Invalid id passed to MD_FieldMap::idToName()");
    return it->name;
}

unsigned char MD_FieldMap::idToType(unsigned short id) const {
    const_iterator it = findById(id);
    if (it == end())
        throw std::domain_error("Invalid id passed to MD_FieldMap::idToType()");
    return it->type;
}

unsigned short MD_FieldMap::nameToId(const std::string& name) const {
    const_iterator it = findByName(name);
    if (it == end()) {
        throw std::domain_error("MD_FieldMap::nameToId(): no field named " + quoted(name) +
                                " in the field map (size " + std::to_string(m_count) + ")");
    }
    return it->id;
}

unsigned char MD_FieldMap::nameToType(const std::string& name) const {
    const_iterator it = findByName(name);
    if (it == end())
        throw std::domain_error("Invalid id passed to MD_FieldMap::nameToType()");
    return it->type;
}

MD_FieldMap::const_iterator MD_FieldMap::findByName(const std::string& name) const {
    auto it = m_byName.find(name);
    return it != m_byName.end() ? it->second : m_entries.end();
}

void MD_FieldMap::default_load() {
    const FileSearchParameter params(CONFIG_PATH);
    std::string path = file_search("field_map.txt", params, nullptr, kCompany);
    if (!path.empty()) {
        read_text(path);
        return;
    }
    path = file_search("message/field_map.txt", params, nullptr, kCompany);
    if (!path.empty()) {
        read_text(path);
        return;
    }
    path = file_search("FieldDefinition.xml", params, nullptr, kCompany);
    if (!path.empty())
        read_xml(path);
}

void MD_FieldMap::read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("Unable to open file: " + path);
    m_count = 0;
    std::string name;
    std::string idToken;
    std::string typeName;
    // Reading ends, silently, at the first triple that cannot be read whole.
    while (in >> name >> idToken >> typeName) {
        unsigned short id = 0;
        if (!parseTextId(idToken, &id))
            break;
        accept(name, id, typeName);
    }
    build_tables();
}

void MD_FieldMap::read_xml(const std::string& path) {
    if (path.empty())
        return;
    std::string text;
    if (!readXmlText(path, text))
        throw std::runtime_error("Failed to load field def file: " + path);
    if (XmlNesting::deepest(text.c_str(), MAX_XML_DEPTH) > MAX_XML_DEPTH) {
        throw std::runtime_error("Failed to load field def file: " + path +
                                 ": elements nest more than " + std::to_string(MAX_XML_DEPTH) +
                                 " deep");
    }
    // The parser steps over a whole UTF-8 sequence at a time, also over one that the end of the
    // text cuts short: the NULs keep it inside the buffer.
    text.append(4, '\0');
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error()) {
        throw std::runtime_error("Failed to load field def file: " + path);
    }
    m_count = 0;
    // A document without a root element or without FieldDefinition holds no entries; an
    // Entry without a Name, Code or Type text is skipped.
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* definition =
        root != nullptr ? root->FirstChildElement("FieldDefinition") : nullptr;
    if (definition != nullptr) {
        for (const TiXmlElement* entry = definition->FirstChildElement("Entry"); entry != nullptr;
             entry = entry->NextSiblingElement("Entry")) {
            const char* name = childText(entry, "Name");
            const char* code = childText(entry, "Code");
            const char* type = childText(entry, "Type");
            if (name == nullptr || code == nullptr || type == nullptr)
                continue;
            accept(name, parseXmlCode(code), type);
        }
    }
    build_tables();
}

void MD_FieldMap::accept(const std::string& name, unsigned short id, const std::string& typeName) {
    const auto& types = typeNames();
    auto type = types.find(typeName);
    if (type == types.end())
        return;
    // Iteration would stop at such a field.
    if (id == END_OF_FIELDS) {
        std::cerr << "Field " << name << " has id " << END_OF_FIELDS
                  << ", which marks the end of a message's fields: skipped" << std::endl;
        return;
    }
    // The count is 16-bit: with every possible id defined, the last one has no room.
    if (m_count == std::numeric_limits<unsigned short>::max())
        return;
    FIELDS::field_rec rec;
    rec.id = id;
    rec.compact = m_count;
    rec.type = type->second;
    rec.name = name;
    // The first definition of an id wins; compact ids stay dense.
    if (m_entries.insert(rec).second)
        ++m_count;
}

bool MD_FieldMap::same_fields(const MD_FieldMap& other) const {
    if (m_entries.size() != other.m_entries.size())
        return false;
    for (auto a = m_entries.begin(), b = other.m_entries.begin(); a != m_entries.end(); ++a, ++b) {
        if (a->id != b->id || a->type != b->type || a->name != b->name)
            return false;
    }
    return true;
}

void MD_FieldMap::build_tables() {
    m_largestId = m_entries.empty() ? 0 : m_entries.rbegin()->id;
    m_byId.assign(static_cast<size_t>(m_largestId) + 1, m_entries.end());
    m_slots.assign(static_cast<size_t>(m_largestId) + 1, Slot{0, 0, 0});
    m_byCompact.assign(static_cast<size_t>(m_count) + 1, m_entries.end());
    m_byName.clear();
    for (const_iterator it = m_entries.begin(); it != m_entries.end(); ++it) {
        m_byId[it->id] = it;
        m_slots[it->id] = Slot{it->compact, it->type, 1};
        m_byCompact[it->compact] = it;
        m_byName[it->name] = it;  // ascending ids: the largest id of a name wins
    }
}

}  // namespace MD
