#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace raredazo {

// What a node loads: a library entry (type and id), a file, or a resource
// embedded in the preset that holds the graph. `metadata` is filled in when the
// executor resolves the reference and never enters the JSON form.
struct ResourceRef {
    std::string resourceType;
    std::string resourceId;
    std::filesystem::path filePath;
    std::string embeddedId;
    std::string parameterId;
    std::optional<double> parameterValue;
    std::map<std::string, double> parameters;
    std::map<std::string, std::string> metadata;
};

}  // namespace raredazo
