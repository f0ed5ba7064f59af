/*
 * Prepares a consumer's request and describes its arguments as text. init stores the arguments,
 * sets up a latch or a timer, stamps the request and then applies the thread check, so a refused
 * command is already filled in except for expects_response. argument_details turns a typed
 * argument list into a map with upper-case keys; request_details and request_detail rebuild that
 * map from requested_type and args at each call, while detail works on the separate map stored in
 * the command.
 */
#include "engine/Command.h"

#include <locale>

#include "QXConsumer.h"
#include "engine/CallbackThreadRegistry.h"
#include "yrd/LockingUuidGenerator.h"

namespace Norvane {
namespace Quessel {

namespace {

// Never destroyed, as every text and table that the library's threads read: a consumer still
// alive at the exit reads them while the exit destroys static objects.
const std::map<int, std::string>& type_names() {
    // Allocated once and reached through a pointer, so no destructor of the map runs at exit.
    static const std::map<int, std::string>* const names = new std::map<int, std::string>{
        {STOP, "STOP"},
        {AUTHENTICATE, "AUTHENTICATE"},
        {CONNECTION_CHANGED, "CONNECTION_CHANGED"},
        {CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
        {CONNECT, "CONNECT"},
        {DISCONNECT, "DISCONNECT"},
        {LOGIN, "LOGIN"},
        {SUBSCRIBE, "SUBSCRIBE"},
        {UNSUBSCRIBE, "UNSUBSCRIBE"},
        {REQUEST_FILE, "REQUEST_FILE"},
        {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
        {RECOVER, "RECOVER"},
        {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
        {REQUEST_SNAPSHOT, "REQUEST_SNAPSHOT"},
        {SERVER_MESSAGE, "SERVER_MESSAGE"},
        {HEARTBEAT, "HEARTBEAT"},
        {SNAPSHOT_COMPLETE_ACK, "SNAPSHOT_COMPLETE_ACK"},
        {OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE, "OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE"},
        {CLOSE_UNUSED_SUBSCRIBERS, "CLOSE_UNUSED_SUBSCRIBERS"},
        {CONTROL_CONNECTION_DROPPED, "CONTROL_CONNECTION_DROPPED"},
        {SUBSCRIBE_TIMED_OUT, "SUBSCRIBE_TIMED_OUT"},
        {CHANNEL_LOST, "CHANNEL_LOST"},
        {UNSUBSCRIBE_TIMED_OUT, "UNSUBSCRIBE_TIMED_OUT"},
    };
    return *names;
}

// Built with the library, before any consumer exists.
const std::map<int, std::string>& g_type_names = type_names();

}  // namespace

// Only the logging callback runs the application's code on the threads refused (the event
// callback and data callbacks run on the event thread and the application's own), so the text
// names it and says which callbacks may make the call.
const std::string& Command::kCallbackThreadRefusal = *new std::string(
    "Can not call synchronous QXConsumer methods from the logging callback on the library's "
    "threads (use their _async forms there); the event callback and data callbacks may call them");
// Shown in place of the key by argument_details.
const std::string& Command::kMaskedSecret = *new std::string("****");

Command::Command() = default;

// Can be run again on the same command: each run gives it a new request id and submission time.
// The returned error is a refusal of the calling thread, and nothing else is checked here, neither
// the number nor the types of the arguments.
Error Command::init(CommandType command_type, const std::vector<boost::any>& arguments,
                    bool asynchronous, const std::shared_ptr<yrd::TimerManager>& timer_manager,
                    int timeout, const EventHandler& event_handler) {
    async = asynchronous;
    type = command_type;
    requested_type = command_type;
    // A caller may pass the command's own args to start it again; they then stay as they are.
    if (&arguments != &args) {
        args = arguments;
    }
    if (!async) {
        latch = std::make_shared<SimpleLatch>(1);
    } else if (timeout != 0 && !timed_from_sending) {
        // The only use of timer_manager. An asynchronous command with timeout 0, or one marked
        // timed_from_sending, gets no timer here.
        timer = timer_manager->create_timer();
    }
    request_id = new_request_id();
    timeout_sec = timeout;
    submitted = std::chrono::steady_clock::now();
    handler = event_handler;
    const Error refused = refusal_on_this_thread(async);
    if (refused != Error::NoError) {
        return refused;
    }
    // An asynchronous CONNECT is marked as expecting no response, whatever the mask says for its
    // type.
    expects_response = type_expects_response(type) && !(async && type == CONNECT);
    return Error::NoError;
}

// Tests the parameter, not the member of the same name. An asynchronous call passes without the
// thread being looked up.
Error Command::refusal_on_this_thread(bool async) {
    if (!async && is_callback_thread()) {
        return Error(Error::INVALID, kCallbackThreadRefusal);
    }
    return Error::NoError;
}

bool Command::type_expects_response(int type) {
    // Bit n of the mask answers for type n: bits 4, 6, 7, 8, 9, 11 and 13 are set. For type 4 the
    // shift gives 0x2BD, which is odd, so true; for type 5 it gives 0x15E, so false. The range
    // check comes first because shifting by a negative or too large count is undefined. The mask
    // depends on the numeric values of CommandType, so renumbering them means changing it too.
    return type >= 0 && type <= 13 && ((0x2BD0 >> type) & 1) != 0;
}

std::string Command::type_to_string(int type) {
    const auto found = g_type_names.find(type);
    // A type without a name is shown as its decimal number.
    return found != g_type_names.end() ? found->second : std::to_string(type);
}

std::string Command::to_upper(const std::string& text) {
    std::string upper(text);
    if (!upper.empty()) {
        // Converts char by char under the global C++ locale, so the length stays the same, but the
        // result for characters beyond ASCII depends on that locale.
        std::use_facet<std::ctype<char>>(std::locale())
            .toupper(&upper[0], &upper[0] + upper.size());
    }
    return upper;
}

// "abc|x" becomes "ABC|X|" and an empty topic becomes "|". A topic already in this form is left
// unchanged, so applying it twice does no harm.
void Command::normalize_topic(std::string& topic) {
    topic = to_upper(topic);
    if (topic.empty() || topic.back() != '|') {
        topic += '|';
    }
}

// All or nothing: one missing argument or one of another type than expected gives an empty map,
// never a partial one. A type without a case also gives an empty map, so the caller cannot tell
// the two apart.
std::map<std::string, std::string> Command::argument_details(int type,
                                                             const std::vector<boost::any>& args) {
    std::map<std::string, std::string> details;
    auto put = [&details](const std::string& key, const std::string& value) {
        details[to_upper(key)] = value;
    };
    auto argument = [&args](size_t index) -> const boost::any& {
        if (index >= args.size()) {
            // Throws what any_cast throws for a wrong type, so the single handler below covers
            // short lists as well.
            throw boost::bad_any_cast();
        }
        return args[index];
    };
    auto text = [&argument](size_t index) { return boost::any_cast<std::string>(argument(index)); };
    auto flag = [&argument](size_t index) {
        return std::string(boost::any_cast<bool>(argument(index)) ? "1" : "0");
    };
    try {
        switch (type) {
            case AUTHENTICATE:
                put("Host", text(0));
                put("User", text(1));
                put("Serial", text(2));
                put("KeyId", text(3));
                // The result is dropped, but the call still checks that a string is there: without
                // one the whole map comes back empty.
                text(4);  // the key makes the one-time passwords: never reported
                put("Key", kMaskedSecret);
                put("Counter", text(5));
                put("Path", text(6));
                put("ForceInput", flag(7));
                break;
            case LOGIN:
                put("RequestFiles", flag(0));
                break;
            case SUBSCRIBE: {
                std::string topic = text(0);
                normalize_topic(topic);
                put("Topic", topic);
                put("SnapshotMode", std::to_string(static_cast<int>(
                                        boost::any_cast<QXConsumer::SnapshotMode>(argument(1)))));
                put("DataMode", std::to_string(static_cast<int>(
                                    boost::any_cast<QXConsumer::DataMode>(argument(2)))));
                break;
            }
            case UNSUBSCRIBE: {
                std::string topic = text(0);
                normalize_topic(topic);
                put("Topic", topic);
                break;
            }
            case REQUEST_FILE:
                put("Filename", text(0));
                break;
            // As given: the request carries the topic unchanged, and these are what an
            // application matches an asynchronous call's event by (two recoveries of different
            // topics or ranges may be under way at once).
            case RECOVER:
                put("Topic", text(0));
                // any_cast needs the exact type: a range bound stored as int instead of long long
                // would empty the map.
                put("Start", std::to_string(boost::any_cast<long long>(argument(1))));
                put("End", std::to_string(boost::any_cast<long long>(argument(2))));
                put("DataMode", std::to_string(static_cast<int>(
                                    boost::any_cast<QXConsumer::DataMode>(argument(3)))));
                break;
            case REQUEST_SNAPSHOT:
                put("Topic", text(0));
                put("DataMode", std::to_string(static_cast<int>(
                                    boost::any_cast<QXConsumer::DataMode>(argument(1)))));
                break;
            default:
                break;
        }
    } catch (const boost::bad_any_cast&) {
        return {};
    }
    return details;
}

std::string& Command::detail(const std::string& key) {
    // Creates an empty entry when the key is absent. "Topic" and "TOPIC" reach the same entry.
    return details[to_upper(key)];
}

std::map<std::string, std::string> Command::request_details() const {
    // Uses requested_type rather than type, so the description still fits args if type has been
    // changed since init.
    return argument_details(requested_type, args);
}

std::string Command::request_detail(const std::string& key) const {
    const std::map<std::string, std::string> requested = request_details();
    const auto found = requested.find(to_upper(key));
    // An absent key and an empty value look the same to the caller.
    return found != requested.end() ? found->second : std::string();
}

boost::uuids::uuid new_request_id() {
    // One generator for every consumer of the process, with its own mutex.
    return yrd::LockingUuidGenerator::process().generate();
}

// The pointer holds no Command, so it may be compared or copied but not dereferenced.
const std::shared_ptr<Command>& empty_command() {
    static const std::shared_ptr<Command>* const none = new std::shared_ptr<Command>;
    return *none;
}

// One shared empty list, which lets a reference to it be kept for as long as the process runs.
const std::vector<boost::any>& empty_arguments() {
    static const std::vector<boost::any>* const none = new std::vector<boost::any>;
    return *none;
}

namespace {

// Made at load, so that no fork finds it half made (see ForkHandlers).
[[maybe_unused]] const std::vector<boost::any>& g_none_made = empty_arguments();

}  // namespace

}  // namespace Quessel
}  // namespace Norvane
