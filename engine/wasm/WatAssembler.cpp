/*
 * Turns WebAssembly text into binary by parsing, resolving names, validating and writing, each
 * step run only if the one before succeeded. The first three collect their errors in one list,
 * which becomes the caller's message; an exception also ends as an empty result.
 */
#include "engine/wasm/WatAssembler.h"

#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/ir.h>
#include <wabt/resolve-names.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include <exception>
#include <memory>

namespace raredazo::wasm {

std::optional<std::vector<std::uint8_t>> AssembleWat(std::string_view text, std::string* error) {
    try {
        wabt::Errors errors;
        wabt::Features features;
        auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", text.data(), text.size(), &errors);
        std::unique_ptr<wabt::Module> module;
        wabt::WastParseOptions parseOptions(features);
        bool ok = wabt::Succeeded(wabt::ParseWatModule(lexer.get(), &module, &errors, &parseOptions));
        // Replaces names such as $gain by indices, which the validator and the writer work with.
        ok = ok && wabt::Succeeded(wabt::ResolveNamesModule(module.get(), &errors));
        ok = ok && wabt::Succeeded(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features)));
        if (ok) {
            wabt::MemoryStream stream;
            // Sizes are written in their shortest form, without relocation data or debug names.
            const wabt::WriteBinaryOptions writeOptions(features, true, false, false);
            ok = wabt::Succeeded(wabt::WriteBinaryModule(&stream, module.get(), writeOptions));
            if (ok) return stream.output_buffer().data;
        }
        if (error != nullptr) {
            *error = wabt::FormatErrorsToString(errors, wabt::Location::Type::Text);
            // The writer is not given the error list, so its failure would otherwise leave the
            // message empty.
            if (error->empty()) *error = "module text could not be assembled";
        }
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
    }
    return std::nullopt;
}

}  // namespace raredazo::wasm
