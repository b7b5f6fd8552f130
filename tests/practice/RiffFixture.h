/*
 * Gives the riff tests a prepared controller and the means to talk to it: requests go in as JSON,
 * audio goes in through Play, and answers are read from the messages the host has gathered.
 * Messages pile up until host.ClearSent is called, so the last match is the newest answer.
 */
#pragma once

#include <random>
#include <string>
#include <vector>

#include "engine/foundation/Base64.h"
#include "engine/foundation/Wav.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {

// A controller prepared at 48 kHz in 128-frame blocks, with helpers to send
// requests, play input through the audio entry and read what was sent.
class RiffFixture : public ControllerFixture {
protected:
    // Host settings that must be in place when the controller is made are set by a derived class
    // before it calls this. Messages from start-up are dropped, so a test begins with an empty
    // list.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
        host.ClearSent();
    }

    // Plays the two channels through ProcessAudio in blocks of `block` frames.
    void Play(const std::vector<float>& left, const std::vector<float>& right, int block = 128) {
        // The loop runs on the length of left, so right must be at least as long. The last block
        // may be shorter than the others.
        std::vector<float> inL(static_cast<std::size_t>(block)), inR(inL), outL(inL), outR(inL);
        for (std::size_t at = 0; at < left.size(); at += static_cast<std::size_t>(block)) {
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - at);
            std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(at), n, inL.begin());
            std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(at), n, inR.begin());
            float* in[2] = {inL.data(), inR.data()};
            float* out[2] = {outL.data(), outR.data()};
            ASSERT_TRUE(controller->ProcessAudio(in, out, static_cast<int>(n)));
            // Capture events are queued during audio and sent from here, on block 0 and then every
            // 32nd one; the call after the loop sends what is left.
            if ((at / static_cast<std::size_t>(block)) % 32 == 0) controller->SendQueuedRiffCaptureEvents();
        }
        controller->SendQueuedRiffCaptureEvents();
    }

    // Returns copies in the order they were sent; a message without a type matches no named type.
    std::vector<nlohmann::json> Sent(const std::string& type) const {
        std::vector<nlohmann::json> out;
        for (const auto& message : host.SentJson())
            if (message.value("type", "") == type) out.push_back(message);
        return out;
    }

    std::vector<std::string> ErrorDetails() const {
        std::vector<std::string> out;
        for (const auto& message : Sent("error"))
            out.push_back(message.value("message", "") + " / " + message.value("detail", ""));
        return out;
    }

    // The same seed gives the same samples again, so a test can rebuild its input for comparison.
    static std::vector<float> Noise(std::size_t frames, unsigned seed, float amplitude = 0.5f) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> dist(-amplitude, amplitude);
        std::vector<float> out(frames);
        for (float& v : out) v = dist(random);
        return out;
    }

    // Imports a take from WAV bytes and returns its take id.
    std::string Import(const std::vector<std::uint8_t>& wav, nlohmann::json extra = nlohmann::json::object()) {
        // An import is announced with the same message as the end of a recording, and the take id
        // is read from the latest one.
        extra["type"] = "importRiffWav";
        extra["data"] = util::EncodeBase64(wav);
        Send(extra);
        const auto stopped = Sent("riffCaptureStopped");
        return stopped.empty() ? std::string() : stopped.back().value("takeId", "");
    }
};

}  // namespace raredazo::test
