/*
 * Holds what is reported to the application: a type, an error, a request id and named values,
 * along with the handler to be told of it. A default-constructed event is an empty STOP; init
 * fills it in, and invoke_callback then passes it to the handler's function. Keys get the same
 * upper-casing when stored and when looked up, so lookups ignore case. Each event owns its state
 * on the heap, so a copy keeps its contents when the source is filled again.
 */
#include "Event.h"

#include <boost/uuid/uuid.hpp>
#include <locale>

namespace Norvane {
namespace Quessel {

namespace {

// Keys are held and looked up in the upper case of the global locale.
std::string to_upper(const std::string& key) {
    std::string upper(key);
    if (!upper.empty()) {
        std::use_facet<std::ctype<char>>(std::locale())
            .toupper(&upper[0], &upper[0] + upper.size());
    }
    return upper;
}

// Never destroyed: the event thread of a consumer still alive at the exit reads them while the
// exit destroys static objects.
const std::map<Event::EventType, std::string>& type_names() {
    static const std::map<Event::EventType, std::string>* const names =
        new std::map<Event::EventType, std::string>{
            {Event::STOP, "STOP"},
            {Event::AUTHENTICATE, "AUTHENTICATE"},
            {Event::CONNECTION_CHANGED, "CONNECTION_CHANGED"},
            {Event::CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
            {Event::CONNECT, "CONNECT"},
            {Event::DISCONNECT, "DISCONNECT"},
            {Event::LOGIN, "LOGIN"},
            {Event::SUBSCRIBE, "SUBSCRIBE"},
            {Event::UNSUBSCRIBE, "UNSUBSCRIBE"},
            {Event::REQUEST_FILE, "REQUEST_FILE"},
            {Event::SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
            {Event::RECOVER, "RECOVER"},
            {Event::RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
            {Event::REQUEST_SNAPSHOT, "REQUEST_SNAPSHOT"},
        };
    return *names;
}

// get_value returns a reference, so a missing key needs a string that outlives the call.
const std::string& empty_value() {
    static const std::string* const empty = new std::string;
    return *empty;
}

// Made at load, so that no fork finds them half made (see ForkHandlers).
[[maybe_unused]] const bool g_tables_made = (type_names(), empty_value(), true);

// 8-4-4-4-12 lower-case hexadecimal digits, bytes in order.
std::string uuid_text(const boost::uuids::uuid& id) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // A dash goes before bytes 4, 6, 8 and 10: 16 bytes give 32 digits plus 4 dashes, the 36
        // characters reserved. A byte 0x3F becomes "3f", high half first.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[id.data[i] >> 4];
        text += digits[id.data[i] & 0x0F];
    }
    return text;
}

}  // namespace

struct Event::Impl {
    EventType type = STOP;
    Error error;
    std::map<std::string, std::string> values;
    boost::uuids::uuid request_id = {};
    std::string all_values;
    std::string id;
    EventHandler handler;
};

Event::Event() : impl_(new Impl) {}

Event::Event(const Event& other) : impl_(new Impl(*other.impl_)) {}

Event& Event::operator=(const Event& other) {
    if (this != &other) {
        // Copied before the old state is deleted: if the copy throws, this event is unchanged and
        // impl_ still valid.
        Impl* copy = new Impl(*other.impl_);
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

Event::~Event() {
    delete impl_;
}

Event::EventType Event::type() const {
    return impl_->type;
}

const Error& Event::error() const {
    return impl_->error;
}

const std::string& Event::all_values() const {
    return impl_->all_values;
}

const std::string& Event::id() const {
    return impl_->id;
}

// The reference stays good until this event is filled again, assigned to or destroyed. A missing
// key and an empty value look alike here; has_value tells them apart.
const std::string& Event::get_value(const std::string& key) const {
    auto it = impl_->values.find(to_upper(key));
    return it == impl_->values.end() ? empty_value() : it->second;
}

bool Event::has_value(const std::string& key) const {
    return impl_->values.count(to_upper(key)) != 0;
}

// A type without an entry in the table comes out as its decimal number.
std::string Event::to_string(EventType type) {
    const auto& names = type_names();
    auto it = names.find(type);
    if (it != names.end())
        return it->second;
    return std::to_string(static_cast<std::int32_t>(type));
}

void Event::init(EventType type, const boost::uuids::uuid& request_id, const Error& error,
                 const std::map<std::string, std::string>& values, const EventHandler& handler) {
    impl_->type = type;
    impl_->error = error;
    // The engine hands over keys that are already upper case; converting again
    // keeps every value reachable through get_value whoever built the map.
    impl_->values.clear();
    // emplace keeps the first of two keys that differ only in case: with "TOPIC" and "Topic", the
    // map's order puts "TOPIC" first and its value stays.
    for (const auto& entry : values)
        impl_->values.emplace(to_upper(entry.first), entry.second);
    impl_->handler = handler;

    // Built from the stored map, so the keys appear in upper case and sorted: b=2 and a=1 give "A:
    // 1, B: 2". Separators inside values are not escaped.
    impl_->all_values.clear();
    for (const auto& entry : impl_->values) {
        if (!impl_->all_values.empty())
            impl_->all_values += ", ";
        impl_->all_values += entry.first;
        impl_->all_values += ": ";
        impl_->all_values += entry.second;
    }

    impl_->request_id = request_id;
    impl_->id = uuid_text(request_id);
}

// Runs the callback on the calling thread and lets its exceptions through; without a callback it
// does nothing.
void Event::invoke_callback() const {
    if (impl_->handler.callback != nullptr)
        impl_->handler.callback(*this, impl_->handler.closure);
}

}  // namespace Quessel
}  // namespace Norvane
