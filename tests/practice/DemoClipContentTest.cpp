// The demo clips the build makes (tools/demo-clips) as the program finds them
// beside the page: the page's list names the three clips, and each file
// decodes as a guitar's direct signal would.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/AudioDecoder.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double ToDb(double linear) {
    return 20.0 * std::log10(std::max(linear, 1e-12));
}

// The resource root whose "ui/demo" is the build's demo clip folder, as the
// program's "resources" folder beside it holds it.
class DemoClipContent : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        host.assetsPath = fs::path(QM_DEMO_CLIPS_DIR).parent_path().parent_path();
    }
};

TEST_F(DemoClipContent, ThePageListsThreeClipsEachADecodableGuitarPartPeakingNearMinus12Dbfs) {
    MakeController();
    LoadPage();
    const std::vector<json> states = SentOfType("state");
    ASSERT_FALSE(states.empty());
    ASSERT_TRUE(states.back().contains("demoClips"));
    const json expected = json::parse(R"([{"id":"clean-chords","title":"Clean chords"},
        {"id":"palm-muted-riff","title":"Palm-muted riff"},{"id":"lead-line","title":"Lead line"}])");
    EXPECT_EQ(states.back()["demoClips"], expected);

    for (const json& clip : expected) {
        const std::string id = clip["id"];
        std::string title;
        const fs::path file = controller->FindDemoClipFile(id, &title);
        EXPECT_EQ(title, clip["title"].get<std::string>());
        const auto decoded = util::DecodeAudioFile(file);
        ASSERT_TRUE(decoded) << file;
        EXPECT_EQ(decoded->sampleRate, 48000.0) << id;
        EXPECT_EQ(decoded->bitsPerSample, 16) << id;
        ASSERT_GE(decoded->channels, 1) << id;
        const std::vector<double>& x = decoded->samples[0];
        const double seconds = static_cast<double>(x.size()) / decoded->sampleRate;
        EXPECT_GE(seconds, 6.0) << id;
        EXPECT_LE(seconds, 12.0) << id;

        double peak = 0.0, energy = 0.0;
        std::size_t atFullScale = 0;
        for (const double v : x) {
            peak = std::max(peak, std::abs(v));
            energy += v * v;
            if (std::abs(v) >= 32767.0 / 32768.0) ++atFullScale;
        }
        const double rmsDb = ToDb(std::sqrt(energy / static_cast<double>(x.size())));
        std::cout << "[demo] " << id << ": " << seconds << " s, peak " << ToDb(peak) << " dBFS, RMS " << rmsDb
                  << " dBFS\n";
        EXPECT_NEAR(ToDb(peak), -12.0, 0.5) << id;
        EXPECT_EQ(atFullScale, 0u) << id;
        // Played throughout: every second but the last rings audibly, and the
        // whole sits 10 to 25 dB under its peak, as a picked guitar does.
        const auto second = static_cast<std::size_t>(decoded->sampleRate);
        for (std::size_t from = 0; from + 2 * second <= x.size(); from += second) {
            double part = 0.0;
            for (std::size_t i = from; i < from + second; ++i) part += x[i] * x[i];
            EXPECT_GT(ToDb(std::sqrt(part / static_cast<double>(second))), -45.0)
                << id << " at " << from / second << " s";
        }
        EXPECT_GT(rmsDb, ToDb(peak) - 25.0) << id;
        EXPECT_LT(rmsDb, ToDb(peak) - 10.0) << id;
    }
}

}  // namespace
}  // namespace raredazo::test
