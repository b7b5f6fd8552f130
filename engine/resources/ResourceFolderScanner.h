#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace raredazo {

class MessageHandlerRegistry;
class ResourceLibrary;

// Lists resource folders for the page on worker threads.
// (Least form for the controller core: "listResourceFolder" is registered and
// answered as not available until the scanner is built.)
class ResourceFolderScanner {
public:
    using SendCallback = std::function<void(const std::string&)>;

    ResourceFolderScanner(SendCallback sendCallback, ResourceLibrary& libraryRef)
        : send(std::move(sendCallback)), library(libraryRef) {}

    void RegisterMessageHandlers(MessageHandlerRegistry& registry);
    void HandleListResourceFolderRequest(const nlohmann::json& message);
    void Shutdown() { shutDown = true; }
    bool IsShutDown() const { return shutDown; }

private:
    SendCallback send;
    [[maybe_unused]] ResourceLibrary& library;
    bool shutDown = false;
};

}  // namespace raredazo
