/*
 * Wraps the wabt interpreter so that a guest module is decoded, limited, linked and run by counted
 * instructions. Compile tightens the memory limits and sets the start function aside; Instantiate
 * resolves the imports against the linker's definitions for the same store, builds the instance
 * and runs that start function through the same Impl::Call that later calls use. Lookup turns an
 * export into a WasmExtern that remembers its store, and WasmStore::Call refuses it in any other.
 * A store has one execution thread: a call that does not return marks it dirty, and it is replaced
 * before the next call runs.
 */
#include "engine/wasm/WasmRuntime.h"

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <exception>
#include <optional>
#include <utility>

namespace raredazo::wasm {

namespace interp = wabt::interp;

namespace {

// The interpreter runs a call to its end in one go (Thread::Run without a
// count). To bound a call we drive the thread ourselves: push the arguments
// and the frame, then run a counted number of instructions. The three thread
// members that do the pushing and popping are private in wabt 1.0.32; the
// standard way to name a private member without changing the library is an
// explicit instantiation, where access is not checked.
template <typename Tag, typename Tag::type Member>
struct PrivateMember {
    // Each explicit instantiation below defines this friend for its tag, so Get(PushValuesTag{})
    // yields the pointer to the private member. The matching declaration inside the tag is what
    // lets argument-dependent lookup find it.
    friend typename Tag::type Get(Tag) { return Member; }
};

struct PushValuesTag {
    using type = void (interp::Thread::*)(const interp::ValueTypes&, const interp::Values&);
    friend type Get(PushValuesTag);
};
struct PopValuesTag {
    using type = void (interp::Thread::*)(const interp::ValueTypes&, interp::Values*);
    friend type Get(PopValuesTag);
};
struct PushCallTag {
    using type = interp::RunResult (interp::Thread::*)(const interp::DefinedFunc&, interp::Trap::Ptr*);
    friend type Get(PushCallTag);
};

template struct PrivateMember<PushValuesTag, &interp::Thread::PushValues>;
template struct PrivateMember<PopValuesTag, &interp::Thread::PopValues>;
template struct PrivateMember<PushCallTag, &interp::Thread::PushCall>;

// Upper bound for the parameters and for the results of one call. The store's two value vectors
// are made with this size, and Impl::Call refuses a longer signature, so they need not grow during
// a call.
constexpr std::size_t kMaxCallValues = 16;

// Only i32 and f32 cross the boundary as values. Other types, such as i64, become Other, which
// Impl::Call refuses as an argument but lets through as a result without a number.
ValueType ToValueType(wabt::Type type) {
    if (type == wabt::Type::I32) return ValueType::I32;
    if (type == wabt::Type::F32) return ValueType::F32;
    return ValueType::Other;
}

}  // namespace

//// Engine ////

struct WasmEngine::Impl {
    wabt::Features features;  // the runtime's defaults: multi-value and bulk memory on
};

WasmEngine::WasmEngine() : impl_(std::make_unique<Impl>()) {}
WasmEngine::~WasmEngine() = default;

//// Module ////

struct WasmModule::Impl {
    interp::ModuleDesc desc;
    std::optional<interp::Index> start;  // run by Instantiate under its budget
};

WasmModule::WasmModule() : impl_(std::make_unique<Impl>()) {}
WasmModule::~WasmModule() = default;

// Decodes first and applies the limits to the decoded description afterwards, so the changes are
// in place before an instance can be made from it. Each failure, a thrown exception included, ends
// as null with a text in error.
std::unique_ptr<WasmModule> WasmModule::Compile(WasmEngine& engine, std::span<const std::uint8_t> bytes,
                                                std::string& error) {
    if (bytes.size() > kMaxModuleBytes) {
        error = "module is " + std::to_string(bytes.size()) + " bytes, above the limit of " +
                std::to_string(kMaxModuleBytes) + " bytes";
        return nullptr;
    }
    try {
        std::unique_ptr<WasmModule> module(new WasmModule());
        wabt::Errors errors;
        // No log stream, debug names are not read, decoding stops at the first error, and a
        // malformed custom section that the reader understands counts as a failure too.
        const wabt::ReadBinaryOptions options(engine.impl().features, nullptr, false, true, true);
        if (wabt::Failed(interp::ReadBinaryInterp("module.wasm", bytes.data(), bytes.size(), options, &errors,
                                                  &module->impl_->desc))) {
            error = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
            while (!error.empty() && (error.back() == '\n' || error.back() == '\0')) error.pop_back();
            if (error.empty()) error = "module could not be decoded";
            return nullptr;
        }
        interp::ModuleDesc& desc = module->impl_->desc;
        for (interp::MemoryDesc& memory : desc.memories) {
            wabt::Limits& limits = memory.type.limits;
            if (limits.initial > kMaxMemoryPages) {
                error = "memory of " + std::to_string(limits.initial) + " initial pages is above the limit of " +
                        std::to_string(kMaxMemoryPages) + " pages";
                return nullptr;
            }
            // A missing or larger maximum becomes 256 pages and a smaller one stays: no maximum
            // gives 256, 65536 gives 256, 10 stays 10. The initial size was checked just before,
            // so it cannot end up above the new maximum.
            if (!limits.has_max || limits.max > kMaxMemoryPages) {
                limits.max = kMaxMemoryPages;
                limits.has_max = true;
            }
        }
        for (const interp::TableDesc& table : desc.tables) {
            if (table.type.limits.initial > kMaxTableElements) {
                error = "table of " + std::to_string(table.type.limits.initial) +
                        " initial elements is above the limit of " + std::to_string(kMaxTableElements);
                return nullptr;
            }
        }
        // Taken out of the description because wabt would otherwise run the start function itself
        // while instantiating, with no instruction count. Instantiate runs it from the saved index
        // instead.
        if (!desc.starts.empty()) {
            module->impl_->start = desc.starts.front().func_index;
            desc.starts.clear();
        }
        return module;
    } catch (const std::exception& e) {
        error = std::string("module could not be compiled: ") + e.what();
        return nullptr;
    }
}

//// Store ////

struct WasmStore::Impl {
    explicit Impl(const wabt::Features& features) : store(features) { NewThread(); }

    // Drops the old thread before making the new one, so their stacks do not exist side by side.
    // The new thread has no frames or values on it, which is why dirty can be cleared.
    void NewThread() {
        thread.reset();
        thread = std::make_unique<interp::Thread>(store);
        dirty = false;
    }

    CallStatus Call(interp::Func& func, std::span<const Value> args, std::span<Value> out, std::size_t& count,
                    std::string& message, std::uint32_t budget) QM_NONBLOCKING;

    // Declared before the thread so that it is built first and destroyed last; the thread works on
    // this store for its whole life.
    interp::Store store;
    std::unique_ptr<interp::Thread> thread;
    // Set when a call ended without returning. The thread then still holds that call's frames and
    // values, and nothing may be pushed on it until NewThread has run.
    bool dirty = false;
    interp::Values params = interp::Values(kMaxCallValues);
    interp::Values results = interp::Values(kMaxCallValues);
};

WasmStore::WasmStore(WasmEngine& engine, void* userData)
    : userData_(userData), impl_(std::make_unique<Impl>(engine.impl().features)) {}

WasmStore::~WasmStore() = default;

void WasmStore::RecoverThread() {
    if (impl_->dirty) impl_->NewThread();
}

// Checks the signature, pushes the arguments and the frame, runs at most budget instructions and
// pops the results. Error is returned before anything is pushed, so the thread stays usable; Trap
// leaves it dirty.
CallStatus WasmStore::Impl::Call(interp::Func& func, std::span<const Value> args, std::span<Value> out,
                                 std::size_t& count, std::string& message, std::uint32_t budget) {
    // Audio path when the node processes: the thread's stacks and the two value
    // vectors were sized when the store was made, so a call that succeeds
    // allocates nothing. Only a failure builds its message.
    count = 0;
    // Covers a caller that did not use RecoverThread after a failure. The replacement allocates,
    // so calling RecoverThread beforehand keeps that cost out of this call.
    if (dirty) {
        QM_RTSAN_ALLOW("failure path: the thread of an earlier failed call is replaced");
        NewThread();
    }
    const interp::FuncType& type = func.type();
    // The argument count has to match exactly, while the results only have to fit: a function
    // without results may be called with a longer out span, as the start function is.
    bool matches = type.params.size() == args.size() && type.results.size() <= out.size() &&
                   type.params.size() <= kMaxCallValues && type.results.size() <= kMaxCallValues;
    // The second test matters for an i64 parameter paired with an argument tagged Other: both
    // sides compare equal as Other, yet there is no value to pass.
    for (std::size_t i = 0; matches && i < args.size(); ++i)
        matches = ToValueType(type.params[i]) == args[i].type && args[i].type != ValueType::Other;
    // Null for a signature mismatch as well as for a host function, which has no WebAssembly code
    // to push a frame for; matches tells the two apart in the message.
    auto* defined = matches ? wabt::dyn_cast<interp::DefinedFunc>(&func) : nullptr;
    if (defined == nullptr) {
        QM_RTSAN_ALLOW("failure path: error message");
        message = matches ? "host functions cannot be called directly"
                          : "argument or result types do not match the function's signature";
        return CallStatus::Error;
    }

    // The vector was made with 16 elements and the count was checked against that, so resizing
    // stays within its capacity and does not allocate.
    params.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        params[i] = args[i].type == ValueType::I32 ? interp::Value::Make(static_cast<std::uint32_t>(args[i].i32))
                                                   : interp::Value::Make(args[i].f32);
    interp::Trap::Ptr trap;
    interp::Thread& t = *thread;
    (t.*Get(PushValuesTag{}))(type.params, params);
    // Pushing the frame can itself trap when the call stack is full; Run is then skipped and the
    // trap goes straight to the failure path.
    interp::RunResult run = (t.*Get(PushCallTag{}))(*defined, &trap);
    // Run gives Return once the outermost function is done, and Ok when the count is used up
    // first. Ok is therefore a failure here: with a budget of 50000, a guest loop without an exit
    // stops after 50000 instructions and is reported as exhausted.
    if (run != interp::RunResult::Trap) run = t.Run(static_cast<int>(budget), &trap);
    if (run == interp::RunResult::Return) {
        (t.*Get(PopValuesTag{}))(type.results, &results);
        // A result that is neither i32 nor f32 still counts towards count but only gets the tag
        // Other; the numbers in its out entry stay as the caller left them.
        for (std::size_t i = 0; i < type.results.size(); ++i) {
            Value& v = out[i];
            v.type = ToValueType(type.results[i]);
            if (v.type == ValueType::I32)
                v.i32 = static_cast<std::int32_t>(results[i].Get<std::uint32_t>());
            else if (v.type == ValueType::F32)
                v.f32 = results[i].Get<float>();
        }
        count = type.results.size();
        return CallStatus::Ok;
    }

    QM_RTSAN_ALLOW("failure path: trap message");
    dirty = true;
    if (run == interp::RunResult::Trap && trap)
        message = trap->message();
    else if (run == interp::RunResult::Exception)
        message = "uncaught exception";
    else
        message = "instruction budget of " + std::to_string(budget) + " instructions exhausted";
    // An exhausted budget and an uncaught exception are reported as Trap too, so only the message
    // tells the causes apart.
    return CallStatus::Trap;
}

//// Externs ////

struct WasmExtern::Impl {
    interp::Func::Ptr func;
    interp::Memory::Ptr memory;
    interp::Ref ref = interp::Ref::Null;
    // The store the ref belongs to. A ref is an index into one store's objects and means nothing
    // in another, so this pointer is compared before the ref or function is used.
    WasmStore* store = nullptr;
};

WasmExtern::WasmExtern() : impl_(std::make_unique<Impl>()) {}
WasmExtern::~WasmExtern() = default;
WasmExtern::WasmExtern(WasmExtern&&) noexcept = default;
WasmExtern& WasmExtern::operator=(WasmExtern&&) noexcept = default;

// The pointer leads into the memory's own buffer, which may move when the memory grows. Fetch it
// again after GrowMemory and after a guest call that may have run memory.grow.
std::uint8_t* WasmExtern::MemoryData() const {
    if (!IsMemory() || !impl_->memory) return nullptr;
    return impl_->memory->ByteSize() == 0 ? nullptr : impl_->memory->UnsafeData();
}

std::uint64_t WasmExtern::MemorySize() const {
    return IsMemory() && impl_->memory ? impl_->memory->ByteSize() : 0;
}

bool WasmExtern::GrowMemory(std::uint64_t pages) {
    return IsMemory() && impl_->memory && wabt::Succeeded(impl_->memory->Grow(pages));
}

CallStatus WasmStore::Call(const WasmExtern& function, std::span<const Value> args, std::span<Value> results,
                           std::size_t& resultCount, std::string& message, std::uint32_t budget) {
    resultCount = 0;
    // Stops a missing export, a non-function and a function of another store before the
    // interpreter sees them. A default-constructed WasmExtern has kind Missing and ends here as
    // well.
    if (!function.IsFunction() || !function.impl().func || function.impl().store != this) {
        QM_RTSAN_ALLOW("failure path: error message");
        message = "not a function of this store";
        return CallStatus::Error;
    }
    return impl_->Call(*function.impl().func, args, results, resultCount, message, budget);
}

//// Linker ////

struct WasmLinker::Impl {
    struct Definition {
        std::string module;
        std::string name;
        interp::Ref ref;
        WasmStore* store;
    };
    std::vector<Definition> definitions;
};

WasmLinker::WasmLinker() : impl_(std::make_unique<Impl>()) {}
WasmLinker::~WasmLinker() = default;

void WasmLinker::Define(std::string moduleName, std::string name, const WasmExtern& function) {
    impl_->definitions.push_back({std::move(moduleName), std::move(name), function.impl().ref, function.impl().store});
}

//// Instance ////

struct WasmInstance::Impl {
    WasmStore* store = nullptr;
    interp::Module::Ptr module;
    interp::Instance::Ptr instance;
};

WasmInstance::WasmInstance() : impl_(std::make_unique<Impl>()) {}
WasmInstance::~WasmInstance() = default;

// Links, builds and then starts the instance, in that order. On failure the half-made instance is
// dropped and null returned; trapped stays false when an import is unknown.
std::unique_ptr<WasmInstance> WasmInstance::Instantiate(WasmStore& store, WasmLinker& linker, WasmModule& module,
                                                        std::string& message, bool& trapped) {
    trapped = false;
    try {
        interp::Store& s = store.impl().store;
        const interp::ModuleDesc& desc = module.impl().desc;
        interp::RefVec imports;
        for (const interp::ImportDesc& import : desc.imports) {
            const auto& defs = linker.impl().definitions;
            // The search below does not stop at the first match, so when a module and field name
            // was defined twice for this store, the later definition wins.
            interp::Ref found = interp::Ref::Null;
            for (const auto& def : defs)
                if (def.store == &store && def.module == import.type.module && def.name == import.type.name)
                    found = def.ref;
            if (found == interp::Ref::Null) {
                message = "unknown import \"" + import.type.module + "." + import.type.name + "\" (" +
                          wabt::GetKindName(import.type.type->kind) + ")";
                return nullptr;
            }
            // The refs have to stand in the order of desc.imports, since wabt pairs them by
            // position.
            imports.push_back(found);
        }

        std::unique_ptr<WasmInstance> result(new WasmInstance());
        result->impl_->store = &store;
        result->impl_->module = interp::Module::New(s, desc);
        interp::Trap::Ptr trap;
        result->impl_->instance = interp::Instance::Instantiate(s, result->impl_->module.ref(), imports, &trap);
        // Trapped follows whether wabt handed back a trap, and the trap's own text is preferred
        // over the general one.
        if (!result->impl_->instance) {
            trapped = static_cast<bool>(trap);
            message = trap ? trap->message() : std::string("instantiation failed");
            return nullptr;
        }
        // Runs after wabt has set up memories, tables and segments, which the start function may
        // already rely on. Its index counts the imported functions first, just as funcs() does.
        if (const auto start = module.impl().start) {
            const interp::RefVec& funcs = result->impl_->instance->funcs();
            if (*start >= funcs.size()) {
                message = "start function index out of range";
                return nullptr;
            }
            interp::Func::Ptr func = s.UnsafeGet<interp::Func>(funcs[*start]);
            Value none[1];
            std::size_t count = 0;
            // Any status but Ok is reported as a trap, with the message already written by Call.
            // The thread is replaced at once so that the store can be used for another attempt.
            if (store.impl().Call(*func, {}, none, count, message, kStartBudget) != CallStatus::Ok) {
                trapped = true;
                store.RecoverThread();
                return nullptr;
            }
        }
        return result;
    } catch (const std::exception& e) {
        message = std::string("instantiation failed: ") + e.what();
        return nullptr;
    }
}

// Names and refs are parallel lists: the name at position i belongs to the ref at position i.
// Without a match the returned extern keeps kind Missing.
WasmExtern WasmInstance::Lookup(std::string_view name) {
    WasmExtern found;
    const auto& types = impl_->module->export_types();
    const interp::RefVec& exports = impl_->instance->exports();
    for (std::size_t i = 0; i < types.size() && i < exports.size(); ++i) {
        if (types[i].name != name) continue;
        interp::Store& s = impl_->store->impl().store;
        const interp::Ref ref = exports[i];
        found.impl_->ref = ref;
        found.impl_->store = impl_->store;
        if (s.Is<interp::Func>(ref)) {
            found.kind_ = ExternKind::Function;
            found.impl_->func = s.UnsafeGet<interp::Func>(ref);
        } else if (s.Is<interp::Memory>(ref)) {
            found.kind_ = ExternKind::Memory;
            found.impl_->memory = s.UnsafeGet<interp::Memory>(ref);
        } else {
            // Globals and tables end up here: the export is known to exist, but it can be neither
            // called nor read as memory.
            found.kind_ = ExternKind::Other;
        }
        return found;
    }
    return found;
}

}  // namespace raredazo::wasm
