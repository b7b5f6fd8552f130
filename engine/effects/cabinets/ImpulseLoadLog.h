#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

// One line of an impulse loader's session log: the loader's prefix, the text
// and the file's path, then " (<why>)" when a reason is given.
inline void LogImpulseLoad(std::string_view prefix, const char* text, const std::filesystem::path& path,
                           const std::string& why = {}) {
    util::AppendSessionLog(std::string(prefix) + text + util::PathToUtf8(path) +
                           (why.empty() ? std::string{} : " (" + why + ")"));
}

}  // namespace raredazo
