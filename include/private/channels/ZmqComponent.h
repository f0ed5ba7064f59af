#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "Error.h"
#include "channels/ComponentFactories.h"
#include "json/JsonMessage.h"
#include "yrd/ISocket.h"
#include "yrd/ISocketMonitor.h"
#include "yrd/Poller.h"
#include "zarn/zarn_SharedKeyCipher.h"

namespace Norvane {
namespace Quessel {

// Base of every channel component (control, recovery and out-of-band snapshot channels,
// subscribers, workers). A component owns one thread that creates, polls, reads and closes all
// of its sockets, so the sockets need no lock. Other threads reach the component only through
// commands sent to its in-process ROUTER socket ("inproc://" + name + "ControlAddress"), each
// answered with an Error; the sender operations below build and send those commands.
//
// A subclass:
//   - passes its base name ("ControlChannel", "Worker", ...) and id to the constructor; the
//     component's name is that base name followed by the id's 36-character text;
//   - creates its sockets in create_sockets (component thread) and registers each with
//     add_socket(get_name() + "<Role>Socket", socket, handler); handlers run on the component
//     thread, and an exception leaving a handler is logged by the poller;
//   - closes its sockets in close_sockets (component thread, after the poll loop, and also after
//     a create_sockets that threw part-way, so it must cope with sockets never made);
//   - answers its commands in handle_request: request frame 0 is the int32 request type, the
//     arguments follow; read them with the frame_to_* helpers, which check lengths. A ZeroMQ
//     error (or any other exception) thrown out of handle_request is answered to the sender as
//     OPERATION_FAILED, so the sender never waits for nothing;
//   - calls stop() first in its destructor, so that close_sockets has run before its members
//     go.
// A component that monitors a socket runs the monitor on a thread of its own: attach the
// monitor on the component thread right after making the socket, install the callbacks with
// set_monitor_callbacks before starting it; in close_sockets stop the monitor, join its thread,
// detach it, then close the socket.
class ZmqComponent {
public:
    // Frame 1 of every command as sent; frame 0 of the request handle_request receives.
    enum RequestType : std::int32_t {
        CONNECT = 0,                  // address text; 16-byte id
        DISCONNECT = 1,               // address text
        SUBSCRIBE = 2,                // topic text; int32 port or -1; text or empty
        UNSUBSCRIBE = 3,              // topic text; int32 port
        ENCRYPTED_REQUEST = 4,        // 16-byte request id; IV; cipher text
        SNAPSHOT_COMPLETE = 5,        // one-time topic text
        SET_PENDING_SNAPSHOTS = 6,    // one-time topic text; topic text; int32 capacity
        UNSET_PENDING_SNAPSHOTS = 7,  // one-time topic texts, one a frame
        UNENCRYPTED_REQUEST = 9,      // 16-byte request id; empty frame; JSON text
        // Many items in one hand-over, each carried out in order; the reply's results hold each
        // item's outcome (int32 code; text), in the same order.
        ENCRYPTED_REQUESTS = 10,  // (16-byte request id; IV; cipher text), repeated
        SUBSCRIBE_TOPICS = 11,    // topic texts, one a frame
        UNSUBSCRIBE_TOPICS = 12   // topic texts, one a frame
    };

    using MessageHandler = yrd::Poller::MessageHandler;
    using StatusCallback = std::function<void(bool)>;

    // How long a sender waits for the component's reply unless set otherwise. A component
    // answers between two batches of its data sockets, well within this; no reply means that
    // it stopped before reading the request, or is stuck.
    static constexpr int REQUEST_TIMEOUT_MS = 5000;

    // No thread and no socket yet.
    ZmqComponent(const std::string& name, const boost::uuids::uuid& id,
                 const ComponentFactories& factories);
    virtual ~ZmqComponent();

    ZmqComponent(const ZmqComponent&) = delete;
    ZmqComponent& operator=(const ZmqComponent&) = delete;

    // Launches the component thread and returns once it serves commands (command socket bound
    // and registered, create_sockets done). When the set-up throws, the thread closes what it
    // made and ends, and start rethrows that exception. Called once; a second call throws
    // std::logic_error.
    void start();
    // Before start: the component thread enters itself in the callback-thread registry as its
    // first act (and leaves it as it ends), so that synchronous consumer calls are refused on it
    // from its first moment rather than once its id is known.
    void register_as_callback_thread();
    // Ends the poll loop (within one poll time-out) and joins the thread. Harmless when already
    // stopped. Called on the component thread itself it throws std::system_error.
    void stop();

    boost::uuids::uuid get_id() const;
    // The component thread's id once start has returned (a default id before).
    std::thread::id get_thread_id() const;
    const std::string& get_name() const;
    const std::string& get_command_address() const;

    // Senders: run on the caller's thread with the caller's own DEALER socket, which is
    // connected to this component for the request and disconnected again on every path.
    Error connect(const std::shared_ptr<yrd::ISocket>& socket, const std::string& address);
    Error connect(const std::shared_ptr<yrd::ISocket>& socket, const std::string& address,
                  const boost::uuids::uuid& id);
    Error disconnect(const std::shared_ptr<yrd::ISocket>& socket, const std::string& address);
    Error subscribe(const std::shared_ptr<yrd::ISocket>& socket, const std::string& topic);
    Error subscribe(const std::shared_ptr<yrd::ISocket>& socket, const std::string& topic, int port,
                    const std::string& text);
    Error unsubscribe(const std::shared_ptr<yrd::ISocket>& socket, const std::string& topic,
                      int port);
    // Sent without waiting for a reply: Error::NoError once sent.
    Error snapshot_complete(const std::shared_ptr<yrd::ISocket>& socket,
                            const std::string& one_time_topic);
    Error set_pending_snapshots(const std::shared_ptr<yrd::ISocket>& socket,
                                const std::string& one_time_topic, const std::string& topic,
                                int capacity);
    Error unset_pending_snapshots(const std::shared_ptr<yrd::ISocket>& socket,
                                  const std::string& one_time_topic);
    // Every one-time topic's, in one hand-over.
    Error unset_pending_snapshots(const std::shared_ptr<yrd::ISocket>& socket,
                                  const std::vector<std::string>& one_time_topics);
    // Subscribes (or unsubscribes) the component's data socket to each topic in order, in one
    // hand-over: one outcome per topic, each the failure of the whole hand-over when it failed.
    std::vector<Error> subscribe_topics(const std::shared_ptr<yrd::ISocket>& socket,
                                        const std::vector<std::string>& topics, bool subscribe);
    // Encrypts the message's JSON text; the text itself is never logged.
    Error send_encrypted_request(const std::shared_ptr<yrd::ISocket>& socket,
                                 const boost::uuids::uuid& request_id,
                                 const JsonMessages::JsonMessage& message,
                                 const zarn::SharedKeyCipher& cipher);
    Error send_unencrypted_request(const std::shared_ptr<yrd::ISocket>& socket,
                                   const boost::uuids::uuid& request_id,
                                   const JsonMessages::JsonMessage& message);
    // Encrypts the message's JSON text and appends the request's frames (its id, IV and cipher
    // text) to `requests`, for send_encrypted_requests; the text itself is never logged.
    static Error encrypt_request(const boost::uuids::uuid& request_id,
                                 const JsonMessages::JsonMessage& message,
                                 const zarn::SharedKeyCipher& cipher, zmq::multipart_t& requests);
    // The `count` requests that encrypt_request appended (moved out), sent in order in one
    // hand-over: one outcome per request, each the failure of the whole hand-over when it failed.
    std::vector<Error> send_encrypted_requests(const std::shared_ptr<yrd::ISocket>& socket,
                                               zmq::multipart_t& requests, size_t count);

    // Sends [no-reply flag][type][arguments...] (the arguments are moved out) and, unless
    // no_reply is set, waits for [code][text][results...]; results receives the frames after
    // the text. The wait lasts at most the request time-out: OPERATION_FAILED when it passes
    // (a late reply is dropped with the connection).
    Error issue_request(const std::shared_ptr<yrd::ISocket>& socket, RequestType type,
                        zmq::multipart_t& arguments, zmq::multipart_t& results, bool no_reply);
    // The senders' wait for a reply; REQUEST_TIMEOUT_MS unless set. Any thread.
    void set_request_timeout(std::chrono::milliseconds timeout);

    // Installs on the monitor: connected -> status(true); disconnected, closed ->
    // status(false). An empty status ignores the events.
    static void set_monitor_callbacks(const std::shared_ptr<yrd::ISocketMonitor>& monitor,
                                      const StatusCallback& status);

    // Readers of received frames (outside input): the int32 and UUID readers return false,
    // leaving the value untouched, unless the frame has exactly 4 or 16 bytes.
    static std::string frame_to_string(const zmq::message_t& frame);
    static bool frame_to_int32(const zmq::message_t& frame, std::int32_t& value);
    static bool frame_to_uuid(const zmq::message_t& frame, boost::uuids::uuid& id);
    // One item's outcome as a reply carries it (int32 code; text), and the `count` outcomes read
    // back from a reply's results; an outcome missing or malformed reads as OPERATION_FAILED.
    static void add_outcome(zmq::multipart_t& reply, const Error& outcome);
    static std::vector<Error> read_outcomes(zmq::multipart_t& results, size_t count);

protected:
    // Component thread: make the data sockets and register them with add_socket.
    virtual void create_sockets() = 0;
    // Component thread: close the data sockets.
    virtual void close_sockets() = 0;
    // Component thread: one command. request frame 0 is the request type; frames appended to
    // reply are sent after the error's code and text. The base answers Error::NoError.
    virtual Error handle_request(zmq::multipart_t& request, zmq::multipart_t& reply);
    // Component thread, after every poll: work the component has put off (a send to retry).
    // Returns the longest the next poll may wait, in milliseconds; the base does nothing and
    // returns POLL_TIMEOUT_MS.
    virtual int after_poll();

    // The poll's wait when nothing is put off; also how long a stop may take at most.
    static constexpr int POLL_TIMEOUT_MS = 1000;

    // Any thread: register / unregister a socket with the component's poller.
    void add_socket(const std::string& name, std::shared_ptr<yrd::ISocket> socket,
                    MessageHandler handler);
    void remove_socket(std::shared_ptr<yrd::ISocket> socket);

    const ComponentFactories& get_factories() const;
    // True until stop or destruction began.
    bool is_running() const;

private:
    void run();
    bool set_up();
    void tear_down();
    void release_starter();
    void handle_command(zmq::multipart_t& message);
    // Receives a whole reply within the request time-out; false when it did not come.
    bool receive_reply(yrd::ISocket& socket, zmq::multipart_t& reply) const;
    Error process_command(zmq::multipart_t& message, bool& no_reply);

    const std::string name_;
    const boost::uuids::uuid id_;
    ComponentFactories factories_;
    std::shared_ptr<yrd::Poller> poller_;
    std::atomic<bool> running_{true};
    std::atomic<int> request_timeout_ms_{REQUEST_TIMEOUT_MS};
    std::atomic<bool> callback_thread_{false};

    // Start latch: counted down by the component thread once it serves commands or has given
    // up; setup_error_ is written before the count-down.
    std::mutex start_mutex_;
    std::condition_variable start_cv_;
    std::int64_t start_count_ = 1;
    std::exception_ptr setup_error_;
    bool started_ = false;

    const std::string command_address_;
    std::shared_ptr<yrd::ISocket> command_socket_;
    std::atomic<std::thread::id> thread_id_{};
    std::thread thread_;
};

}  // namespace Quessel
}  // namespace Norvane
