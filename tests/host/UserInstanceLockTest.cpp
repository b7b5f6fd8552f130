/*
 * Checks that two lock objects of one name exclude each other until the holder is destroyed, and
 * that the runtime folder is an existing directory even when its variable is relative or names a
 * missing folder. The fixture points XDG_RUNTIME_DIR at a fresh temporary folder before each test
 * and puts it back afterwards.
 */
#include "host/standalone/UserInstanceLock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class UserInstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("qm-runtime-" + juce::Uuid().toString());
        folder.createDirectory();
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous = old;
        setenv("XDG_RUNTIME_DIR", folder.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override {
        // A variable that was set but empty ends up unset.
        if (previous.isNotEmpty())
            setenv("XDG_RUNTIME_DIR", previous.toRawUTF8(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        folder.deleteRecursively();
    }
    juce::File folder;
    juce::String previous;
};

TEST_F(UserInstanceLockTest, OneHolderAtATimeInTheUsersRuntimeFolder) {
    auto first = std::make_unique<UserInstanceLock>("QuillmoorGuitarStandaloneApp");
    UserInstanceLock second("QuillmoorGuitarStandaloneApp");
    EXPECT_EQ(first->getFile(), folder.getChildFile("QuillmoorGuitarStandaloneApp"));
    EXPECT_TRUE(first->tryEnter());
    EXPECT_FALSE(second.tryEnter());
    EXPECT_FALSE(second.isHeld());
    // Destroying the holder must free the lock, so the object refused before can enter.
    first.reset();
    EXPECT_TRUE(second.tryEnter());
}

TEST_F(UserInstanceLockTest, RuntimeFolderFallsBackWhenTheVariableIsUnusable) {
    setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    EXPECT_NE(UserInstanceLock::runtimeFolder(),
              juce::File::getCurrentWorkingDirectory().getChildFile("relative/path"));
    EXPECT_TRUE(UserInstanceLock::runtimeFolder().isDirectory());
    setenv("XDG_RUNTIME_DIR", folder.getChildFile("missing").getFullPathName().toRawUTF8(), 1);
    EXPECT_TRUE(UserInstanceLock::runtimeFolder().isDirectory());
}

}  // namespace
