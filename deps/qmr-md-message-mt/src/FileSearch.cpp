/*
 * Finds a file by name and returns the first existing path as narrow text, or an empty string. The
 * search first walks a colon-separated folder list, taken from the environment variable or else
 * from the parameter's default. Only when the variable is unset does it go on to the program data
 * folder and then the executable's folder, trying fixed subfolders under each. Fallback paths are
 * joined as wide strings and narrowed again for the existence check.
 */
#include "md/FileSearch.h"

#include <cstdlib>
#include <string>

#include "platform/Platform.h"
#include "zun/Conversion.h"

namespace MD {

const FileSearchParameter::literal_t CONFIG_PATH = {
    "CONFIG_PATH", "./etc:.:/home/nvq/config/VEZodozur:./config_latest:./Config:./cfg"};

namespace {

// Tried in this order under each fallback folder; the last one leaves the file directly
// in the folder (and so a doubled separator before its name).
const wchar_t* const kFallbackSuffixes[] = {L"/etc", L"/cfg", L"/config_latest", L"/Config", L"/"};

std::wstring widen(const char* text) {
    return ZUN::ConvertDetail::toWide(text, ZUN::SYSTEM_CODE_PAGE);
}

std::string narrow(const std::wstring& text) {
    return ZUN::ConvertDetail::toNarrow(text, ZUN::SYSTEM_CODE_PAGE);
}

// The first "<base><suffix>/<filename>" that exists, in narrow text; empty when none does.
std::string searchUnder(const std::wstring& base, const std::wstring& filename) {
    for (const wchar_t* suffix : kFallbackSuffixes) {
        const std::string candidate = narrow(base + suffix + L"/" + filename);
        if (platform::pathExists(candidate))
            return candidate;
    }
    return std::string();
}

}  // namespace

std::string file_search(const char* filename, const FileSearchParameter& params, const char* subdir,
                        const char* company) {
    if (filename == nullptr)
        return std::string();

    const char* value = params.env_var().empty() ? nullptr : std::getenv(params.env_var().c_str());
    const bool variableSet = value != nullptr;
    // The added colon ends the last piece, so the loop needs no special case for it: "a:b" becomes
    // "a:b:" and gives a/name, then b/name.
    const std::string list = (variableSet ? std::string(value) : params.default_path()) + ":";

    // Every piece between separators counts, empty ones included ("" + "/" + filename).
    size_t begin = 0;
    for (size_t end = list.find(':'); end != std::string::npos;
         begin = end + 1, end = list.find(':', begin)) {
        const std::string candidate = list.substr(begin, end - begin) + "/" + filename;
        if (platform::pathExists(candidate))
            return candidate;
    }
    // A variable that is set, even to an empty string, is final: its list replaces the default one
    // and no fallback folder is tried.
    if (variableSet)
        return std::string();

    if (subdir != nullptr && *subdir != '\0') {
        std::wstring base = GetProgramDataFolder();
        if (!base.empty()) {
            if (base.back() != L'/')
                base += L'/';
            // company is read only here, so it matters only with a non-empty subdir and a
            // non-empty program data folder.
            base += widen(company);
            base += L'/';
            base += widen(subdir);
            const std::string found = searchUnder(base, widen(filename));
            if (!found.empty())
                return found;
        }
    }

    const std::wstring moduleFolder = GetModuleFolder();
    if (!moduleFolder.empty()) {
        const std::string found = searchUnder(moduleFolder, widen(filename));
        if (!found.empty())
            return found;
    }
    return std::string();
}

std::wstring GetModuleFolder() {
    return widen(platform::executableFolder().c_str());
}

std::wstring GetProgramDataFolder() {
    return widen(platform::programDataFolder().c_str());
}

}  // namespace MD
