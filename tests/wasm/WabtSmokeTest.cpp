// The WebAssembly runtime links and runs: a module written out byte by byte is
// decoded, instantiated and called through the wabt interpreter.
#include <gtest/gtest.h>

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace wabt;

// (module
//   (func (export "add") (param i32 i32) (result i32)
//     local.get 0 local.get 1 i32.add)
//   (func (export "boom") unreachable))
const std::vector<uint8_t> kAddModule = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // magic, version 1
    0x01, 0x0a, 0x02,                                // type section, 2 types
    0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f,              //   (i32 i32) -> i32
    0x60, 0x00, 0x00,                                //   () -> ()
    0x03, 0x03, 0x02, 0x00, 0x01,                    // function section
    0x07, 0x0e, 0x02,                                // export section, 2 exports
    0x03, 'a',  'd',  'd',  0x00, 0x00,              //   "add" = func 0
    0x04, 'b',  'o',  'o',  'm',  0x00, 0x01,        //   "boom" = func 1
    0x0a, 0x0d, 0x02,                                // code section, 2 bodies
    0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b,  //   local.get 0/1, i32.add
    0x03, 0x00, 0x00, 0x0b,                          //   unreachable
};

// Members are destroyed in reverse order, so `module` and `instance` release their references
// while `store`, which holds the objects behind them, still exists. Declaring `store` later would
// break that.
struct LoadedModule {
    interp::Store store;
    interp::Instance::Ptr instance;
    interp::Module::Ptr module;
    Errors errors;

    explicit LoadedModule(const std::vector<uint8_t>& bytes) {
        Features features;
        // The arguments are no log stream, no debug names, stop at the first error, and treat a
        // bad custom section as an error.
        ReadBinaryOptions options(features, nullptr, false, true, true);
        interp::ModuleDesc desc;
        if (Failed(interp::ReadBinaryInterp("test.wasm", bytes.data(), bytes.size(), options, &errors, &desc))) {
            // `module` and `instance` stay null here and `errors` holds the reason, so callers
            // check `instance` before `Export`.
            return;
        }
        module = interp::Module::New(store, desc);
        interp::Trap::Ptr trap;
        // An empty import list is enough because the test module imports nothing.
        instance = interp::Instance::Instantiate(store, module.ref(), {}, &trap);
    }

    // Walks the export types by index and takes the instance export at the same index. `UnsafeGet`
    // does no kind check, so the name has to belong to a function. An unknown name gives a null
    // pointer.
    interp::Func::Ptr Export(const std::string& name) {
        const auto& types = module->export_types();
        for (size_t i = 0; i < types.size(); ++i) {
            if (types[i].name == name) {
                return store.UnsafeGet<interp::Func>(instance->exports()[i]);
            }
        }
        return {};
    }
};

TEST(WabtSmoke, AddExportComputesWrappingI32Sums) {
    LoadedModule wasm(kAddModule);
    ASSERT_TRUE(wasm.instance) << FormatErrorsToString(wasm.errors, Location::Type::Binary);
    auto add = wasm.Export("add");
    ASSERT_TRUE(add);

    struct Case {
        int32_t a, b, sum;
    };
    const Case cases[] = {
        {2, 3, 5},
        {-7, 4, -3},
        {std::numeric_limits<int32_t>::max(), 1, std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : cases) {
        // The interpreter keeps i32 values as `uint32_t`. For -7 + 4 the guest gets 4294967289 and
        // 4, returns 4294967293, and the cast back gives -3.
        interp::Values params = {interp::Value::Make(static_cast<uint32_t>(c.a)),
                                 interp::Value::Make(static_cast<uint32_t>(c.b))};
        interp::Values results;
        interp::Trap::Ptr trap;
        // The streamed part is evaluated just when the assertion fails, so `trap` is not
        // dereferenced after a successful call.
        ASSERT_TRUE(Succeeded(add->Call(wasm.store, params, results, &trap))) << trap->message();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(static_cast<int32_t>(results[0].Get<uint32_t>()), c.sum) << c.a << " + " << c.b;
    }
}

TEST(WabtSmoke, TrapIsReportedToTheCaller) {
    LoadedModule wasm(kAddModule);
    ASSERT_TRUE(wasm.instance);
    auto boom = wasm.Export("boom");
    ASSERT_TRUE(boom);

    interp::Values results;
    interp::Trap::Ptr trap;
    EXPECT_TRUE(Failed(boom->Call(wasm.store, {}, results, &trap)));
    // Stops the test before `trap->message()` could dereference null.
    ASSERT_TRUE(trap);
    EXPECT_EQ(trap->message(), "unreachable executed");
}

TEST(WabtSmoke, TruncatedModuleIsRejected) {
    auto truncated = kAddModule;
    // The code section declares 13 bytes, but after this cut 10 remain, so decoding runs out of
    // input inside the last body.
    truncated.resize(truncated.size() - 3);
    LoadedModule wasm(truncated);
    EXPECT_FALSE(wasm.instance);
    EXPECT_FALSE(wasm.errors.empty());
}

}  // namespace
