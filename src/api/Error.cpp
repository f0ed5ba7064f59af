#include "Error.h"

namespace Norvane {
namespace Quessel {

struct Error::Impl {
    ErrorCode code;
    std::string description;
};

// Other translation units compare with NoError while they initialise their own
// statics, so it is built ahead of ordinary static objects.
const Error Error::NoError __attribute__((init_priority(200)));

Error::Error() : impl_(new Impl{SUCCESS, std::string()}) {}

Error::Error(ErrorCode code, const std::string& description) : impl_(new Impl{code, description}) {}

Error::Error(const Error& other) : impl_(new Impl(*other.impl_)) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        impl_->code = other.impl_->code;
        impl_->description = other.impl_->description;
    }
    return *this;
}

Error::~Error() {
    delete impl_;
}

Error::ErrorCode Error::code() const {
    return impl_->code;
}

const std::string& Error::description() const {
    return impl_->description;
}

bool Error::operator==(const Error& other) const {
    return impl_->code == other.impl_->code && impl_->description == other.impl_->description;
}

bool Error::operator!=(const Error& other) const {
    return !(*this == other);
}

}  // namespace Quessel
}  // namespace Norvane
