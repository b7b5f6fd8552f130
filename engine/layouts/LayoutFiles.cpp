/*
 * Supplies stateless text and image helpers for the layout code, which turn names, paths, image
 * bytes and JSON into forms fit for the log or the page.
 */
#include "engine/layouts/LayoutFiles.h"

#include <exception>

#include "engine/controller/ControllerUtils.h"
#include "engine/foundation/Base64.h"

namespace raredazo::layout_files {

using nlohmann::json;

std::string ForLog(std::string_view text) {
    return controller_detail::EscapeForLog(text);
}

std::string ImageMimeType(const std::string& extension) {
    return extension == ".jpg" || extension == ".jpeg" ? "image/jpeg" : "image/png";
}

std::string BuildImageDataUrl(const std::vector<std::uint8_t>& bytes, const std::string& extension) {
    return "data:" + ImageMimeType(extension) + ";base64," + util::EncodeBase64(bytes);
}

bool IsListedImageExtension(const std::string& extension) {
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg";
}

// Cuts after the last separator of either kind, so "a/b\\c.png" gives "c.png"; a name ending in a
// separator gives an empty string.
std::string LastPathComponent(const std::string& name) {
    const std::size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string DumpForPage(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace raredazo::layout_files
