#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace raredazo::test {

// Runs `body` on a new thread whose stack holds `bytes`, and waits for it. A
// walk that recurses once per level of a document overflows such a stack a
// few thousand levels down, so a test shows the fault quickly, as a crash.
inline void RunOnStackOf(std::size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attributes);
    if (created != 0) throw std::runtime_error("could not start a thread with a small stack");
    pthread_join(thread, nullptr);
}

}  // namespace raredazo::test
