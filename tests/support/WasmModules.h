/*
 * Builds small WebAssembly guests from text. GuestSpec holds the bodies that vary, GuestWat pastes
 * them into one fixed module skeleton, Assemble turns the text into bytes and throws when it does
 * not parse, and WriteGuest puts the bytes on disk for a test to load. BiquadGuest and FirGuest
 * are ready specs that keep state between samples and take the same path. The strings are pasted
 * as they stand, so a mistake in a spec shows up when it is assembled or loaded, not when it is
 * set.
 */
#pragma once

// WebAssembly guest modules for tests and benchmarks, written as WAT and
// assembled with the runtime's own text parser; nothing is downloaded.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wasm/WatAssembler.h"

namespace raredazo::test {

// The parts of a guest that tests vary; the rest is a working identity effect.
struct GuestSpec {
    // Must leave two f32 values on the stack, left and then right. A body that needs its own
    // locals has to declare them first, as BiquadGuest does; they are numbered from 2, after the
    // two parameters.
    std::string process = "(local.get 0) (local.get 1)";  // body: params 0/1 (f32) → f32 f32
    std::string prepare = "(i32.const 0)";                // body: params 0..2 → i32 status
    std::string reset = "";                               // body
    std::string latency = "";                             // body → i32; empty: no export
    std::string descriptor = "";                          // text at offset 16; empty: no descriptor exports
    // GuestWat compares this text with the default: another value brings out the descriptor
    // exports even when the descriptor is empty, and the length export then returns 0.
    std::string descriptorPtr = "(i32.const 16)";         // body of the pointer export
    std::string extra = "";                               // more module fields
    std::string imports = "";                             // more imports
    // One page is 64 KiB. A replacement must still cover the descriptor at offset 16 and, for
    // FirGuest, the two rings that end at byte 2304.
    std::string memory = "(memory (export \"memory\") 1)";
    bool withReset = true;
    // Swaps the prefix of the function exports as a group, so a module carries one set of names
    // and not both. The memory export has no prefix and stays the same.
    bool legacyNames = false;
};

// Writes each byte as a backslash and two hex digits, so quotes, line breaks and zero bytes need
// no case of their own: "A" becomes \41 and a line break \0a. The loop variable is unsigned to
// keep c >> 4 within 0..15 for bytes above 127.
inline std::string WatString(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        out += '\\';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out + "\"";
}

// The order of the fields matters: the text format refuses an import that follows a function,
// memory or global definition, so the host functions and g.imports come before g.memory and the
// exports.
inline std::string GuestWat(const GuestSpec& g) {
    const std::string p = g.legacyNames ? "raredazo_" : "audiofx_";
    std::string wat = "(module\n";
    wat += "  (import \"host\" \"read_param\" (func $read_param (param i32) (result f32)))\n";
    wat += "  (import \"host\" \"read_resource_size\" (func $read_resource_size (param i32) (result i32)))\n";
    wat += "  (import \"host\" \"read_resource_byte\" (func $read_resource_byte (param i32 i32) (result i32)))\n";
    wat += g.imports + "\n" + g.memory + "\n";
    wat += "  (func (export \"" + p + "prepare\") (param f32 i32 i32) (result i32) " + g.prepare + ")\n";
    if (g.withReset) wat += "  (func (export \"" + p + "reset\") " + g.reset + ")\n";
    wat += "  (func (export \"" + p + "process\") (param f32 f32) (result f32 f32) " + g.process + ")\n";
    if (!g.latency.empty())
        wat += "  (func (export \"" + p + "get_latency_samples\") (result i32) " + g.latency + ")\n";
    if (!g.descriptor.empty() || g.descriptorPtr != "(i32.const 16)") {
        wat += "  (data (i32.const 16) " + WatString(g.descriptor) + ")\n";
        wat += "  (func (export \"" + p + "descriptor_ptr\") (result i32) " + g.descriptorPtr + ")\n";
        // The length counts the raw text, not its escaped form: "ab" is written as \61\62 and
        // still gives 2.
        wat += "  (func (export \"" + p + "descriptor_len\") (result i32) (i32.const " +
               std::to_string(g.descriptor.size()) + "))\n";
    }
    // Names resolve across the whole module, so a body pasted further up may call a function
    // defined here, as BiquadGuest's reset calls $clear.
    wat += g.extra + "\n)\n";
    return wat;
}

// The exception carries the parser's message and the full text, because the text is put together
// from pieces and appears nowhere else.
inline std::vector<std::uint8_t> Assemble(std::string_view wat) {
    std::string error;
    auto bytes = wasm::AssembleWat(wat, &error);
    if (!bytes) throw std::runtime_error("WAT did not assemble: " + error + "\n" + std::string(wat));
    return *bytes;
}

// Truncates, so writing to a path again replaces the module there. The stream closes on return,
// before the caller can open the file.
inline std::filesystem::path WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::filesystem::path WriteGuest(const std::filesystem::path& path, const GuestSpec& g) {
    return WriteBytes(path, Assemble(GuestWat(g)));
}

// A second-order low-pass (about 1 kHz at 48 kHz, Butterworth), direct form I
// per channel in globals; reset clears the state.
inline GuestSpec BiquadGuest() {
    GuestSpec g;
    // The feedback terms are subtracted, so a1 is negative here. At a constant input the gain is
    // (b0 + b1 + b2) / (1 + a1 + a2), 0.0156645 / 0.0156646, or about 1.
    g.extra = R"(
  (global $b0 f32 (f32.const 0.003916126))
  (global $b1 f32 (f32.const 0.007832252))
  (global $b2 f32 (f32.const 0.003916126))
  (global $a1 f32 (f32.const -1.815341))
  (global $a2 f32 (f32.const 0.8310056))
  (global $lx1 (mut f32) (f32.const 0)) (global $lx2 (mut f32) (f32.const 0))
  (global $ly1 (mut f32) (f32.const 0)) (global $ly2 (mut f32) (f32.const 0))
  (global $rx1 (mut f32) (f32.const 0)) (global $rx2 (mut f32) (f32.const 0))
  (global $ry1 (mut f32) (f32.const 0)) (global $ry2 (mut f32) (f32.const 0))
  (func $step (param $x f32) (param $x1 f32) (param $x2 f32) (param $y1 f32) (param $y2 f32) (result f32)
    (f32.sub
      (f32.add (f32.add (f32.mul (global.get $b0) (local.get $x)) (f32.mul (global.get $b1) (local.get $x1)))
               (f32.mul (global.get $b2) (local.get $x2)))
      (f32.add (f32.mul (global.get $a1) (local.get $y1)) (f32.mul (global.get $a2) (local.get $y2)))))
  (func $clear
    (global.set $lx1 (f32.const 0)) (global.set $lx2 (f32.const 0))
    (global.set $ly1 (f32.const 0)) (global.set $ly2 (f32.const 0))
    (global.set $rx1 (f32.const 0)) (global.set $rx2 (f32.const 0))
    (global.set $ry1 (f32.const 0)) (global.set $ry2 (f32.const 0))))";
    g.reset = "(call $clear)";
    // Each output is worked out before its history moves, and the older slot takes the newer one's
    // value before that is overwritten. In the other order both slots would hold the same sample.
    g.process = R"((local $yl f32) (local $yr f32)
    (local.set $yl (call $step (local.get 0) (global.get $lx1) (global.get $lx2) (global.get $ly1) (global.get $ly2)))
    (global.set $lx2 (global.get $lx1)) (global.set $lx1 (local.get 0))
    (global.set $ly2 (global.get $ly1)) (global.set $ly1 (local.get $yl))
    (local.set $yr (call $step (local.get 1) (global.get $rx1) (global.get $rx2) (global.get $ry1) (global.get $ry2)))
    (global.set $rx2 (global.get $rx1)) (global.set $rx1 (local.get 1))
    (global.set $ry2 (global.get $ry1)) (global.set $ry1 (local.get $yr))
    (local.get $yl) (local.get $yr))";
    return g;
}

// A 64-tap moving average per channel over ring buffers in memory.
inline GuestSpec FirGuest() {
    GuestSpec g;
    // The sum starts at slot 0 wherever $pos stands, since a mean does not depend on order. The
    // factor 0.015625 is 1/64.
    g.extra = R"(
  (global $pos (mut i32) (i32.const 0))
  (func $fir (param $base i32) (result f32) (local $i i32) (local $acc f32)
    (loop $taps
      (local.set $acc (f32.add (local.get $acc)
        (f32.load (i32.add (local.get $base) (i32.shl (local.get $i) (i32.const 2))))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $taps (i32.lt_u (local.get $i) (i32.const 64))))
    (f32.mul (local.get $acc) (f32.const 0.015625))))";
    // Both channels share $pos, turned into a byte offset by the shift: slot 3 is byte 12. The
    // samples are stored before the averages so that the present one counts, and the mask wraps 63
    // + 1 back to 0. A single 1.0 thus gives 1/64 for 64 samples. Reset is left empty, so the
    // rings keep their contents across it.
    g.process = R"((local $at i32)
    (local.set $at (i32.shl (global.get $pos) (i32.const 2)))
    (f32.store offset=1024 (local.get $at) (local.get 0))
    (f32.store offset=2048 (local.get $at) (local.get 1))
    (global.set $pos (i32.and (i32.add (global.get $pos) (i32.const 1)) (i32.const 63)))
    (call $fir (i32.const 1024)) (call $fir (i32.const 2048)))";
    return g;
}

}  // namespace raredazo::test
