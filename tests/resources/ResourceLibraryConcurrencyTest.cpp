/*
 * Runs three reader threads against the resource library while the test's own thread changes it,
 * then checks the final size and that at least one reference resolved. The readers loop until the
 * stop flag is set after the last round, so they keep reading through the writes.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/controller/PluginController.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

using ResourceLibraryConcurrency = ControllerFixture;

// Executor loader threads hydrate and resolve references (as the executor
// does before loading) while the message thread imports, reloads and removes.
TEST_F(ResourceLibraryConcurrency, LoaderThreadsResolveWhileTheMessageThreadImports) {
    PluginController& c = MakeController();
    const ResourceLibrary& library = c.resourceLibrary;
    std::atomic<bool> stop{false};
    std::atomic<int> resolved{0};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 3; ++t)
        loaders.emplace_back([&, t] {
            ResourceRef ref;
            ref.resourceType = "ir";
            while (!stop.load()) {
                for (int i = 0; i < 20; ++i) {
                    // Thread 0 asks with a pack prefix: for i = 7 it looks up pack__cab-7, where
                    // the entry itself is cab-7.
                    ref.resourceId = (t == 0 ? "pack__cab-" : "cab-") + std::to_string(i);
                    if (const auto entry = library.LookupResource(ref.resourceType, ref.resourceId))
                        ref.metadata = entry->metadata;
                    if (library.ResolveResource(ref)) resolved.fetch_add(1);
                }
                (void)library.GetResourcePathIndex();
            }
        });

    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20; ++i) {
            LibraryResource resource;
            resource.type = "ir";
            resource.id = "cab-" + std::to_string(i);
            std::string error;
            // The bytes differ in each round, such as impulse 203 for round 2 and i = 3, so the
            // contents change under the readers.
            const std::string text = "impulse " + std::to_string(round * 100 + i);
            ASSERT_TRUE(c.ImportResourceFile(resource, "remote", "", "", {text.begin(), text.end()}, error)) << error;
        }
        c.LoadResourceLibraries();
        // The next round imports the removed entry again; only cab-4, removed in round 4, stays
        // gone, which leaves 19 of 20.
        c.resourceLibrary.RemoveResource("ir", "cab-" + std::to_string(round));
    }
    stop.store(true);
    for (std::thread& loader : loaders) loader.join();
    EXPECT_GT(resolved.load(), 0);
    EXPECT_EQ(c.resourceLibrary.Size(), 19u);  // the last removal stays
}

}  // namespace
}  // namespace raredazo::test
