#pragma once

#include <map>

#include "md/MD_Variant.h"

namespace MD {

// Internal view of MD_Variant payloads that the public interface does not offer.
class VariantAccess {
public:
    // A strict weak order over variants: by type tag, then by value (numbers by value,
    // strings and buffers by bytes, date-times by their word). Types without a payload
    // compare equal among themselves.
    struct Less {
        bool operator()(const MD_Variant& a, const MD_Variant& b) const;
    };

    // The payload of a FOLDED_INT variant, owned through its pointer.
    typedef std::map<MD_Variant, MD_Variant, Less> FoldedIntMap;

    // Releases the variant's payload and makes it a FOLDED_INT that owns map.
    static void adoptMap(MD_Variant& variant, FoldedIntMap* map);
};

}  // namespace MD
