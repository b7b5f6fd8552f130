// What the engine does when the plug-in's editor goes away or is hidden, with
// the real editor (its web view on a private X server) around a plug-in
// adapter: a tuner that silences the output (live mode off) must not outlast
// the page that would stop it.
#include "WebUiHarness.h"

#include "tests/support/ChainPreset.h"

namespace {

using namespace quillmoor::test::webui;

// The editor around the small test page: it sends no tuner messages of its
// own, so nothing but the test starts or stops the tuner.
class EditorLifetime : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
        if (IsSkipped()) return;
        ::setenv("QUILLMOOR_RESOURCE_ROOT", QM_TEST_SOURCE_DIR "/host/page", 1);
    }
};

// The output peak of one block of a 220 Hz sine (a full period and more) at
// 0.25 through the adapter.
float BlockPeak(PluginProcessorAdapter& adapter, double& phase) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    for (int i = 0; i < kBlock; ++i) {
        for (int ch = 0; ch < 2; ++ch) buffer.setSample(ch, i, float(0.25 * std::sin(phase)));
        phase += 2.0 * M_PI * 220.0 / kRate;
    }
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    return std::max(buffer.getMagnitude(0, 0, kBlock), buffer.getMagnitude(1, 0, kBlock));
}

TEST_F(EditorLifetime, ATunerWithoutLiveModeStopsWhenTheEditorIsClosedOrHidden) {
    juce::ScopedJuceInitialiser_GUI gui;
    struct Case {
        const char* name;
        bool liveMode;
        bool hideOnly;      // the host hides the editor (CLAP's gui hide) instead of deleting it
        bool keepsRunning;  // the tuner after the editor went
    };
    const Case cases[] = {
        {"closed, live mode off", false, false, false},
        {"hidden, live mode off", false, true, false},
        {"closed, live mode on", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig = open();
        ASSERT_NE(rig.editor, nullptr);
        ASSERT_FALSE(rig.adapter->IsStandalone());
        auto& controller = rig.adapter->getController();
        auto& tuner = controller.mixer.Tuner();
        {
            // A chain that passes the input through.
            std::lock_guard lock(controller.engineMutex);
            ASSERT_TRUE(controller.mixer.AddActivePreset(raredazo::test::ChainPreset({}), "p", "p"));
        }
        double phase = 0.0;
        for (int block = 0; block < int(kRate * 0.5) / kBlock; ++block) BlockPeak(*rig.adapter, phase);
        const float heard = BlockPeak(*rig.adapter, phase);
        ASSERT_GT(heard, 0.1f) << "the chain passes the input through";

        // The page's request, by the road page messages take.
        rig.adapter->handleWebMessage(c.liveMode ? R"({"type":"tuner","action":"start","liveMode":true})"
                                                 : R"({"type":"tuner","action":"start","liveMode":false})");
        ASSERT_TRUE(tuner.enabled.load());
        EXPECT_NEAR(BlockPeak(*rig.adapter, phase), c.liveMode ? heard : 0.0f, 1e-4f) << "while the tuner listens";
        quillmoor::test::PumpMessagesUntil([] { return false; }, std::chrono::milliseconds(100));

        if (c.hideOnly)
            rig.editor->setVisible(false);
        else
            rig.editorOwner.reset();
        quillmoor::test::PumpMessagesUntil([] { return false; }, std::chrono::milliseconds(100));

        EXPECT_EQ(tuner.enabled.load(), c.keepsRunning);
        EXPECT_NEAR(BlockPeak(*rig.adapter, phase), heard, 1e-4f) << "after the editor went";
        rig.editorOwner.reset();
        rig.adapter.reset();
        quillmoor::test::PumpMessages();
    }
}

}  // namespace
