// Feeds arbitrary text to every reader of what the authentication side receives: the
// endpoints response with its checks, the host and port of an endpoint or of the authentication
// server (with why each is refused), the authentication server's three replies, the session
// cookie's attributes, the cookie's expiry, and the server's public key. None may crash; what the
// endpoints check accepts must be stored exactly as received and be of its form.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "auth/ConnectionInfo.h"
#include "auth/EndpointChecks.h"
#include "channels/HostPort.h"
#include "channels/TcpEndpoint.h"
#include "dh/DHWrapper.h"
#include "otp/OtpAuthenticator.h"
#include "zarn/zarn_Log.h"

using namespace Norvane::Quessel;

namespace {

void quiet_sink(const zarn::LogRecord*, size_t) {}

DHWrapper& key_pair() {
    static DHWrapper* wrapper = [] {
        auto* w = new DHWrapper;
        std::string error;
        if (w->generate_keys(error) != 0) {
            std::abort();
        }
        return w;
    }();
    return *wrapper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zarn::Logger::set_sink(&quiet_sink);
    const std::string text(reinterpret_cast<const char*>(data), size);

    ConnectionInfo info(nullptr);
    if (info.parse_endpoints_response(text) == Error::NoError) {
        std::string value;
        if (!is_tcp_endpoint(info.get_control_endpoint())) {
            std::abort();
        }
        if (info.get_market_data_host(value) && !is_broadcast_host(value)) {
            std::abort();
        }
        if (info.get_recovery_endpoint(value) && !is_tcp_endpoint(value)) {
            std::abort();
        }
    }

    // Whichever way it is read, a host is there, with a port from 1 to 65535; a host read in
    // brackets is an address, any other host has no ':' of its own. What an endpoint's reading
    // takes, the authentication host's takes too.
    bool taken[2] = {false, false};
    for (const HostPort::Reading reading : {HostPort::HOST_ARGUMENT, HostPort::ENDPOINT}) {
        HostPort parts;
        taken[reading] = HostPort::parse(text, parts, reading) == Error::NoError;
        if (taken[reading] && (parts.host.empty() || !HostPort::is_port_number(parts.port) ||
                               (parts.ipv6 ? !HostPort::is_ipv6_address(parts.host)
                                           : parts.host.find(':') != std::string::npos))) {
            std::abort();
        }
    }
    if (taken[HostPort::ENDPOINT] && !taken[HostPort::HOST_ARGUMENT]) {
        std::abort();
    }
    if (is_tcp_endpoint(text) != why_not_tcp_endpoint(text).empty() ||
        is_broadcast_host(text) != why_not_broadcast_host(text).empty()) {
        std::abort();
    }

    std::string public_key;
    if (ConnectionInfo::read_public_key_reply(text, public_key) == Error::NoError &&
        public_key.empty()) {
        std::abort();
    }
    ConnectionInfo::read_key_exchange_reply(text);
    boost::uuids::uuid id{};
    std::string expire_time;
    if (ConnectionInfo::read_authentication_reply(text, id, expire_time) == Error::NoError &&
        expire_time.empty()) {
        std::abort();
    }

    for (const char* name : {"NvqSessionId", "Expires"}) {
        const std::string value = OtpAuthenticator::get_cookie_value(text, name, "=", ";");
        if (value.size() > text.size()) {
            std::abort();
        }
    }
    OtpAuthenticator otp;
    otp.set_expiry(text);
    const int scheduled = otp.schedule_renewal();
    if (scheduled < 0 || scheduled > 2 || (scheduled != 2) != (otp.get_timer_id() != -1)) {
        std::abort();
    }

    std::string error;
    const auto before = key_pair().get_key();
    if (key_pair().compute_shared_secret(text, error) != 0 && key_pair().get_key() != before) {
        std::abort();  // a refused key must leave the earlier derivation
    }
    return 0;
}
