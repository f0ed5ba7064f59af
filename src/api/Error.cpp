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

namespace {

// Success (code 0, empty description) has no Impl: results are returned by value on the data
// path (one per dispatch), and a success then costs no allocation.
const std::string& empty_description() {
    static const std::string* const empty = new std::string();
    return *empty;
}

// Made at load, so that no fork finds it half made (see ForkHandlers).
[[maybe_unused]] const std::string& g_empty_made = empty_description();

}  // namespace

Error::Error() : impl_(nullptr) {}

Error::Error(ErrorCode code, const std::string& description)
    : impl_(code == SUCCESS && description.empty() ? nullptr : new Impl{code, description}) {}

Error::Error(const Error& other) : impl_(other.impl_ ? new Impl(*other.impl_) : nullptr) {}

Error& Error::operator=(const Error& other) {
    if (this == &other) {
        return *this;
    }
    if (!other.impl_) {
        delete impl_;
        impl_ = nullptr;
    } else if (impl_) {
        impl_->code = other.impl_->code;
        impl_->description = other.impl_->description;
    } else {
        impl_ = new Impl(*other.impl_);
    }
    return *this;
}

Error::~Error() {
    delete impl_;
}

Error::ErrorCode Error::code() const {
    return impl_ ? impl_->code : SUCCESS;
}

const std::string& Error::description() const {
    return impl_ ? impl_->description : empty_description();
}

bool Error::operator==(const Error& other) const {
    return code() == other.code() && description() == other.description();
}

bool Error::operator!=(const Error& other) const {
    return !(*this == other);
}

}  // namespace Quessel
}  // namespace Norvane
