// The preset browser keeps a player's work and the factory's presets safe, in
// the editor's real web view at 1280 px with the factory archive the program
// ships: Save, Enter in the name field and Save in the unsaved dialog leave a
// factory preset's stored item as it was and make a preset of the player's own;
// the list is sorted by the names it shows, and the row that is framed is the
// row that is marked; Delete takes two clicks at one place; a factory preset
// changed in place by an older page is put back as shipped; the Library lists
// the factory archive.
#include "WebUiHarness.h"

#include <cctype>

#include "engine/foundation/JsonStore.h"

namespace {

using namespace quillmoor::test::webui;
using Step = Scenario::Step;

std::optional<raredazo::storage::StoreItem> Stored(raredazo::PluginController& controller, const std::string& id) {
    for (auto& item : controller.Store().List("preset"))
        if (item.id == id) return item;
    return std::nullopt;
}

bool HasNodeLabelled(const json& document, const std::string& label) {
    const auto hasIn = [&](const json& graph) {
        for (const auto& node : graph.value("nodes", json::array()))
            if (node.value("label", "") == label) return true;
        return false;
    };
    if (hasIn(document.value("graph", json::object()))) return true;
    for (const auto& scene : document.value("scenes", json::array()))
        if (hasIn(scene.value("graph", json::object()))) return true;
    return false;
}

std::string SetValue(const std::string& id, const std::string& value) {
    return "(() => { const f = document.getElementById('" + id + "'); f.focus(); f.value = '" + value +
           "'; f.dispatchEvent(new Event('input')); })();";
}

// A click of the pointer at one place of the page: pressed and released on
// whatever lies there, which takes the focus as a real click does.
std::string ClickAt(double x, double y) {
    const std::string at = std::to_string(x) + ", " + std::to_string(y);
    return "(() => { const t = document.elementFromPoint(" + at +
           "); if (!t) return;"
           " const o = {bubbles: true, cancelable: true, view: window, clientX: " +
           std::to_string(x) + ", clientY: " + std::to_string(y) +
           "};"
           " t.dispatchEvent(new MouseEvent('mousedown', o));"
           " const f = t.closest('button, input, select, textarea, [tabindex]');"
           " if (f) f.focus(); else if (document.activeElement) document.activeElement.blur();"
           " t.dispatchEvent(new MouseEvent('mouseup', o)); t.dispatchEvent(new MouseEvent('click', o)); })();";
}

// The list as shown: [id, shown name, framed, marked] of each row, where
// marked means drawn in the accent colour.
const std::string kRows =
    "(() => { const probe = document.createElement('span'); probe.style.color = 'var(--accent)';"
    " document.body.append(probe); const accent = getComputedStyle(probe).color; probe.remove();"
    " return [...document.querySelectorAll('#preset-list li[data-preset-id]')].map(li => [li.dataset.presetId,"
    " li.querySelector('span').textContent, li.getAttribute('aria-selected') === 'true',"
    " getComputedStyle(li).color === accent]); })()";

const std::string kDeleteButton = "document.querySelector('[data-action=\"delete-preset\"]')";
const std::string kDeleteBox = "(() => { const r = " + kDeleteButton +
                               ".getBoundingClientRect();"
                               " return [r.left, r.top, r.width, r.height, " +
                               kDeleteButton + ".textContent.trim()]; })()";

// The one row that is both framed and marked, or "" when the two differ.
std::string Selection(const json& rows) {
    std::vector<std::string> framed, marked;
    for (const auto& row : rows) {
        if (row[2] == true) framed.push_back(row[0]);
        if (row[3] == true) marked.push_back(row[0]);
    }
    return framed.size() == 1 && framed == marked ? framed[0] : "";
}

// The shown name of the row with this id, or "" when it is not listed.
std::string ShownName(const json& rows, const std::string& id) {
    for (const auto& row : rows)
        if (row[0] == id) return row[1];
    return "";
}

std::string Lower(std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The page at 1280 px with the factory archive installed, and the steps the
// sessions below are made of.
class WebUiPresetSafety : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
        if (IsSkipped()) return;
        // The factory archive as the build makes it, where the program finds it
        // when its resource folder has none.
        const fs::path factory = home / ".config" / "Quillmoor Guitar" / "presets" / "factory";
        fs::create_directories(factory);
        for (const auto& entry : fs::directory_iterator(fs::path(QM_FACTORY_CONTENT_DIR) / "presets" / "factory"))
            fs::copy_file(entry.path(), factory / entry.path().filename());
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        rig = open();
        ASSERT_NE(rig.editor, nullptr);
        rig.editor->setTopLeftPosition(0, 0);
        rig.editor->setSize(1280, 800);
        controller = &rig.adapter->getController();
        page = std::make_unique<Page>(Page{rig.editor->getBrowser(), {}, {}, 0});
    }
    void TearDown() override {
        page.reset();
        rig.editorOwner.reset();
        rig.adapter.reset();
        gui.reset();
        WebUiFixture::TearDown();
    }

    // Runs the start (page ready, factory presets listed, the shipped items
    // noted) and then `steps`; false with the reason in the test's failures.
    bool runSession(std::vector<Step> steps) {
        std::vector<Step> all{
            [&] { return page->poll(kReady, [](const json& v) { return v.is_object(); }); },
            [&] { return controller->workingPreset.has_value() && !controller->activePresetId.empty(); },
            [&] {
                return page->poll(
                    "window.__quillmoor.engine.presets.filter(p => p.source === 'factory')"
                    ".map(p => [p.name, p.id])",
                    [&](const json& v) {
                        if (!v.is_array() || v.empty() || v.size() != controller->factoryArchivePresets.size())
                            return false;
                        for (const auto& pair : v) factoryId[pair[0]] = pair[1];
                        for (const auto& [name, id] : factoryId) shipped[id] = Stored(*controller, id);
                        return true;
                    });
            },
        };
        all.insert(all.end(), steps.begin(), steps.end());
        Scenario scenario;
        const bool finished = scenario.run(all, std::chrono::seconds(90));
        EXPECT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; page: " << page->value.dump()
                              << "; seen " << seen.dump() << "; rows " << rows.dump();
        return finished;
    }
    // Expects the stored items of these factory presets to be as shipped: not
    // written again, not deleted.
    void expectAsShipped(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            ASSERT_TRUE(factoryId.count(name)) << name << " is not listed";
            const std::string& id = factoryId.at(name);
            const auto now = Stored(*controller, id);
            ASSERT_TRUE(shipped.at(id).has_value()) << name;
            ASSERT_TRUE(now.has_value()) << name << " was deleted";
            EXPECT_EQ(now->json, shipped.at(id)->json) << name << " was rewritten";
            EXPECT_EQ(now->updatedAt, shipped.at(id)->updatedAt) << name << " was written again";
        }
    }

    Step run(const std::string& script) {
        return [this, script] {
            page->run(script);
            return true;
        };
    }
    Step rowsShow(std::function<bool(const json&)> test) {
        return [this, test] {
            return page->poll(kRows, [&](const json& v) {
                rows = v;
                return v.is_array() && test(v);
            });
        };
    }
    Step selectionIs(std::function<std::string()> id) {
        return rowsShow([id](const json& v) { return Selection(v) == id(); });
    }
    // Loads the factory preset of this name from the list, as a player does.
    std::vector<Step> load(const std::string& name) {
        return {
            [this, name] {
                page->run(Click("#preset-list li[data-preset-id=\"" + factoryId.at(name) + "\"]") +
                          Click("[data-action=\"load-preset\"]"));
                return true;
            },
            [this, name] { return controller->activePresetId == factoryId.at(name) && !controller->activePresetDirty; },
        };
    }
    std::vector<Step> addDrive() {
        return {
            run("window.__quillmoor.show('chain');" + AddEffectScript("drive", "Overdrive")),
            [this] {
                return controller->activePresetDirty &&
                       page->poll("!!window.__quillmoor.engine.state.activePresetDirty", IsTrue);
            },
        };
    }
    Step copyDialogAsks(const std::string& name) {
        return [this, name] {
            return page->poll(
                "[document.getElementById('save-copy').open,"
                " document.getElementById('save-copy-name').value,"
                " document.getElementById('save-copy-category').value]",
                [&](const json& v) {
                    seen = v;
                    return v == json::array({true, name, "User"});
                });
        };
    }
    // The stored copy, which becomes the active preset: a user preset under the
    // name and category the player gave, with the change.
    Step savedCopy(std::string& copyId, const std::string& name, const std::string& category) {
        return [this, &copyId, name, category] {
            for (const auto& item : controller->Store().List("preset")) {
                const auto document = item.Parse();
                if (item.id.rfind("user-", 0) != 0 || !document || document->value("name", "") != name) continue;
                copyId = item.id;
                EXPECT_EQ(document->value("category", ""), category) << name;
                EXPECT_TRUE(HasNodeLabelled(*document, "Overdrive")) << name << " lost the change";
                return true;
            }
            return false;
        };
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    Rig rig;
    raredazo::PluginController* controller = nullptr;
    std::unique_ptr<Page> page;
    std::map<std::string, std::string> factoryId;  // shown name -> id
    std::map<std::string, std::optional<raredazo::storage::StoreItem>> shipped;
    json rows, seen;
};

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(WebUiPresetSafety, ListSortedByShownNameWithOneSelectionAndTheLibraryShowsTheFactoryArchive) {
    std::size_t listColours = 0, libraryColours = 0;
    const bool finished = runSession(Join({
        {
            // Sorted by the shown name, whatever the ids.
            rowsShow([this](const json& v) {
                std::vector<std::string> names;
                for (const auto& row : v) names.push_back(row[1]);
                auto sorted = names;
                std::stable_sort(sorted.begin(), sorted.end(),
                                 [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
                return names.size() == controller->factoryArchivePresets.size() && names == sorted;
            }),
            // The preset that plays is the selection, framed and marked.
            selectionIs([this] { return controller->activePresetId; }),
        },
        load("Punk RAT"),
        {
            selectionIs([this] { return factoryId.at("Punk RAT"); }),
            // Another row clicked: it alone is framed and marked.
            [this] {
                page->run(Click("#preset-list li[data-preset-id=\"" + factoryId.at("Glass Clean") + "\"]"));
                return true;
            },
            selectionIs([this] { return factoryId.at("Glass Clean"); }),
            screenshotStep(rig, "preset-list", listColours),
            // The Library lists the factory archive that is installed, with its presets.
            run(Click("#tab-library")),
            [this] {
                return page->poll(
                    "[[...document.querySelectorAll('#lib-packs li[data-factory-archive]')].map(li =>"
                    " [li.dataset.factoryArchive, li.querySelector('strong').textContent,"
                    " li.querySelectorAll('li[data-preset-id]').length]),"
                    " [...document.querySelectorAll('#lib-packs .empty')].map(e => e.textContent)]",
                    [&](const json& v) {
                        seen = v;
                        return v == json::array({json::array({json::array({"Quillmoor_Factory", "Quillmoor Factory",
                                                                           controller->factoryArchivePresets.size()})}),
                                                 json::array()});
                    });
            },
            run("document.querySelector('#lib-packs li[data-factory-archive] details').open = true;"),
            [this] {
                return page->poll(
                    "(() => { const view = document.getElementById('view-library');"
                    " view.scrollTop = view.scrollHeight;"
                    " return document.querySelector('#lib-packs li[data-factory-archive] details').open; })()",
                    IsTrue);
            },
            screenshotStep(rig, "library-factory-archive", libraryColours),
        },
    }));
    ASSERT_TRUE(finished);
    EXPECT_GT(listColours, 20u) << "the preset list looks blank";
    EXPECT_GT(libraryColours, 20u) << "the Library looks blank";
}

TEST_F(WebUiPresetSafety, SavingAFactoryPresetSavesACopyOfThePlayersOwn) {
    std::string chorusCopy, punkCopy, glassCopy;
    std::size_t dialogColours = 0;
    const bool finished = runSession(Join({
        // Save (the button) on "80s Chorus Lead" with an added drive asks for
        // the copy's name and category.
        load("80s Chorus Lead"),
        addDrive(),
        {
            run(Click("[data-action=\"save-preset\"]")),
            copyDialogAsks("80s Chorus Lead (copy)"),
            screenshotStep(rig, "preset-save-copy", dialogColours),
            run(SetValue("save-copy-name", "My Chorus Lead") + SetValue("save-copy-category", "Leads") +
                Click("#save-copy [data-answer=\"save-copy\"]")),
            savedCopy(chorusCopy, "My Chorus Lead", "Leads"),
            [&] { return controller->activePresetId == chorusCopy && !controller->activePresetDirty; },
            rowsShow([&](const json& v) {
                return ShownName(v, factoryId.at("80s Chorus Lead")) == "80s Chorus Lead" &&
                       ShownName(v, chorusCopy) == "My Chorus Lead" && Selection(v) == chorusCopy;
            }),
        },
        // Enter in the name field of "Punk RAT" saves a copy under the typed name.
        load("Punk RAT"),
        addDrive(),
        {
            run(SetValue("preset-name", "Punk Mine") + "document.getElementById('preset-name').dispatchEvent(new "
                                                       "KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"),
            savedCopy(punkCopy, "Punk Mine", "User"),
            [&] { return controller->activePresetId == punkCopy; },
            rowsShow([&](const json& v) {
                return ShownName(v, factoryId.at("Punk RAT")) == "Punk RAT" && ShownName(v, punkCopy) == "Punk Mine" &&
                       Selection(v) == punkCopy;
            }),
        },
        // Save in the unsaved dialog on "Glass Clean" asks for the copy's
        // name; Cancel there stays with the edit, nothing saved, no New.
        load("Glass Clean"),
        addDrive(),
        {
            run(Click("[data-action=\"new-preset\"]")),
            [this] { return page->poll("window.__quillmoor.unsaved.isOpen()", IsTrue); },
            run(Click("#unsaved [data-answer=\"save\"]")),
            copyDialogAsks("Glass Clean (copy)"),
            run(Click("#save-copy [data-answer=\"cancel\"]")),
            [this] {
                return page->poll(
                    "[document.getElementById('save-copy').open, window.__quillmoor.unsaved.isOpen(),"
                    " window.__quillmoor.metrics.sentByType.newPreset || 0,"
                    " window.__quillmoor.metrics.sentByType.savePreset || 0]",
                    [&](const json& v) {
                        seen = v;
                        return v == json::array({false, false, 0, 2});
                    });
            },
            [this] {
                return controller->activePresetId == factoryId.at("Glass Clean") && controller->activePresetDirty;
            },
            // Asked again, the copy is saved, then New goes on.
            run(Click("[data-action=\"new-preset\"]")),
            [this] { return page->poll("window.__quillmoor.unsaved.isOpen()", IsTrue); },
            run(Click("#unsaved [data-answer=\"save\"]")),
            copyDialogAsks("Glass Clean (copy)"),
            run(Click("#save-copy [data-answer=\"save-copy\"]")),
            savedCopy(glassCopy, "Glass Clean (copy)", "User"),
            [&] {
                return controller->workingPreset && controller->workingPreset->name == "New Preset" &&
                       controller->activePresetId != glassCopy;
            },
        },
    }));
    // Checked whatever the page did, so that an overwrite shows.
    expectAsShipped({"80s Chorus Lead", "Punk RAT", "Glass Clean"});
    ASSERT_TRUE(finished);
    EXPECT_GT(dialogColours, 20u) << "the copy's dialog looks blank";
}

TEST_F(WebUiPresetSafety, DeleteTakesTwoClicksAtOnePlaceAndRestoresAFactoryPresetAsShipped) {
    json box, armedBox, restoreBox, note;
    std::string mine, funk;
    std::size_t armedColours = 0;
    const auto clickWhereDeleteWas = [&] {
        page->run(
            ClickAt(box[0].get<double>() + box[2].get<double>() / 2, box[1].get<double>() + box[3].get<double>() / 2));
        return true;
    };
    const auto deleteBox = [&](json& into, const std::string& text) {
        return [&, text] {
            return page->poll(kDeleteBox, [&](const json& v) {
                into = v;
                return v.is_array() && v[4] == text;
            });
        };
    };
    const bool finished = runSession(Join({
        // A preset of the player's own, "Punk Mine", selected.
        load("Punk RAT"),
        {
            [&] {
                controller->HandleUIMessage(
                    json{{"type", "savePreset"}, {"name", "Punk Mine"}, {"saveMode", "save-as"}}.dump());
                return true;
            },
            [&] {
                mine = controller->activePresetId;
                return mine.rfind("user-", 0) == 0 && Stored(*controller, mine).has_value();
            },
            rowsShow([&](const json& v) { return ShownName(v, mine) == "Punk Mine"; }),
            [&] {
                page->run(Click("#preset-list li[data-preset-id=\"" + mine + "\"]"));
                return true;
            },
            selectionIs([&] { return mine; }),
            // Two clicks at the same place.
            deleteBox(box, "Delete"),
            clickWhereDeleteWas,
            deleteBox(armedBox, "Confirm delete"),
            screenshotStep(rig, "preset-delete-armed", armedColours),
            clickWhereDeleteWas,
            [&] { return !Stored(*controller, mine).has_value(); },
            rowsShow([&](const json& v) { return ShownName(v, mine).empty(); }),

            // A factory preset that an older page saved over in place: the
            // button on it says it restores, and two clicks put it back as shipped.
            [&] {
                funk = factoryId.at("Funk Clean");
                controller->HandleUIMessage(json{
                    {"type", "savePreset"},
                    {"presetId", funk},
                    {"name", "Funk Mine"},
                    {"category", "Factory"}}.dump());
                return true;
            },
            rowsShow([&](const json& v) { return ShownName(v, funk) == "Funk Mine" && Selection(v) == funk; }),
            [&] {
                return page->poll("[" + kDeleteButton +
                                      ".getAttribute('aria-label'),"
                                      " document.getElementById('delete-note').textContent]",
                                  [&](const json& v) {
                                      note = v;
                                      return v.is_array() && v[0] == "Restore Funk Mine as shipped";
                                  });
            },
            deleteBox(restoreBox, "Restore"),
            clickWhereDeleteWas,
            [&] {
                return page->poll(kDeleteButton + ".textContent.trim()",
                                  [](const json& v) { return v == "Confirm restore"; });
            },
            clickWhereDeleteWas,
            [&] { return !Stored(*controller, funk).has_value(); },
            rowsShow([&](const json& v) { return ShownName(v, funk) == "Funk Clean"; }),
        },
    }));
    ASSERT_TRUE(finished);
    // The armed button is where the first click was, as large, in every state.
    for (const json* other : {&armedBox, &restoreBox})
        EXPECT_EQ(json::array({(*other)[0], (*other)[1], (*other)[2], (*other)[3]}),
                  json::array({box[0], box[1], box[2], box[3]}));
    EXPECT_NE(note[1].get<std::string>().find("as shipped"), std::string::npos) << note.dump();
    EXPECT_GT(armedColours, 20u) << "the armed Delete looks blank";
}

}  // namespace
