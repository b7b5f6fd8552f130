#include "host/FileDialogFilters.h"

#include <gtest/gtest.h>

#include "host/BrowserLink.h"

namespace {

using quillmoor::host::OpenDialogChoice;
using raredazo::BrowseFileType;

TEST(FileDialogFilters, OpenDialogFilterAndChoicePerKind) {
    struct Case {
        int type;
        const char* filter;
        OpenDialogChoice choice;
    };
    const Case cases[] = {
        {0, "*.nam", OpenDialogChoice::Files},
        {1, "*.wav;*.aiff;*.aif;*.flac", OpenDialogChoice::Files},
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

TEST(BrowserLink, OnlyLowerCaseHttpAndHttpsOpen) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.org/page", true},
        {"http://example.org", true},
        {"HTTP://example.org", false},
        {"Https://example.org", false},
        {"ftp://example.org/file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://example.org", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quillmoor::host::IsBrowserLink(c.url), c.opens) << c.url;
}

}  // namespace
