#pragma once

// The WebAssembly runtime of the Custom Effect node: a thin adapter over the
// wabt interpreter. It offers what the node needs and nothing more: an engine,
// compiled modules, a linker of imports, a store with its execution thread,
// instances with their exports, typed calls, error and trap texts, and the
// bytes of an exported memory.
//
// Guest modules are untrusted. Everything here bounds them:
//  - a module file larger than kMaxModuleBytes is refused before decoding;
//  - a memory whose initial size is above kMaxMemoryPages is refused, and every
//    declared maximum is clamped to it, so memory.grow past it returns -1;
//  - a table whose initial size is above kMaxTableElements is refused;
//  - every call, the start function included, runs under an instruction budget
//    and traps when it runs out; recursion ends at the interpreter's bounded
//    call stack.
// The wabt headers stay inside the adapter's source file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/Realtime.h"

namespace raredazo::wasm {

inline constexpr std::size_t kMaxModuleBytes = std::size_t{16} << 20;
inline constexpr std::uint64_t kMaxMemoryPages = 256;  // 16 MiB
inline constexpr std::uint64_t kMaxTableElements = std::uint64_t{1} << 16;

// Instruction budgets, counted in interpreter instructions (some 10 to 40 ns
// each). A frame of audio at 48 kHz leaves about 20 µs; the process budget lets
// a runaway frame cost one or two milliseconds once before the node gives up
// on the guest, while a 64-tap stereo filter needs about 1100 per frame. The
// start function is refused well inside 50 ms.
inline constexpr std::uint32_t kStartBudget = 1'000'000;
inline constexpr std::uint32_t kSetupCallBudget = 2'000'000;  // descriptor, prepare, latency, reset
inline constexpr std::uint32_t kProcessBudget = 50'000;

enum class ValueType : std::uint8_t { I32, F32, Other };

struct Value {
    ValueType type = ValueType::I32;
    std::int32_t i32 = 0;
    float f32 = 0.0f;

    static Value I32(std::int32_t v) { return {ValueType::I32, v, 0.0f}; }
    static Value F32(float v) { return {ValueType::F32, 0, v}; }
};

enum class CallStatus { Ok, Error, Trap };
enum class ExternKind { Missing, Function, Memory, Other };

class WasmStore;
class WasmInstance;

// 1. The engine: the runtime's default settings (the WebAssembly features it accepts).
class WasmEngine {
public:
    WasmEngine();
    ~WasmEngine();
    WasmEngine(const WasmEngine&) = delete;
    WasmEngine& operator=(const WasmEngine&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// 2. A compiled (decoded and validated) module, with the limits above applied.
class WasmModule {
public:
    ~WasmModule();
    // Null with the runtime's text in `error` when the bytes are not a valid module
    // or break a limit.
    static std::unique_ptr<WasmModule> Compile(WasmEngine& engine, std::span<const std::uint8_t> bytes,
                                               std::string& error);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    WasmModule();
    std::unique_ptr<Impl> impl_;
};

// 6. An exported function or memory of an instance. Valid while its store lives.
class WasmExtern {
public:
    WasmExtern();
    ~WasmExtern();
    WasmExtern(WasmExtern&&) noexcept;
    WasmExtern& operator=(WasmExtern&&) noexcept;

    ExternKind kind() const { return kind_; }
    bool IsFunction() const { return kind_ == ExternKind::Function; }
    bool IsMemory() const { return kind_ == ExternKind::Memory; }

    // 9. Data and byte size of a memory; null and 0 for anything else.
    std::uint8_t* MemoryData() const;
    std::uint64_t MemorySize() const;
    // Grows a memory by `pages`; false when it cannot grow that far.
    bool GrowMemory(std::uint64_t pages);

    struct Impl;
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    friend class WasmInstance;
    ExternKind kind_ = ExternKind::Missing;
    std::unique_ptr<Impl> impl_;
};

// 3. The imports an instance is linked with, by module and field name.
class WasmLinker {
public:
    WasmLinker();
    ~WasmLinker();

    // Offers an exported function of another instance of the same store as an import.
    void Define(std::string moduleName, std::string name, const WasmExtern& function);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// 4. A store: owns the instances and the thread that runs their code. One
// thread at a time; its user data is the node that owns it.
class WasmStore {
public:
    WasmStore(WasmEngine& engine, void* userData);
    ~WasmStore();
    WasmStore(const WasmStore&) = delete;
    WasmStore& operator=(const WasmStore&) = delete;

    void* userData() const { return userData_; }

    // 7. Calls an exported function with typed arguments under an instruction
    // budget. On Ok `results` holds the results with their types. On Error or
    // Trap `message` gets the runtime's text; only then is anything allocated.
    CallStatus Call(const WasmExtern& function, std::span<const Value> args, std::span<Value> results,
                    std::size_t& resultCount, std::string& message, std::uint32_t budget) QM_NONBLOCKING;

    // A failed call leaves the execution thread mid-call; this replaces it so
    // the store can be called again. Off the audio thread.
    void RecoverThread();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    void* userData_;
    std::unique_ptr<Impl> impl_;
};

// 5. An instance of a compiled module, linked and initialised, its start
// function run under kStartBudget.
class WasmInstance {
public:
    ~WasmInstance();
    // Null with the runtime's text in `message`; `trapped` tells a trap (in the
    // start function or a segment) from a link error.
    static std::unique_ptr<WasmInstance> Instantiate(WasmStore& store, WasmLinker& linker, WasmModule& module,
                                                     std::string& message, bool& trapped);

    // 6. Looks an export up by name.
    WasmExtern Lookup(std::string_view name);

    struct Impl;

private:
    WasmInstance();
    std::unique_ptr<Impl> impl_;
};

}  // namespace raredazo::wasm
