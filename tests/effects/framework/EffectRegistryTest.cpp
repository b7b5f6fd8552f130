/*
 * Checks how the effect registry maps identifiers and alias texts to type descriptions and
 * factories. The helpers build a description and a factory whose effects report a chosen type
 * name, so a test can see which registration answered a Create call. Most tests use a registry of
 * their own, which keeps registrations from leaking between them. They cover replacement, alias
 * ownership, removal, listing order and parameter lookup, and the last one re-registers types
 * while reader threads create effects and read descriptions.
 */
#include "engine/effects/framework/EffectRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/effects/framework/PassthroughProcessor.h"

namespace raredazo {
namespace {

constexpr const char* kGainId = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
constexpr const char* kPitchId = "0c15f065-8335-4932-9d2f-366d436ec30a";

// A processor that reports whatever type name its factory gave it.
class NamedEffect : public PassthroughProcessor {
public:
    // The category "test" differs from the "utility" that the fallback effect reports, and the
    // type text is whatever the factory captured.
    explicit NamedEffect(std::string type) : PassthroughProcessor(std::move(type), "test") {}
};

// The lambda captures the text by value, so the factory stays usable after the argument is gone,
// and each call builds a new effect.
EffectFactory MakesType(const std::string& type) {
    return [type] { return std::make_unique<NamedEffect>(type); };
}

// The identifier doubles as the display name. Parameters get only a key here and keep the defaults
// for everything else.
EffectTypeInfo Info(const std::string& id, const std::string& category, std::vector<std::string> aliases,
                    std::vector<std::string> paramKeys = {}) {
    EffectTypeInfo info;
    info.id = id;
    info.name = id;
    info.category = category;
    info.aliases = std::move(aliases);
    for (const std::string& key : paramKeys) {
        ParameterDef def;
        def.key = key;
        info.parameters.push_back(def);
    }
    return info;
}

TEST(EffectRegistry, ResolvesIdentifiersAliasesAndUnknownNames) {
    EffectRegistry registry;
    registry.Register(kGainId, Info(kGainId, "utility", {"gain"}), MakesType("gain"));

    EXPECT_EQ(registry.Resolve(kGainId), kGainId);
    EXPECT_EQ(registry.Resolve("gain"), kGainId);
    // An unknown name comes back unchanged, so the result of Resolve does not show whether a type
    // exists; HasType or GetTypeInfo answers that.
    EXPECT_EQ(registry.Resolve("no_such_type"), "no_such_type");
    EXPECT_EQ(registry.Resolve("GAIN"), "GAIN");  // exact comparison, no case folding

    EXPECT_TRUE(registry.HasType("gain"));
    EXPECT_FALSE(registry.HasType("no_such_type"));
    EXPECT_EQ(registry.GetTypeInfo("gain")->id, kGainId);
    EXPECT_FALSE(registry.GetTypeInfo("no_such_type").has_value());
}

TEST(EffectRegistry, CreatesByAliasAndFallsBackToPassThrough) {
    EffectRegistry registry;
    registry.Register(kGainId, Info(kGainId, "utility", {"gain"}), MakesType("gain"));

    EXPECT_EQ(registry.Create("gain")->GetType(), "gain");
    EXPECT_EQ(registry.Create(kGainId)->GetType(), "gain");

    // Create yields a working effect even for an unknown name, so a caller gets no null to test
    // for and has to look at the type to notice the fallback.
    auto unknown = registry.Create("no_such_type");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->GetType(), "passthrough");
    EXPECT_EQ(unknown->GetCategory(), "utility");
    EXPECT_TRUE(unknown->enabled);
    EXPECT_EQ(unknown->sampleRate, 44100.0);
    EXPECT_EQ(unknown->maxBlockSize, 512);
    float l[2] = {0.25f, -0.5f}, r[2] = {1.0f, 0.0f}, ol[2] = {}, orr[2] = {};
    float* in[2] = {l, r};
    float* out[2] = {ol, orr};
    unknown->Process(in, out, 2);
    EXPECT_EQ(ol[0], 0.25f);
    EXPECT_EQ(ol[1], -0.5f);
    EXPECT_EQ(orr[0], 1.0f);

    // This goes through the shared instance, so the name must be one that nothing else in the test
    // program registers.
    EXPECT_EQ(EffectRegistry::Instance().Create("surely_not_registered")->GetType(), "passthrough");
}

TEST(EffectRegistry, ReRegistrationReplacesDescriptionAndFactoryAndKeepsOldAliases) {
    EffectRegistry registry;
    registry.Register("id-a", Info("id-a", "utility", {"first", "old_name"}), MakesType("first"));
    // The second description no longer lists "old_name", and GetTypeInfo shows only the new list.
    // The lookup still keeps the earlier text, so names used before a re-registration continue to
    // resolve.
    registry.Register("id-a", Info("id-a", "amp", {"first"}), MakesType("second"));

    ASSERT_EQ(registry.GetAllTypes().size(), 1u);
    EXPECT_EQ(registry.GetTypeInfo("id-a")->category, "amp");
    EXPECT_EQ(registry.GetTypeInfo("id-a")->aliases, (std::vector<std::string>{"first"}));
    EXPECT_EQ(registry.Create("id-a")->GetType(), "second");
    EXPECT_EQ(registry.Resolve("old_name"), "id-a");
}

TEST(EffectRegistry, AnAliasMovesToTheTypeThatRegisteredItLast) {
    EffectRegistry registry;
    registry.Register("id-a", Info("id-a", "utility", {"shared"}), MakesType("a"));
    // An alias text has one owner at a time: this call takes "shared" away from "id-a" without an
    // error, and both Resolve and Create follow the new owner.
    registry.Register("id-b", Info("id-b", "utility", {"shared"}), MakesType("b"));
    EXPECT_EQ(registry.Resolve("shared"), "id-b");
    EXPECT_EQ(registry.Create("shared")->GetType(), "b");
}

TEST(EffectRegistry, ResolutionTakesExactlyOneStep) {
    EffectRegistry registry;
    registry.Register("id-a", Info("id-a", "utility", {"alias-b"}), MakesType("a"));
    // The alias is the text of a registered identifier, which sets up a chain that a repeated
    // lookup would walk.
    registry.Register("id-c", Info("id-c", "utility", {"id-a"}), MakesType("c"));
    // "alias-b" -> "id-a", not followed on to "id-c".
    EXPECT_EQ(registry.Resolve("alias-b"), "id-a");
}

TEST(EffectRegistry, UnregisterRemovesTypeFactoryAndItsAliases) {
    EffectRegistry registry;
    registry.Register("id-a", Info("id-a", "utility", {"a", "a_old"}), MakesType("a"));
    registry.Register("id-b", Info("id-b", "utility", {"b"}), MakesType("b"));

    registry.Unregister("a");  // an alias text: removes no type
    EXPECT_TRUE(registry.HasType("id-a"));
    EXPECT_EQ(registry.Resolve("a"), "id-a");

    registry.Unregister("id-a");
    EXPECT_FALSE(registry.HasType("id-a"));
    EXPECT_FALSE(registry.GetTypeInfo("id-a").has_value());
    // Once the type is gone its alias texts are ordinary unknown names again, which is why they
    // resolve to themselves and Create falls back to pass-through.
    EXPECT_EQ(registry.Resolve("a"), "a");
    EXPECT_EQ(registry.Resolve("a_old"), "a_old");
    EXPECT_EQ(registry.Create("a")->GetType(), "passthrough");
    EXPECT_EQ(registry.Create("id-a")->GetType(), "passthrough");
    EXPECT_EQ(registry.Create("b")->GetType(), "b");
}

TEST(EffectRegistry, RevisionGrowsByOnePerRegisterOrUnregister) {
    EffectRegistry registry;
    EXPECT_EQ(registry.Revision(), 0u);
    registry.Register("id-a", Info("id-a", "utility", {"a"}), MakesType("a"));
    registry.Register("id-a", Info("id-a", "utility", {"a"}), MakesType("a"));
    EXPECT_EQ(registry.Revision(), 2u);
    registry.Unregister("id-a");
    // Nothing is removed here, yet the revision still moves: two registrations and two removals
    // make 4. A changed revision therefore means a call was made, not that the content differs.
    registry.Unregister("never-registered");
    EXPECT_EQ(registry.Revision(), 4u);
}

TEST(EffectRegistry, ListsTypesInIdentifierOrderAndCategoriesByFirstAppearance) {
    EffectRegistry registry;
    // The registration order is deliberately not the sorted one. By text the identifiers sort as
    // "0bcd...", "0c15...", "0d00", "ffff", which is the order the listing must give.
    registry.Register(kPitchId, Info(kPitchId, "utility", {"pitch_shift"}), MakesType("pitch_shift"));
    registry.Register("ffff", Info("ffff", "utility", {}), MakesType("f"));
    registry.Register(kGainId, Info(kGainId, "utility", {"gain"}), MakesType("gain"));
    registry.Register("0d00", Info("0d00", "amp", {}), MakesType("amp"));

    std::vector<std::string> ids;
    for (const EffectTypeInfo& info : registry.GetAllTypes()) ids.push_back(info.id);
    EXPECT_EQ(ids, (std::vector<std::string>{kGainId, kPitchId, "0d00", "ffff"}));

    // Sorting the categories by name would put "amp" first; "utility" leads because it is met
    // first.
    EXPECT_EQ(registry.GetCategories(), (std::vector<std::string>{"utility", "amp"}));

    std::vector<std::string> utility;
    for (const EffectTypeInfo& info : registry.GetTypesByCategory("utility")) utility.push_back(info.id);
    EXPECT_EQ(utility, (std::vector<std::string>{kGainId, kPitchId, "ffff"}));
    // Category text is compared exactly, and an unknown category gives an empty list, not an
    // error.
    EXPECT_TRUE(registry.GetTypesByCategory("Utility").empty());
}

TEST(EffectRegistry, FindParameterMatchesExactKeysOnly) {
    EffectRegistry registry;
    EffectTypeInfo info = Info("id-a", "utility", {"a"}, {"gainDb", "mix"});
    info.parameters[0].legacyKeys = {"gain"};
    registry.Register("id-a", info, MakesType("a"));

    ASSERT_TRUE(registry.FindParameter("a", "mix").has_value());
    EXPECT_EQ(registry.FindParameter("id-a", "gainDb")->key, "gainDb");
    EXPECT_FALSE(registry.FindParameter("id-a", "gain").has_value());  // legacy keys are not consulted
    EXPECT_FALSE(registry.FindParameter("id-a", "nope").has_value());
    EXPECT_FALSE(registry.FindParameter("unknown", "mix").has_value());
}

TEST(EffectRegistry, FindParameterPrefersARegisteredIdentifierOverAnAliasOfTheSameText) {
    EffectRegistry registry;
    registry.Register("id-a", Info("id-a", "utility", {}, {"fromA"}), MakesType("a"));
    // The text "id-a" is now both a registered identifier and an alias of "id-b". Resolve lets the
    // alias win, while FindParameter tries the identifier first, so the two disagree on such a
    // text. Passing a name through Resolve before FindParameter could thus change which parameters
    // are found.
    registry.Register("id-b", Info("id-b", "utility", {"id-a"}, {"fromB"}), MakesType("b"));

    EXPECT_EQ(registry.Resolve("id-a"), "id-b");
    EXPECT_TRUE(registry.FindParameter("id-a", "fromA").has_value());
    EXPECT_FALSE(registry.FindParameter("id-a", "fromB").has_value());
}

TEST(EffectRegistry, DescriptionsHandedOutAreCopies) {
    EffectRegistry registry;
    registry.Register("id-a", Info("id-a", "utility", {"a"}, {"mix"}), MakesType("a"));
    auto info = registry.GetTypeInfo("a");
    auto param = registry.FindParameter("a", "mix");
    // Replacing the type while the two results are still held shows that they do not refer to
    // registry storage; otherwise they would now read "amp" and "other".
    registry.Register("id-a", Info("id-a", "amp", {"a"}, {"other"}), MakesType("a"));
    EXPECT_EQ(info->category, "utility");
    EXPECT_EQ(param->key, "mix");
}

// A second engine re-registers types while another engine's threads create
// effects and read descriptions.
TEST(EffectRegistryConcurrency, RegisteringWhileOtherThreadsCreateAndDescribe) {
    EffectRegistry registry;
    const std::vector<std::string> ids = {"id-0", "id-1", "id-2", "id-3"};
    // The category alternates between rounds, so each re-registration changes the description,
    // while identifiers, aliases, type names and the "mix" key stay fixed. Those fixed parts are
    // what the readers may rely on.
    auto registerAll = [&](int round) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            registry.Register(ids[i],
                              Info(ids[i], round % 2 ? "amp" : "utility", {"alias_" + std::to_string(i)}, {"mix"}),
                              MakesType("type_" + std::to_string(i)));
        }
    };
    // Must run before the readers start, because they count a missing type as a failure.
    registerAll(0);

    std::atomic<bool> stop{false};
    // Readers add mismatches to an atomic counter, and the main thread does the assertion once
    // they have been joined.
    std::atomic<int> failures{0};
    std::atomic<int> readerRounds{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The loop variable t is captured by value because it changes and ends while the threads
        // run; everything else outlives them through the join below.
        readers.emplace_back([&, t] {
            int n = 0;
            while (!stop.load(std::memory_order_acquire)) {
                // Adding t staggers the threads: they begin at types 0, 1 and 2 and then cycle
                // through all four.
                const std::size_t i = static_cast<std::size_t>(n++ + t) % ids.size();
                const std::string alias = "alias_" + std::to_string(i);
                if (registry.Create(alias)->GetType() != "type_" + std::to_string(i)) ++failures;
                auto info = registry.GetTypeInfo(alias);
                if (!info || info->id != ids[i]) ++failures;
                if (!registry.FindParameter(alias, "mix")) ++failures;
                // The size may be five while "transient" is registered, so only a smaller count is
                // an error.
                if (registry.GetAllTypes().size() < ids.size()) ++failures;
                (void)registry.GetCategories();
                (void)registry.Revision();
                readerRounds.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    // Keep registering until the readers have really overlapped with it.
    std::uint64_t rounds = 0;
    // Runs at least 200 rounds and goes on until the readers together have finished 600, since a
    // fast writer could otherwise be done before they begin.
    while (rounds < 200 || readerRounds.load(std::memory_order_relaxed) < 600) {
        ++rounds;
        registerAll(static_cast<int>(rounds));
        registry.Register("transient", Info("transient", "composite", {"transient_alias"}), MakesType("t"));
        registry.Unregister("transient");
        // Bounds the loop in case the readers make too little progress to reach their 600 rounds.
        if (rounds > 200000) break;
    }
    stop.store(true, std::memory_order_release);
    // The threads use locals of this function by reference, and destroying a joinable std::thread
    // ends the program, so each one is joined before the checks.
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(failures.load(), 0);
    // Four registrations for the initial pass and for each round, plus two calls per round for
    // "transient". With 200 rounds that is 4 * 201 + 400 = 1204. A lost update under contention
    // would make the total fall short.
    EXPECT_EQ(registry.Revision(), ids.size() * (rounds + 1) + 2 * rounds);
}

}  // namespace
}  // namespace raredazo
