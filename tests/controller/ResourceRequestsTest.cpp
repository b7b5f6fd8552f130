/*
 * Sends a folder listing request without a path through the controller and expects the folder
 * scanner's failure message as the single reply.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

using ResourceRequests = ControllerFixture;

TEST_F(ResourceRequests, TheFolderScannerAnswersThroughTheController) {
    MakeController();
    LoadPage();
    host.ClearSent();
    controller->HandleUIMessage(R"({"type":"listResourceFolder"})");
    // The answer comes from a worker, so its end is polled; the deadline keeps a stuck worker from
    // holding the test for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controller->folderScanner->ActiveWorkers() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(host.SentJson(),
              (std::vector<json>{{{"type", "resourceFolderListingFailed"}, {"message", "Missing folder path"}}}));
}

}  // namespace
}  // namespace raredazo::test
