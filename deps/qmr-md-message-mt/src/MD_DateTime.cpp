/*
 * Packs a date, a time and a signed exchange offset into one integer word, and unpacks them with
 * the same shifts and masks. From the lowest bit up, the word holds 28 bits of time, 5 of day, 4
 * of month, 8 of year since 1900, then the offset. Serialising copies the word as it lies in
 * memory, so the bytes follow the host's byte order.
 */
#include "md/MD_DateTime.h"

#include <cstring>
#include <ostream>

namespace MD {

namespace {
constexpr unsigned long long kTimeMask = (1ULL << 28) - 1;
constexpr int kDayShift = 28;
constexpr int kMonthShift = 33;
constexpr int kYearShift = 37;
constexpr int kOffsetShift = 45;
}  // namespace

MD_DateTime::MD_DateTime(int yyyymmdd, int time, short exch_gmt_offset) {
    // Unsigned arithmetic on the sign-extended date; 1792 (= 1900 - 108) is a multiple of
    // 256, so the year field is (year - 1900) mod 256.
    const unsigned long long date =
        static_cast<unsigned long long>(static_cast<long long>(yyyymmdd));
    // For 20240315 this is 2024 - 108 = 1916, whose low 8 bits are 124, the years since 1900.
    const unsigned long long year = (date / 10000 - 108) & 0xFF;
    const unsigned long long month = (date / 100 % 100) & 0xF;
    const unsigned long long day = (date % 100) & 0x1F;
    const unsigned long long offset =
        static_cast<unsigned long long>(static_cast<long long>(exch_gmt_offset));
    // The offset goes in unmasked, which is harmless only because it is the topmost field: the
    // sign bits of a negative one spill upwards, not into the year.
    m_word = (static_cast<unsigned long long>(static_cast<unsigned int>(time)) & kTimeMask) |
             day << kDayShift | month << kMonthShift | year << kYearShift | offset << kOffsetShift;
}

int MD_DateTime::date() const {
    const int year = static_cast<int>((m_word >> kYearShift) & 0xFF);
    const int month = static_cast<int>((m_word >> kMonthShift) & 0xF);
    const int day = static_cast<int>((m_word >> kDayShift) & 0x1F);
    // With year 124, month 3 and day 15 this gives 19000000 + 1240000 + 300 + 15 = 20240315.
    return 19000000 + year * 10000 + month * 100 + day;
}

int MD_DateTime::time() const {
    return static_cast<int>(m_word & kTimeMask);
}

short MD_DateTime::exch_gmt_offset() const {
    // Taking exactly 16 bits and narrowing to short restores the sign, so -300 comes back as -300.
    return static_cast<short>(static_cast<unsigned short>((m_word >> kOffsetShift) & 0xFFFF));
}

void MD_DateTime::serialize(char* out, const MD_DateTime& value) {
    std::memcpy(out, &value.m_word, sizeof value.m_word);
}

void MD_DateTime::deserialize(MD_DateTime& value, const char* in) {
    std::memcpy(&value.m_word, in, sizeof value.m_word);
}

std::ostream& operator<<(std::ostream& os, const MD_DateTime& value) {
    return os << value.date() << " " << value.time() << " (" << value.exch_gmt_offset() << ")";
}

}  // namespace MD
