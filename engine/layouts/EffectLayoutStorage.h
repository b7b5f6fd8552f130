#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/foundation/FileSystem.h"

// Where effect layouts live. S is the settings directory:
//   S/layouts/content/<LayoutFolderName(layoutId)>/images   one layout's images
//   S/layouts/content/images                               images picked before a layout had an id
//   S/layouts/indexes/effect-layouts.json                  the associations document
// A user layout itself is the store item ("layout", layoutId); no layout file
// is written. The associations document is
// {"version": 1, "associations": {<lookup key>: {"layoutIds": [...], "defaultLayoutId": "..."}}},
// the lookup key being the effect type, or "<effect type>::<blend id>".
namespace raredazo::controller_detail {

// The layout folder's name: the identifier itself when sanitising leaves it
// unchanged (and it is not too long for a file name), otherwise a sanitised
// stem, "~" and a hash of the exact identifier. Two identifiers never share a
// name, and none is empty, "." or "..".
std::string LayoutFolderName(const std::string& layoutId);
// Moves each stored layout's folder from its former name to its own, where
// only that layout can have owned it: no clean identifier keeps that name and
// no other stored identifier read it too. Never throws.
void MoveLegacyLayoutFolders(const FileSystem& fs, const std::vector<std::string>& storedIds);

// The layout folder: always a direct child of the content folder.
std::filesystem::path ResolveLayoutDir(const FileSystem& fs, const std::string& layoutId);
// The layout folder joined with "layout.json" (reported to the page; never written).
std::filesystem::path ResolveLayoutFilePath(const FileSystem& fs, const std::string& layoutId);
std::filesystem::path ResolveLayoutContentDir(const FileSystem& fs);
std::filesystem::path ResolveSharedLayoutImagesDir(const FileSystem& fs);
std::filesystem::path ResolveEffectLayoutsSettingsPath(const FileSystem& fs);
// The factory layouts shipped with the page: <assets>/ui/assets/layouts, one
// folder with a "layout.json" per layout; empty when the assets path is.
std::filesystem::path ResolveFactoryLayoutDir(const std::filesystem::path& bundledAssets);

// "<effectType>" or "<effectType>::<blendId>".
std::string BuildLayoutLookupKey(const std::string& effectType, const std::string& blendId);

// True for "images" and what reads as it once sanitised: the first names the
// shared images folder, and none of them is taken as a layout identifier.
bool IsReservedLayoutId(const std::string& layoutId);

// The associations document; the default {"version":1,"associations":{}} for a
// missing, unreadable, malformed or non-object file. Never throws.
nlohmann::json LoadEffectLayoutsSettings(const FileSystem& fs);
// Writes the document whole (two-space indent, members sorted, UTF-8 as is)
// through a temporary sibling. False when it could not be written; the file
// then keeps its previous content. Never throws.
bool SaveEffectLayoutsSettings(const FileSystem& fs, const nlohmann::json& document);

}  // namespace raredazo::controller_detail
