#pragma once

#include <ostream>

#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/MD_Variant.h"

namespace MD {

// Writes a message as text, one line per field in the order of its bytes:
// the dictionary name (or the id when unknown) left-adjusted at width 22,
// " = " and the value. In price mode the fields <stem>_WHOLE, _NUM and _DENOM
// print as one decimal line named <stem>.
class MessagePrinter {
public:
    MessagePrinter(const MD_Message& message, bool price_mode)
        : m_message(&message), m_priceMode(price_mode) {}

    void print(std::ostream& os) const;

private:
    void printPlain(std::ostream& os, const MD_FieldMap& map, unsigned short id,
                    const MD_Variant& value) const;
    void printPrice(std::ostream& os, const MD_FieldMap& map, unsigned short id,
                    const MD_Variant& value) const;

    const MD_Message* m_message;
    bool m_priceMode;
};

}  // namespace MD
