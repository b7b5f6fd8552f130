/*
 * Turns a web view request into the bytes and MIME type of a file below "ui". getResource cuts the
 * request down to a relative path, checks its text, then tries the prefetch cache and after that
 * the disk, where links are resolved before anything is read. Failures that count as "missing" end
 * in notFound, which has an answer only for the start page. The prefetcher uses readWholeFile and
 * isCanonicallyInside on its own thread as well, so both must stay free of shared state.
 */
#include "host/ResourceProvider.h"

#include <filesystem>
#include <limits>
#include <map>

namespace quillmoor::editor {
namespace {

constexpr std::byte kBom[] = {std::byte{0xEF}, std::byte{0xBB}, std::byte{0xBF}};

std::vector<std::byte> toBytes(const juce::String& text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.toRawUTF8());
    // The count leaves out the terminating null, so the page does not end in a stray zero byte.
    return {data, data + text.getNumBytesAsUTF8()};
}

juce::String escapeHtml(const juce::String& text) {
    // "&" has to go first: replaced later, it would also hit the "&" of "&lt;" and turn "<" into
    // "&amp;lt;".
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\"", "&quot;");
}

juce::String extensionOf(const juce::String& fullPath) {
    const auto dot = fullPath.lastIndexOfChar('.');
    // A dot in a folder name is no extension: in "/ui.v2/readme" the last dot stands before the
    // last slash, so the result is empty.
    if (dot < 0 || dot < fullPath.lastIndexOfChar('/')) return {};
    return fullPath.substring(dot + 1).toLowerCase();
}

}  // namespace

std::optional<std::vector<std::byte>> readWholeFile(const juce::File& file) {
    juce::FileInputStream in(file);
    if (!in.openedOk()) return std::nullopt;
    const auto size = in.getTotalLength();
    // The stream's read takes an int count, so a file above 2147483647 bytes is refused rather
    // than having its size cut by the cast.
    if (size < 0 || size > std::numeric_limits<int>::max()) return std::nullopt;
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    // A short read fails as a whole, so no caller gets a truncated file. An empty file skips the
    // read and gives an empty vector, which is a success and not "none".
    if (size > 0 && in.read(bytes.data(), static_cast<int>(size)) != static_cast<int>(size)) return std::nullopt;
    return bytes;
}

juce::String getMimeForExtension(const juce::String& extension) {
    // Built once; C++ makes the first initialisation thread-safe.
    static const std::map<juce::String, juce::String> kTable{
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"txt", "text/plain"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"woff2", "font/woff2"},
    };
    // Keys match exactly, so "HTML" would miss; extensionOf lower-cases for this reason.
    const auto it = kTable.find(extension);
    return it != kTable.end() ? it->second : juce::String("application/octet-stream");
}

juce::String relativeResourcePath(const juce::String& requestPath) {
    // For example, "/dist/a.js?v=2#top" becomes "/dist/a.js" here and "dist/a.js" below. Only one
    // leading slash is dropped, so "//etc" becomes "/etc", which isSafeRelativePath then refuses.
    auto path = requestPath.upToFirstOccurrenceOf("#", false, false).upToFirstOccurrenceOf("?", false, false);
    if (path.startsWith(kResourceOrigin))
        path = path.substring(kResourceOrigin.length());
    else if (path.startsWith("/"))
        path = path.substring(1);
    return path.isEmpty() ? juce::String("index.html") : path;
}

bool isSafeRelativePath(const juce::String& relativePath) {
    // A leading "~" would make the framework's child-file rule start at the home folder.
    if (relativePath.startsWith("/") || relativePath.startsWith("\\") || relativePath.startsWith("~") ||
        relativePath.containsChar(':'))
        return false;
    juce::StringArray segments;
    // Empty tokens are kept, so "a//b" and "css/" are refused too, and "a\..\b" fails on its
    // middle segment. An empty path has no segments and would pass, but relativeResourcePath has
    // already made it "index.html".
    segments.addTokens(relativePath.replaceCharacter('\\', '/'), "/", "");
    for (const auto& segment : segments)
        if (segment.isEmpty() || segment == "." || segment == "..") return false;
    return true;
}

bool isCanonicallyInside(const juce::File& file, const juce::File& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    // canonical reports an error for a path that does not exist, so a missing file counts as not
    // inside.
    const auto canonicalFile = fs::canonical(fs::path(file.getFullPathName().toStdString()), error);
    if (error) return false;
    const auto canonicalFolder = fs::canonical(fs::path(folder.getFullPathName().toStdString()), error);
    if (error) return false;
    // Compares whole path components, not characters: "/r/ui2/a" is not inside "/r/ui", although
    // its text begins the same way.
    auto f = canonicalFile.begin();
    for (auto d = canonicalFolder.begin(); d != canonicalFolder.end(); ++d, ++f)
        if (f == canonicalFile.end() || *f != *d) return false;
    // The file needs at least one component more than the folder, so the folder itself does not
    // count as inside.
    return f != canonicalFile.end();
}

std::vector<std::byte> withUtf8ByteOrderMark(std::vector<std::byte> body) {
    // The size test comes first because a shorter body has no third byte to look at; an empty body
    // gets just the mark.
    if (body.size() >= 3 && body[0] == kBom[0] && body[1] == kBom[1] && body[2] == kBom[2]) return body;
    body.insert(body.begin(), std::begin(kBom), std::end(kBom));
    return body;
}

juce::String buildFallbackPage(const juce::String& resourceRootPath, const juce::StringArray& searchedFolders) {
    juce::String places;
    for (const auto& folder : searchedFolders) places << "<li>" << escapeHtml(folder) << "</li>";
    return "<!doctype html><html><head><meta charset=\"utf-8\"/><title>Quillmoor Guitar</title></head><body "
           "style=\"font-family:sans-serif;background:#101014;color:#eee;padding:24px;\"><h1>UI not found</h1><p>"
           "Expected resources/ui/index.html on disk.</p><p>Resource root: " +
           escapeHtml(resourceRootPath) +
           "</p><p>The UI's files (a folder \"ui\" holding \"index.html\") were looked for in the folder named by "
           "QUILLMOOR_RESOURCE_ROOT, then in these folders and the folders above them:</p><ul>" +
           places +
           "</ul><p>To use UI files from another place, set QUILLMOOR_RESOURCE_ROOT to the folder that holds the "
           "folder \"ui\" before starting, for example <code>QUILLMOOR_RESOURCE_ROOT=/path/to/resources "
           "quillmoor-guitar</code>; for the plug-in, set it in the environment of the host.</p></body></html>";
}

ResourceProvider::ResourceProvider(juce::File resourceRoot, Log log, TakeCached takeCached,
                                   juce::StringArray searchedFolders)
    : resourceRoot_(std::move(resourceRoot)),
      log_(std::move(log)),
      takeCached_(std::move(takeCached)),
      searchedFolders_(std::move(searchedFolders)) {}

std::optional<juce::WebBrowserComponent::Resource> ResourceProvider::getResource(
    const juce::String& requestPath) const {
    const auto relativePath = relativeResourcePath(requestPath);
    if (!isSafeRelativePath(relativePath)) {
        log_("[getResource] rejected unsafe path: " + relativePath);
        return std::nullopt;
    }
    if (!resourceRoot_.exists()) {
        log_("[getResource] resourceRoot invalid (" + resourceRoot_.getFullPathName() + ") for: " + relativePath);
        return notFound(relativePath);
    }

    const auto uiFolder = resourceRoot_.getChildFile("ui");
    const auto file = uiFolder.getChildFile(relativePath);
    std::optional<std::vector<std::byte>> body;
    // The key must be spelled as the prefetcher stores it, the full path name of the file. A hit
    // skips the disk checks below, since the prefetcher tested containment before reading, and it
    // removes the entry, so a second request for the file goes to the disk.
    if (takeCached_) body = takeCached_(file.getFullPathName());
    if (!body.has_value()) {
        // Must come before the containment check, which is also false for a missing file: a
        // missing index.html would then be refused instead of getting the fallback page.
        if (!file.existsAsFile()) {
            log_("[getResource] MISS " + file.getFullPathName());
            return notFound(relativePath);
        }
        if (!isCanonicallyInside(file, uiFolder)) {
            log_("[getResource] rejected path outside ui: " + relativePath);
            return std::nullopt;
        }
        body = readWholeFile(file);
        if (!body.has_value()) {
            // Never an empty success: the page would run with a silently missing file.
            log_("[getResource] cannot read " + file.getFullPathName());
            return notFound(relativePath);
        }
    }

    const auto mime = getMimeForExtension(extensionOf(file.getFullPathName()));
    // Done here for both sources, because the cache holds the bytes as they are on disk.
    if (mime.startsWith("text/html")) body = withUtf8ByteOrderMark(std::move(*body));
    return juce::WebBrowserComponent::Resource{std::move(*body), mime};
}

std::optional<juce::WebBrowserComponent::Resource> ResourceProvider::notFound(const juce::String& relativePath) const {
    // A missing script or style gets no answer, so the page never receives HTML in its place.
    if (relativePath != "index.html") return std::nullopt;
    log_("[getResource] serving fallback index.html (resources not found)");
    return juce::WebBrowserComponent::Resource{
        withUtf8ByteOrderMark(toBytes(buildFallbackPage(resourceRoot_.getFullPathName(), searchedFolders_))),
        "text/html; charset=utf-8"};
}

}  // namespace quillmoor::editor
