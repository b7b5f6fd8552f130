// Every hosted node test runs with HOME and the configuration folder in a
// fresh temporary folder: the session log and the LV2 user folder (~/.lv2)
// are never the real ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tests/host/HostTestSupport.h"

namespace {

class TemporaryHome : public ::testing::Environment {
public:
    void SetUp() override {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("quillmoor-hosted-tests-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder / ".config");
        setenv("HOME", folder.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder / ".config").c_str(), 1);
        quillmoor::test::BecomeMessageThread();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

private:
    std::filesystem::path folder;
};

[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

}  // namespace
