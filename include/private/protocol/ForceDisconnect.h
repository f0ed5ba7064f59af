#pragma once

#include <string>

#include "protocol/ServerMessage.h"

namespace Norvane::Quessel {

// The server closes the connection (also built locally when the session cannot be renewed).
class ForceDisconnect final : public ServerMessage {
public:
    explicit ForceDisconnect(const std::string& reason = std::string());
    ~ForceDisconnect() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    const std::string& get_reason() const { return reason_; }

private:
    std::string reason_;
};

}  // namespace Norvane::Quessel
