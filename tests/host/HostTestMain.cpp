// The host tests' entry point. Besides running the tests it serves as the web
// view's child process: JUCE starts the web view of a program by running the
// program's own executable again with "--juce-gtkwebkitfork-child".
#include <gtest/gtest.h>

#include <string_view>

#include "host/WebViewTimerSlack.h"

extern "C" int juce_gtkWebkitMain(int argc, const char* const* argv);

// Under LeakSanitizer: the system's GTK, WebKit and font libraries keep
// process-lifetime caches that look like leaks; they are not ours to fix.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libX11.so\n"
           "leak:libXext.so\n"
           "leak:libXcursor.so\n"
           "leak:libXinerama.so\n"
           "leak:libXrender.so\n"
           "leak:libXrandr.so\n";
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--juce-gtkwebkitfork-child") {
        quillmoor::host::UseOrdinaryTimerSlack();
        return juce_gtkWebkitMain(argc, const_cast<const char* const*>(argv));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
