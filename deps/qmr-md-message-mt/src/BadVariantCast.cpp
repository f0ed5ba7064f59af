/*
 * Supplies the destructor and a fixed literal as the error text.
 */
#include "md/BadVariantCast.h"

namespace MD {

BadVariantCast::~BadVariantCast() = default;

const char* BadVariantCast::what() const noexcept {
    return "Dynamic Typing Error: bad variant cast";
}

}  // namespace MD
