#pragma once

#include <ostream>

#include "md/MD_Export.h"

namespace MD {

class MD_Message;

// Writing a PriceOutput prints its message in price mode: three INT fields named <stem>_WHOLE,
// <stem>_NUM and <stem>_DENOM print as one line "<stem> = whole + num / denom" (denominator 100
// when absent, 0 when below 1); every other field prints as plain printing does. A field whose
// id the dictionary does not know throws std::domain_error.
struct MD_API PriceOutput {
    explicit PriceOutput(const MD_Message& m) : message(&m) {}

    const MD_Message* message;
};

MD_API std::ostream& operator<<(std::ostream& os, const PriceOutput& output);

}  // namespace MD
