// Loads arbitrary bytes as a text field map while messages made under the previous dictionary
// are alive, then uses those messages and the new dictionary (see FieldMapReload.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FieldMapReload.h"
#include "md/MD_FieldMap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    field_map_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return field_map_fuzz::run(data, size,
                               [](const std::string& path) { MD::MD_FieldMap::reload_text(path); });
}
