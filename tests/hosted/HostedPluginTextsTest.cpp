/*
 * Checks the messages for files that cannot be loaded as plug-ins, the stable ids built from
 * manufacturer, name and path, and the plug-in URIs read from an LV2 manifest. Only the message
 * test creates folders, because a plain directory and a bundle directory get different answers.
 * The manifest is parsed from text held in the test.
 */
#include "engine/hosted/HostedPluginTexts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/hosted/Lv2Manifest.h"

namespace raredazo::hosted {
namespace {

namespace fs = std::filesystem;

// Creates its folder on construction and deletes it with all contents on destruction. The process
// id keeps parallel test processes apart, but two objects alive in one process would share the
// folder, and the first to go would remove it for both.
class TempFolder {
public:
    TempFolder() : path(fs::temp_directory_path() / ("qm-hosted-texts-" + std::to_string(::getpid()))) {
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload reports file system errors without throwing; an exception
        // leaving a destructor would end the test program.
        fs::remove_all(path, ec);
    }
    fs::path path;
};

TEST(HostedPluginTexts, UnsupportedFilesAreNamedForTheUser) {
    TempFolder temp;
    fs::create_directories(temp.path / "Plugins");
    fs::create_directories(temp.path / "Amp.vst3");
    const std::string formats = "VST3 (.vst3) and LV2 (.lv2)";
    EXPECT_EQ(GetSupportedPluginFormatsDescription(), formats);
    EXPECT_EQ(DescribeUnsupportedPluginFile(temp.path / "Plugins"),
              "'" + (temp.path / "Plugins").string() +
                  "' is a folder, not a plugin. Select the plugin itself, or a file inside its bundle. Supported "
                  "formats: " +
                  formats + ".");
    // This is a directory too, but its suffix marks a bundle, so the empty text means there is no
    // objection.
    EXPECT_EQ(DescribeUnsupportedPluginFile(temp.path / "Amp.vst3"), "");
    EXPECT_EQ(DescribeUnsupportedPluginFile("/p/Amp.clap"),
              "CLAP plugins are not supported. Please select the VST3 version of this plugin instead.");
    EXPECT_EQ(DescribeUnsupportedPluginFile("/p/amp.dll"),
              "This looks like a VST2 plugin, which is not supported. Please install and select the VST3 version of "
              "this plugin instead.");
    EXPECT_EQ(DescribeUnsupportedPluginFile("/p/Amp.component").substr(0, 30), "Audio Unit plugins are only su");
    EXPECT_EQ(DescribeUnsupportedPluginFile("/p/amp.so"), "");
    // The message shows the extension in lower case.
    EXPECT_EQ(DescribeUnsupportedPluginFile("/p/amp.TXT"),
              "Unrecognized plugin file type '.txt'. Supported plugin formats on this platform: " + formats + ".");
    EXPECT_EQ(DescribeUnsupportedPluginFile("/p/amp"),
              "Unrecognized plugin file type '(none)'. Supported plugin formats on this platform: " + formats + ".");
}

TEST(HostedPluginTexts, StableIdsFallBackToTheBundleStem) {
    EXPECT_EQ(BuildPluginStableId("Acme Audio, Inc.", "Crunch Box", "/p/x.vst3"), "acme-audio-inc.crunch-box");
    // "!!" leaves no token, so the stem of the path, "Big Amp", supplies the name part.
    EXPECT_EQ(BuildPluginStableId("Acme", "!!", "/p/Big Amp.lv2"), "acme.big-amp");
    EXPECT_EQ(BuildPluginStableId("", "", "/p/My Amp.lv2"), "my-amp");
    EXPECT_EQ(BuildPluginStableId("", "", ""), "");
    EXPECT_EQ(NormalizePluginIdentityToken("  Hello--World  "), "hello-world");
}

TEST(Lv2Manifest, PluginsOfABundleComeInManifestOrder) {
    // The text holds traps for a simple search: a plug-in named in a comment, a semicolon and
    // escaped quotes inside a label, a subject of another type, and a type list with a comma.
    const std::string turtle = R"(@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix calf: <http://calf.sourceforge.net/plugins/> .
# a comment naming <urn:not:a:plugin> a lv2:Plugin .
<urn:a> a lv2:Plugin ; lv2:binary <a.so> ; rdfs:seeAlso <a.ttl> .
calf:Monosynth
    a lv2:Plugin ;
    rdfs:label "Mono; synth. \"quoted\"" ;
    lv2:binary <calf.so> .
<urn:ui> a <http://lv2plug.in/ns/extensions/ui#X11UI> .
<relative> a lv2:Plugin, lv2:InstrumentPlugin .
<urn:a> a lv2:Plugin .
)";
    // The prefixed name is expanded, the relative one is joined to the base URI, and urn:a is
    // listed once although it is declared twice.
    EXPECT_EQ(ParseLv2ManifestPluginUris(turtle, "file:///b/x.lv2/"),
              (std::vector<std::string>{"urn:a", "http://calf.sourceforge.net/plugins/Monosynth",
                                        "file:///b/x.lv2/relative"}));
    EXPECT_TRUE(ListLv2ManifestPluginUris("/nonexistent/bundle.lv2").empty());
}

}  // namespace
}  // namespace raredazo::hosted
