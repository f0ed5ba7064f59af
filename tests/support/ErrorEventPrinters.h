#pragma once

// How GoogleTest shows an Error, an Event and an event type in a failed assertion: as what they
// say (code and text, type name and values) instead of the bytes of the pointer they hold. Every
// test program under tests/ is compiled with this header included first, so that each of them
// prints these types the same way.

#include <ostream>

#include "Error.h"
#include "Event.h"

namespace Norvane::Quessel {

// 8 "Must be logged in before subscribing"
inline void PrintTo(const Error& error, std::ostream* out) {
    *out << static_cast<int>(error.code()) << " \"" << error.description() << "\"";
}

inline void PrintTo(Event::EventType type, std::ostream* out) {
    *out << Event::to_string(type);
}

// SUBSCRIBE 13 "refused" {DATAMODE: 0, TOPIC: 7|EQ|}
inline void PrintTo(const Event& event, std::ostream* out) {
    *out << Event::to_string(event.type()) << " ";
    PrintTo(event.error(), out);
    *out << " {" << event.all_values() << "}";
}

}  // namespace Norvane::Quessel
