#pragma once

#include <functional>
#include <utility>

namespace Norvane::Quessel {

// Turns an input into a message and holds the two callbacks that receive the outcome.
template <typename Input, typename Message>
class MessageParser {
public:
    using MessageCallback = std::function<void(Message&)>;
    using UnparsedCallback = std::function<void(Input)>;

    virtual ~MessageParser() = default;

    // (true, message) when the input could be turned into a message, else (false, anything).
    virtual std::pair<bool, Message> parse(Input input) = 0;

    MessageCallback on_message;    // receives each message that parse produced
    UnparsedCallback on_unparsed;  // receives each input that parse could not turn into one
};

}  // namespace Norvane::Quessel
