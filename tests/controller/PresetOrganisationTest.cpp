/*
 * Sends the messages that organise presets (folders, ratings, favourites, setlists) along with
 * output mute and resource favourites, and compares the answer, the stored document and the
 * controller's own copies. Reply returns the single answer to a message or null for none, so a
 * null result stands for a request that was ignored. Document reads what was stored, which shows
 * where the stored form differs from what the page is told. The steps of a test build on one
 * another, because one controller keeps its state throughout.
 */
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class PresetOrganisation : public ControllerFixture {
protected:
    // No Prepare call here, unlike the other preset fixtures, as none of these tests processes
    // audio.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
    }

    // The one message sent by `message`, or null when it sent none.
    json Reply(const json& message) {
        host.ClearSent();
        Send(message);
        const auto sent = host.SentJson();
        // An EXPECT because ASSERT needs a function returning void. If several messages arrive,
        // the test fails but still goes on with the first.
        EXPECT_LE(sent.size(), 1u);
        return sent.empty() ? json() : sent.front();
    }

    // Null is passed as the fallback, so a document that was never stored does not look like an
    // empty one.
    json Document(const std::string& name) { return controller->LoadUiStorageJson(name, json()); }
};

TEST_F(PresetOrganisation, AnEmptyStoreAnswersTheDefaults) {
    // Compared as text to pin the exact form sent; the comparisons of json values below do not
    // depend on the order of members.
    EXPECT_EQ(Reply({{"type", "getPresetFolders"}}).dump(),
              R"({"activeFolderId":"__all__","folders":[],"type":"presetFolders"})");
    EXPECT_EQ(Reply({{"type", "getPresetRatings"}}), (json{{"type", "presetRatings"}, {"ratings", json::object()}}));
    EXPECT_EQ(Reply({{"type", "getPresetFavorites"}}),
              (json{{"type", "presetFavorites"}, {"favorites", json::array()}}));
    EXPECT_EQ(Reply({{"type", "getSetlists"}}),
              (json{{"type", "setlists"}, {"setlists", json::array()}, {"activeSetlistId", ""}}));
    EXPECT_EQ(Reply({{"type", "getPresetRecents"}}), (json{{"type", "presetRecents"}, {"presetIds", json::array()}}));
}

TEST_F(PresetOrganisation, FactoryArchiveFoldersAreHiddenWhileArchiveLoadingIsOff) {
    // With archive loading off, the first two folders and the stray string are dropped.
    // "factory-archive:plain" stays, as it has no second colon, and so does "mine" with its child
    // "factory-archive:a:b", because only the top level is filtered.
    const json folders = json::array({{{"id", "factory-archive:pack:rock"}, {"name", "Rock"}},
                                      {{"id", "factory-archive-folder::x"}},
                                      {{"id", "factory-archive:plain"}},
                                      {{"id", "mine"}, {"children", json::array({{{"id", "factory-archive:a:b"}}})}},
                                      "stray"});
    Send({{"type", "setPresetFolders"}, {"folders", folders}, {"activeFolderId", "factory-archive:pack:rock"}});

    json shown = Reply({{"type", "getPresetFolders"}});
    EXPECT_EQ(shown["folders"], folders);  // loading on: as stored
    EXPECT_EQ(shown["activeFolderId"], "factory-archive:pack:rock");

    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = false;
    shown = Reply({{"type", "getPresetFolders"}});
    EXPECT_EQ(shown["folders"], json::array({folders[2], folders[3]}));
    // The folder that was active is now hidden, so the answer falls back to "__all__" instead of
    // naming a folder that the page cannot see.
    EXPECT_EQ(shown["activeFolderId"], "__all__");
    EXPECT_EQ(Document("preset-folders.json")["folders"], folders);  // the stored document is unchanged
}

TEST_F(PresetOrganisation, ARatingIsCutAndClampedAndZeroRemovesIt) {
    struct Case {
        json rating;
        json stored;  // null: no rating
    };
    // Fractions are cut, not rounded (3.9 gives 3), and the result is limited to 5 (7 gives 5).
    // Booleans count as 1 and 0. Whatever ends at zero or below, such as -2, removes the rating.
    const Case cases[] = {{7, 5}, {3.9, 3}, {true, 1}, {4, 4}, {-2, nullptr}, {0, nullptr}, {false, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rating.dump());
        // Rates the preset 2 before each case, so a removal has something to remove and no
        // expected value can be left over from this step.
        Send({{"type", "setPresetRating"}, {"presetId", "user-a"}, {"rating", 2}});
        const json reply = Reply({{"type", "setPresetRating"}, {"presetId", "user-a"}, {"rating", c.rating}});
        EXPECT_EQ(reply["type"], "presetRatings");
        // A missing rating is read as null, which lets one comparison cover both stored and
        // removed ratings.
        EXPECT_EQ(reply["ratings"].value("user-a", json()), c.stored);
    }
    EXPECT_TRUE(Reply({{"type", "setPresetRating"}, {"rating", 3}}).is_null());  // no id: nothing
    // A rating of the wrong type is dropped before anything changes.
    EXPECT_TRUE(Reply({{"type", "setPresetRating"}, {"presetId", "user-b"}, {"rating", "5"}}).is_null());
    EXPECT_FALSE(Document("preset-ratings.json")["ratings"].contains("user-b"));
}

TEST_F(PresetOrganisation, FavouritesChangeOnlyWhenTheyDiffer) {
    // Without a "favorite" member the request means true, and new entries go to the end of the
    // list.
    EXPECT_EQ(Reply({{"type", "setPresetFavorite"}, {"presetId", "a"}})["favorites"], json::array({"a"}));
    EXPECT_EQ(Reply({{"type", "setPresetFavorite"}, {"presetId", "b"}})["favorites"], json::array({"a", "b"}));
    // Adding a favourite twice, or removing one that is not there, changes nothing and sends no
    // answer.
    EXPECT_TRUE(Reply({{"type", "setPresetFavorite"}, {"presetId", "a"}}).is_null());
    EXPECT_TRUE(Reply({{"type", "setPresetFavorite"}, {"presetId", "c"}, {"favorite", false}}).is_null());
    EXPECT_EQ(Reply({{"type", "setPresetFavorite"}, {"presetId", "a"}, {"favorite", false}})["favorites"],
              json::array({"b"}));
}

TEST_F(PresetOrganisation, SetlistsKeepTheirDocumentAndTheNavigationBounds) {
    // The stray number and the setlist without "presetIds" are there to show that the list is
    // stored and returned as it came, without being checked or tidied.
    const json setlists = json::array({{{"id", "gig"}, {"presetIds", json::array({"a"})}}, 5, {{"id", "rehearsal"}}});
    Send({{"type", "setSetlists"},
          {"setlists", setlists},
          {"activeSetlistId", "gig"},
          {"bankSize", 4.7},
          {"cursorIndex", 3}});
    // The bank size is cut to a whole number, 4.7 to 4, in the document as well as in the
    // controller.
    EXPECT_EQ(Document("setlists.json"),
              (json{{"setlists", setlists}, {"activeSetlistId", "gig"}, {"bankSize", 4}, {"cursorIndex", 3}}));
    EXPECT_EQ(controller->setlistBankSize, 4);
    EXPECT_EQ(controller->setlistCursor.load(), 3);
    // The answer leaves out the bank size and the cursor, although both are stored.
    EXPECT_EQ(Reply({{"type", "getSetlists"}}),
              (json{{"type", "setlists"}, {"setlists", setlists}, {"activeSetlistId", "gig"}}));

    // Already active, or unknown: nothing.
    EXPECT_TRUE(Reply({{"type", "selectSetlist"}, {"setlistId", "gig"}}).is_null());
    EXPECT_TRUE(Reply({{"type", "selectSetlist"}, {"setlistId", "none"}}).is_null());
    EXPECT_EQ(controller->setlistCursor.load(), 3);

    // Changing the setlist moves the cursor from 3 back to 0, since a position in the old list
    // means nothing in the new one.
    EXPECT_EQ(Reply({{"type", "selectSetlist"}, {"setlistId", "rehearsal"}}),
              (json{{"type", "setlistCursorChanged"}, {"activeSetlistId", "rehearsal"}, {"cursorIndex", 0}}));
    EXPECT_EQ(controller->setlistCursor.load(), 0);
    EXPECT_EQ(Document("setlists.json")["activeSetlistId"], "rehearsal");

    // Stored as received; the controller's copies never go below 1 and 0.
    Send({{"type", "setSetlists"}, {"bankSize", 0}, {"cursorIndex", -4}});
    EXPECT_EQ(Document("setlists.json")["bankSize"], 0);
    EXPECT_EQ(controller->setlistBankSize, 1);
    EXPECT_EQ(controller->setlistCursor.load(), 0);
}

TEST_F(PresetOrganisation, OutputMuteAndResourceFavourites) {
    Send({{"type", "setOutputMuted"}, {"muted", true}});
    EXPECT_TRUE(controller->mixer.IsOutputMuted());
    // A missing "muted" means false, so this unmutes and is not a query. The controller's flag and
    // the mixer's own have to change together.
    EXPECT_EQ(Reply({{"type", "setOutputMuted"}}).dump(), R"({"muted":false,"type":"outputMutedChanged"})");
    EXPECT_FALSE(controller->outputMuted);
    EXPECT_FALSE(controller->mixer.IsOutputMuted());

    // Resource favourites live in the app settings, so the answer is a setting change carrying the
    // whole list, not a message type of its own.
    EXPECT_EQ(Reply({{"type", "setResourceFavorite"}, {"resourceId", "ir-1"}}),
              (json{{"type", "appSettingChanged"}, {"key", "resources.favorites"}, {"value", json::array({"ir-1"})}}));
    EXPECT_TRUE(Reply({{"type", "setResourceFavorite"}, {"resourceId", "ir-1"}}).is_null());
    EXPECT_EQ(Reply({{"type", "setResourceFavorite"}, {"resourceId", "ir-1"}, {"favorite", false}})["value"],
              json::array());
}

}  // namespace
}  // namespace raredazo::test
