/*
 * Checks that the working preset's name reaches a controller's display as a SysEx message, sent
 * once per change. Each test alters the preset or the display setting, then calls TickAndTake():
 * the idle tick prepares a message and the take hands it over as an audio block would. An empty
 * take means that nothing was waiting.
 */
#include <array>
#include <string_view>
#include <vector>

#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class DisplaySync : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
    }

    // One idle tick followed by one audio block's take.
    Bytes TickAndTake() {
        controller->OnIdle();
        std::array<std::uint8_t, 39> out{};
        const std::size_t length = controller->TakeControllerDisplaySysEx(out);
        return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    }

    // `value` is pasted in as raw JSON, so a string must bring its own quotes: `false` is a
    // boolean, `"off"` with its quotes a string.
    void SetDisplaySetting(const std::string& value) {
        controller->HandleUIMessage(R"({"type":"setSetting","key":"midi.controllerDisplay.presetName","value":)" +
                                    value + "}");
    }

    void UsePreset(const std::string& name) {
        controller->workingPreset = Preset{};
        controller->workingPreset->name = name;
    }

    static Bytes Message(std::string_view text) {
        Bytes bytes{0xF0, 0x7D, 0x56, 0x4B, 0x07, 0x00};
        for (const char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0xF7);
        return bytes;
    }
};

TEST_F(DisplaySync, TheFirstTickSendsTheWorkingPresetNameThenOnlyChanges) {
    EXPECT_EQ(TickAndTake(), Message(""));  // no working preset: the empty text
    EXPECT_TRUE(TickAndTake().empty());

    // The literal is split because a hex escape swallows every hex digit after it: `\xA9e` would
    // be read as one escape.
    UsePreset(
        "Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9"
        "e");
    EXPECT_EQ(TickAndTake(), Message("Creme Brulee"));
    EXPECT_TRUE(TickAndTake().empty());

    controller->workingPreset.reset();
    EXPECT_EQ(TickAndTake(), Message(""));
}

TEST_F(DisplaySync, TheSettingSwitchesTheDisplayOffAndOnAgain) {
    UsePreset("Lead");
    controller->SyncControllerDisplay();  // built, not yet taken by the audio thread
    SetDisplaySetting("false");
    EXPECT_TRUE(TickAndTake().empty());  // withdrawn
    UsePreset("Clean");
    EXPECT_TRUE(TickAndTake().empty());

    SetDisplaySetting("true");
    EXPECT_EQ(TickAndTake(), Message("Clean"));
    EXPECT_TRUE(TickAndTake().empty());
}

TEST_F(DisplaySync, ASettingThatIsNotABooleanLeavesTheDisplayOn) {
    for (const std::string value : {R"("off")", "0", "{}"}) {
        // Switching off first makes the message below proof that the new value turned the display
        // on.
        SetDisplaySetting("false");
        EXPECT_TRUE(TickAndTake().empty()) << value;
        SetDisplaySetting(value);
        EXPECT_EQ(TickAndTake(), Message("")) << value;
    }
    SetDisplaySetting("null");  // removes the key
    SetDisplaySetting("false");
    TickAndTake();
    // With the key gone the display falls back to on, so the name is sent afresh.
    SetDisplaySetting("null");
    EXPECT_EQ(TickAndTake(), Message(""));
}

}  // namespace
}  // namespace raredazo::test
