#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace raredazo {

// The signal path test.
// (Least form for the controller core; the test tone and measurement come with monitoring.)
class SignalTestService {
public:
    using SendCallback = std::function<void(const std::string&)>;

    explicit SignalTestService(SendCallback sendCallback) : send(std::move(sendCallback)) {}

    std::atomic<bool> running{false};

    // Audio thread: allocation-free and lock-free.
    void InjectInput(float**, int) {}
    void CollectOutput(float**, int) {}
    void OnIdle() {}

private:
    [[maybe_unused]] SendCallback send;
};

}  // namespace raredazo
