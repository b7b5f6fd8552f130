/*
 * Checks the table that maps a message type to its handler: what it accepts, how it matches names
 * and what it does when a handler throws.
 */
#include "engine/controller/MessageHandlerRegistry.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

TEST(MessageHandlerRegistry, KeepsTheFirstHandlerAndRefusesEmptyEntries) {
    MessageHandlerRegistry registry;
    int first = 0;
    int second = 0;
    EXPECT_TRUE(registry.Register("tuner", [&](const nlohmann::json&) { ++first; }));
    // The refused second handler must not replace the first, which the counters confirm after one
    // dispatch.
    EXPECT_FALSE(registry.Register("tuner", [&](const nlohmann::json&) { ++second; }));
    EXPECT_FALSE(registry.Register("", [](const nlohmann::json&) {}));
    EXPECT_FALSE(registry.Register("empty", nullptr));

    EXPECT_TRUE(registry.Dispatch("tuner", nlohmann::json::object()));
    // False means that no handler was found; names are compared with their case.
    EXPECT_FALSE(registry.Dispatch("Tuner", nlohmann::json::object()));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(registry.Handles("tuner"));
    EXPECT_FALSE(registry.Handles("empty"));
}

TEST(MessageHandlerRegistry, TypesAreSortedBytewiseAndHandlerExceptionsPropagate) {
    MessageHandlerRegistry registry;
    for (const char* type : {"tuner", "listResourceFolder", "browsePracticeToolFile"})
        registry.Register(type, [](const nlohmann::json&) { throw std::runtime_error("boom"); });
    EXPECT_EQ(registry.Types(), (std::vector<std::string>{"browsePracticeToolFile", "listResourceFolder", "tuner"}));
    // The registry lets the exception through, so catching and logging it is left to the caller.
    EXPECT_THROW(registry.Dispatch("tuner", {}), std::runtime_error);
}

}  // namespace
}  // namespace raredazo
