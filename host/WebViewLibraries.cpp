#include "host/WebViewLibraries.h"

#include <dlfcn.h>

#include <initializer_list>

namespace quillmoor::host {

void KeepWebViewLibrariesLoaded() {
    // The names JUCE opens them by (either WebKitGTK API version).
    for (const char* name :
         {"libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so", "libwebkit2gtk-4.0.so",
          "libjavascriptcoregtk-4.0.so", "libsoup-2.4.so", "libgtk-3.so", "libglib-2.0.so"}) {
        // Only what is loaded already; the flag stays with the library.
        if (void* handle = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(handle);
    }
}

}  // namespace quillmoor::host
