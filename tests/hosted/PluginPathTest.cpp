/*
 * Checks how a path is traced to its plug-in bundle and format, and how names become identity
 * tokens and stable ids. The path cases run through one table, and each row is put to both the
 * bundle lookup and the format lookup. The identity functions take only names, with no path to
 * fall back on.
 */
#include "engine/hosted/PluginPath.h"

#include <gtest/gtest.h>

#include "engine/hosted/HostedPluginIdentity.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using pluginpath::PluginFormat;

TEST(PluginPath, BundlesAndFormatsComeFromTheNearestBundleSuffix) {
    // An empty format means that none was recognised. Where no bundle is found, the expected
    // bundle is the path itself without a trailing slash.
    struct Case {
        const char* path;
        const char* bundle;
        const char* format;
    };
    // With different formats nested, the inner bundle wins: inner.vst3 inside a.clap. When a
    // bundle holds an entry of its own name, the outer one wins. Suffixes match in any case, and a
    // folder named just .vst3 or .lv2 is no bundle, since nothing precedes the dot.
    const Case cases[] = {
        {"/p/Verb.vst3/Contents/x86_64-linux/Verb.so", "/p/Verb.vst3", "vst3"},
        {"/p/Verb.VST3", "/p/Verb.VST3", "vst3"},
        {"/p/synth.lv2/manifest.ttl", "/p/synth.lv2", "lv2"},
        {"/p/a.clap/inner.vst3/x", "/p/a.clap/inner.vst3", "vst3"},
        {"/p/Amp.component/", "/p/Amp.component", "au"},
        {"/home/u/.vst3/Amp.vst3/Contents/x86_64-linux/Amp.so", "/home/u/.vst3/Amp.vst3", "vst3"},
        {"/home/u/.lv2/amp.so", "/home/u/.lv2/amp.so", ""},
        {"/p/Amp.vst3/Contents/x86_64-win/Amp.vst3", "/p/Amp.vst3", "vst3"},
        {"/p/Amp.lv2/Amp.lv2/manifest.ttl", "/p/Amp.lv2", "lv2"},
        {"Amp.lv2/amp.so", "Amp.lv2", "lv2"},
        {"/p/.lv2", "/p/.lv2", ""},
        {"/p/Amp.LV2", "/p/Amp.LV2", "lv2"},
        {"/p/Amp.clap", "/p/Amp.clap", "clap"},
        {"/p/x.appex", "/p/x.appex", "au"},
        {"/p/x.aaxplugin/y", "/p/x.aaxplugin", "aax"},
        {"/p/old.vst/y", "/p/old.vst", "vst2"},
        {"/p/win/plug.dll", "/p/win/plug.dll", "vst2"},
        {"/p/plain/file.so", "/p/plain/file.so", ""},
        {"/p/plain/", "/p/plain", ""},
        {"/", "/", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pluginpath::ResolvePluginBundlePath(c.path), fs::path(c.bundle)) << c.path;
        EXPECT_EQ(pluginpath::PluginFormatId(pluginpath::PluginFormatFromPath(c.path)), c.format) << c.path;
    }
    EXPECT_EQ(pluginpath::PluginFormatId(PluginFormat::None), "");
    // A number cast to the enum without a text of its own must give an empty string.
    EXPECT_EQ(pluginpath::PluginFormatId(static_cast<PluginFormat>(7)), "");
    EXPECT_EQ(pluginpath::PluginFormatDisplayName(static_cast<PluginFormat>(7)), "");
    EXPECT_EQ(pluginpath::PluginFormatDisplayName(PluginFormat::Vst2), "VST2 (.dll/.vst)");
    EXPECT_EQ(pluginpath::PluginFormatFromPath("/p/amp.dll"), PluginFormat::Vst2);
    EXPECT_EQ(pluginpath::PluginFormatFromPath("/p/amp.so"), PluginFormat::None);
    // Only the last component counts here, so Contents fails although it lies inside a bundle. A
    // .dll has a format but is a single file, not a bundle.
    EXPECT_TRUE(pluginpath::HasPluginBundleSuffix("/p/Amp.vst3/"));
    EXPECT_FALSE(pluginpath::HasPluginBundleSuffix("/p/Amp.vst3/Contents"));
    EXPECT_FALSE(pluginpath::HasPluginBundleSuffix("/p/amp.dll"));
    EXPECT_EQ(pluginpath::PluginBrowseFilters(), "*.vst3;*.component;*.appex;*.lv2;*.vst;*.so;*.ttl");
}

TEST(PluginPath, IdentityTokens) {
    // Letters are lowered, each run of other characters becomes one hyphen, and hyphens at the
    // ends are dropped. In the fourth row the two bytes of the accented letter and the space form
    // one run, giving caf-42.
    const std::pair<const char*, const char*> tokens[] = {
        {"Acme Audio, Inc.", "acme-audio-inc"},
        {"  --Big  Verb!! ", "big-verb"},
        {"", ""},
        {"caf\xC3\xA9 42", "caf-42"},
        {"A.B", "a-b"},
        {"  Hello--World  ", "hello-world"},
        {"X64", "x64"},
        {"!!!", ""},
    };
    for (const auto& [text, token] : tokens)
        EXPECT_EQ(controller_detail::NormalizeHostedPluginIdentityToken(text), token) << text;
    // A dot inside a name turns into a hyphen, so the dot in an id can only be the separator. It
    // is left out when either part is empty.
    EXPECT_EQ(controller_detail::BuildHostedPluginStableId("Acme Audio", "Big Verb"), "acme-audio.big-verb");
    EXPECT_EQ(controller_detail::BuildHostedPluginStableId("", "Big Verb"), "big-verb");
    EXPECT_EQ(controller_detail::BuildHostedPluginStableId("Acme", "!!"), "acme");
    EXPECT_EQ(controller_detail::BuildHostedPluginStableId("", ""), "");
}

}  // namespace
}  // namespace raredazo
