#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "channels/ChannelMapping.h"
#include "channels/ConsumerChannelTypes.h"
#include "otp/NetworkStop.h"
#include "otp/OtpAuthenticator.h"
#include "zarn/zarn_SharedKeyCipher.h"

namespace Norvane {
namespace Quessel {

// The state of one consumer's session with the servers: whether it is authenticated, connected
// and logged in, the connection id the authentication server assigned, the broadcast server's
// endpoints by channel type, the hosts and services of the two authentication services, which
// channel components report a live connection, and the shared-key cipher of the key exchange.
// It also owns the one-time-password authenticator, and carries endpoint discovery and the
// exchange with the authentication server.
//
// Used at once by the engine's socket thread (the command handlers), the components' threads
// (connection changes) and the application's threads (state queries). `mutex_` guards every
// member except the channel-connected map and the subscribers in use, which have
// `channel_connected_mutex_` of their own; the two are never held together. The cipher is used
// without a lock: its key changes only during authentication on the socket thread, when no
// encrypted request can be in flight.
class ConnectionInfo {
public:
    // Not authenticated, connected or logged in; nil connection id; no endpoint.
    explicit ConnectionInfo(std::shared_ptr<ChannelMapping> channel_mapping);

    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;

    bool authenticated() const;
    bool connected() const;
    bool logged_in() const;
    void set_authenticated(bool value);
    void set_connected(bool value);
    void set_logged_in(bool value);

    boost::uuids::uuid get_connection_id() const;
    void set_connection_id(const boost::uuids::uuid& id);

    // A copy: the text may be replaced by the next endpoint discovery at any time.
    std::string get_control_endpoint() const;
    zarn::SharedKeyCipher& get_cipher();

    // When an endpoint is stored for the type: copies it to `endpoint` and returns true;
    // otherwise false, `endpoint` unchanged. CONTROL is never stored here (see
    // get_control_endpoint).
    bool get_endpoint(ConsumerChannelTypes::Channel type, std::string& endpoint) const;
    bool get_recovery_endpoint(std::string& endpoint) const;
    bool get_snapshot_endpoint(std::string& endpoint) const;
    // The broadcast host without a port; subscribers append ":" and their data port.
    bool get_market_data_host(std::string& endpoint) const;
    // Stores the endpoint of a type (CONTROL: the control URL); an empty text removes a stored
    // one. What endpoint discovery and replay mode record.
    void set_endpoint(ConsumerChannelTypes::Channel type, const std::string& endpoint);

    // The last state a channel component reported, kept until forget_channel, and whether it
    // has been connected to the address it has in the channel mapping now (a report made at
    // another address starts that afresh).
    void set_channel_connected(const boost::uuids::uuid& channel_id, bool connected);
    // Whether the component's last report said connected (false when it has not reported).
    bool channel_connected(const boost::uuids::uuid& channel_id) const;
    // A component closed for good: its last report goes, and it is no longer in use.
    void forget_channel(const boost::uuids::uuid& channel_id);
    // The component's connect request is about to go (its address in the channel mapping set):
    // the reports made so far (the one of the disconnect that undid an earlier attempt, at the
    // same address, among them) tell nothing of how this attempt fares, so unconnected_channels
    // judges it by the reports that follow only. Its last state still counts in
    // all_channels_connected.
    void start_attempt(const boost::uuids::uuid& channel_id);
    // The data subscribers (market-data components) that serve a subscription now, replacing
    // the previous set; none at construction. Only these count in all_channels_connected: a
    // subscriber is kept for its port when no subscription uses it any more, and may then retry
    // a port the servers have left.
    void set_subscribers_in_use(std::set<boost::uuids::uuid> channel_ids);
    // True when at least one component has reported and every counted one is connected: the
    // control channel always counts; any other component counts only when an endpoint is
    // configured for its channel type, and a data subscriber only while it is in use; a
    // component the channel mapping does not know never counts.
    bool all_channels_connected() const;
    // Of the components given, those that have an address in the channel mapping (they were
    // asked to connect to it), count as all_channels_connected counts them and have not reported
    // themselves connected (or not reported at all), each as the channel mapping shows it (its
    // channel type's name and address; when the address is an endpoint of the last endpoints
    // response, followed in the parentheses by its key and where the response came from: ", the
    // broadcast_recovery of the endpoint override file <path>", ", a data port on the
    // broadcast_host of the authentication server's answer") followed by why, as far as its
    // reports tell:
    // ", whose connection attempts are refused or fail, and are retried" (it never connected at
    // that address), ", which lost its connection and has not connected again", or ", whose
    // connection attempt has had no answer yet" (no report at that address). What a connect that
    // timed out waited for, or a request whose answer the server gives once it came through the
    // component.
    // A name that does not resolve starts no attempt, so it reports nothing either: the host names
    // of the components without a report are looked up (HostNameLookup, all at once, for at most
    // kNameLookupLimit; no lock held), and one that does not resolve reads ", whose host name does
    // not resolve", one whose lookup failed otherwise ", whose host name could not be looked up: "
    // and why. A name that resolves, or has no answer within the limit, keeps "no answer yet".
    // Without `look_up_names` nothing is looked up: for a thread that must not wait for a name
    // server, such as the timer thread, which also runs the data path's flush timers.
    // stop_name_lookups ends the lookups at once, as unanswered.
    std::vector<std::string> unconnected_channels(const std::vector<boost::uuids::uuid>& ids,
                                                  bool look_up_names = true) const;
    static constexpr std::chrono::milliseconds kNameLookupLimit{1000};
    // From any thread, for good: the lookups of unconnected_channels in flight end at once, and
    // later ones ask nothing. What the engine's destruction does, which waits for the callers
    // whose time-out texts they word.
    void stop_name_lookups();

    // Ends the one-time-password session (its renewal timer included) and clears the
    // authenticated flag. The connection id, the endpoints and the cipher key stay.
    void reset_authentication();

    // ---- Endpoint discovery ----
    // Read from the working directory instead of asking the server, when it has contents. Only
    // a regular file of at most BlockingTcpClient::kInputLimit bytes is read (a symlink is not
    // followed, a FIFO not waited on); anything else is logged and the server asked.
    static constexpr const char* kOverrideFile = "./endpoints_override.cfg";
    // The endpoints from the override file, else from the authentication server at host_port
    // ("host:port", an IPv6 address in brackets; each network step limited), then
    // parse_endpoints_response. A failure to reach the server is the client's own Error (code 8 or
    // 10; a read that reached its limit goes on, after bytes that hold no reply, with "; nothing
    // answered the endpoints request there, so the port may not be the authentication server's",
    // and after none with "; the server there accepted the connection but did not answer the
    // endpoints request in time"); nothing stored changes. The
    // override file is the user's own, so what is wrong with it is not blamed on the server: code 8
    // "Invalid endpoint override file <absolute path>: " and why, as parse_endpoints_response gives
    // it after the server's name; text that is not one JSON object is located, as the user's editor
    // shows it: "Could not parse json message at line L, column C: " (both from 1, the column
    // counting characters, not bytes), why, ": " and the text (zarn::printable_excerpt). The
    // file's path in a text is escaped (zarn::printable): the working directory is the
    // application's, and its name may hold anything.
    Error request_endpoints(const std::string& host_port, bool inhouse);
    // Checks the response and replaces every stored endpoint and service with its values.
    // Code 8 "Could not parse json message: ..." for text that is not a JSON object; code 8
    // "Invalid response from authentication server: " and why otherwise, naming the key:
    // "\"<key>\" is missing, empty or not a string" for a required value, or "\"<key>\" is not
    // <form>", followed for a broadcast endpoint by ": " and why (why_not_tcp_endpoint,
    // why_not_broadcast_host). The error line says the same. Nothing changes on failure.
    Error parse_endpoints_response(const std::string& response);
    // Replay mode: "tcp://host:port" becomes the control URL and "tcp://host" the market-data
    // host; anything else is code 8.
    Error set_server_url(const std::string& url);

    // ---- Authentication ----
    // The arguments of an authentication that need no server, judged before its first network
    // step and without changing anything: host_port must be one host and one port as
    // BlockingTcpClient::split_host_port reads them (code 8 "No port found in host ..." or
    // "Invalid host ...: " and why), and the settings what OtpAuthenticator::check_settings
    // accepts (code 8 with its text: the key id, the directory, the key and the counter when they
    // are the ones to use).
    static Error check_authentication_arguments(const std::string& host_port,
                                                const OtpSettings& settings, bool force_input);
    // Logins the OTP service refused (status 401) so far; any thread.
    uint64_t otp_refusals() const { return authenticator_.refused_logins(); }
    // What the authentication in progress waits for an answer from, for a caller that stops
    // waiting: the HTTPS service of the exchange under way ("otp host <host>:443", "orvo host
    // <host>:443"), else "the authentication server <host:port>" while discovery or the key
    // exchange runs, else empty. Any thread; looks nothing up. `judged`, when given, receives what
    // the status line of the login's answer judged while the rest is awaited
    // (OtpAuthenticator::awaited_service), else empty.
    std::string awaited_service(std::string* judged = nullptr) const;
    // Configures the authenticator with the settings and the services of the last discovery
    // and logs in over HTTPS; code 13 with the authenticator's text on failure. A key id that
    // cannot name the counter and session files, or a key to be used that is not hexadecimal, is
    // code 8 at once, before any login. Its waits for the counter file end by `lock_deadline`
    // when given, and last at most one wait's bound in all (OtpAuthenticator::Call).
    Error authenticate_otp(
        const OtpSettings& settings, bool force_input,
        OtpAuthenticator::SessionFailureCallback on_session_failure,
        std::optional<OtpAuthenticator::Clock::time_point> lock_deadline = std::nullopt);
    // The key exchange with the authentication server at host_port and the hand-over of the
    // feed token encrypted under the agreed key; on success the connection id is stored and
    // the session is authenticated. The cipher keeps the agreed key from the moment it is
    // agreed, whatever follows. A failed connect, and a failed write or read after the server's
    // public key, is code 10 "Could not communicate with authentication server: " followed by
    // the client's own error (BlockingTcpClient: host and port, and why). A read of the public
    // key that reached its limit is the client's error followed, after bytes that hold no reply,
    // by "; nothing answered the key exchange there, so the port may not be the authentication
    // server's", and after none by "; the server there accepted the connection but did not answer
    // the key exchange in time". A step that a stop cuts short logs nothing.
    Error authenticate(const std::string& host_port);

    // The readers of the authentication server's three replies (each logs what the exchange
    // logs for a bad reply). Public key: the key, or code 8 (not JSON) or 7 (an "error", no
    // key). Key-exchange completion: code 8 (not JSON) or 7 (an "error"). Authentication
    // response: the connection id and expiry, or code 7 (not JSON, an "error", a missing or
    // invalid id, no expiry).
    static Error read_public_key_reply(const std::string& reply, std::string& public_key);
    static Error read_key_exchange_reply(const std::string& reply);
    static Error read_authentication_reply(const std::string& reply,
                                           boost::uuids::uuid& connection_id,
                                           std::string& expire_time);

    // The limit of each network step of discovery and authentication (TCP and HTTPS):
    // 10 s unless changed (tests shorten it).
    void set_step_time_limit(std::chrono::milliseconds limit);
    // OtpAuthenticator::set_before_counter_file_write: tests slow or hold a write with it.
    void set_before_counter_file_write(std::function<void()> hook) {
        authenticator_.set_before_counter_file_write(std::move(hook));
    }

    // From any thread: ends the discovery, login or key exchange in flight (its network step is
    // aborted) and makes every one that follows fail at once, with code 7 and `reason`, until
    // resume_authentication. A login whose answer's status line had judged its code goes on with
    // "; " and what that judged ("; the answer's status was 200 (OK): the OTP service took the
    // code of counter 7, so the counter file moved on to 8"). What the engine's destruction and
    // disconnect do, as an authentication holds the socket thread that they wait for. Returns the
    // stop's number, for stopped_authentication.
    uint64_t stop_authentication(const std::string& reason);
    // Whether the stop of that number stopped an authentication: one of its steps was under way
    // when the stop came, or ended as stopped by it (one that began while it held, or was cut
    // short). False once a later stop came.
    bool stopped_authentication(uint64_t stop) const;
    // Ends the stop for what starts next; one in flight when it came still ends as stopped.
    void resume_authentication();

private:
    // Whether a component of the type counts in all_channels_connected: the control channel
    // always; another only when an endpoint is configured for its type, and a data subscriber
    // only while it is in use.
    bool channel_counts(int type, bool in_use) const;
    // Where a component's address came from, as unconnected_channels names it: empty when it is
    // no endpoint of the last endpoints response (replay mode, or endpoints set otherwise).
    std::string endpoint_origin(int type, const std::string& address) const;
    // Runs the steps of one public operation, unless a stop was requested before or during it.
    // Steps that a stop ended say in their argument what they had brought about that outlasts
    // them (what the OTP service judged), which follows the stop's reason.
    Error unless_stopped(const std::function<Error(std::string&)>& steps);
    Error discover_endpoints(const std::string& host_port, bool inhouse);
    // parse_endpoints_response, its refusals blamed on the override file when it came from there.
    Error store_endpoints(const std::string& response, bool from_override_file);
    Error log_in_otp(const OtpSettings& settings, bool force_input,
                     OtpAuthenticator::SessionFailureCallback on_session_failure,
                     std::optional<OtpAuthenticator::Clock::time_point> lock_deadline);
    Error exchange_keys(const std::string& host_port);
    // While it lives, the authentication server at a host and port is what the authentication
    // waits for (awaited_service).
    class AwaitingServer;

    // A component's reports, under channel_connected_mutex_.
    struct ChannelReports {
        bool connected = false;              // the last report
        bool was_connected = false;          // any report at `address` said connected
        std::optional<std::string> address;  // in the channel mapping at the last report
    };

    mutable std::mutex mutex_;
    std::map<boost::uuids::uuid, ChannelReports> channel_connected_;
    std::set<boost::uuids::uuid> subscribers_in_use_;  // under channel_connected_mutex_
    mutable std::mutex channel_connected_mutex_;
    OtpAuthenticator authenticator_;
    bool connected_ = false;
    bool authenticated_ = false;
    bool logged_in_ = false;
    boost::uuids::uuid connection_id_{};
    zarn::SharedKeyCipher cipher_;
    std::shared_ptr<ChannelMapping> channel_mapping_;
    std::string control_endpoint_;
    std::map<ConsumerChannelTypes::Channel, std::string> endpoints_;
    std::string otp_auth_host_;
    std::string otp_auth_service_;
    std::string orvo_auth_host_;
    std::string orvo_auth_service_;
    // Where the last endpoints response (the four texts above and the broadcast endpoints) came
    // from, as an error names it: "the endpoint override file <path>" or "the authentication
    // server's answer".
    std::string auth_services_origin_;
    std::chrono::milliseconds step_limit_{10000};  // socket thread only
    std::string stop_reason_;                      // of the last stop_authentication
    uint64_t stops_ = 0;                           // the number of the last stop_authentication
    uint64_t stopped_by_ = 0;     // the last stop that stopped an authentication, 0 for none
    std::string awaited_server_;  // see awaited_service
    mutable NetworkStop name_lookup_stop_;  // see stop_name_lookups
};

}  // namespace Quessel
}  // namespace Norvane
