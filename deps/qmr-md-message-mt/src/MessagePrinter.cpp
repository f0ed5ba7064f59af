#include "MessagePrinter.h"

#include <cstring>
#include <iomanip>
#include <string>

#include "md/BufferHolder.h"
#include "md/FieldType.h"
#include "md/MD_FieldMap.h"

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
            // Plain stream output until the fraction formatter is available.
            os << value.asDouble();
            break;
        case STRING: {
            const std::string* s = value.asString();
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

}  // namespace

void MessagePrinter::print(std::ostream& os) const {
    const MD_FieldMap& map = MD_FieldMap::instance();
    for (MD_Message::const_iterator it = m_message->begin(); it != m_message->end(); ++it) {
        const std::pair<unsigned short, MD_Variant> field = *it;
        os.width(22);
        os << std::left;
        MD_FieldMap::const_iterator entry = map.findById(field.first);
        if (entry != map.end()) {
            os << entry->name;
        } else {
            os << field.first;
        }
        os << " = ";
        printValue(os, field.second);
        os << std::endl;
    }
}

std::ostream& operator<<(std::ostream& os, const MD_Message& message) {
    MessagePrinter(message).print(os);
    return os;
}

}  // namespace MD
