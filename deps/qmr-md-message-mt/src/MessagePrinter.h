#pragma once

#include <ostream>

#include "md/MD_Message.h"

namespace MD {

// Writes a message as text, one line per field in the order of its bytes:
// the dictionary name (or the id when unknown) left-adjusted at width 22,
// " = " and the value.
class MessagePrinter {
public:
    explicit MessagePrinter(const MD_Message& message) : m_message(&message) {}

    void print(std::ostream& os) const;

private:
    const MD_Message* m_message;
};

}  // namespace MD
