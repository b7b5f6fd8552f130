// qm_click_kit <resource folder>
// Writes the metronome's own click kit below the folder: "metronome/kits.json"
// and the samples it names. The build runs it (tools/factory-content/CMakeLists.txt).

#include <exception>
#include <iostream>

#include "tools/factory-content/ClickKitBuilder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm_click_kit <resource folder>\n";
        return 2;
    }
    try {
        quillmoor::factory_content::WriteClickKit(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "qm_click_kit: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
