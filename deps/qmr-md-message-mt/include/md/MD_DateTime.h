#pragma once

#include <iosfwd>

#include "md/MD_Export.h"

namespace MD {

// Date, time and exchange GMT offset packed into one 64-bit word:
// bits 0-27 time, 28-32 day, 33-36 month, 37-44 year-1900 (mod 256),
// 45-63 the offset sign-extended.
class MD_API MD_DateTime {
public:
    MD_DateTime() = default;
    MD_DateTime(int yyyymmdd, int time, short exch_gmt_offset);

    int date() const;
    int time() const;
    short exch_gmt_offset() const;

    unsigned long long word() const { return m_word; }

    static void serialize(char* out, const MD_DateTime& value);
    static void deserialize(MD_DateTime& value, const char* in);

private:
    unsigned long long m_word = 0;
};

MD_API std::ostream& operator<<(std::ostream& os, const MD_DateTime& value);

}  // namespace MD
