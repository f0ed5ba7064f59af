// Loads arbitrary bytes as an XML field map while messages made under the previous dictionary
// are alive, then uses those messages and the new dictionary (see FieldMapReload.h). An input
// the loader does not refuse for its depth must not nest past the limit in the parser either:
// the parser's own tree is measured, for inputs that reach it unchanged (no CR, which the loader
// turns into LF).
#include <tinyxml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FieldMapReload.h"
#include "md/MD_FieldMap.h"

namespace {

// The deepest element of the parser's tree, walked without recursion.
size_t parsed_depth(const std::string& text) {
    std::string buffer = text;
    buffer.append(4, '\0');
    TiXmlDocument document;
    document.Parse(buffer.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
            const size_t below = depth + (child->ToElement() != nullptr ? 1 : 0);
            deepest = std::max(deepest, below);
            pending.emplace_back(child, below);
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    field_map_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool too_deep = false;
    field_map_fuzz::run(data, size, [&](const std::string& path) {
        try {
            MD::MD_FieldMap::reload_xml(path);
        } catch (const std::runtime_error& e) {
            too_deep = std::strstr(e.what(), ": elements nest more than ") != nullptr;
            throw;
        }
    });
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    if (!too_deep && text.find('\r') == std::string::npos) {
        field_map_fuzz::check(parsed_depth(text) <= MD::MD_FieldMap::MAX_XML_DEPTH,
                              "a document the loader took nests past the limit in the parser");
    }
    return 0;
}
