// The engine's session and subscription operations: each becomes one command on the queue that
// the socket thread runs, submitted with the caller's handler and the current time-out.
#include <cstdint>
#include <iomanip>
#include <ostream>
#include <vector>

#include "engine/QXConsumerImpl.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// The end of every operation's trace line: the asynchronous flag and the event handler, then
// the closing parenthesis.
struct TraceTail {
    bool async;
    const EventHandler& handler;
};

std::ostream& operator<<(std::ostream& out, const TraceTail& tail) {
    return out << (tail.async ? 1 : 0) << ", { callback ["
               << reinterpret_cast<const void*>(tail.handler.callback) << "] closure ["
               << tail.handler.closure << "] })";
}

// The application's text (a topic, a file name) as a trace line quotes it: escaped and cut as any
// outside text, so that a line end or an escape sequence in it starts no line of its own; in
// double quotes, and with a double quote inside escaped, when `quoted`.
struct Outside {
    const std::string& text;
    bool quoted;
};

std::ostream& operator<<(std::ostream& out, const Outside& outside) {
    const std::string shown = zarn::printable_excerpt(outside.text);
    if (!outside.quoted) {
        return out << shown;
    }
    out << '"';
    for (const char c : shown) {
        if (c == '"') {
            out << '\\';
        }
        out << c;
    }
    return out << '"';
}

}  // namespace

Error QXConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async) {
    return authenticate(host, user, serial, key_id, key, counter, path, force_input, async,
                        get_event_handler());
}

Error QXConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async,
                                   const EventHandler& handler) {
    // The key and the counter make the one-time passwords: the line shows neither.
    ZARN_DEBUG(zarn::DEB_TRACE, "authenticate("
                                    << Outside{host, true} << ", " << Outside{user, true} << ", "
                                    << Outside{serial, true} << ", " << Outside{key_id, true}
                                    << ", " << std::quoted(Command::kMaskedSecret) << ", "
                                    << std::quoted(Command::kMaskedSecret) << ", "
                                    << Outside{path, true} << ", " << (force_input ? 1 : 0) << ", "
                                    << TraceTail{async, handler});
    // The application takes the session up again: an earlier disconnect's stop ends here.
    connection_info->resume_authentication();
    return submit(AUTHENTICATE, {host, user, serial, key_id, key, counter, path, force_input},
                  async, handler);
}

Error QXConsumerImpl::connect(bool async) {
    return connect(async, get_event_handler());
}

Error QXConsumerImpl::connect(bool async, const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "connect(" << TraceTail{async, handler});
    // A refused call leaves everything as it was: authentication stays as a disconnect left it.
    const Error refused = Command::refusal_on_this_thread(async);
    if (refused != Error::NoError) {
        return refused;
    }
    // What follows the wait reads the engine too.
    const SyncCall stay(*this, async);
    if (stay.refused()) {
        return Error(Error::OPERATION_FAILED, kShuttingDown);
    }
    // So does a connect, after which connection recovery may authenticate again.
    connection_info->resume_authentication();
    const Error result = submit(CONNECT, empty_arguments(), async, handler);
    // Connected but not every channel came up in time: the caller is told it failed, so the
    // half-made connection must not stay behind.
    if (result.code() == Error::TIMEOUT && connected()) {
        disconnect(false);
    }
    return result;
}

Error QXConsumerImpl::disconnect(bool async) {
    return disconnect(async, get_event_handler());
}

Error QXConsumerImpl::disconnect(bool async, const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "disconnect(" << TraceTail{async, handler});
    // A refused call leaves everything as it was: it stops no recovery or authentication, and
    // marks no disconnect as due, for a session that goes on.
    const Error refused = Command::refusal_on_this_thread(async);
    if (refused != Error::NoError) {
        return refused;
    }
    // Before the command is queued: no recovery step may follow it and reconnect against the
    // application's wish, and an authentication in flight, which the command would wait behind,
    // ends now. The command learns whether a recovery was stopped: the session it was restoring
    // is then what the application ends, whatever that session holds by then. It learns the
    // stop's number too, by which it finds whether the stop ended the authentication under way:
    // the call then stopped what the application began.
    const bool stopped_recovery = recoverer.cancel();
    // Ahead of every operation still queued, which end now: the session they were for closes,
    // and a disconnect waits for none of them (a silent server may hold the queue for ever).
    // None is carried out in a later session. An earlier disconnect still waiting its turn is not
    // ended: it closes the session as it was asked, and this one comes right after it and finds
    // the session closed, as any disconnect after a disconnect does (however far the earlier one
    // had got when this call came, which the application cannot see).
    std::shared_ptr<Command> earlier;
    const bool ended_queued = end_queued_operations(earlier);
    // That one stopped the authentication under way already, and a second stop would take the
    // stop from it: it could no longer tell that it stopped what the application began.
    const uint64_t stop =
        earlier ? 0 : connection_info->stop_authentication(kAuthenticationCancelled);
    std::vector<boost::any> args = {stopped_recovery, ended_queued, stop};
    if (earlier) {
        args.emplace_back(earlier);  // the one it follows
    }
    return submit(DISCONNECT, args, async, handler, nullptr, true);
}

Error QXConsumerImpl::stop(bool async) {
    return stop(async, get_event_handler());
}

Error QXConsumerImpl::stop(bool async, const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "stop(" << TraceTail{async, handler});
    return submit(STOP, empty_arguments(), async, handler);
}

Error QXConsumerImpl::log_in(bool request_files, bool async) {
    return log_in(request_files, async, get_event_handler());
}

Error QXConsumerImpl::log_in(bool request_files, bool async, const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE,
               "log_in(" << (request_files ? 1 : 0) << ", " << TraceTail{async, handler});
    return submit(LOGIN, {request_files}, async, handler);
}

Error QXConsumerImpl::subscribe(const std::string& topic, QXConsumer::SnapshotMode snapshot_mode,
                                QXConsumer::DataMode data_mode, bool async) {
    return subscribe(topic, snapshot_mode, data_mode, async, get_event_handler());
}

Error QXConsumerImpl::subscribe(const std::string& topic, QXConsumer::SnapshotMode snapshot_mode,
                                QXConsumer::DataMode data_mode, bool async,
                                const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "subscribe(" << Outside{topic, true} << ", "
                                             << static_cast<int>(snapshot_mode) << ", "
                                             << static_cast<int>(data_mode) << ", "
                                             << TraceTail{async, handler});
    return submit(SUBSCRIBE, {topic, snapshot_mode, data_mode}, async, handler);
}

Error QXConsumerImpl::unsubscribe(const std::string& topic, bool async) {
    return unsubscribe(topic, async, get_event_handler());
}

Error QXConsumerImpl::unsubscribe(const std::string& topic, bool async,
                                  const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE,
               "unsubscribe(" << Outside{topic, true} << ", " << TraceTail{async, handler});
    return submit(UNSUBSCRIBE, {topic}, async, handler);
}

Error QXConsumerImpl::recover(const std::string& topic, long long start, long long end,
                              QXConsumer::DataMode data_mode, bool async) {
    return recover(topic, start, end, data_mode, async, get_event_handler());
}

Error QXConsumerImpl::recover(const std::string& topic, long long start, long long end,
                              QXConsumer::DataMode data_mode, bool async,
                              const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "recover(" << Outside{topic, false} << ", " << start << ", " << end
                                           << ", " << static_cast<int>(data_mode) << ", "
                                           << TraceTail{async, handler});
    return submit(RECOVER, {topic, start, end, data_mode}, async, handler);
}

Error QXConsumerImpl::request_file(const std::string& file_name, std::string& contents,
                                   bool async) {
    return request_file(file_name, contents, async, get_event_handler());
}

Error QXConsumerImpl::request_file(const std::string& file_name, std::string& contents, bool async,
                                   const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "request_file(" << Outside{file_name, true} << ", "
                                                << Outside{contents, true} << ", "
                                                << TraceTail{async, handler});
    std::shared_ptr<Command> command;
    const Error result = submit(REQUEST_FILE, {file_name}, async, handler, &command);
    if (async || result != Error::NoError) {
        return result;
    }
    // Completed: the answer's details were written before the latch released this thread.
    const auto found = command->details.find(to_upper("Contents"));
    if (found == command->details.end()) {
        return Error(Error::OPERATION_FAILED, "Contents not found");
    }
    contents = found->second;
    return Error::NoError;
}

Error QXConsumerImpl::request_snapshot(const std::string& topic, QXConsumer::DataMode data_mode,
                                       bool async) {
    return request_snapshot(topic, data_mode, async, get_event_handler());
}

Error QXConsumerImpl::request_snapshot(const std::string& topic, QXConsumer::DataMode data_mode,
                                       bool async, const EventHandler& handler) {
    ZARN_DEBUG(zarn::DEB_TRACE, "request_snapshot(" << Outside{topic, false} << ", "
                                                    << static_cast<int>(data_mode) << ", "
                                                    << TraceTail{async, handler});
    return submit(REQUEST_SNAPSHOT, {topic, data_mode}, async, handler);
}

bool QXConsumerImpl::authenticated() const {
    return connection_info->authenticated();
}

bool QXConsumerImpl::connected() const {
    return connection_info->connected();
}

bool QXConsumerImpl::logged_in() const {
    return connection_info->logged_in();
}

}  // namespace Quessel
}  // namespace Norvane
