#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>

#include "protocol/ErrorableResponse.h"

namespace Norvane::Quessel {

// The server's answer to a request for a named file: the file name and, on success, its text.
class ConfigurationResponse final : public ErrorableResponse {
public:
    ConfigurationResponse();
    ~ConfigurationResponse() override;

    bool parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) override;
    std::string to_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id_; }
    const std::string& get_description() const { return description_; }
    const std::string& get_text() const { return text_; }

private:
    boost::uuids::uuid request_id_{};
    std::string description_;
    std::string text_;
};

}  // namespace Norvane::Quessel
