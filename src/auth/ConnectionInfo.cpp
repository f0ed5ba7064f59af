#include "auth/ConnectionInfo.h"

#include <utility>
#include <vector>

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
    std::lock_guard<std::mutex> lock(channel_connected_mutex_);
    channel_connected_[channel_id] = connected;
}

bool ConnectionInfo::all_channels_connected() const {
    std::map<boost::uuids::uuid, bool> states;
    {
        std::lock_guard<std::mutex> lock(channel_connected_mutex_);
        if (channel_connected_.empty()) {
            return false;
        }
        states = channel_connected_;
    }
    // The object mutex is taken per entry (through get_endpoint), never with the map's.
    bool all = true;
    std::string ignored;
    for (const auto& [id, connected] : states) {
        const std::shared_ptr<ChannelMapping::Details> details =
            channel_mapping_ ? channel_mapping_->get(id) : nullptr;
        if (!details) {
            continue;
        }
        const int type = details->get_type();
        if (type == ConsumerChannelTypes::CONTROL ||
            get_endpoint(static_cast<ConsumerChannelTypes::Channel>(type), ignored)) {
            all = all && connected;
        }
    }
    return all;
}

void ConnectionInfo::reset_authentication() {
    authenticator_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    authenticated_ = false;
}

}  // namespace Quessel
}  // namespace Norvane
