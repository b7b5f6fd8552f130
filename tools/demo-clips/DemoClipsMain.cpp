// qm_demo_clips <demo folder>
// Writes the demo clips and their manifest "clips.json" into the folder. The
// build runs it (tools/demo-clips/CMakeLists.txt); it exits non-zero, naming
// the fault, when a clip cannot be written.

#include <exception>
#include <iostream>

#include "tools/demo-clips/DemoClips.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm_demo_clips <demo folder>\n";
        return 2;
    }
    try {
        quillmoor::demo_clips::WriteDemoFolder(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "qm_demo_clips: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
