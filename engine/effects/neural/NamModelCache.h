#pragma once

// Process-wide cache of parsed neural model files. Every caller gets its own
// freshly built model; only the parsed file contents are shared, so a file is
// read and parsed once while it stays cached. Bounded by an estimated byte
// budget with least-recently-used eviction; a changed file (size or write
// time) is read again. Any thread may call any function.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/effects/neural/NamModel.h"

namespace raredazo::nammodelcache {

struct Stats {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
};

// A new, independent model built from the file at path; empty when the file
// is missing or cannot be loaded (the reason is written to the session log).
std::unique_ptr<nam::DSP> GetModel(const std::filesystem::path& path);

void SetBudgetBytes(std::uint64_t bytes);
std::uint64_t GetBudgetBytes();
Stats GetStats();
void ResetStats();
void Clear();

}  // namespace raredazo::nammodelcache
