/*
 * Runs a component on a thread of its own and lets other threads drive it by request messages over
 * an in-process ROUTER socket. start launches the thread and waits until its sockets are set up or
 * have failed; run then polls until stop clears running_ and joins. On the requester's side,
 * wrappers such as subscribe pack arguments into frames and issue_request exchanges them over the
 * caller's socket. On the component's thread, handle_command passes them to handle_request and
 * answers with a code, a text and any result frames.
 */
#include "channels/ZmqComponent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "api/LoggingBridge.h"
#include "engine/CallbackThreadRegistry.h"
#include "protocol/OneTimeTopic.h"
#include "zarn/zarn_Log.h"

namespace Norvane {
namespace Quessel {

namespace {

constexpr size_t kPollBatch = 1000;

// Rethrowing is the way to get at the text behind an exception_ptr. The pointer must not be null,
// because std::rethrow_exception has no defined behaviour for that.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The request types whose first argument is a one-time topic.
bool carries_token(std::int32_t type) {
    // A new request type that starts with a one-time topic has to be added here, or dump_request
    // will not have that frame cut from the log.
    switch (type) {
        case ZmqComponent::SUBSCRIBE:
        case ZmqComponent::UNSUBSCRIBE:
        case ZmqComponent::SNAPSHOT_COMPLETE:
        case ZmqComponent::SET_PENDING_SNAPSHOTS:
        case ZmqComponent::UNSET_PENDING_SNAPSHOTS:
        case ZmqComponent::SUBSCRIBE_TOPICS:
        case ZmqComponent::UNSUBSCRIBE_TOPICS:
            return true;
        default:
            return false;
    }
}

// Printable form of a request [type][arguments...] for the log, its one-time topic cut.
std::string dump_request(const zmq::multipart_t& request) {
    std::int32_t type = -1;
    const bool typed = !request.empty() && ZmqComponent::frame_to_int32(request[0], type);
    // The type is frame 0, so the first argument is frame 1. SIZE_MAX lies beyond the end of a
    // request and therefore picks no frame.
    return describe_frames(request, typed && carries_token(type) ? 1 : SIZE_MAX);
}

// Copies the raw bytes of the id into the frame; frame_to_uuid is the reverse.
zmq::message_t uuid_frame(const boost::uuids::uuid& id) {
    return zmq::message_t(id.data, id.size());
}

}  // namespace

// The id at the end of name_ keeps the in-process addresses of two components with the same base
// name apart. Members are initialized in the order of their declaration, so name_ and factories_
// must be declared before poller_ and command_address_, which are built from them.
ZmqComponent::ZmqComponent(const std::string& name, const boost::uuids::uuid& id,
                           const ComponentFactories& factories)
    : name_(name + boost::uuids::to_string(id)),
      id_(id),
      factories_(factories),
      poller_(std::make_shared<yrd::Poller>(name_ + "Poller", factories_.poll_factory, kPollBatch,
                                            factories_.socket_factory)),
      command_address_("inproc://" + name_ + "ControlAddress") {}

// Catches a component that nobody stopped. The derived part is already destroyed at this point, so
// a derived class whose handlers use its own members has to call stop in its own destructor. After
// stop or a failed start the thread is no longer joinable and the wait is skipped.
ZmqComponent::~ZmqComponent() {
    running_ = false;
    if (thread_.joinable()) {
        poller_->post([] {});
        try {
            thread_.join();
        } catch (const std::system_error& e) {
            // Destroyed by its own thread: nothing can wait for that thread here.
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to join the thread of " << name_ << ": " << e.what());
            std::terminate();
        }
    }
    // Released after the join, because the thread uses both until it ends.
    command_socket_.reset();
    poller_.reset();
}

// Blocks until the new thread has finished its set-up, and rethrows a set-up failure in the
// caller's thread with its original type. An object can be started once: started_ stays set after
// a failure, so a second attempt throws std::logic_error.
void ZmqComponent::start() {
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (started_) {
            throw std::logic_error("Component " + name_ + " started twice");
        }
        started_ = true;
    }
    thread_ = std::thread(&ZmqComponent::run, this);
    // Stored by the starter while the new thread may already be running, which is why run asks for
    // its own id through std::this_thread.
    thread_id_ = thread_.get_id();

    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(start_mutex_);
        // The count is lowered under this same mutex, so a thread that finishes its set-up before
        // the wait begins is not missed: the condition is tested first.
        start_cv_.wait(lock, [this] { return start_count_ <= 0; });
        error = setup_error_;
    }
    if (error) {
        // The thread has given up and ends by itself.
        thread_.join();
        std::rethrow_exception(error);
    }
}

void ZmqComponent::stop() {
    // Cleared before the wake-up below, so that the woken loop sees it. In the other order the
    // loop could start another poll with its full time-out. A second call finds no joinable thread
    // and returns, but a call from the component's own thread would make join throw.
    running_.exchange(false);
    // Wakes the poll at once instead of at its time-out.
    poller_->post([] {});
    if (thread_.joinable()) {
        thread_.join();
    }
}

boost::uuids::uuid ZmqComponent::get_id() const {
    return id_;
}

std::thread::id ZmqComponent::get_thread_id() const {
    return thread_id_.load();
}

const std::string& ZmqComponent::get_name() const {
    return name_;
}

const std::string& ZmqComponent::get_command_address() const {
    return command_address_;
}

const ComponentFactories& ZmqComponent::get_factories() const {
    return factories_;
}

bool ZmqComponent::is_running() const {
    return running_.load();
}

// Used by a component without requests of its own: a request succeeds and its reply has no result
// frames.
Error ZmqComponent::handle_request(zmq::multipart_t& /*request*/, zmq::multipart_t& /*reply*/) {
    return Error::NoError;
}

// Called after a poll that did not throw. The result is the time-out of the next poll in
// milliseconds, so an override with work due sooner returns a smaller number.
int ZmqComponent::after_poll() {
    return POLL_TIMEOUT_MS;
}

void ZmqComponent::add_socket(const std::string& name, std::shared_ptr<yrd::ISocket> socket,
                              MessageHandler handler) {
    poller_->addSocket(name, std::move(socket), std::move(handler));
}

void ZmqComponent::remove_socket(std::shared_ptr<yrd::ISocket> socket) {
    poller_->removeSocket(std::move(socket));
}

// Takes effect only before start, since run looks at the flag once, at its beginning.
void ZmqComponent::register_as_callback_thread() {
    callback_thread_ = true;
}

void ZmqComponent::run() {
    // A consumer's thread, which reads a server's socket or carries the data: the application's
    // logging callback runs elsewhere.
    LoggingBridge::deliver_elsewhere_for_this_thread();
    if (callback_thread_) {
        register_callback_thread(std::this_thread::get_id());
    }
    if (!set_up()) {
        tear_down();
        // After the clean-up, so that start returns (and rethrows) only once nothing of the
        // set-up is left open.
        release_starter();
        unregister_callback_thread(std::this_thread::get_id());
        return;
    }
    // Comes after set_up has bound the command address, so a request issued as soon as start
    // returns finds it.
    release_starter();
    int timeout_ms = POLL_TIMEOUT_MS;
    while (running_.load()) {
        // An exception out of poll or after_poll costs one round and not the thread. The time-out
        // goes back to the default because after_poll may not have supplied a new one.
        try {
            poller_->poll(timeout_ms);
            timeout_ms = after_poll();
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Error polling " << name_ << ": " << e.what());
            timeout_ms = POLL_TIMEOUT_MS;
        }
    }
    tear_down();
    // The system reuses thread ids: a later thread must not inherit this one's registration.
    unregister_callback_thread(std::this_thread::get_id());
}

// Runs on the component's thread, so that sockets are created by the thread that polls them;
// ZeroMQ sockets must not be shared freely between threads. The command socket joins the poller
// last, after create_sockets, so commands are handled only once the component's own sockets exist.
// On failure the exception is kept for start and false is returned.
bool ZmqComponent::set_up() {
    try {
        command_socket_ = factories_.socket_factory->createShared(ZMQ_ROUTER);
        command_socket_->setsockopt(ZMQ_ROUTING_ID, command_address_);
        command_socket_->bind(command_address_);
        create_sockets();
        add_socket(name_ + "ControlSocket", command_socket_,
                   [this](zmq::multipart_t& message) { handle_command(message); });
        return true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unable to start " << name_ << ": " << exception_text(error));
        // Stored before release_starter lowers the count, so start finds the error as soon as its
        // wait ends.
        std::lock_guard<std::mutex> lock(start_mutex_);
        setup_error_ = error;
    }
    // Makes issue_request refuse at once instead of waiting for a reply that cannot come.
    running_ = false;
    return false;
}

// The two parts have separate try blocks, so a command socket that fails to close does not keep
// the others open. It also runs after a failed set-up: close_sockets must cope with sockets that
// create_sockets never reached.
void ZmqComponent::tear_down() {
    if (command_socket_) {
        try {
            command_socket_->close();
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to close command socket of " << name_ << ": " << e.what());
        }
    }
    try {
        close_sockets();
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to close sockets of " << name_ << ": " << e.what());
    } catch (...) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to close sockets of " << name_);
    }
}

// Called once on either path through run. The notification follows the unlock, so the woken
// starter does not run straight into a mutex that is still held.
void ZmqComponent::release_starter() {
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        --start_count_;
    }
    start_cv_.notify_all();
}

// Takes [routing id][flag][type][arguments...] and answers [routing id][code][text][results...]. A
// malformed message gets an error reply too, because no_reply stays false until a valid flag has
// been read.
void ZmqComponent::handle_command(zmq::multipart_t& message) {
    // The poller hands over only messages with at least one frame: the routing id.
    zmq::message_t routing_id = message.pop();
    bool no_reply = false;
    zmq::multipart_t reply;
    zmq::multipart_t request;
    Error result;

    if (message.empty()) {
        result = Error(Error::INVALID, "Control message without flag sent to " + name_);
    } else {
        const zmq::message_t flag = message.pop();
        if (flag.size() != 1) {
            // Answered even so: a sender that waits for a reply must not wait for ever, and
            // one that does not has left the command socket already.
            result = Error(Error::INVALID, "Invalid flag of " + std::to_string(flag.size()) +
                                               " bytes in control message sent to " + name_);
        } else {
            // Any value but 0 means that the sender does not wait for an answer.
            no_reply = *static_cast<const unsigned char*>(flag.data()) != 0;
            if (message.empty()) {
                result = Error(Error::OPERATION_FAILED, "Empty control message sent to " + name_);
            } else {
                // Kept for the log: handle_request may take frames out of the request.
                request = message.clone();
                try {
                    result = handle_request(message, reply);
                } catch (const zmq::error_t& e) {
                    // Drops result frames that the handler added before it threw, so an error
                    // reply carries only its code and text.
                    reply.clear();
                    result = Error(Error::OPERATION_FAILED,
                                   "ZeroMQ error in " + name_ + ": " + e.what());
                } catch (const std::exception& e) {
                    reply.clear();
                    result = Error(Error::OPERATION_FAILED, "Error in " + name_ + ": " + e.what());
                } catch (...) {
                    reply.clear();
                    result = Error(Error::OPERATION_FAILED, "Unknown exception in " + name_);
                }
            }
        }
    }

    // Logged before the no_reply exit: for a sender that wants no reply, this line is the only
    // trace of the failure.
    if (result != Error::NoError) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Error " << static_cast<std::int32_t>(result.code()) << " for " << name_
                          << " trying to process control message: " << result.description()
                          << ", request contents:" << dump_request(request));
    }
    if (no_reply) {
        return;
    }
    // Held in a 32-bit variable because pushtyp sends the bytes of the type it is given, and
    // frame_to_int32 on the other side accepts exactly four.
    const std::int32_t code = result.code();
    // Pushing adds at the front, so the frames go on in reverse: text, then code, then routing id,
    // ahead of the results that the handler has added.
    reply.pushstr(result.description());
    reply.pushtyp(code);
    reply.push(std::move(routing_id));
    try {
        command_socket_->send(reply, 0);
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unable to reply to control message for " << name_ << ": " << e.what());
    }
}

// Runs on the requester's thread and connects the caller's socket for this one request. The frames
// of arguments are moved into the request, so they are gone even if sending fails. results is
// replaced only when a well-formed reply arrives, whatever code it carries. The returned Error is
// either a failure of the exchange or the component's own answer.
Error ZmqComponent::issue_request(const std::shared_ptr<yrd::ISocket>& socket, RequestType type,
                                  zmq::multipart_t& arguments, zmq::multipart_t& results,
                                  bool no_reply) {
    const std::string number = std::to_string(static_cast<std::int32_t>(type));
    if (!socket) {
        return Error(Error::OPERATION_FAILED, "Unable to issue " + number + " request: no socket");
    }
    // The component can still stop after this check; the receive time-out then ends the wait.
    if (!running_.load()) {
        // Nobody would answer: a stopped component's command address has no reader.
        return Error(Error::OPERATION_FAILED,
                     "Unable to issue " + number + " request: " + name_ + " is stopped");
    }
    bool connected = false;
    Error result;
    try {
        socket->connect(command_address_);
        connected = true;

        zmq::multipart_t request;
        const std::uint8_t flag = no_reply ? 1 : 0;
        // One byte, as handle_command demands. A SUBSCRIBE request, for example, goes out as five
        // frames: flag, type, topic, port and text.
        request.addtyp(flag);
        request.addtyp(static_cast<std::int32_t>(type));
        while (!arguments.empty()) {
            request.add(arguments.pop());
        }

        zmq::multipart_t reply;
        std::int32_t code = 0;
        if (!socket->send(request, 0)) {
            result = Error(Error::OPERATION_FAILED, "Unable to send " + number + " request");
        } else if (no_reply) {
            // Says only that the request was sent; whether the component could carry it out is not
            // known here.
            result = Error::NoError;
        } else if (!receive_reply(*socket, reply)) {
            result = Error(Error::OPERATION_FAILED,
                           "No reply from " + name_ + " to " + number + " request within " +
                               std::to_string(request_timeout_ms_.load()) + " ms");
        } else if (reply.size() < 2) {
            result = Error(Error::UNKNOWN_REQUEST, "Too few frames returned by " + name_);
        } else if (!frame_to_int32(reply[0], code)) {
            result = Error(Error::OPERATION_FAILED, "Invalid reply returned by " + name_);
        } else {
            // The ROUTER socket has used up the routing id, so the code is frame 0 and the text
            // frame 1. The text is copied before the pops release its frame.
            const std::string text = frame_to_string(reply[1]);
            reply.pop();
            reply.pop();
            results.clear();
            while (!reply.empty()) {
                results.add(reply.pop());
            }
            result = Error(static_cast<Error::ErrorCode>(code), text);
        }
    } catch (const zmq::error_t& e) {
        result =
            Error(Error::OPERATION_FAILED, "Unable to issue " + number + " request: " + e.what());
    } catch (...) {
        // Still leave the component's address before passing the exception on.
        if (connected) {
            // A second failure is swallowed, because it must not replace the exception that is
            // being passed on.
            try {
                socket->disconnect(command_address_);
            } catch (...) {
            }
        }
        throw;
    }

    // On every path, also after a refused send or a failure: a socket left connected would
    // share out its next request between two connections to the same component.
    if (connected) {
        try {
            socket->disconnect(command_address_);
        } catch (const zmq::error_t& e) {
            // Overrides even a good reply, so an error from here does not mean that the component
            // left the request undone.
            result = Error(Error::OPERATION_FAILED,
                           "Unable to issue " + number + " request: " + e.what());
        }
    }
    return result;
}

// Clamps to the range of int. A negative value becomes 0, because ZeroMQ reads -1 as waiting
// without limit; with a 32-bit int, 3000000000 ms becomes 2147483647.
void ZmqComponent::set_request_timeout(std::chrono::milliseconds timeout) {
    const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
    request_timeout_ms_.store(static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(ms, std::numeric_limits<int>::max())));
}

bool ZmqComponent::receive_reply(yrd::ISocket& socket, zmq::multipart_t& reply) const {
    // The caller's socket keeps its own receive time-out once the reply is in (or not).
    struct ReceiveTimeout {
        ReceiveTimeout(yrd::ISocket& s, int ms) : socket(s) {
            // The old value has to be read before it is overwritten, or the destructor would
            // restore the temporary limit.
            size_t length = sizeof(previous);
            socket.getsockopt(ZMQ_RCVTIMEO, &previous, &length);
            socket.setsockopt(ZMQ_RCVTIMEO, &ms, sizeof(ms));
        }
        ~ReceiveTimeout() {
            // An exception leaving a destructor would end the program, so a failed restore is
            // dropped.
            try {
                socket.setsockopt(ZMQ_RCVTIMEO, &previous, sizeof(previous));
            } catch (const zmq::error_t&) {
                // A socket that refuses its option now is failing anyway.
            }
        }
        yrd::ISocket& socket;
        int previous = -1;
    } bound(socket, request_timeout_ms_.load());
    return socket.recv(reply, 0);
}

Error ZmqComponent::connect(const std::shared_ptr<yrd::ISocket>& socket,
                            const std::string& address) {
    // The nil id fills the second argument frame, so both forms of connect send the same layout.
    return connect(socket, address, boost::uuids::uuid{});
}

Error ZmqComponent::connect(const std::shared_ptr<yrd::ISocket>& socket, const std::string& address,
                            const boost::uuids::uuid& id) {
    zmq::multipart_t arguments;
    arguments.addstr(address);
    arguments.add(uuid_frame(id));
    zmq::multipart_t results;
    return issue_request(socket, CONNECT, arguments, results, false);
}

Error ZmqComponent::disconnect(const std::shared_ptr<yrd::ISocket>& socket,
                               const std::string& address) {
    zmq::multipart_t arguments;
    arguments.addstr(address);
    zmq::multipart_t results;
    return issue_request(socket, DISCONNECT, arguments, results, false);
}

Error ZmqComponent::subscribe(const std::shared_ptr<yrd::ISocket>& socket,
                              const std::string& topic) {
    // Sends -1 and an empty text, so the component gets the same three argument frames as from the
    // full form.
    return subscribe(socket, topic, -1, std::string());
}

Error ZmqComponent::subscribe(const std::shared_ptr<yrd::ISocket>& socket, const std::string& topic,
                              int port, const std::string& text) {
    zmq::multipart_t arguments;
    // The frame order is a contract with the component's handle_request. The topic must stay
    // first, since carries_token counts on it there when a request is logged.
    arguments.addstr(topic);
    arguments.addtyp(static_cast<std::int32_t>(port));
    arguments.addstr(text);
    zmq::multipart_t results;
    return issue_request(socket, SUBSCRIBE, arguments, results, false);
}

Error ZmqComponent::unsubscribe(const std::shared_ptr<yrd::ISocket>& socket,
                                const std::string& topic, int port) {
    zmq::multipart_t arguments;
    arguments.addstr(topic);
    arguments.addtyp(static_cast<std::int32_t>(port));
    zmq::multipart_t results;
    return issue_request(socket, UNSUBSCRIBE, arguments, results, false);
}

// Unlike the other wrappers here it asks for no reply, so the caller does not wait for the
// component. An error in handling the request shows only in the component's log; the result covers
// sending alone.
Error ZmqComponent::snapshot_complete(const std::shared_ptr<yrd::ISocket>& socket,
                                      const std::string& one_time_topic) {
    zmq::multipart_t arguments;
    arguments.addstr(one_time_topic);
    zmq::multipart_t results;
    return issue_request(socket, SNAPSHOT_COMPLETE, arguments, results, true);
}

// Waits for the reply, so on NoError the component has already handled the request when this
// returns.
Error ZmqComponent::set_pending_snapshots(const std::shared_ptr<yrd::ISocket>& socket,
                                          const std::string& one_time_topic,
                                          const std::string& topic, int capacity) {
    zmq::multipart_t arguments;
    arguments.addstr(one_time_topic);
    arguments.addstr(topic);
    arguments.addtyp(static_cast<std::int32_t>(capacity));
    zmq::multipart_t results;
    return issue_request(socket, SET_PENDING_SNAPSHOTS, arguments, results, false);
}

Error ZmqComponent::unset_pending_snapshots(const std::shared_ptr<yrd::ISocket>& socket,
                                            const std::string& one_time_topic) {
    return unset_pending_snapshots(socket, std::vector<std::string>{one_time_topic});
}

// Puts one frame per topic into a single request, so one Error stands for the whole list. An empty
// list is sent as well, as a request without arguments.
Error ZmqComponent::unset_pending_snapshots(const std::shared_ptr<yrd::ISocket>& socket,
                                            const std::vector<std::string>& one_time_topics) {
    zmq::multipart_t arguments;
    for (const std::string& one_time_topic : one_time_topics) {
        arguments.addstr(one_time_topic);
    }
    zmq::multipart_t results;
    return issue_request(socket, UNSET_PENDING_SNAPSHOTS, arguments, results, false);
}

// Appends three frames, [request id][iv][cipher text], and leaves requests untouched on failure.
// Repeated calls can therefore gather a batch for send_encrypted_requests: three successful calls
// give nine frames.
Error ZmqComponent::encrypt_request(const boost::uuids::uuid& request_id,
                                    const JsonMessages::JsonMessage& message,
                                    const zarn::SharedKeyCipher& cipher,
                                    zmq::multipart_t& requests) {
    std::string json = message.serialize();
    // The text carries secrets (one-time topics, credentials): only its kind and size show.
    ZARN_DEBUG(zarn::DEB_TRACE, "Sending message to server: " << message.message_type
                                                              << " (encrypted, " << json.size()
                                                              << " bytes)");
    std::vector<unsigned char> cipher_text;
    std::vector<unsigned char> iv;
    std::string error_text;
    const int status = cipher.encrypt(json, cipher_text, iv, error_text);
    // Overwritten before the status is checked, so a failed encryption passes through this step
    // too.
    std::fill(json.begin(), json.end(), '\0');
    if (status != 0) {
        return Error(Error::OPERATION_FAILED,
                     "Error " + std::to_string(status) + " encrypting request: " + error_text);
    }
    requests.add(uuid_frame(request_id));
    requests.addmem(iv.data(), iv.size());
    requests.addmem(cipher_text.data(), cipher_text.size());
    return Error::NoError;
}

Error ZmqComponent::send_encrypted_request(const std::shared_ptr<yrd::ISocket>& socket,
                                           const boost::uuids::uuid& request_id,
                                           const JsonMessages::JsonMessage& message,
                                           const zarn::SharedKeyCipher& cipher) {
    zmq::multipart_t arguments;
    const Error encrypted = encrypt_request(request_id, message, cipher, arguments);
    // A message that could not be encrypted ends here, and the component is not contacted.
    if (encrypted != Error::NoError) {
        return encrypted;
    }
    zmq::multipart_t results;
    return issue_request(socket, ENCRYPTED_REQUEST, arguments, results, false);
}

// count is the number of requests, not of frames: two requests from encrypt_request are six frames
// with a count of 2. The result has exactly count entries in the order of the requests. If the
// exchange fails as a whole, each entry holds that same error.
std::vector<Error> ZmqComponent::send_encrypted_requests(
    const std::shared_ptr<yrd::ISocket>& socket, zmq::multipart_t& requests, size_t count) {
    zmq::multipart_t results;
    const Error sent = issue_request(socket, ENCRYPTED_REQUESTS, requests, results, false);
    if (sent != Error::NoError) {
        return std::vector<Error>(count, sent);
    }
    return read_outcomes(results, count);
}

std::vector<Error> ZmqComponent::subscribe_topics(const std::shared_ptr<yrd::ISocket>& socket,
                                                  const std::vector<std::string>& topics,
                                                  bool subscribe) {
    zmq::multipart_t arguments;
    for (const std::string& topic : topics) {
        arguments.addstr(topic);
    }
    zmq::multipart_t results;
    const Error sent = issue_request(socket, subscribe ? SUBSCRIBE_TOPICS : UNSUBSCRIBE_TOPICS,
                                     arguments, results, false);
    if (sent != Error::NoError) {
        // Keeps one entry per topic even when the exchange failed, so a caller can pair topics and
        // outcomes by index.
        return std::vector<Error>(topics.size(), sent);
    }
    return read_outcomes(results, topics.size());
}

// Writes the pair [code][text] that read_outcomes takes off again. A handler must add one pair per
// item in the order of the request, because the pairs carry no name of their item.
void ZmqComponent::add_outcome(zmq::multipart_t& reply, const Error& outcome) {
    reply.addtyp(static_cast<std::int32_t>(outcome.code()));
    reply.addstr(outcome.description());
}

// Returns exactly count entries whatever the reply holds. With a count of 3 and only two frames,
// the first entry is the real outcome and the others report item 2 of 3 and item 3 of 3 as
// missing.
std::vector<Error> ZmqComponent::read_outcomes(zmq::multipart_t& results, size_t count) {
    std::vector<Error> outcomes;
    outcomes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::int32_t code = 0;
        if (results.size() < 2 || !frame_to_int32(results[0], code)) {
            outcomes.emplace_back(Error::OPERATION_FAILED, "No outcome in the reply for item " +
                                                               std::to_string(i + 1) + " of " +
                                                               std::to_string(count));
            // Once a pair is short or malformed, the frames behind it can no longer be matched to
            // items, so the rest is discarded and the remaining items fail as well.
            results.clear();
            continue;
        }
        // After this pop the text is frame 0, and it is copied out before its own pop.
        results.pop();
        outcomes.emplace_back(static_cast<Error::ErrorCode>(code), frame_to_string(results[0]));
        results.pop();
    }
    return outcomes;
}

Error ZmqComponent::send_unencrypted_request(const std::shared_ptr<yrd::ISocket>& socket,
                                             const boost::uuids::uuid& request_id,
                                             const JsonMessages::JsonMessage& message) {
    const std::string json = message.serialize();
    ZARN_DEBUG(zarn::DEB_TRACE, "Sending message to server: " << json);
    zmq::multipart_t arguments;
    arguments.add(uuid_frame(request_id));
    // The empty frame stands where an encrypted request has its iv, so both kinds have three
    // argument frames with the id first and the content last.
    arguments.add(zmq::message_t());
    arguments.addstr(json);
    zmq::multipart_t results;
    return issue_request(socket, UNENCRYPTED_REQUEST, arguments, results, false);
}

// The handlers hold a copy of status, so whatever it refers to must live as long as the monitor
// can call it. No earlier state is remembered: a disconnect followed by a close reports false
// twice, and the callback has to accept that.
void ZmqComponent::set_monitor_callbacks(const std::shared_ptr<yrd::ISocketMonitor>& monitor,
                                         const StatusCallback& status) {
    // An engine that wants no status reports leaves the callback empty.
    auto report = [status](bool connected) {
        if (status) {
            status(connected);
        }
    };
    monitor->onConnected(
        [report](const yrd::ISocketMonitor::Event&, const std::string&) { report(true); });
    monitor->onDisconnected(
        [report](const yrd::ISocketMonitor::Event&, const std::string&) { report(false); });
    monitor->onClosed(
        [report](const yrd::ISocketMonitor::Event&, const std::string&) { report(false); });
}

// Copies by length, so zero bytes inside the frame are kept and an empty frame gives an empty
// string.
std::string ZmqComponent::frame_to_string(const zmq::message_t& frame) {
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}

// Accepts exactly four bytes in the machine's own byte order, as addtyp writes them. On any other
// size value is left as it was. The bytes are copied because the frame's data need not be aligned
// for an int32.
bool ZmqComponent::frame_to_int32(const zmq::message_t& frame, std::int32_t& value) {
    if (frame.size() != sizeof(value)) {
        return false;
    }
    std::memcpy(&value, frame.data(), sizeof(value));
    return true;
}

// Leaves id unchanged when the frame does not have exactly the size of a uuid.
bool ZmqComponent::frame_to_uuid(const zmq::message_t& frame, boost::uuids::uuid& id) {
    if (frame.size() != id.size()) {
        return false;
    }
    std::memcpy(id.data, frame.data(), id.size());
    return true;
}

}  // namespace Quessel
}  // namespace Norvane
