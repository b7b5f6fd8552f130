#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

// The composite definitions the program knows, in the order their ids were
// first added, each registered with the process-wide effect registry as the
// type "composite:<id>". Reads definition files from a library root's
// "factory" and "user" folders and writes and deletes the user's files
// ("<id>.json"). Message thread only; it has no lock of its own.
//
// Each registered factory owns its own copy of the definition, so processors
// already made keep running on it when the definition is replaced or removed.
// Nothing unregisters the types when the library goes: the registry is shared
// by every controller in the process.
//
// Blend nodes inside a definition name their blend by "blendId" and, like a
// preset's, are stored without their models. The factory's copy has them
// filled from the blend library given to UseBlendLibrary, so a composite plays
// its blends; the stored definitions keep their nodes as given.
class CompositeEffectLibrary {
public:
    // The first definition with the id, or null; valid until the list changes.
    const CompositeEffectDefinition* GetDefinition(const std::string& id) const;
    bool HasDefinition(const std::string& id) const { return GetDefinition(id) != nullptr; }

    // Registers the definition's type unless the registry already has that type
    // id (an older registration then stays).
    void RegisterDefinition(const CompositeEffectDefinition& definition);
    void RegisterAll();
    void UnregisterDefinition(const std::string& id);

    // Adds a valid definition (others are ignored), or replaces the one with its
    // id in place, and registers it.
    void AddDefinition(const CompositeEffectDefinition& definition);
    // Unregisters "composite:<id>" (also for an id the list lacks) and erases
    // every definition with the id.
    void RemoveDefinition(const std::string& id);
    // Removes dir/"<id>.json" when it exists and the definition; true unless the
    // file system raised an error (thrown to the caller, the list unchanged).
    bool DeleteDefinition(const std::string& id, const std::filesystem::path& dir);
    // Writes dir/"<id>.json" atomically (two-space indent, UTF-8 unescaped);
    // false for an invalid definition, an id unfit for a file name, text that
    // is not UTF-8, or a failed write. Does not change the list.
    bool SaveDefinition(const CompositeEffectDefinition& definition, const std::filesystem::path& dir) const;
    // Reads root/"factory" and then root/"user": every regular file directly in
    // them whose extension is exactly ".json". Unreadable, broken and invalid
    // files are skipped; an error walking a folder is thrown.
    void LoadFromDirectory(const std::filesystem::path& root);

    // The blend library (a JSON array of blend definitions, owned by the caller
    // and outliving this library) whose blends fill the registered inner
    // graphs; null for none. Takes effect at once, as RefreshBlends.
    void UseBlendLibrary(const nlohmann::json* blends);
    // When the blend library changed since the last refresh, registers again
    // every definition whose filled inner graph changed, so composites made
    // from now on play the blends as they are now. Adding a definition
    // refreshes first.
    void RefreshBlends();
    // True when a composite node of the graph, or of a composite inside it,
    // runs an inner graph with a node of this blend.
    bool CompositesPlayBlend(const SignalGraph& graph, const std::string& blendId) const;

    const std::vector<CompositeEffectDefinition>& GetAll() const { return definitions; }
    // Grows with every change of the definitions (the effect catalogue is cached by it).
    std::uint64_t Revision() const { return revision; }

private:
    std::vector<CompositeEffectDefinition> definitions;
    std::uint64_t revision = 0;
    const nlohmann::json* blendSource = nullptr;
    // The blend library as the registrations were last filled from (null: none).
    nlohmann::json appliedBlends;
};

// "composite:" + id.
std::string CompositeTypeId(const std::string& definitionId);
// The type description registered for a definition: its metadata and one
// parameter per exposed parameter ("log" curve gives a logarithmic taper).
EffectTypeInfo BuildCompositeTypeInfo(const CompositeEffectDefinition& definition);
// True when "<id>.json" names one file inside a folder: no "/", NUL or other
// control byte, and not empty.
bool IsCompositeFileId(const std::string& id);

}  // namespace raredazo
