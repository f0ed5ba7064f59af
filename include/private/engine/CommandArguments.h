#pragma once

#include <cstddef>
#include <string>

#include <boost/any.hpp>

#include "Error.h"
#include "engine/Command.h"

namespace Norvane {
namespace Quessel {

// Argument `index` of a command in exactly the type its submitter stored; throws
// boost::bad_any_cast when it is missing or of another type.
template <typename T>
T command_argument(const Command& command, size_t index) {
    if (index >= command.args.size()) {
        throw boost::bad_any_cast();
    }
    return boost::any_cast<T>(command.args[index]);
}

// Runs `read`, which takes the command's arguments with command_argument. When one is missing or
// of another type, the command fails with INVALID "Bad argument to <handler>: " and the
// conversion's text, and false is returned.
template <typename Read>
bool read_command_arguments(Command& command, const char* handler, Read read) {
    try {
        read();
        return true;
    } catch (const boost::bad_any_cast& e) {
        command.error =
            Error(Error::INVALID, std::string("Bad argument to ") + handler + ": " + e.what());
        return false;
    }
}

}  // namespace Quessel
}  // namespace Norvane
