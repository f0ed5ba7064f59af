#pragma once

#include <memory>
#include <utility>

#include "protocol/MessageHandlerMap.h"
#include "protocol/MessageParser.h"

namespace Norvane::Quessel {

// Joins one parser and one handler map: every message the parser produces goes to the map.
template <typename Input, typename Key, typename Message>
class MessageDemux {
public:
    using Parser = MessageParser<Input, Message>;
    using Handlers = MessageHandlerMap<Key, Message>;

    // Points the parser's on_message at the map; on_unparsed is left as it is. The callback
    // holds the map weakly, so a parser that outlives both delivers nothing instead of
    // reaching freed memory.
    MessageDemux(std::shared_ptr<Parser> parser, std::shared_ptr<Handlers> handlers)
        : parser_(std::move(parser)), handlers_(std::move(handlers)) {
        std::weak_ptr<Handlers> map = handlers_;
        parser_->on_message = [map](Message& message) {
            if (const auto handlers = map.lock())
                handlers->handle_message(message);
        };
    }

    // Parses one input and hands the message to on_message, or the input to on_unparsed. An
    // empty callback throws std::bad_function_call.
    void process(Input input) {
        auto result = parser_->parse(input);
        if (result.first) {
            parser_->on_message(result.second);
        } else {
            parser_->on_unparsed(input);
        }
    }

private:
    std::shared_ptr<Parser> parser_;
    std::shared_ptr<Handlers> handlers_;
};

}  // namespace Norvane::Quessel
