#pragma once

#include <juce_core/juce_core.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "host/Prefetcher.h"  // the cache the provider serves from

namespace quillmoor::editor {

// The local pseudo-origin that the web view is told to allow besides the
// resource provider's own; request paths may begin with it.
inline const juce::String kResourceOrigin{"http://ui.quillmoor.localhost/"};

// MIME type of a lower-case file extension (without the dot);
// "application/octet-stream" for anything not in the table.
juce::String getMimeForExtension(const juce::String& extension);

// The request path as a path below "ui": fragment and query cut off, the
// resource origin or one leading "/" dropped, "" turned into "index.html".
juce::String relativeResourcePath(const juce::String& requestPath);

// False for a path that could leave the UI folder or name something else than
// a file in it: a leading "/", "\" or "~", any ":", and any empty, "." or ".."
// segment (backslashes counted as "/").
bool isSafeRelativePath(const juce::String& relativePath);

// The whole file in one read; none when it cannot be opened or read completely.
std::optional<std::vector<std::byte>> readWholeFile(const juce::File& file);

// True when the file exists and, with every symbolic link resolved, lies inside the folder.
bool isCanonicallyInside(const juce::File& file, const juce::File& folder);

// The body with the UTF-8 byte-order mark in front (unless it already begins with it).
std::vector<std::byte> withUtf8ByteOrderMark(std::vector<std::byte> body);

// The page shown when the UI files are missing (HTML text, no byte-order mark):
// the root path, the folders where "ui/index.html" was looked for, and how to
// name another folder with QUILLMOOR_RESOURCE_ROOT. Texts are escaped for HTML.
juce::String buildFallbackPage(const juce::String& resourceRootPath, const juce::StringArray& searchedFolders = {});

// Serves the web UI's files from the folder "ui" of the resource root: refuses
// unsafe paths, takes prefetched files from memory, picks the MIME type and
// answers a missing page with the fallback page. Each refusal or miss leaves
// one line in the log.
class ResourceProvider {
public:
    using Log = std::function<void(const juce::String&)>;
    using TakeCached = std::function<std::optional<std::vector<std::byte>>(const juce::String& fullPath)>;

    // searchedFolders: where the root was looked for, in order, for the fallback page.
    ResourceProvider(juce::File resourceRoot, Log log, TakeCached takeCached, juce::StringArray searchedFolders = {});

    std::optional<juce::WebBrowserComponent::Resource> getResource(const juce::String& requestPath) const;

    const juce::File& resourceRoot() const { return resourceRoot_; }

private:
    std::optional<juce::WebBrowserComponent::Resource> notFound(const juce::String& relativePath) const;

    juce::File resourceRoot_;
    Log log_;
    TakeCached takeCached_;
    juce::StringArray searchedFolders_;
};

}  // namespace quillmoor::editor
