// The built plug-in, loaded with dlopen by our own CLAP host as a DAW would:
// its descriptor, two instances with their own engines, mono in and stereo
// out, ten seconds of audio with MIDI and automation, the controller display
// message on the MIDI output, and the session state carried to a new instance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/plugin/ClapTestHost.h"

namespace quillmoor::clap::test {
namespace {

using namespace std::chrono_literals;

#ifdef QM_CLAP_PLUGIN_PATH

constexpr const char* kPluginId = "com.quillmoor.guitar";

// The plug-in keeps its user data under the home folder: give it a fresh one.
class QuillmoorClapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = std::filesystem::temp_directory_path() / ("quillmoor-clap-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        library = std::make_unique<ClapLibrary>(QM_CLAP_PLUGIN_PATH);
    }
    static void TearDownTestSuite() {
        library.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    void SetUp() override { ASSERT_NE(library->Factory(), nullptr) << library->Error(); }

    static bool MonoInStereoOut(ClapTestHost& host) {
        auto* ports = host.Extension<clap_plugin_configurable_audio_ports_t>("clap.configurable-audio-ports/1");
        const clap_audio_port_configuration_request_t requests[] = {
            {true, 0, 1, CLAP_PORT_MONO, nullptr},
            {false, 0, 2, CLAP_PORT_STEREO, nullptr},
        };
        return ports != nullptr && ports->apply_configuration(host.Plugin(), requests, 2);
    }

    static std::pair<uint32_t, uint32_t> Ports(ClapTestHost& host) {
        auto* ports = host.Extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
        clap_audio_port_info_t in{}, out{};
        if (!ports->get(host.Plugin(), 0, true, &in) || !ports->get(host.Plugin(), 0, false, &out)) return {0, 0};
        return {in.channel_count, out.channel_count};
    }

    static bool IsDisplayMessage(const OutputEvent& event) {
        const auto& b = event.bytes;
        return event.type == CLAP_EVENT_MIDI_SYSEX && event.time == 0 && b.size() >= 7 && b.size() <= 39 &&
               b[0] == 0xF0 && b[1] == 0x7D && b[2] == 0x56 && b[3] == 0x4B && b[4] == 0x07 && b.back() == 0xF7;
    }

    static inline std::filesystem::path home;
    static inline std::unique_ptr<ClapLibrary> library;
};

TEST_F(QuillmoorClapTest, ShowsOneDescribedPlugInAndRefusesOtherIds) {
    const auto* factory = library->Factory();
    ASSERT_EQ(factory->get_plugin_count(factory), 1u);
    const auto* descriptor = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->clap_version.major, 1u);
    EXPECT_EQ(descriptor->clap_version.minor, 2u);
    EXPECT_EQ(descriptor->clap_version.revision, 0u);
    EXPECT_STREQ(descriptor->id, kPluginId);
    EXPECT_STREQ(descriptor->name, "Quillmoor Guitar");
    EXPECT_STREQ(descriptor->vendor, "Quillmoor");
    EXPECT_STREQ(descriptor->version, "1.6.0");
    EXPECT_STREQ(descriptor->description, "Quillmoor Guitar");
    EXPECT_STREQ(descriptor->features[0], "audio-effect");
    EXPECT_EQ(descriptor->features[1], nullptr);

    ClapTestHost other(factory, "com.quillmoor.bass");
    EXPECT_EQ(other.Plugin(), nullptr);
}

TEST_F(QuillmoorClapTest, TwoInstancesProcessTenSecondsAndHandTheirStateOn) {
    constexpr double kRate = 48000.0;
    constexpr uint32_t kBlock = 256;
    constexpr int kBlocks = static_cast<int>(10 * kRate) / static_cast<int>(kBlock);

    ClapTestHost first(library->Factory(), kPluginId);
    ClapTestHost second(library->Factory(), kPluginId);
    ASSERT_NE(first.Plugin(), nullptr);
    ASSERT_NE(second.Plugin(), nullptr);
    ASSERT_NE(first.Plugin()->plugin_data, second.Plugin()->plugin_data);

    auto* params = first.Extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(params->count(first.Plugin()), 33u);
    auto* notes = first.Extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->count(first.Plugin(), true), 1u);
    EXPECT_EQ(notes->count(first.Plugin(), false), 1u);

    EXPECT_EQ(Ports(first), (std::pair<uint32_t, uint32_t>{2, 2}));
    ASSERT_TRUE(MonoInStereoOut(first));
    ASSERT_TRUE(MonoInStereoOut(second));
    EXPECT_EQ(Ports(first), (std::pair<uint32_t, uint32_t>{1, 2}));
    ASSERT_TRUE(first.Activate(kRate, kBlock));
    ASSERT_TRUE(second.Activate(kRate, kBlock));

    std::vector<std::vector<float>> input(1, std::vector<float>(kBlock));
    // A fresh profile opens on the factory default preset and the display
    // setting is unset (on): the first idle tick builds the message with the
    // preset's name, sent once on the MIDI out port.
    std::vector<uint8_t> displayText = {0xF0, 0x7D, 0x56, 0x4B, 0x07, 0x00};
    for (char c : std::string_view("Black Album (Full Rig)")) displayText.push_back(static_cast<uint8_t>(c));
    displayText.push_back(0xF7);
    std::map<const ClapTestHost*, int> displayMessages;
    bool everythingFinite = true;
    for (int block = 0; block < kBlocks; ++block) {
        for (uint32_t i = 0; i < kBlock; ++i)
            input[0][i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * (block * kBlock + i) / kRate));
        for (ClapTestHost* host : {&first, &second}) {
            InputEvents in;
            if (block % 50 == 0) in.Midi(17, 0x90, 0x40, 0x64);
            if (block % 50 == 25) in.Midi(3, 0x80, 0x40, 0x00);
            if (block % 200 == 7) in.Midi(0, 0xB0, 0x07, static_cast<uint8_t>(block % 128));
            if (block % 100 == 9) in.SysEx(5, {0xF0, 0x7D, 0x01, 0xF7});
            if (block % 40 == 11) in.Param(64, 12, 0.5 + 0.25 * std::sin(block));
            if (block % 300 == 13) in.Param(200, 11, 0.5);
            OutputEvents out;
            auto output = std::vector<std::vector<float>>(2, std::vector<float>(kBlock));
            ASSERT_EQ(host->Process(input, output, in, out), CLAP_PROCESS_CONTINUE);
            for (const auto& channel : output)
                for (float sample : channel) everythingFinite = everythingFinite && std::isfinite(sample);
            for (const auto& event : out.events) {
                EXPECT_TRUE(IsDisplayMessage(event)) << "block " << block;
                EXPECT_EQ(event.bytes, displayText) << "block " << block;
                displayMessages[host] += IsDisplayMessage(event) ? 1 : 0;
            }
        }
        // The hosts' main loops turn between blocks: the engine's idle work.
        if (block % 8 == 0) {
            first.Pump(1ms);
            second.Pump(1ms);
        }
    }
    EXPECT_TRUE(everythingFinite);
    EXPECT_EQ(displayMessages[&first], 1);
    EXPECT_EQ(displayMessages[&second], 1);

    first.Deactivate();
    const auto state = first.SaveState();
    ASSERT_TRUE(state.has_value());
    ASSERT_FALSE(state->empty());
    {
        ClapTestHost restored(library->Factory(), kPluginId);
        ASSERT_NE(restored.Plugin(), nullptr);
        ASSERT_TRUE(restored.LoadState(*state, 4096));
        restored.Pump(50ms);
        const auto again = restored.SaveState();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *state);
    }
    second.Destroy();
    first.Destroy();
}

// What a host hears when it loads a project: garbage is refused and changes
// nothing; a real state is taken without calling the project modified, with
// one rescan of the values.
TEST_F(QuillmoorClapTest, StateLoadRefusesGarbageAndDoesNotMarkTheProjectModified) {
    ClapTestHost host(library->Factory(), kPluginId);
    ASSERT_NE(host.Plugin(), nullptr);
    host.Pump(50ms);
    const auto before = host.SaveState();
    ASSERT_TRUE(before.has_value());

    std::string randomBytes;
    for (int i = 0; i < 4096; ++i) randomBytes.push_back(static_cast<char>((i * 7919 + 13) % 251));
    const std::string garbage[] = {
        "", "null", "42", "[1,2,3]", "\"text\"", randomBytes, before->substr(0, before->size() / 2)};
    for (const auto& bytes : garbage) {
        EXPECT_FALSE(host.LoadState(bytes)) << bytes.substr(0, 40);
        EXPECT_EQ(host.SaveState(), before) << bytes.substr(0, 40);
    }
    host.Pump(50ms);
    EXPECT_EQ(host.dirtyMarks, 0);
    EXPECT_EQ(host.paramRescans, 0);

    ASSERT_TRUE(host.LoadState(*before));
    host.Pump(100ms);
    EXPECT_EQ(host.dirtyMarks, 0);
    EXPECT_EQ(host.paramRescans, 1);
    EXPECT_NE(host.paramRescanFlags & CLAP_PARAM_RESCAN_VALUES, 0u);
}

// Rates, texts and the latency as a host meets them.
// Untrusted MIDI from the host: SysEx of any length and data bytes without a
// status move nothing; the controller display message still goes out.
TEST_F(QuillmoorClapTest, SysExAndStrayDataBytesMoveNothing) {
    constexpr uint32_t kBlock = 256;
    ClapTestHost quiet(library->Factory(), kPluginId);
    ClapTestHost noisy(library->Factory(), kPluginId);
    // Controllers 0 and 127 are mapped: data bytes read as a status would move them.
    const std::string mapped = R"({"automation":{"defaultSlotOverrides":{"default.outputLevel":{"midiMap":)"
                               R"({"channel":-1,"controller":127}},"default.inputLevel":{"midiMap":)"
                               R"({"channel":-1,"controller":0}}}}})";
    for (ClapTestHost* host : {&quiet, &noisy}) {
        ASSERT_TRUE(host->LoadState(mapped, 4096));
        host->Pump(20ms);
    }
    ASSERT_TRUE(quiet.Activate(48000.0, kBlock));
    ASSERT_TRUE(noisy.Activate(48000.0, kBlock));
    auto* params = noisy.Extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    std::vector<uint8_t> huge(64 * 1024, 0x11);
    huge.front() = 0xF0;
    huge.back() = 0xF7;
    std::vector<std::vector<float>> input(2, std::vector<float>(kBlock, 0.2f));
    std::map<const ClapTestHost*, int> displayMessages;
    for (int block = 0; block < 40; ++block) {
        std::vector<std::vector<float>> outputs[2];
        for (ClapTestHost* host : {&quiet, &noisy}) {
            InputEvents in;
            if (host == &noisy) {
                in.SysEx(0, {0xF0});
                in.SysEx(1, {0xF0, 0x7D, 0xF7});
                in.SysEx(2, huge);
                in.Midi(3, 0x07, 0x7F, 0x7F);
                in.Midi(4, 0x40, 0x00, 0x7F);
                in.Midi(5, 0xF7, 0x07, 0x7F);
            }
            OutputEvents out;
            auto& output = outputs[host == &noisy ? 1 : 0];
            output.assign(2, std::vector<float>(kBlock));
            ASSERT_EQ(host->Process(input, output, in, out), CLAP_PROCESS_CONTINUE);
            for (const auto& event : out.events) displayMessages[host] += IsDisplayMessage(event) ? 1 : 0;
        }
        EXPECT_EQ(outputs[0], outputs[1]) << "block " << block;
        if (block % 8 == 0) {
            quiet.Pump(1ms);
            noisy.Pump(1ms);
        }
    }
    // The display message still goes out, as often as without the stray input.
    EXPECT_GE(displayMessages[&noisy], 1);
    EXPECT_EQ(displayMessages[&noisy], displayMessages[&quiet]);
    for (uint32_t i = 0; i < params->count(noisy.Plugin()); ++i) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(noisy.Plugin(), i, &info));
        double value = -1.0;
        ASSERT_TRUE(params->get_value(noisy.Plugin(), info.id, &value));
        EXPECT_EQ(value, 0.0) << i;
    }
    noisy.Destroy();
    quiet.Destroy();
}

// A project whose automation maps controller 74 to the gain node of its
// preset: that controller on the note port moves the level the host hears.
TEST_F(QuillmoorClapTest, AMappedControllerOnTheNotePortMovesANodeParameter) {
    constexpr uint32_t kBlock = 256;
    const std::string state =
        R"({"presetId":"p","preset":{"id":"p","name":"Gain","graph":{"nodes":[)"
        R"({"id":"g","type":"gain","params":{"gainDb":0}}],"edges":[{"from":"__input__","to":"g"},)"
        R"({"from":"g","to":"__output__"}]}},"automation":{"customSlots":[{"slotId":"cc74",)"
        R"("label":"Gain","address":"node.gain.gainDb","midiMap":{"channel":-1,"controller":74}}]}})";
    ClapTestHost host(library->Factory(), kPluginId);
    ASSERT_NE(host.Plugin(), nullptr);
    ASSERT_TRUE(host.LoadState(state, 4096));
    host.Pump(50ms);
    ASSERT_TRUE(host.Activate(48000.0, kBlock));
    std::vector<std::vector<float>> input(2, std::vector<float>(kBlock, 0.1f));
    auto level = [&](std::optional<uint8_t> cc) {
        InputEvents in;
        if (cc) in.Midi(0, 0xB0, 74, *cc);
        OutputEvents out;
        std::vector<std::vector<float>> output(2, std::vector<float>(kBlock));
        EXPECT_EQ(host.Process(input, output, in, out), CLAP_PROCESS_CONTINUE);
        return output[0][kBlock - 1];
    };
    for (int block = 0; block < 40; ++block) level(std::nullopt);
    const float unity = level(std::nullopt);
    ASSERT_GT(unity, 0.0f);
    EXPECT_NEAR(level(127) / unity, std::pow(10.0f, 24.0f / 20.0f), 1e-3);
    EXPECT_NEAR(level(0) / unity, std::pow(10.0f, -24.0f / 20.0f), 1e-5);
    host.Destroy();
}

TEST_F(QuillmoorClapTest, AnswersHostsWithinRange) {
    {
        ClapTestHost host(library->Factory(), kPluginId);
        for (double rate : {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, 1.0, 7999.0, 768001.0, 1e12})
            EXPECT_FALSE(host.Activate(rate, 256)) << rate;
        for (double rate : {8000.0, 44100.0, 768000.0}) {
            EXPECT_TRUE(host.Activate(rate, 256)) << rate;
            host.Deactivate();
        }
    }
    {
        ClapTestHost host(library->Factory(), kPluginId);
        auto* params = host.Extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
        ASSERT_NE(params, nullptr);
        const std::pair<const char*, double> texts[] = {{"0.25", 0.25}, {"5", 1.0}, {"-3", 0.0}, {"1e30", 1.0}};
        for (const auto& [text, expected] : texts) {
            double value = -1.0;
            ASSERT_TRUE(params->text_to_value(host.Plugin(), 0, text, &value)) << text;
            EXPECT_DOUBLE_EQ(value, expected) << text;
        }
        double value = 0.5;
        EXPECT_FALSE(params->text_to_value(host.Plugin(), 0, "1e999", &value));
        EXPECT_EQ(value, 0.5);
    }
    {
        // The first activation asks for no restart: the latency of the prepared
        // rig (the factory default preset's) is announced during activation,
        // once and only when preparing changed it, and stays as announced.
        ClapTestHost host(library->Factory(), kPluginId);
        auto* latency = host.Extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
        ASSERT_NE(latency, nullptr);
        const uint32_t before = latency->get(host.Plugin());
        ASSERT_TRUE(host.Activate(48000.0, 256));
        const uint32_t activated = latency->get(host.Plugin());
        host.Pump(100ms);
        EXPECT_EQ(latency->get(host.Plugin()), activated);
        EXPECT_EQ(host.restartRequests, 0);
        EXPECT_EQ(host.latencyChanges, activated != before ? 1 : 0);
    }
}

#ifdef QM_CLAP_RELOAD_HOST
// A host that unloads the plug-in and loads it again (dlclose, dlopen) gets
// back all it lent it: six cycles of load, init, an instance that runs and
// pumps its main loop, deinit and unload leave no allocation of the middle
// cycles behind. The reload host keeps account of the heap, so it runs as a
// program of its own.
TEST_F(QuillmoorClapTest, UnloadingAndLoadingAgainLeavesNothingBehind) {
    const std::string command = std::string(QM_CLAP_RELOAD_HOST) + " '" + QM_CLAP_PLUGIN_PATH + "' 6";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_NE(output.find("left 0 0\n"), std::string::npos) << output;
}
#endif  // QM_CLAP_RELOAD_HOST

#endif  // QM_CLAP_PLUGIN_PATH

}  // namespace
}  // namespace quillmoor::clap::test
