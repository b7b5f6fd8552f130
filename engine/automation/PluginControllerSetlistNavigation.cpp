// Setlist navigation: going to a position of the active setlist, stepping to a
// neighbouring setlist, jumping to the setlist of a bank number, and what the
// host and the automation targets ask of the active setlist. The document
// "setlists.json" is read afresh on every call; a write changes only
// "activeSetlistId" and "cursorIndex". A "setlists" or "slots" that is not an
// array, and setlist entries that are not objects, count as absent.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// The setlist objects of the document, in order.
std::vector<const json*> SetlistsOf(const json& document) {
    // The pointers lead into the document passed in, so they hold only while the caller keeps it
    // alive and leaves its "setlists" array alone. Each caller holds the document in a local for
    // that reason.
    std::vector<const json*> setlists;
    if (!document.is_object()) return setlists;
    const auto it = document.find("setlists");
    if (it == document.end() || !it->is_array()) return setlists;
    for (const json& setlist : *it)
        if (setlist.is_object()) setlists.push_back(&setlist);
    return setlists;
}

std::string ActiveSetlistId(const json& document) {
    return json_read::TextOr(document, "activeSetlistId");
}

// The first setlist without an active id, else the one with that id; null when none.
const json* FindActiveSetlist(const json& document) {
    const std::vector<const json*> setlists = SetlistsOf(document);
    if (setlists.empty()) return nullptr;
    // With an id set, the first setlist that carries it wins over later duplicates. An id that no
    // setlist carries gives null rather than the first setlist, so the length then reads 0 and a
    // jump does nothing.
    const std::string activeId = ActiveSetlistId(document);
    if (activeId.empty()) return setlists.front();
    for (const json* setlist : setlists)
        if (json_read::TextOr(*setlist, "id") == activeId) return setlist;
    return nullptr;
}

// Accepts null so that it can wrap FindActiveSetlist directly; callers then test one pointer for
// "no setlist" and "no slots" alike.
const json* SlotsOf(const json* setlist) {
    if (setlist == nullptr) return nullptr;
    const auto it = setlist->find("slots");
    return it != setlist->end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// The const_cast lets the const getters below call the loader through a non-const pointer.
json PluginController::LoadSetlistDocument() const {
    return const_cast<PluginController*>(this)->LoadUiStorageJson("setlists.json", json::object());
}

int PluginController::GetSetlistLength() const {
    const json document = LoadSetlistDocument();
    // The slots pointer leads into the local document, so the document must not be replaced by a
    // temporary here.
    const json* slots = SlotsOf(FindActiveSetlist(document));
    return slots != nullptr ? static_cast<int>(slots->size()) : 0;
}

std::string PluginController::GetSetlistSlotPresetId(int index) const {
    if (index < 0) return {};
    const json document = LoadSetlistDocument();
    const json* slots = SlotsOf(FindActiveSetlist(document));
    if (slots == nullptr || static_cast<std::size_t>(index) >= slots->size()) return {};
    return json_read::TextOr((*slots)[static_cast<std::size_t>(index)], "presetId");
}

int PluginController::GetSetlistBankNumber() const {
    const json document = LoadSetlistDocument();
    const json* setlist = FindActiveSetlist(document);
    if (setlist == nullptr) return 0;
    const auto bank = setlist->find("bank");
    if (bank == setlist->end() || !bank->is_number_integer()) return 0;
    // Unsigned values are read as unsigned and capped before narrowing, because a very large one
    // would turn negative if read as signed. A bank of 5000000000 gives 2147483647.
    if (bank->is_number_unsigned())
        return static_cast<int>(std::min<std::uint64_t>(bank->get<std::uint64_t>(), INT32_MAX));
    // Signed values are held to the int range at both ends, so -5000000000 gives -2147483648
    // instead of a wrapped number.
    return static_cast<int>(std::clamp<std::int64_t>(bank->get<std::int64_t>(), INT32_MIN, INT32_MAX));
}

int PluginController::GetSetlistBankBase() const {
    return 0;
}

// Returns -1 both without a working preset and when no scene carries the resolved id, so a caller
// cannot tell the two apart.
int PluginController::GetActiveSceneIndex() const {
    if (!workingPreset) return -1;
    const std::string sceneId = GetResolvedActiveSceneId();
    for (std::size_t i = 0; i < workingPreset->scenes.size(); ++i)
        if (workingPreset->scenes[i].id == sceneId) return static_cast<int>(i);
    return -1;
}

void PluginController::ApplySetlistPresetByIndex(int index) {
    if (host.IsMessageThread()) {
        // What was queued earlier is applied first, so that it cannot land after this jump and
        // undo it.
        hostStateRelay->ApplyQueued();
        ApplySetlistPresetByIndexDirect(index);
        return;
    }
    // The index is captured by value, so the lambda does not depend on this call's stack when it
    // runs.
    RunHostChangeOnMessageThread([this, index] { ApplySetlistPresetByIndexDirect(index); }, false, std::nullopt);
}

void PluginController::ApplySetlistPresetByIndexDirect(int index) {
    json document = LoadSetlistDocument();
    const json* slots = SlotsOf(FindActiveSetlist(document));
    // All checks come before the first write: a bad index or a slot without a preset id leaves the
    // cursor, the document and the sound as they were.
    if (slots == nullptr || index < 0 || static_cast<std::size_t>(index) >= slots->size()) return;
    const std::string presetId = json_read::TextOr((*slots)[static_cast<std::size_t>(index)], "presetId");
    if (presetId.empty()) return;
    // The cursor and the document are updated before the preset is applied, so code that runs
    // during the load already finds the new position.
    setlistCursor.exchange(index);
    document["cursorIndex"] = index;
    SaveUiStorageJson("setlists.json", document);
    // The preset that already plays alone is not loaded again.
    const bool playingAlone =
        workingPreset && activePresetId == presetId && SnapshotActivePresetIds() == std::vector<std::string>{presetId};
    // The cursor moves even when the load is skipped. If slots 2 and 3 name the same preset and it
    // plays alone, going from 2 to 3 only saves and reports the position; if a second preset plays
    // beside it, the preset is applied again.
    if (!playingAlone) ApplyActivePresetById(presetId);
    SendMessageToUI(json{
        {"type", "setlistCursorChanged"},
        {"activeSetlistId", ActiveSetlistId(document)},
        {"cursorIndex", index},
        {"presetId",
         presetId}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Changes the caller's document in place and starts the setlist at position 0. It applies no
// preset: the sound stays until a slot is chosen.
void PluginController::MakeSetlistActive(json& document, const std::string& setlistId) {
    setlistCursor.exchange(0);
    document["activeSetlistId"] = setlistId;
    document["cursorIndex"] = 0;
    SaveUiStorageJson("setlists.json", document);
    SendMessageToUI(json{{"type", "setlistCursorChanged"}, {"activeSetlistId", setlistId}, {"cursorIndex", 0}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
}

// Steps by place in the "setlists" array; the "bank" numbers play no part here.
void PluginController::SetlistBankChangeDirect(int delta) {
    if (delta == 0) return;
    json document = LoadSetlistDocument();
    const std::vector<const json*> setlists = SetlistsOf(document);
    if (setlists.empty()) return;
    const std::string activeId = ActiveSetlistId(document);
    // An empty or unknown active id counts as place 0. The sum below is formed in 64 bits, so a
    // delta near the int limits cannot overflow.
    std::int64_t current = 0;
    if (!activeId.empty())
        for (std::size_t i = 0; i < setlists.size(); ++i)
            if (json_read::TextOr(*setlists[i], "id") == activeId) {
                current = static_cast<std::int64_t>(i);
                break;
            }
    const std::int64_t target =
        std::clamp<std::int64_t>(current + delta, 0, static_cast<std::int64_t>(setlists.size()) - 1);
    // The ends do not wrap around. With three setlists and the last one active, a delta of 1 is
    // clamped from 3 to 2, and nothing is saved or sent, so the cursor keeps its place.
    if (target == current) return;
    const std::string newId = json_read::TextOr(*setlists[static_cast<std::size_t>(target)], "id");
    MakeSetlistActive(document, newId);
}

void PluginController::SelectSetlistBankDirect(int bank) {
    json document = LoadSetlistDocument();
    const std::vector<const json*> setlists = SetlistsOf(document);
    if (setlists.empty()) return;
    std::string wanted;
    bool matched = false;
    for (const json* setlist : setlists) {
        const auto it = setlist->find("bank");
        if (it == setlist->end() || !it->is_number_integer()) continue;
        // A negative bank is ruled out before the cast to unsigned, where -1 would become
        // 18446744073709551615 and could equal a stored value.
        const bool equal = it->is_number_unsigned()
                               ? bank >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(bank)
                               : it->get<std::int64_t>() == bank;
        // The first setlist with the number decides. If it has no id the request ends in the log
        // entry below, without trying later setlists of the same bank.
        if (equal) {
            matched = true;
            wanted = json_read::TextOr(*setlist, "id");
            break;
        }
    }
    if (!matched || wanted.empty()) {
        AppendSessionLog("[Automation] Select Bank " + std::to_string(bank) +
                         ": no setlist mapped to this bank number");
        return;
    }
    // Choosing the setlist whose id is already stored keeps the cursor. While no active id is
    // stored, choosing the first setlist does get past this line, which writes its id and sets the
    // cursor to 0.
    if (wanted == ActiveSetlistId(document)) return;
    MakeSetlistActive(document, wanted);
}

}  // namespace raredazo
