#include "auth/ConnectionInfo.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "auth/BlockingTcpClient.h"
#include "auth/EndpointChecks.h"
#include "auth/HostNameLookup.h"
#include "channels/HostPort.h"
#include "channels/TcpEndpoint.h"
#include "dh/DHWrapper.h"
#include "json/JsonMessages.h"
#include "json/JsonRapidJson.h"
#include "otp/HostResolver.h"
#include "protocol/OneTimeTopic.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_file.h"
#include "zarn/zarn_hex.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

ConnectionInfo::ConnectionInfo(std::shared_ptr<ChannelMapping> channel_mapping)
    : channel_mapping_(std::move(channel_mapping)) {}

bool ConnectionInfo::authenticated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return authenticated_;
}

bool ConnectionInfo::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

bool ConnectionInfo::logged_in() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logged_in_;
}

void ConnectionInfo::set_authenticated(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    authenticated_ = value;
}

void ConnectionInfo::set_connected(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = value;
}

void ConnectionInfo::set_logged_in(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    logged_in_ = value;
}

boost::uuids::uuid ConnectionInfo::get_connection_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_id_;
}

void ConnectionInfo::set_connection_id(const boost::uuids::uuid& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_id_ = id;
}

std::string ConnectionInfo::get_control_endpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return control_endpoint_;
}

zarn::SharedKeyCipher& ConnectionInfo::get_cipher() {
    return cipher_;
}

bool ConnectionInfo::get_endpoint(ConsumerChannelTypes::Channel type, std::string& endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = endpoints_.find(type);
    if (found == endpoints_.end()) {
        return false;
    }
    endpoint = found->second;
    return true;
}

bool ConnectionInfo::get_recovery_endpoint(std::string& endpoint) const {
    return get_endpoint(ConsumerChannelTypes::RECOVERY, endpoint);
}

bool ConnectionInfo::get_snapshot_endpoint(std::string& endpoint) const {
    return get_endpoint(ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT, endpoint);
}

bool ConnectionInfo::get_market_data_host(std::string& endpoint) const {
    return get_endpoint(ConsumerChannelTypes::MARKET_DATA, endpoint);
}

void ConnectionInfo::set_endpoint(ConsumerChannelTypes::Channel type, const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == ConsumerChannelTypes::CONTROL) {
        control_endpoint_ = endpoint;
    } else if (endpoint.empty()) {
        endpoints_.erase(type);
    } else {
        endpoints_[type] = endpoint;
    }
}

void ConnectionInfo::set_channel_connected(const boost::uuids::uuid& channel_id, bool connected) {
    // Read before the map's mutex is taken: the two are never held together.
    const std::shared_ptr<ChannelMapping::Details> details =
        channel_mapping_ ? channel_mapping_->get(channel_id) : nullptr;
    const std::optional<std::string> address = details ? details->address_copy() : std::nullopt;
    std::lock_guard<std::mutex> lock(channel_connected_mutex_);
    ChannelReports& reports = channel_connected_[channel_id];
    if (reports.address != address) {
        // Another endpoint: having connected to the one before says nothing of this one.
        reports.address = address;
        reports.was_connected = false;
    }
    reports.connected = connected;
    reports.was_connected = reports.was_connected || connected;
}

bool ConnectionInfo::channel_connected(const boost::uuids::uuid& channel_id) const {
    std::lock_guard<std::mutex> lock(channel_connected_mutex_);
    const auto found = channel_connected_.find(channel_id);
    return found != channel_connected_.end() && found->second.connected;
}

void ConnectionInfo::forget_channel(const boost::uuids::uuid& channel_id) {
    std::lock_guard<std::mutex> lock(channel_connected_mutex_);
    channel_connected_.erase(channel_id);
    subscribers_in_use_.erase(channel_id);
}

void ConnectionInfo::start_attempt(const boost::uuids::uuid& channel_id) {
    std::lock_guard<std::mutex> lock(channel_connected_mutex_);
    const auto found = channel_connected_.find(channel_id);
    if (found != channel_connected_.end()) {
        // No report at any address: the next one starts the attempt's afresh.
        found->second.address.reset();
        found->second.was_connected = false;
    }
}

void ConnectionInfo::set_subscribers_in_use(std::set<boost::uuids::uuid> channel_ids) {
    std::lock_guard<std::mutex> lock(channel_connected_mutex_);
    subscribers_in_use_ = std::move(channel_ids);
}

bool ConnectionInfo::all_channels_connected() const {
    std::map<boost::uuids::uuid, ChannelReports> states;
    std::set<boost::uuids::uuid> in_use;
    {
        std::lock_guard<std::mutex> lock(channel_connected_mutex_);
        if (channel_connected_.empty()) {
            return false;
        }
        states = channel_connected_;
        in_use = subscribers_in_use_;
    }
    // The object mutex is taken per entry (through get_endpoint), never with the map's.
    bool all = true;
    for (const auto& [id, reports] : states) {
        const std::shared_ptr<ChannelMapping::Details> details =
            channel_mapping_ ? channel_mapping_->get(id) : nullptr;
        if (details && channel_counts(details->get_type(), in_use.count(id) != 0)) {
            all = all && reports.connected;
        }
    }
    return all;
}

bool ConnectionInfo::channel_counts(int type, bool in_use) const {
    if (type == ConsumerChannelTypes::CONTROL) {
        return true;
    }
    if (type == ConsumerChannelTypes::MARKET_DATA && !in_use) {
        return false;
    }
    std::string ignored;
    return get_endpoint(static_cast<ConsumerChannelTypes::Channel>(type), ignored);
}

std::string ConnectionInfo::endpoint_origin(int type, const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auth_services_origin_.empty()) {
        return std::string();
    }
    const auto endpoint = [this](ConsumerChannelTypes::Channel of) {
        const auto found = endpoints_.find(of);
        return found == endpoints_.end() ? std::string() : found->second;
    };
    const std::string of = " of " + auth_services_origin_;
    switch (type) {
        case ConsumerChannelTypes::CONTROL:
            return address == control_endpoint_ ? "the broadcast_control" + of : std::string();
        case ConsumerChannelTypes::RECOVERY:
            return address == endpoint(ConsumerChannelTypes::RECOVERY)
                       ? "the broadcast_recovery" + of
                       : std::string();
        case ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT:
            return address == endpoint(ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT)
                       ? "the broadcast_snapshot" + of
                       : std::string();
        case ConsumerChannelTypes::MARKET_DATA: {
            // The host's data ports are the server's to grant: the address adds one to it.
            const std::string host = endpoint(ConsumerChannelTypes::MARKET_DATA) + ":";
            return host.size() > 1 && address.compare(0, host.size(), host) == 0
                       ? "a data port on the broadcast_host" + of
                       : std::string();
        }
        default:
            return std::string();
    }
}

namespace {

// A component that has not connected, as a connect or a request that timed out names it.
struct Unconnected {
    std::string shown;                   // its channel type's name and address
    std::string why;                     // as far as its reports tell
    std::optional<HostPort> unreported;  // no report at its address, whose host is a name
};

// A host that is a name, not an address.
bool is_host_name(const HostPort& endpoint) {
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address_v4(endpoint.host, not_an_address);
    return !endpoint.ipv6 && not_an_address;
}

// Looks up the names of the components without a report and, for a name that does not resolve or
// whose lookup failed, says so instead of "no answer yet". A stop ends the lookups at once.
void tell_unresolved_names(std::vector<Unconnected>& components, NetworkStop& stop) {
    // Each name once, though several endpoints of one host are common.
    std::vector<HostNameLookup::Name> lookups;
    std::map<std::string, size_t> lookup_of_host;
    for (const Unconnected& component : components) {
        if (component.unreported &&
            lookup_of_host.emplace(component.unreported->host, lookups.size()).second) {
            lookups.push_back({component.unreported->host, component.unreported->port});
        }
    }
    if (lookups.empty()) {
        return;
    }
    const std::vector<boost::system::error_code> outcomes =
        HostNameLookup::look_up(lookups, ConnectionInfo::kNameLookupLimit, &stop);
    for (Unconnected& component : components) {
        if (!component.unreported) {
            continue;
        }
        const boost::system::error_code& outcome =
            outcomes[lookup_of_host[component.unreported->host]];
        // A name that resolves, or whose lookup still waits for the name server, may well be one
        // whose attempt waits for the host. One for which no lookup slot was free was not asked:
        // the text says what the reports tell.
        if (outcome == boost::asio::error::host_not_found) {
            component.why = ", whose host name does not resolve";
        } else if (outcome && outcome != boost::asio::error::timed_out &&
                   outcome != HostResolver::too_many_lookups()) {
            component.why = ", whose host name could not be looked up: " + outcome.message();
        }
    }
}

}  // namespace

std::vector<std::string> ConnectionInfo::unconnected_channels(
    const std::vector<boost::uuids::uuid>& ids, bool look_up_names) const {
    std::map<boost::uuids::uuid, ChannelReports> states;
    std::set<boost::uuids::uuid> in_use;
    {
        std::lock_guard<std::mutex> lock(channel_connected_mutex_);
        states = channel_connected_;
        in_use = subscribers_in_use_;
    }
    std::vector<Unconnected> components;
    for (const boost::uuids::uuid& id : ids) {
        const std::shared_ptr<ChannelMapping::Details> details =
            channel_mapping_ ? channel_mapping_->get(id) : nullptr;
        const std::optional<std::string> address = details ? details->address_copy() : std::nullopt;
        // One with no address was not asked to connect: it names no endpoint.
        if (!address || !channel_counts(details->get_type(), in_use.count(id) != 0)) {
            continue;
        }
        const auto state = states.find(id);
        if (state != states.end() && state->second.connected) {
            continue;
        }
        // A component reports "not connected" after each attempt that a refusal or an
        // unreachable host ended (the transport then tries again), and after a connection it had
        // was lost; an attempt that is still waiting for the host's answer reports nothing, and
        // so does a name that does not resolve, with which no attempt starts.
        // A mistyped endpoint is put right where it came from, which the text names.
        const std::string origin = endpoint_origin(details->get_type(), *address);
        Unconnected component{ConsumerChannelTypes::channel_name(details->get_type()) +
                                  " (Address: " + *address +
                                  (origin.empty() ? std::string() : ", " + origin) + ")",
                              ", whose connection attempt has had no answer yet", std::nullopt};
        if (state != states.end() && state->second.address == address) {
            component.why =
                state->second.was_connected
                    ? ", which lost its connection and has not connected again"
                    : ", whose connection attempts are refused or fail, and are retried";
        } else {
            const std::string scheme = "tcp://";
            HostPort endpoint;
            if (address->compare(0, scheme.size(), scheme) == 0 &&
                HostPort::why_not(address->substr(scheme.size()), HostPort::ENDPOINT, scheme,
                                  endpoint)
                    .empty() &&
                is_host_name(endpoint)) {
                component.unreported = endpoint;
            }
        }
        components.push_back(std::move(component));
    }
    if (look_up_names) {
        tell_unresolved_names(components, name_lookup_stop_);
    }
    std::vector<std::string> unconnected;
    for (const Unconnected& component : components) {
        unconnected.push_back(component.shown + component.why);
    }
    return unconnected;
}

void ConnectionInfo::stop_name_lookups() {
    name_lookup_stop_.request();
}

void ConnectionInfo::reset_authentication() {
    authenticator_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    authenticated_ = false;
}

namespace {

const char* const kInvalidResponse = "Invalid response from authentication server";
const char* const kBadReply = "Server sent bad reply message";
const char* const kNoCommunication = "Could not communicate with authentication server";

// The read of the authentication server's first reply on a connection, failed: when it reached
// its limit after bytes that hold no reply, nothing there spoke the server's protocol, and the port
// is the likely mistake (the broadcast server's accepts the connection and sends a greeting that
// the client cannot read as a reply); after nothing at all, the server there did not answer in
// time.
Error first_reply_failed(const BlockingTcpClient& client, const Error& error,
                         const std::string& request) {
    if (!client.timed_out()) {
        return error;
    }
    // Bytes that hold no reply came from something other than the authentication server (the
    // broadcast server's port, whose messaging greeting holds none); a connection accepted and
    // silent until the limit is a server that did not answer in time, which may well be the one.
    if (client.unread_bytes() == 0) {
        return Error(error.code(), error.description() +
                                       "; the server there accepted the connection but did not "
                                       "answer the " +
                                       request + " in time");
    }
    return Error(error.code(), error.description() + "; nothing answered the " + request +
                                   " there, so the port may not be the authentication server's");
}

// The override file's path as an error or a log line shows it: absolute, so that a reader knows
// which working directory's file took the server's place, and escaped, as the application chose
// that directory and its name may hold anything.
std::string absolute_override_path() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(ConnectionInfo::kOverrideFile, ec);
    return ec ? std::string(ConnectionInfo::kOverrideFile)
              : zarn::printable(path.lexically_normal().string());
}

// Where and why text that should be one JSON object is not: "line L, column C: " and why, at the
// first character the parser could not take (a NUL byte, which no JSON text holds, included), or
// where a value that is no object starts. Lines and columns count from 1; a line ends at a line
// feed, and a column counts characters (a UTF-8 sequence as one, a tab as one), as an editor's
// cursor shows them, not bytes.
std::string json_fault_location(const std::string& text) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());  // stops at a NUL
    const size_t nul = text.find('\0');
    size_t offset = 0;
    std::string why;
    if (document.HasParseError() && (nul == std::string::npos || document.GetErrorOffset() < nul)) {
        offset = document.GetErrorOffset();
        why = rapidjson::GetParseError_En(document.GetParseError());
        if (!why.empty() && why.back() == '.') {
            why.pop_back();
        }
    } else if (nul != std::string::npos) {
        offset = nul;
        why = "a NUL byte";
    } else {
        offset = text.find_first_not_of(" \t\r\n");  // where the value that is no object starts
        why = "not a JSON object";
    }
    offset = std::min(offset, text.size());
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {  // not a UTF-8 continuation byte
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why;
}

// An authentication response as a log line may show it: the connection id it names cut to its
// first characters, in whatever form the server wrote it, as every other line shows it.
std::string shown_reply(const std::string& reply, const std::string& connection_id) {
    std::string text = reply;
    const std::string shown = token_prefix(connection_id);
    if (shown != connection_id) {
        for (size_t at = text.find(connection_id); at != std::string::npos;
             at = text.find(connection_id, at + shown.size())) {
            text.replace(at, connection_id.size(), shown);
        }
    }
    return redact_tokens(text);
}

}  // namespace

void ConnectionInfo::set_step_time_limit(std::chrono::milliseconds limit) {
    step_limit_ = limit;
    authenticator_.set_step_time_limit(limit);
}

uint64_t ConnectionInfo::stop_authentication(const std::string& reason) {
    uint64_t stop = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_reason_ = reason;
        stop = ++stops_;
    }
    // The stop's own lock is not taken under this one.
    if (authenticator_.network_stop().request()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stops_ == stop) {
            stopped_by_ = stop;  // a step was under way: it ends as stopped
        }
    }
    return stop;
}

bool ConnectionInfo::stopped_authentication(uint64_t stop) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop != 0 && stopped_by_ == stop;
}

void ConnectionInfo::resume_authentication() {
    authenticator_.network_stop().clear();
}

std::string ConnectionInfo::awaited_service(std::string* judged) const {
    // The authenticator's lock is not taken under this one's.
    const std::string exchange = authenticator_.awaited_service(judged);
    if (!exchange.empty()) {
        return exchange;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return awaited_server_;
}

class ConnectionInfo::AwaitingServer {
public:
    AwaitingServer(ConnectionInfo& info, const std::string& host_port) : info_(info) {
        std::lock_guard<std::mutex> lock(info_.mutex_);
        info_.awaited_server_ = "the authentication server " + host_port;
    }
    ~AwaitingServer() {
        std::lock_guard<std::mutex> lock(info_.mutex_);
        info_.awaited_server_.clear();
    }
    AwaitingServer(const AwaitingServer&) = delete;
    AwaitingServer& operator=(const AwaitingServer&) = delete;

private:
    ConnectionInfo& info_;
};

Error ConnectionInfo::unless_stopped(const std::function<Error(std::string&)>& steps) {
    const auto stopped = [this]() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_by_ = stops_;  // what stopped it learns so
        return Error(Error::OPERATION_FAILED, stop_reason_);
    };
    // A stop requested while the steps run holds for them, even when cleared meanwhile.
    const NetworkStop::Operation operation(authenticator_.network_stop());
    if (authenticator_.network_stop().requested()) {
        return stopped();
    }
    std::string done_before_stop;
    const Error result = steps(done_before_stop);
    if (result == Error::NoError || !authenticator_.network_stop().requested()) {
        return result;
    }
    // A step that failed because the stop cut it short reports the stop, not its own error, and
    // then what it had brought about that outlasts it (a code the OTP service judged).
    const Error stop = stopped();
    return done_before_stop.empty()
               ? stop
               : Error(stop.code(), stop.description() + "; " + done_before_stop);
}

Error ConnectionInfo::request_endpoints(const std::string& host_port, bool inhouse) {
    return unless_stopped([&](std::string&) { return discover_endpoints(host_port, inhouse); });
}

Error ConnectionInfo::discover_endpoints(const std::string& host_port, bool inhouse) {
    std::string response;
    // The file stands in for the server's reply: the same cap, and only a regular file.
    const int read_error =
        zarn::sys_read_regular_file(kOverrideFile, BlockingTcpClient::kInputLimit, response);
    if (read_error == 0 && response.empty()) {
        // An empty file stands in for nothing: the reader of the log learns where the endpoints
        // come from instead.
        ZARN_LOG(zarn::ZARN_LOG_INFO, "The endpoint override file "
                                          << absolute_override_path()
                                          << " is empty: asking the authentication server "
                                          << zarn::printable(host_port) << " for the endpoints");
    } else if (read_error == 0) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Overriding endpoints response with the contents of "
                                          << absolute_override_path() << ": "
                                          << zarn::printable(response));
    } else if (read_error != ENOENT) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to read " << absolute_override_path() << ": "
                                                         << zarn::sys_file_error_text(read_error));
    }
    const bool from_override_file = !response.empty();
    if (!from_override_file) {
        const boost::posix_time::time_duration limit =
            boost::posix_time::milliseconds(step_limit_.count());
        const AwaitingServer awaiting(*this, host_port);
        BlockingTcpClient client(&authenticator_.network_stop());
        Error error = client.connect(host_port, limit);
        if (error != Error::NoError) {
            return error;
        }
        JsonMessages::EndpointsRequest request;
        request.inhouse_request = inhouse;
        error = client.write(request.serialize(), limit);
        if (error != Error::NoError) {
            return error;
        }
        error = client.read_until('}', limit, response);
        if (error != Error::NoError) {
            return first_reply_failed(client, error, "endpoints request");
        }
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Endpoints response: " << zarn::printable_excerpt(response));
    return store_endpoints(response, from_override_file);
}

Error ConnectionInfo::parse_endpoints_response(const std::string& response) {
    return store_endpoints(response, false);
}

Error ConnectionInfo::store_endpoints(const std::string& response, bool from_override_file) {
    // The server's answer is the server's fault; the override file is the user's own, and the
    // user reads what is wrong with it where the call fails.
    const std::string blamed = from_override_file
                                   ? "Invalid endpoint override file " + absolute_override_path()
                                   : std::string(kInvalidResponse);
    const auto refuse = [&blamed](const std::string& why, const std::string& logged_after) {
        const std::string text = blamed + ": " + why;
        ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable_escaped(text) << logged_after);
        return Error(Error::INVALID, text);
    };
    JsonMessages::EndpointsResponse message;
    const Error parsed = message.deserialize(response);
    if (parsed != Error::NoError) {
        if (!from_override_file) {
            return parsed;
        }
        // A file the user edits by hand: where the mistake is matters more than the text, which
        // follows all the same, escaped and cut as any text from outside.
        return refuse("Could not parse json message at " + json_fault_location(response) + ": " +
                          zarn::printable_excerpt(response),
                      "");
    }
    // Where the password, the token and every connection go: each value must have its form.
    // The text names the key and why, never the value, which may hold anything: only its
    // address and port, in the form that works.
    const struct {
        const char* key;
        const std::string& value;
        bool (*valid)(const std::string&);
        std::string (*why_not)(const std::string&);  // null: the form says it all
        const char* form;
    } checks[] = {
        {"broadcast_control", message.broadcast_control, &is_tcp_endpoint, &why_not_tcp_endpoint,
         "tcp://host:port"},
        {"broadcast_host", message.broadcast_host, &is_broadcast_host, &why_not_broadcast_host,
         "tcp://host"},
        {"broadcast_recovery", message.broadcast_recovery, &is_tcp_endpoint, &why_not_tcp_endpoint,
         "tcp://host:port"},
        {"broadcast_snapshot", message.broadcast_snapshot, &is_tcp_endpoint, &why_not_tcp_endpoint,
         "tcp://host:port"},
        {"otp_auth_host", message.otp_auth_host, &is_host_name_or_address,
         &why_not_host_name_or_address, "a host name or address"},
        {"otp_auth_service", message.otp_auth_service, &is_url_path, nullptr, "a URL path"},
        {"orvo_auth_host", message.orvo_auth_host, &is_host_name_or_address,
         &why_not_host_name_or_address, "a host name or address"},
        {"orvo_auth_service", message.orvo_auth_service, &is_url_path, nullptr, "a URL path"},
    };
    // Each value is read whole: a NUL would end it for every reader of C strings (the resolver,
    // the messaging library), which would then take the text before it, so such a value is
    // refused, whatever its key.
    for (const auto& check : checks) {
        if (check.value.find('\0') != std::string::npos) {
            return refuse("\"" + std::string(check.key) + "\" holds a NUL character (U+0000)",
                          std::string());
        }
    }
    const struct {
        const char* key;
        const std::string& value;
    } required[] = {
        {"broadcast_control", message.broadcast_control},
        {"otp_auth_host", message.otp_auth_host},
        {"otp_auth_service", message.otp_auth_service},
        {"orvo_auth_host", message.orvo_auth_host},
        {"orvo_auth_service", message.orvo_auth_service},
    };
    for (const auto& value : required) {
        if (value.value.empty()) {
            // The server's answer is shown in the line (the file's is in the line above).
            return refuse(
                "\"" + std::string(value.key) + "\" is missing, empty or not a string",
                from_override_file ? std::string() : ": " + zarn::printable_excerpt(response));
        }
    }
    // Each value given must have its form.
    for (const auto& check : checks) {
        if (!check.value.empty() && !check.valid(check.value)) {
            std::string why = "\"" + std::string(check.key) + "\" is not " + check.form;
            if (check.why_not != nullptr) {
                why += ": " + check.why_not(check.value);
            }
            return refuse(why, std::string());
        }
    }

    // A final dot only makes a service's name fully qualified: the certificate names the host
    // without it, and so do the TLS server name and the Host field that the service reads.
    const auto unqualified = [](const std::string& host) {
        return host.size() > 1 && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    };

    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_.clear();
    control_endpoint_ = message.broadcast_control;
    otp_auth_host_ = unqualified(message.otp_auth_host);
    otp_auth_service_ = message.otp_auth_service;
    orvo_auth_host_ = unqualified(message.orvo_auth_host);
    orvo_auth_service_ = message.orvo_auth_service;
    auth_services_origin_ = from_override_file
                                ? "the endpoint override file " + absolute_override_path()
                                : std::string("the authentication server's answer");
    if (!message.broadcast_host.empty()) {
        endpoints_[ConsumerChannelTypes::MARKET_DATA] = message.broadcast_host;
    }
    if (!message.broadcast_recovery.empty()) {
        endpoints_[ConsumerChannelTypes::RECOVERY] = message.broadcast_recovery;
    }
    if (!message.broadcast_snapshot.empty()) {
        endpoints_[ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT] = message.broadcast_snapshot;
    }
    return Error::NoError;
}

Error ConnectionInfo::set_server_url(const std::string& url) {
    // Never destroyed: an authentication under way as the process exits goes on past the
    // destruction of static objects.
    static const std::regex* const pattern = new std::regex("(tcp)://([^/ :]+):([0-9]{2,5})");
    std::lock_guard<std::mutex> lock(mutex_);
    std::smatch match;
    if (std::regex_match(url, match, *pattern) && match[1] == "tcp" && match[2].length() > 0 &&
        match[3].length() > 0) {
        control_endpoint_ = url;
        endpoints_[ConsumerChannelTypes::MARKET_DATA] = "tcp://" + match[2].str();
        return Error::NoError;
    }
    return Error(Error::INVALID, "Invalid host:" + HostPort::shown(url) +
                                     "Please enter URL like in this example: tcp://localhost:5500");
}

Error ConnectionInfo::check_authentication_arguments(const std::string& host_port,
                                                     const OtpSettings& settings,
                                                     bool force_input) {
    std::string host;
    std::string port;
    const Error host_error = BlockingTcpClient::split_host_port(host_port, host, port);
    if (host_error != Error::NoError) {
        return host_error;
    }
    std::string refusal;
    if (!OtpAuthenticator::check_settings(settings, force_input, refusal)) {
        return Error(Error::INVALID, refusal);
    }
    return Error::NoError;
}

Error ConnectionInfo::authenticate_otp(
    const OtpSettings& settings, bool force_input,
    OtpAuthenticator::SessionFailureCallback on_session_failure,
    std::optional<OtpAuthenticator::Clock::time_point> lock_deadline) {
    return unless_stopped([&](std::string& done_before_stop) {
        const Error result =
            log_in_otp(settings, force_input, std::move(on_session_failure), lock_deadline);
        done_before_stop = authenticator_.judged_before_stop();
        return result;
    });
}

Error ConnectionInfo::log_in_otp(const OtpSettings& settings, bool force_input,
                                 OtpAuthenticator::SessionFailureCallback on_session_failure,
                                 std::optional<OtpAuthenticator::Clock::time_point> lock_deadline) {
    // The settings and the login are one call: they share their waits for the counter file.
    const OtpAuthenticator::Call call(authenticator_, lock_deadline);
    std::string refusal;
    if (!authenticator_.configure(settings, force_input, &refusal)) {
        return Error(Error::INVALID, refusal);
    }
    std::string otp_host, otp_service, orvo_host, orvo_service, origin;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        otp_host = otp_auth_host_;
        otp_service = otp_auth_service_;
        orvo_host = orvo_auth_host_;
        orvo_service = orvo_auth_service_;
        origin = auth_services_origin_;
    }
    authenticator_.set_otp_server(otp_host, otp_service, OtpAuthenticator::kTokenHeader);
    authenticator_.set_session_server(orvo_host, orvo_service);
    authenticator_.set_server_origin(origin);
    std::string error;
    if (authenticator_.authenticate(error, std::move(on_session_failure))) {
        return Error::NoError;
    }
    return Error(Error::EXTERNAL_ERROR, error);
}

Error ConnectionInfo::read_public_key_reply(const std::string& reply, std::string& public_key) {
    JsonMessages::PublicKeyMessage message;
    const Error parsed = message.deserialize(reply);
    if (parsed != Error::NoError || !message.error.empty() || message.public_key.empty()) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Bad public_key message from server: " << zarn::printable_excerpt(reply));
        if (parsed != Error::NoError) {
            return parsed;
        }
        return Error(Error::OPERATION_FAILED,
                     message.error.empty() ? kBadReply : zarn::printable_excerpt(message.error));
    }
    public_key = message.public_key;
    return Error::NoError;
}

Error ConnectionInfo::read_key_exchange_reply(const std::string& reply) {
    JsonMessages::KeyExchangeComplete message;
    const Error parsed = message.deserialize(reply);
    if (parsed != Error::NoError || !message.error.empty()) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Bad key_exchange_result from server: " << zarn::printable_excerpt(reply));
        return parsed != Error::NoError
                   ? parsed
                   : Error(Error::OPERATION_FAILED, zarn::printable_excerpt(message.error));
    }
    return Error::NoError;
}

Error ConnectionInfo::read_authentication_reply(const std::string& reply,
                                                boost::uuids::uuid& connection_id,
                                                std::string& expire_time) {
    const Error bad_reply(Error::OPERATION_FAILED, kBadReply);
    JsonMessages::AuthenticationResponse message;
    if (message.deserialize(reply) != Error::NoError || !message.error.empty() ||
        message.connection_id.empty() || message.expire_time.empty()) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Bad key_exchange_result from server: "
                     << zarn::printable_excerpt(shown_reply(reply, message.connection_id)));
        return message.error.empty()
                   ? bad_reply
                   : Error(Error::OPERATION_FAILED, zarn::printable_excerpt(message.error));
    }
    try {
        // 32 hexadecimal digits, with the four dashes or none, optionally in braces, and
        // nothing after them.
        connection_id = boost::uuids::string_generator()(message.connection_id);
    } catch (const std::exception&) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable_excerpt(token_prefix(message.connection_id))
                                           << " is not a valid uuid");
        return bad_reply;
    }
    expire_time = message.expire_time;
    return Error::NoError;
}

Error ConnectionInfo::authenticate(const std::string& host_port) {
    return unless_stopped([&](std::string&) { return exchange_keys(host_port); });
}

Error ConnectionInfo::exchange_keys(const std::string& host_port) {
    const boost::posix_time::time_duration limit =
        boost::posix_time::milliseconds(step_limit_.count());
    // The session service's fetch in the middle names itself while it runs.
    const AwaitingServer awaiting(*this, host_port);
    BlockingTcpClient client(&authenticator_.network_stop());
    // The step's own error follows the fixed text: the host and port, and why (refused, a
    // lookup the process would not start, the peer gone, the limit reached), are what the
    // caller needs to put it right or to know it is worth another try.
    const auto no_communication = [this](const Error& step_error) {
        // A step that a stop cut short did what the application asked: the stop is reported
        // (unless_stopped), and no line tells of a failure.
        if (!authenticator_.network_stop().requested()) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable_escaped(step_error.description()));
        }
        return Error(Error::CONNECTION_ERROR,
                     std::string(kNoCommunication) + ": " + step_error.description());
    };
    Error error = client.connect(host_port, limit);
    if (error != Error::NoError) {
        return no_communication(error);
    }
    error = client.write(JsonMessages::LoginRequest().serialize(), limit);
    if (error != Error::NoError) {
        return error;
    }
    std::string reply;
    error = client.read_until('}', limit, reply);
    if (error != Error::NoError) {
        return first_reply_failed(client, error, "key exchange");
    }
    std::string server_key;
    error = read_public_key_reply(reply, server_key);
    if (error != Error::NoError) {
        return error;
    }

    DHWrapper dh;
    std::string dh_error;
    unsigned long code = dh.generate_keys(dh_error);
    if (code != 0) {
        return Error(Error::OPERATION_FAILED,
                     "Error " + std::to_string(code) + " generating keys: " + dh_error);
    }
    std::string client_key;
    code = dh.get_public_key(client_key, dh_error);
    if (code != 0) {
        return Error(Error::OPERATION_FAILED,
                     "Error " + std::to_string(code) + " retrieving keys: " + dh_error);
    }
    error = client.write(JsonMessages::PublicKeyMessage(client_key).serialize(), limit);
    if (error != Error::NoError) {
        return no_communication(error);
    }
    code = dh.compute_shared_secret(server_key, dh_error);
    if (code != 0) {
        return Error(Error::OPERATION_FAILED,
                     "Error " + std::to_string(code) + " generating shared secret: " + dh_error);
    }
    error = client.read_until('}', limit, reply);
    if (error != Error::NoError) {
        return no_communication(error);
    }
    error = read_key_exchange_reply(reply);
    if (error != Error::NoError) {
        return error;
    }
    cipher_.set_key(*dh.get_key());

    std::string token;
    std::string token_error;
    if (!authenticator_.fetch_quessel_token(token, token_error)) {
        return Error(Error::EXTERNAL_ERROR, token_error);
    }
    std::vector<unsigned char> encrypted;
    std::vector<unsigned char> iv;
    std::string cipher_error;
    const int encrypt_code = cipher_.encrypt(token, encrypted, iv, cipher_error);
    std::fill(token.begin(), token.end(), '\0');
    if (encrypt_code != 0) {
        return Error(Error::OPERATION_FAILED, "Error " + std::to_string(encrypt_code) +
                                                  " encrypting quessel token: " + cipher_error);
    }
    error = client.write(
        JsonMessages::AuthenticationRequest(zarn::to_hex(iv), zarn::to_hex(encrypted)).serialize(),
        limit);
    if (error != Error::NoError) {
        return no_communication(error);
    }
    error = client.read_until('}', limit, reply);
    if (error != Error::NoError) {
        return no_communication(error);
    }
    boost::uuids::uuid connection_id{};
    std::string expire_time;
    error = read_authentication_reply(reply, connection_id, expire_time);
    if (error != Error::NoError) {
        return error;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_id_ = connection_id;
        authenticated_ = true;
    }
    // The id names the session to the broadcast server: the log shows only its start.
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Authenticated successfully, connection id: "
                                      << token_prefix(boost::uuids::to_string(connection_id))
                                      << ", expires " << zarn::printable_excerpt(expire_time));
    return Error::NoError;
}

}  // namespace Quessel
}  // namespace Norvane
