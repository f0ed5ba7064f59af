/*
 * Turns a message into text by walking its fields in iteration order and handing each one to the
 * plain or the price printer, according to the mode fixed at construction. Both stream operators
 * build a temporary printer over the message and run it once. The plain printer formats a value by
 * its variant type; the price printer falls back to it for whatever it cannot combine into one
 * decimal. The stream is left with left adjustment set.
 */
#include "MessagePrinter.h"

#include <cstring>
#include <exception>
#include <iomanip>
#include <string>

#include "md/BufferHolder.h"
#include "md/FieldType.h"
#include "md/FracDouble.h"
#include "md/MD_FieldMap.h"
#include "md/PriceOutput.h"

namespace MD {

namespace {

void printValue(std::ostream& os, const MD_Variant& value) {
    switch (value.type()) {
        case CHAR:
            os << value.asChar();
            break;
        case INT:
            os << value.asInt();
            break;
        case SHORT:
            os << value.asShort();
            break;
        case FLOAT:
            os << value.asFloat();
            break;
        case DOUBLE:
            os << frac_double_to_string(value.asDouble());
            break;
        case STRING: {
            const std::string* s = value.asString();
            // A null string prints nothing, and going through c_str() ends the output at the first
            // embedded NUL.
            if (s != nullptr)
                os << s->c_str();
            break;
        }
        case FOLDED_INT:
            os << "<MAP>";
            break;
        case BUFFER: {
            const BufferHolder* b = value.asBuffer();
            if (b == nullptr || b->size() == 0 || b->data() == nullptr) {
                os << "<BUFFER>";
            } else {
                const char* bytes = b->data();
                // The bytes need not be terminated, so the search is bounded by the size: "AB\0C"
                // prints AB, and a buffer without a NUL prints whole.
                const void* nul = std::memchr(bytes, '\0', b->size());
                const size_t n = nul ? static_cast<const char*>(nul) - bytes : b->size();
                os.write(bytes, static_cast<std::streamsize>(n));
            }
            break;
        }
        case UINT:
            os << value.asUInt();
            break;
        case ULONG_INT:
            os << value.asUInt64();
            break;
        case INT64:
            os << value.asInt64();
            break;
        case DATETIME: {
            const MD_DateTime* d = value.asDateTime();
            if (d != nullptr) {
                os << *d;
            } else {
                os << "<VARIANT>";
            }
            break;
        }
        case EPOCH_NSEC:
            os << value.asUInt64();
            break;
        default:
            os << "<VARIANT>";
            break;
    }
}

bool endsWith(const std::string& text, const char* suffix) {
    // The size test must come first: for a text shorter than the suffix the subtraction would wrap
    // around.
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

void MessagePrinter::printPlain(std::ostream& os, const MD_FieldMap& map, unsigned short id,
                                const MD_Variant& value) const {
    // The width applies to the next formatted output only, so it pads the name or id and not the
    // separator.
    os.width(22);
    os << std::left;
    MD_FieldMap::const_iterator entry = map.findById(id);
    if (entry != map.end()) {
        os << entry->name;
    } else {
        os << id;
    }
    os << " = ";
    printValue(os, value);
    os << std::endl;
}

void MessagePrinter::printPrice(std::ostream& os, const MD_FieldMap& map, unsigned short id,
                                const MD_Variant& value) const {
    const std::string& name = map.idToName(id);  // unknown ids throw std::domain_error
    // These print no line of their own; their values are fetched by id when the _WHOLE field comes
    // up.
    if (endsWith(name, "_NUM") || endsWith(name, "_DENOM")) {
        return;
    }
    // A _WHOLE field of another type than INT has no whole part to read: it prints as it is,
    // never through another type's payload.
    if (!endsWith(name, "_WHOLE") || value.type() != INT) {
        printPlain(os, map, id, value);
        return;
    }
    // Six is the length of "_WHOLE": BID_WHOLE gives the stem BID.
    const std::string stem = name.substr(0, name.size() - 6);
    const int whole = value.asInt();
    // Defaults for companions that cannot be read: with neither present, a whole of 12 prints as
    // 12.
    int num = 0;
    int denom = 100;
    try {
        const unsigned short numId = map.nameToId(stem + "_NUM");
        const unsigned short denomId = map.nameToId(stem + "_DENOM");
        int read = 0;
        if (m_message->get(numId, read))
            num = read;
        if (m_message->get(denomId, read))
            denom = read;
    } catch (const std::exception&) {
        // When a lookup or read throws, the whole part still prints under its full name.
        printPlain(os, map, id, value);
        return;
    }
    // Whole 12, num 25 and denom 100 give 12.25. The conditional spans the entire sum, so a
    // denominator below 1 gives 0 and is never divided by.
    const double x =
        denom < 1 ? 0.0 : static_cast<double>(num) / static_cast<double>(denom) + whole;
    os.width(22);
    os << std::left << stem << " = " << x << std::endl;
}

void MessagePrinter::print(std::ostream& os) const {
    if (m_message == nullptr)
        return;
    const MD_FieldMap& map = MD_FieldMap::instance();
    for (MD_Message::const_iterator it = m_message->begin(); it != m_message->end(); ++it) {
        const std::pair<unsigned short, MD_Variant> field = *it;
        if (m_priceMode) {
            printPrice(os, map, field.first, field.second);
        } else {
            printPlain(os, map, field.first, field.second);
        }
    }
}

std::ostream& operator<<(std::ostream& os, const MD_Message& message) {
    MessagePrinter(message, false).print(os);
    return os;
}

std::ostream& operator<<(std::ostream& os, const PriceOutput& output) {
    if (output.message != nullptr) {
        MessagePrinter(*output.message, true).print(os);
    }
    return os;
}

}  // namespace MD
