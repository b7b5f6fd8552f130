/*
 * Turns a message into a script for the web page and finds the folder the page is served from. A
 * script is built by escaping the text and wrapping it in a guarded call. The folder search runs
 * each place through NormalizeResourceRoot, which tries the place and its neighbours until
 * IsValidResourceRoot accepts one. The queries made here use the error_code forms, so an
 * unreadable path moves the search on instead of throwing.
 */
#include "engine/controller/UiBridge.h"

#include <system_error>

#include "engine/foundation/FileSystem.h"

namespace raredazo::ui {

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::is_directory(status);
}

// For "/opt/app/bin" the order is that folder, its own resources folders, those of "/opt/app",
// then those of "/opt"; the first valid one wins. An empty path is refused at once, because
// joining names to it gives relative paths, which would be looked up in the working directory.
fs::path NormalizeResourceRoot(const fs::path& path) {
    if (path.empty()) return {};
    const fs::path parent = path.parent_path();
    const fs::path grandparent = parent.parent_path();
    const fs::path candidates[] = {path,
                                   path / "resources",
                                   path / "Resources",
                                   parent / "resources",
                                   parent / "Resources",
                                   grandparent / "resources",
                                   grandparent / "Resources"};
    for (const fs::path& candidate : candidates)
        if (IsValidResourceRoot(candidate)) return candidate;
    return {};
}

}  // namespace

std::string EscapeForJavascript(std::string_view text) {
    std::string out;
    // Each escape adds one byte, so up to eight of them fit before the string may have to grow.
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

std::string BuildIPlugReceiveScript(std::string_view message) {
    static constexpr std::string_view prefix = "if (window.IPlugReceiveData) { window.IPlugReceiveData(\"";
    static constexpr std::string_view suffix = "\"); }";
    std::string script;
    const std::string escaped = EscapeForJavascript(message);
    script.reserve(prefix.size() + escaped.size() + suffix.size());
    script.append(prefix).append(escaped).append(suffix);
    return script;
}

bool IsValidResourceRoot(const fs::path& root) {
    if (!Exists(root)) return false;
    if (Exists(root / "ui" / "index.html")) return true;
    return IsFolder(root / "ui" / "presets" / "factory");
}

fs::path ResolveResourceRoot(const std::vector<fs::path>& candidates, WorkingDirectorySearch search) {
    const fs::path override = FileSystem::ReadEnvironmentPath("QUILLMOOR_RESOURCE_ROOT");
    if (!override.empty()) {
        fs::path root = NormalizeResourceRoot(override);
        // An override that fits neither way does not end the search: the candidates below are
        // still tried.
        if (root.empty()) root = NormalizeResourceRoot(override / "assets");
        if (!root.empty()) return root;
    }
    for (const fs::path& candidate : candidates) {
        fs::path root = NormalizeResourceRoot(candidate);
        if (!root.empty()) return root;
    }
    // Last: a page found in the working directory gets the whole native bridge,
    // and in a plug-in the working directory is the host's.
    if (search == WorkingDirectorySearch::Never) return {};
    std::error_code ec;
    const fs::path workingDirectory = fs::current_path(ec);
    if (!ec) return NormalizeResourceRoot(workingDirectory);
    return {};
}

}  // namespace raredazo::ui
