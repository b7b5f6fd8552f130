/*
 * Checks the rules behind the file dialogs: which name patterns they offer, whether files or
 * folders can be picked, and which folder they start in. The pattern and link checks are pure
 * table lookups, while the folder test works on real directories, because a remembered folder
 * counts only as long as it exists on disk. The last test covers which links may be handed to a
 * browser.
 */
#include "host/FileDialogFilters.h"

#include <gtest/gtest.h>

#include "host/BrowserLink.h"
#include "host/DialogFolders.h"

namespace {

using quillmoor::host::OpenDialogChoice;
using raredazo::BrowseFileType;

TEST(FileDialogFilters, OpenDialogFilterAndChoicePerKind) {
    struct Case {
        int type;
        const char* filter;
        OpenDialogChoice choice;
    };
    // The numbers are cast straight to the enum, so a kind with no pattern of its own can be tried
    // too: 1000 gets "*.*" and files only. Kind 7 has the same pattern but picks folders, so the
    // choice can't be derived from the filter.
    const Case cases[] = {
        {0, "*.nam", OpenDialogChoice::Files},
        // What the cabinets and reverbs read: WAV and AIFF.
        {1, "*.wav;*.aif;*.aiff", OpenDialogChoice::Files},
        {2, "*.json", OpenDialogChoice::Files},
        {3, "*.png;*.jpg;*.jpeg;*.svg", OpenDialogChoice::Files},
        {4, "*.wav;*.mp3;*.flac;*.ogg;*.aiff;*.aif", OpenDialogChoice::Files},
        {5, "*.quillmoor.preset;*.quillmoor.presets;*.zip", OpenDialogChoice::Files},
        {6, "*.vst3;*.component;*.appex;*.lv2;*.vst;*.so;*.ttl", OpenDialogChoice::FilesAndFolders},
        {7, "*.*", OpenDialogChoice::Folders},
        {8, "*.*", OpenDialogChoice::Files},
        {9, "*.*", OpenDialogChoice::Files},
        {1000, "*.*", OpenDialogChoice::Files},
    };
    for (const Case& c : cases) {
        const auto type = static_cast<BrowseFileType>(c.type);
        EXPECT_EQ(quillmoor::host::OpenDialogFilter(type), c.filter) << c.type;
        EXPECT_EQ(quillmoor::host::OpenDialogChoiceFor(type), c.choice) << c.type;
    }
}

TEST(FileDialogFilters, SaveDialogFilterFollowsThePresetArchiveName) {
    struct Case {
        int type;
        const char* defaultName;
        const char* filter;
    };
    // For kind 5 the ending of the suggested name picks the filter, ignoring case, and the filter
    // itself comes back in lower case: "archive.ZIP" gives "*.zip". An unknown or missing ending
    // falls back to the single preset. Kind 2 ignores the name, so "layout.txt" still gives
    // "*.json".
    const Case cases[] = {
        {5, "Live Set.quillmoor.preset", "*.quillmoor.preset"},
        {5, "Live Set.QUILLMOOR.PRESETS", "*.quillmoor.presets"},
        {5, "bundle.quillmoor.presets", "*.quillmoor.presets"},
        {5, "archive.ZIP", "*.zip"},
        {5, "abc", "*.quillmoor.preset"},
        {5, "", "*.quillmoor.preset"},
        {2, "layout.txt", "*.json"},
        {0, "model.nam", "*.*"},
        {4, "take.wav", "*.*"},
        {8, "x.quillmoor.preset", "*.*"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quillmoor::host::SaveDialogFilter(static_cast<BrowseFileType>(c.type), c.defaultName), c.filter)
            << c.type << " " << c.defaultName;
}

TEST(DialogFolders, OpenAtHomeThenWhereTheLastChoiceOfTheSameKindLay) {
    // This only picks an unused name; the directories come into being with the createDirectory
    // calls below, which also make the missing parents, home among them.
    const juce::File root = juce::File::createTempFile("dialog-folders");
    const juce::File home = root.getChildFile("home");
    const juce::File models = home.getChildFile("models");
    const juce::File bundles = root.getChildFile("plugins");
    ASSERT_TRUE(models.createDirectory());
    ASSERT_TRUE(bundles.getChildFile("Gain.lv2").createDirectory());
    quillmoor::host::DialogFolders folders(home);
    const auto model = BrowseFileType::NamModel;
    const auto impulse = BrowseFileType::ImpulseResponse;

    EXPECT_EQ(folders.startFor(model), home);
    // Amp.nam is never created: what gets remembered is the parent of the chosen path, and just
    // that folder has to exist.
    folders.remember(model, models.getChildFile("Amp.nam"));
    EXPECT_EQ(folders.startFor(model), models);
    // Each kind keeps its own folder.
    EXPECT_EQ(folders.startFor(impulse), home);
    // A chosen folder (a plug-in bundle) opens beside itself next time.
    folders.remember(BrowseFileType::Plugin, bundles.getChildFile("Gain.lv2"));
    EXPECT_EQ(folders.startFor(BrowseFileType::Plugin), bundles);
    // A folder that has gone since falls back to home.
    ASSERT_TRUE(models.deleteRecursively());
    EXPECT_EQ(folders.startFor(model), home);
    // With no home folder either, the dialog is left to choose.
    EXPECT_EQ(quillmoor::host::DialogFolders(root.getChildFile("nobody")).startFor(model), juce::File());
    root.deleteRecursively();
}

TEST(BrowserLink, OnlyLowerCaseHttpAndHttpsOpen) {
    struct Case {
        const char* url;
        bool opens;
    };
    // The scheme must match from the very first character and in lower case, so a leading space is
    // enough to refuse a link.
    const Case cases[] = {
        {"https://example.org/page", true}, {"http://example.org", true},      {"HTTP://example.org", false},
        {"Https://example.org", false},     {"ftp://example.org/file", false}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},     {" https://example.org", false},   {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quillmoor::host::IsBrowserLink(c.url), c.opens) << c.url;
}

}  // namespace
