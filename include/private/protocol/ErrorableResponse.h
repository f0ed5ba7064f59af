#pragma once

#include <cstdint>
#include <string>

#include "protocol/ServerMessage.h"

namespace Norvane::Quessel {

// Base of the control responses that carry a response code (frame 2, "OK" is success) and a
// response key describing a failure (frame 3).
class ErrorableResponse : public ServerMessage {
public:
    ~ErrorableResponse() override = 0;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    const std::string& get_response_code() const { return response_code_; }
    const std::string& get_response_key() const { return response_key_; }
    // True unless the code is exactly "OK" (byte for byte, length included).
    bool is_error() const;

protected:
    explicit ErrorableResponse(uint8_t type);

private:
    std::string response_code_;
    std::string response_key_;
};

}  // namespace Norvane::Quessel
