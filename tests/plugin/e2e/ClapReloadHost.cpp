// A CLAP host that unloads the plug-in and loads it again, as a program of its
// own because it keeps account of every heap allocation of the process:
//   clap-reload-host <plugin.clap> <cycles>
// Each cycle loads the library (dlopen), initialises its entry, runs an
// instance (activation, twenty blocks, 200 ms of its main loop), destroys it,
// deinitialises the entry and unloads the library (dlclose). At the end it
// prints "left <count> <bytes>": the allocations made in the cycles between
// the first two (which load the system libraries the plug-in uses for good)
// and the last that are still held. The thread descriptors that the C library
// keeps cached for new threads are not counted.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/plugin/ClapTestHost.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

struct Record {
    void* pointer;
    size_t size;
    int cycle;
};
constexpr size_t kSlots = size_t{1} << 22;
constexpr uintptr_t kRemoved = 1;
Record* gTable = nullptr;
std::atomic<int> gCycle{-1};
std::atomic_flag gLock = ATOMIC_FLAG_INIT;
thread_local bool tUncounted = false;

size_t SlotOf(void* p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) & (kSlots - 1);
}

void Note(void* p, size_t size) {
    if (p == nullptr || gTable == nullptr || gCycle.load() < 0 || tUncounted) return;
    while (gLock.test_and_set(std::memory_order_acquire)) {
    }
    size_t i = SlotOf(p);
    while (gTable[i].pointer != nullptr && reinterpret_cast<uintptr_t>(gTable[i].pointer) != kRemoved)
        i = (i + 1) & (kSlots - 1);
    gTable[i] = {p, size, gCycle.load()};
    gLock.clear(std::memory_order_release);
}

void Forget(void* p) {
    if (p == nullptr || gTable == nullptr) return;
    while (gLock.test_and_set(std::memory_order_acquire)) {
    }
    for (size_t i = SlotOf(p); gTable[i].pointer != nullptr; i = (i + 1) & (kSlots - 1))
        if (gTable[i].pointer == p) {
            gTable[i].pointer = reinterpret_cast<void*>(kRemoved);
            break;
        }
    gLock.clear(std::memory_order_release);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    Note(p, size);
    return p;
}
void free(void* p) {
    Forget(p);
    __libc_free(p);
}
void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    Note(p, count * size);
    return p;
}
void* realloc(void* old, size_t size) {
    Forget(old);
    void* p = __libc_realloc(old, size);
    Note(p, size);
    return p;
}
void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    Note(p, size);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    *out = memalign(alignment, size);
    return *out != nullptr ? 0 : 12;  // ENOMEM
}
// What the C library allocates for a new thread (its descriptor's TLS) it keeps
// for the next thread: not the plug-in's to give back.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    tUncounted = true;
    const int result = real(thread, attributes, run, argument);
    tUncounted = false;
    return result;
}
}

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc < 3) return 2;
    const char* path = argv[1];
    const int cycles = std::atoi(argv[2]);
    if (cycles < 4) return 2;
    gTable = static_cast<Record*>(__libc_calloc(kSlots, sizeof(Record)));
    for (int cycle = 0; cycle < cycles; ++cycle) {
        gCycle = cycle;
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        const auto* entry =
            library != nullptr ? static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry")) : nullptr;
        if (entry == nullptr || !entry->init(path)) {
            std::fprintf(stderr, "cannot load %s\n", path);
            return 3;
        }
        {
            const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
            quillmoor::clap::test::ClapTestHost host(factory, "com.quillmoor.guitar");
            if (host.Plugin() == nullptr || !host.Activate(48000.0, 256)) return 4;
            std::vector<std::vector<float>> input(2, std::vector<float>(256, 0.1f)), output(2, std::vector<float>(256));
            quillmoor::clap::test::InputEvents in;
            quillmoor::clap::test::OutputEvents out;
            for (int block = 0; block < 20; ++block) host.Process(input, output, in, out);
            host.Pump(200ms);
            host.Deactivate();
        }
        entry->deinit();
        if (dlclose(library) != 0) return 5;
    }
    gCycle = -1;
    size_t count = 0, bytes = 0;
    for (size_t i = 0; i < kSlots; ++i) {
        const auto& record = gTable[i];
        if (record.pointer == nullptr || reinterpret_cast<uintptr_t>(record.pointer) == kRemoved) continue;
        if (record.cycle < 2 || record.cycle == cycles - 1) continue;
        ++count;
        bytes += record.size;
        std::printf("held %zu bytes from cycle %d\n", record.size, record.cycle);
    }
    std::printf("left %zu %zu\n", count, bytes);
    return 0;
}
