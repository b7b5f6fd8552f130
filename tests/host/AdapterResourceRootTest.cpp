// Where the adapter finds the web UI: a plug-in never takes a page from the
// working directory (the host's) or the folders above it; the standalone
// program still looks there last; the override serves both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "host/PluginProcessorAdapter.h"
#include "tests/host/HostTestSupport.h"

namespace {

namespace fs = std::filesystem;

class AdapterResourceRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillmoor::test::BecomeMessageThread();
        folder = fs::temp_directory_path() / ("quillmoor-root-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        // A page planted two folders above the working directory.
        fs::create_directories(folder / "resources" / "ui");
        std::ofstream(folder / "resources" / "ui" / "index.html") << "<html>planted</html>";
        fs::create_directories(folder / "a" / "b");
        previous = fs::current_path();
        fs::current_path(folder / "a" / "b");
    }
    void TearDown() override {
        fs::current_path(previous);
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        ::unsetenv("QUILLMOOR_RESOURCE_ROOT");
        quillmoor::test::PumpMessages();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    static fs::path RootOf(juce::AudioProcessor::WrapperType type) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        const auto adapter = std::make_unique<PluginProcessorAdapter>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        const auto root = adapter->GetBundledAssetsPath();
        std::error_code error;
        return root.empty() ? root : fs::weakly_canonical(root, error);
    }

    fs::path folder;
    fs::path previous;
};

TEST_F(AdapterResourceRootTest, APlugInNeverTakesItsPageFromTheHostsWorkingDirectory) {
    EXPECT_EQ(RootOf(juce::AudioProcessor::wrapperType_Undefined), fs::path());
    EXPECT_EQ(RootOf(juce::AudioProcessor::wrapperType_Standalone), fs::weakly_canonical(folder / "resources"));

    ::setenv("QUILLMOOR_RESOURCE_ROOT", folder.c_str(), 1);
    EXPECT_EQ(RootOf(juce::AudioProcessor::wrapperType_Undefined), fs::weakly_canonical(folder / "resources"));
}

}  // namespace
