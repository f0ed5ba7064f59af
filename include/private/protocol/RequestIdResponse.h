#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>

#include "protocol/ErrorableResponse.h"

namespace Norvane::Quessel {

// The shared layout of the login, logout and request responses: the response code and key,
// and the id of the request answered (frame 1). Each response is a class of its own.
class RequestIdResponse : public ErrorableResponse {
public:
    ~RequestIdResponse() override = 0;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id_; }

protected:
    explicit RequestIdResponse(uint8_t type);

private:
    boost::uuids::uuid request_id_{};
};

}  // namespace Norvane::Quessel
