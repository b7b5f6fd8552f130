// qm_factory_content <factory folder> <source.json>...
// Writes the factory preset archive of each source into the folder. The build
// runs it (tools/factory-content/CMakeLists.txt); it exits non-zero on the
// first source that cannot become an archive, naming the fault.

#include <exception>
#include <iostream>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "tools/factory-content/FactoryArchiveBuilder.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: qm_factory_content <factory folder> <source.json>...\n";
        return 2;
    }
    raredazo::RegisterAllEffects();
    try {
        for (int i = 2; i < argc; ++i)
            quillmoor::factory_content::BuildArchiveFile(argv[i], argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "qm_factory_content: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
