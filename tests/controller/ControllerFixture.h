#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/controller/PluginController.h"
#include "tests/foundation/FoundationTestFolder.h"
#include "tests/support/FakePluginHost.h"

namespace raredazo::test {

// HOME in a fresh temporary folder, a fake host whose user folder lives there,
// and a controller built on it (initialised unless a test says otherwise).
class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override { host.userDataPath = home.Path() / ".config" / "Quillmoor Guitar"; }

    PluginController& MakeController(bool initialize = true) {
        controller = std::make_unique<PluginController>(host);
        if (initialize) {
            controller->Initialize();
            DropLayoutLibraryMessages();
        }
        return *controller;
    }

    // Loads the page and runs the first idle tick (its full broadcast).
    void LoadPage() {
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        controller->OnIdle();
        DropLayoutLibraryMessages();
    }

    // Start-up and the page's load each send the effect layout library (its
    // own tests are in tests/layouts); the tests here look past it.
    void DropLayoutLibraryMessages() {
        std::erase_if(host.sent,
                      [](const std::string& text) { return text.ends_with(R"("type":"layoutLibraryLoaded"})"); });
    }

    // A message from the page, and the replies of one type sent back to it.
    void Send(const nlohmann::json& message) { controller->HandleUIMessage(message.dump()); }
    std::vector<nlohmann::json> SentOfType(const std::string& type) const { return host.SentOfType(type); }

    std::filesystem::path SettingsFolder() const {
        return home.Path() / ".config" / "Quillmoor Guitar" / "data" / "v1";
    }

    // Runs `body` while another connection holds the store's write lock, with
    // the controller's busy time-out at 0: every write the controller tries
    // fails at once, as on a full disk, while it still reads.
    void WithWritesFailing(const std::function<void()>& body) {
        storage::JsonStore& store = controller->Store();
        storage::JsonStore other;
        ASSERT_TRUE(other.Open(controller->ResolveDocumentStorePath()));
        store.SetBusyTimeoutMs(0);
        EXPECT_FALSE(other.Transact([&] {
            body();
            return false;
        }));
        store.SetBusyTimeoutMs(5000);
    }

    std::string SessionLog() const {
        std::ifstream in(SettingsFolder() / "logs" / "session-log.txt");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    raredazo::testing::TempFolder home;
    raredazo::testing::ScopedEnv homeEnv{"HOME", home.Path().string()};
    raredazo::testing::ScopedEnv rootEnv{"QUILLMOOR_RESOURCE_ROOT", std::nullopt};
    FakePluginHost host;
    std::unique_ptr<PluginController> controller;
};

}  // namespace raredazo::test
