/*
 * Declares an exception type that handlers for std::bad_cast catch too.
 */
#pragma once

#include <typeinfo>

#include "md/MD_Export.h"

namespace MD {

class MD_API BadVariantCast : public std::bad_cast {
public:
    ~BadVariantCast() override;
    const char* what() const noexcept override;
};

}  // namespace MD
