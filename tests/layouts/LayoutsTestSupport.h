#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {

// A controller on a fresh home folder, plus the message helpers the effect
// preset and layout tests share.
class LayoutsFixture : public ControllerFixture {
protected:
    // A controller whose host has an assets folder (for factory layouts).
    void MakeControllerWithAssets() {
        host.assetsPath = home.Path() / "assets";
        MakeController();
    }

    std::filesystem::path FactoryFolder() const { return home.Path() / "assets" / "ui" / "assets" / "layouts"; }
    std::filesystem::path Content() const { return SettingsFolder() / "layouts" / "content"; }

    nlohmann::json LastOfType(const std::string& type) const {
        const auto all = SentOfType(type);
        EXPECT_FALSE(all.empty()) << "no " << type;
        return all.empty() ? nlohmann::json() : all.back();
    }

    static void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string ReadText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every regular file below the folder, relative to it, sorted.
    static std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
        std::vector<std::string> files;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file()) files.push_back(std::filesystem::relative(it->path(), folder).generic_string());
        std::sort(files.begin(), files.end());
        return files;
    }
};

}  // namespace raredazo::test
