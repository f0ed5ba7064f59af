#pragma once

#include <functional>
#include <map>
#include <memory>
#include <typeinfo>
#include <utility>

#include "protocol/TypeName.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

// One handler per key plus a default handler; each message goes to the handler of its key.
// Message is a std::shared_ptr to a polymorphic base; handlers are registered for the class
// they expect and receive the message downcast to it.
template <typename Key, typename Message>
class MessageHandlerMap {
public:
    using Handler = std::function<void(Message&)>;

    virtual ~MessageHandlerMap() = default;

    void set_default_handler(Handler handler) { default_handler_ = std::move(handler); }

    // Replaces any handler stored under key. A message whose class is not T is dropped with an
    // ERROR line; an empty message reaches the handler as an empty pointer.
    template <typename T>
    MessageHandlerMap& add_handler(Key key,
                                   std::function<void(const std::shared_ptr<T>&)> handler) {
        handlers_[key] = [handler = std::move(handler)](Message& message) {
            if (!message) {
                handler(std::shared_ptr<T>());
                return;
            }
            const std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(message);
            if (!typed) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR, "Failed to cast "
                                                   << type_name(typeid(Message)) << " to "
                                                   << type_name(typeid(std::shared_ptr<T>)));
                return;
            }
            handler(typed);
        };
        return *this;
    }

    // Routes one message; an empty handler, or no handler and no default, throws
    // std::bad_function_call.
    void handle_message(Message& message) {
        const auto it = handlers_.find(get_key(message));
        if (it != handlers_.end()) {
            // A copy keeps the handler alive even if the entry is replaced during the call.
            const Handler handler = it->second;
            handler(message);
            return;
        }
        default_handler_(message);
    }

    virtual Key get_key(const Message& message) const = 0;

private:
    std::map<Key, Handler> handlers_;
    Handler default_handler_;
};

}  // namespace Norvane::Quessel
