#pragma once

// What the web UI's scripted sessions share: the program's page in the
// editor's real web view on a private X server, a loop that runs the message
// loop and steps in turn, and a way to ask the page for values.
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "XvfbDisplay.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Base64.h"
#include "host/AsciiScript.h"
#include "host/PluginEditor.h"
#include "host/PluginProcessorAdapter.h"

namespace quillmoor::test::webui {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// Runs the message loop and, every 50 ms, the steps in order; each step returns
// true when it is done. Stops when all are done or time is up. (JUCE's own
// dispatch loop cannot be entered again once stopped, and this test runs two.)
class Scenario {
public:
    using Step = std::function<bool()>;

    bool run(std::vector<Step> steps, std::chrono::seconds limit) {
        next_ = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto poll = std::chrono::steady_clock::now();
        while (next_ < steps.size() && std::chrono::steady_clock::now() < deadline) {
            if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (std::chrono::steady_clock::now() < poll) continue;
            while (next_ < steps.size() && steps[next_]()) ++next_;
            poll = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        }
        return next_ == steps.size();
    }
    std::size_t stepsDone() const { return next_; }

private:
    std::size_t next_ = 0;
};

// Evaluates an expression that yields JSON in the page and keeps the latest
// answer to the expression asked last (answers to earlier ones are dropped).
// Scripts and answers cross the web view's helper as ASCII (see AsciiScript.h).
struct Page {
    SinglePageBrowser& browser;
    json value;
    std::string asked;
    int generation = 0;

    void ask(const std::string& expression) {
        if (expression != asked) {
            asked = expression;
            value = json();
            ++generation;
        }
        const int mine = generation;
        const auto script =
            quillmoor::editor::EscapeNonAsciiForScript("JSON.stringify(" + expression +
                                                       ").replace(/[\\u007f-\\uffff]/g, "
                                                       "c => '\\\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'))");
        browser.evaluateJavascript(juce::String(script.data(), script.size()),
                                   [this, mine](juce::WebBrowserComponent::EvaluationResult result) {
                                       if (mine != generation) return;
                                       if (const auto* v = result.getResult(); v != nullptr && v->isString())
                                           value = json::parse(v->toString().toStdString(), nullptr, false);
                                   });
    }
    // Answers whether the latest answer to this expression passes; asks again if not.
    bool poll(const std::string& expression, const std::function<bool(const json&)>& test) {
        const bool ok = expression == asked && !value.is_discarded() && test(value);
        if (!ok) ask(expression);
        return ok;
    }
    void run(const std::string& script) {
        const auto ascii = quillmoor::editor::EscapeNonAsciiForScript(script);
        browser.evaluateJavascript(juce::String(ascii.data(), ascii.size()),
                                   [](juce::WebBrowserComponent::EvaluationResult) {});
    }
};

// Power of a Hann-windowed signal at one frequency (a slow direct DFT term).
inline double PowerAt(const std::vector<float>& x, double frequency) {
    double re = 0.0, im = 0.0;
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
        const double phase = 2.0 * M_PI * frequency * double(i) / kRate;
        re += w * x[i] * std::cos(phase);
        im -= w * x[i] * std::sin(phase);
    }
    return re * re + im * im;
}

// Renders `samples` of input (one value a sample, on both channels) through
// the adapter; returns the left output.
template <typename Input>
std::vector<float> Render(PluginProcessorAdapter& adapter, int samples, Input input) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    std::vector<float> out;
    for (int done = 0; done < samples; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const float s = float(input());
            buffer.setSample(0, i, s);
            buffer.setSample(1, i, s);
        }
        adapter.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
    }
    return out;
}

// CPU seconds used so far by this process's descendants (the web view's
// helper and WebKit's processes), from /proc.
inline double DescendantCpuSeconds() {
    std::map<int, int> parentOf;
    std::map<int, double> cpuOf;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        std::string skip;
        for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
        unsigned long long utime = 0, stime = 0;
        fields >> utime >> stime;
        const int pid = std::stoi(name);
        parentOf[pid] = int(ppid);
        cpuOf[pid] = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    double total = 0.0;
    const int self = ::getpid();
    for (const auto& [pid, cpu] : cpuOf) {
        int at = parentOf[pid];
        for (int hops = 0; hops < 16 && at > 1; ++hops, at = parentOf.count(at) ? parentOf[at] : 0)
            if (at == self) {
                total += cpu;
                break;
            }
    }
    return total;
}

// Distinct colours of a screenshot: a page that drew its controls has many.
inline std::size_t DistinctColours(const quillmoor::test::ScreenImage& image) {
    std::set<std::uint32_t> colours(image.pixels.begin(), image.pixels.end());
    return colours.size();
}

// Captures what `component` shows on the display as "web-ui-<name>.ppm" in
// the test's temporary folder.
inline std::optional<quillmoor::test::ScreenImage> CaptureComponent(const std::string& display,
                                                                    const juce::Component& component,
                                                                    const std::string& name) {
    const auto area = component.getScreenBounds();
    auto image = quillmoor::test::captureScreen(display, area.getX(), area.getY(), area.getWidth(), area.getHeight());
    if (image) image->writePpm((fs::path(::testing::TempDir()) / ("web-ui-" + name + ".ppm")).string());
    return image;
}

// A step that lets a few polls pass for what was just shown to reach the
// screen, then captures `component` and counts its distinct colours into `colours`.
inline std::function<bool()> ScreenshotStep(const std::string& display, const juce::Component& component,
                                            const std::string& name, std::size_t& colours) {
    auto waited = std::make_shared<int>(0);
    return [&display, &component, &colours, name, waited] {
        if (++*waited < 4) return false;
        *waited = 0;
        const auto image = CaptureComponent(display, component, name);
        colours = image ? DistinctColours(*image) : 0;
        return true;
    };
}

class WebUiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        display = std::make_unique<quillmoor::test::XvfbDisplay>(1280, 1024);
        if (!display->isRunning()) GTEST_SKIP() << "no X display could be started: " << display->failure();
        home = fs::temp_directory_path() / ("qm-web-ui-" + std::to_string(::getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        // The checkout holds ui/index.html: the page the program ships.
        ::setenv("QUILLMOOR_RESOURCE_ROOT", QM_TEST_SOURCE_DIR "/..", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        for (const auto* library :
             {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1", "libXrender.so.1", "libXrandr.so.2",
              "libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libsoup-3.0.so.0", "libjavascriptcoregtk-4.1.so.0"})
            ::dlopen(library, RTLD_NOW | RTLD_GLOBAL);
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    }
    void TearDown() override {
        juce::JUCEApplicationBase::createInstance = nullptr;
        ::unsetenv("QUILLMOOR_RESOURCE_ROOT");
        if (!home.empty()) fs::remove_all(home);
    }

    // One adapter with its editor on the screen, as a host would open it.
    struct Rig {
        std::unique_ptr<PluginProcessorAdapter> adapter;
        std::unique_ptr<juce::AudioProcessorEditor> editorOwner;
        PluginEditor* editor = nullptr;
        std::chrono::steady_clock::time_point openedAt;
    };
    Rig open() {
        Rig rig;
        rig.adapter = std::make_unique<PluginProcessorAdapter>();
        rig.adapter->setRateAndBufferSizeDetails(kRate, kBlock);
        rig.adapter->prepareToPlay(kRate, kBlock);
        rig.openedAt = std::chrono::steady_clock::now();
        rig.editorOwner.reset(rig.adapter->createEditor());
        rig.editor = dynamic_cast<PluginEditor*>(rig.editorOwner.get());
        if (rig.editor != nullptr) {
            rig.editor->getBrowser().openInSystemBrowser = nullptr;
            rig.editor->setSize(1200, 800);
            rig.editor->setTopLeftPosition(20, 20);
            rig.editor->addToDesktop(0);
            rig.editor->setVisible(true);
        }
        return rig;
    }
    // The standalone program's adapter: only it plays metronome clicks.
    Rig openStandalone() {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        Rig rig = open();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        return rig;
    }
    std::optional<quillmoor::test::ScreenImage> screenshot(const Rig& rig, const std::string& name) {
        return CaptureComponent(display->name(), *rig.editor, name);
    }
    // A step that captures the rig's editor once the view has reached the screen.
    std::function<bool()> screenshotStep(const Rig& rig, const std::string& name, std::size_t& colours) {
        return ScreenshotStep(display->name(), *rig.editor, name, colours);
    }

    std::unique_ptr<quillmoor::test::XvfbDisplay> display;
    fs::path home;
};

// A sine into the adapter, rendered as fast as the wall clock runs, so the
// engine's telemetry sees a live signal whenever the page is asked.
struct SinePlayer {
    explicit SinePlayer(PluginProcessorAdapter& a) : adapter(a) {}
    PluginProcessorAdapter& adapter;
    double hz = 440.0;
    double amplitude = 0.0;
    double phase = 0.0;
    double rendered = 0.0;  // seconds
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    juce::AudioBuffer<float> buffer{2, kBlock};
    juce::MidiBuffer midi;

    void play() {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (rendered < now) {
            for (int i = 0; i < kBlock; ++i) {
                const float s = float(amplitude * std::sin(phase));
                phase = std::fmod(phase + 2.0 * M_PI * hz / kRate, 2.0 * M_PI);
                buffer.setSample(0, i, s);
                buffer.setSample(1, i, s);
            }
            adapter.processBlock(buffer, midi);
            rendered += kBlock / kRate;
        }
    }
};

// Every step plays first.
inline std::vector<Scenario::Step> Playing(SinePlayer& player, std::vector<Scenario::Step> steps) {
    for (auto& step : steps)
        step = [&player, inner = std::move(step)] {
            player.play();
            return inner();
        };
    return steps;
}

// A step that waits `ms` of wall time.
inline Scenario::Step Wait(int ms) {
    auto until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [until, ms] {
        if (!*until) *until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (std::chrono::steady_clock::now() < **until) return false;
        until->reset();
        return true;
    };
}

// A step that runs a script in the page.
inline Scenario::Step RunScript(Page& page, const std::string& script) {
    return [&page, script] {
        page.run(script);
        return true;
    };
}

// Script pieces run in the page.
inline const std::string kReady =
    "window.__quillmoor && window.__quillmoor.readyAt !== null ? "
    "{ready: window.__quillmoor.readyAt, state: window.__quillmoor.firstStateAt} : null";
inline std::string Click(const std::string& selector) {
    return "document.querySelector('" + selector + "').click();";
}
// Names the working preset as a player types it and presses Save (or Save as).
inline std::string SavePresetScript(const std::string& name, bool asNew) {
    return "(() => { const n = document.getElementById('preset-name'); n.value = " + json(name).dump() +
           ";"
           " n.dispatchEvent(new Event('input')); })();" +
           Click(asNew ? "[data-action=\"save-preset-as\"]" : "[data-action=\"save-preset\"]");
}
// Adds the catalogue's effect of this category and name at the end of the
// chain through the page's add form.
inline std::string AddEffectScript(const std::string& category, const std::string& name) {
    return "(() => { const c = document.getElementById('add-category'); c.value = '" + category +
           "';"
           " c.dispatchEvent(new Event('change'));"
           " const t = document.getElementById('add-type');"
           " t.value = [...t.options].find(o => o.textContent === '" +
           name + "').value; })();" + Click("[data-action=\"add-node\"]");
}
// The selector of a node's card on the signal path.
// Answers of the page polled for a plain true or false.
inline bool IsTrue(const json& v) {
    return v == true;
}
inline bool IsFalse(const json& v) {
    return v == false;
}

inline std::string Card(const std::string& nodeId) {
    return "[data-node-id=\"" + nodeId + "\"]";
}
// An expression that lists the shown controls within `scope` (a selector
// list; empty for the whole page) that have no label a screen reader can read.
inline std::string UnlabelledControls(const std::string& scope) {
    std::string selectors;
    for (const char* control : {"input", "select", "button", "[role=slider]"}) {
        if (scope.empty()) {
            selectors += std::string(selectors.empty() ? "" : ", ") + control;
            continue;
        }
        std::size_t from = 0;
        while (from <= scope.size()) {
            const auto comma = std::min(scope.find(',', from), scope.size());
            auto part = scope.substr(from, comma - from);
            part.erase(0, part.find_first_not_of(' '));
            selectors += (selectors.empty() ? "" : ", ") + part + " " + control;
            from = comma + 1;
        }
    }
    return "[...document.querySelectorAll('" + selectors +
           "')].filter(e => !e.closest('[hidden]') "
           "&& !(e.getAttribute('aria-label') || (e.id && document.querySelector('label[for=\"' + e.id + '\"]')) "
           "|| e.textContent.trim())).map(e => e.outerHTML.slice(0, 80))";
}
// The open file dialog (JUCE's own on a desktop without zenity), or null.
template <typename T>
T* FindChild(juce::Component& parent) {
    for (auto* child : parent.getChildren()) {
        if (auto* found = dynamic_cast<T*>(child)) return found;
        if (auto* deeper = FindChild<T>(*child)) return deeper;
    }
    return nullptr;
}
inline juce::FileChooserDialogBox* OpenFileDialog() {
    return dynamic_cast<juce::FileChooserDialogBox*>(juce::ModalComponentManager::getInstance()->getModalComponent(0));
}
// Types the path into the open dialog and confirms, as a player would. False while none is open.
inline bool ChooseInOpenDialog(const fs::path& file) {
    auto* box = OpenFileDialog();
    if (box == nullptr) return false;
    auto* browser = FindChild<juce::FileBrowserComponent>(*box);
    if (browser == nullptr) return false;
    browser->setFileName(juce::String(file.string()));
    box->exitModalState(1);
    return true;
}

// The graph of the working preset's active scene, or null.
inline const raredazo::SignalGraph* ActiveGraph(raredazo::PluginController& controller) {
    if (!controller.workingPreset) return nullptr;
    for (const auto& scene : controller.workingPreset->scenes)
        if (scene.id == controller.activeSceneId) return &scene.graph;
    return nullptr;
}

// The node of the active scene with this id, or null.
inline const raredazo::GraphNode* NodeWithId(raredazo::PluginController& controller, const std::string& id) {
    if (const auto* graph = ActiveGraph(controller))
        for (const auto& node : graph->nodes)
            if (node.id == id) return &node;
    return nullptr;
}

// The id of the active scene's first node of this type (identifier or alias), or "".
inline std::string NodeIdOfType(raredazo::PluginController& controller, const std::string& alias) {
    const std::string type = raredazo::EffectRegistry::Instance().Resolve(alias);
    if (const auto* graph = ActiveGraph(controller))
        for (const auto& node : graph->nodes)
            if (node.type == type) return node.id;
    return {};
}

// The node that feeds `id` in the graph, or "".
inline std::string Feeding(const raredazo::SignalGraph& graph, const std::string& id) {
    for (const auto& edge : graph.edges)
        if (edge.to == id) return edge.from;
    return {};
}

// Puts a file into a file field as a picked file would arrive.
inline std::string PickFile(const std::string& fieldId, const std::string& fileName,
                            const std::vector<std::uint8_t>& bytes) {
    return "(() => { const bytes = Uint8Array.from(atob('" + raredazo::util::EncodeBase64(bytes) +
           "'), c => c.charCodeAt(0)); const transfer = new DataTransfer();"
           " transfer.items.add(new File([bytes], '" +
           fileName +
           "'));"
           " const input = document.getElementById('" +
           fieldId +
           "');"
           " input.files = transfer.files; input.dispatchEvent(new Event('change')); })();";
}
}  // namespace quillmoor::test::webui
