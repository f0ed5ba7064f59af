#pragma once

#include <string>

#include "md/FileSearchParameter.h"
#include "md/MD_Export.h"

namespace MD {

// The search parameters of every configuration file of the library: the variable
// CONFIG_PATH, or a default list of directories relative to the working directory.
MD_API extern const FileSearchParameter::literal_t CONFIG_PATH;

// Finds a configuration file by its relative name (which may contain '/').
// First every directory of the list (the variable's value, when it is set, even to an
// empty string; otherwise the default list) as "<dir>/<filename>". Only when the variable
// is not set: then the machine-wide configuration folder, "<folder>/<company>/<subdir>"
// (only with a non-empty subdir; company must then be non-null), and then the folder of
// the executable, each with the suffixes "/etc", "/cfg", "/config_latest", "/Config" and
// "/" followed by "/<filename>". Returns the first candidate that exists (file or
// directory), as it was built, or an empty string.
MD_API std::string file_search(const char* filename, const FileSearchParameter& params,
                               const char* subdir, const char* company);

// The folder of the running executable (not of this library); empty when unknown.
MD_API std::wstring GetModuleFolder();

// The machine-wide configuration folder; empty when it cannot be determined.
MD_API std::wstring GetProgramDataFolder();

}  // namespace MD
