/*
 * Helpers for tests that look at or damage store files from outside the controller. StorePages
 * finds the pages of a table or index, and CorruptPage overwrites the start of one of them; the
 * others write, read and search plain text.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {

// The pages of one table or index of a store file, read through a raw connection.
inline std::vector<int> StorePages(const std::filesystem::path& file, const std::string& name) {
    std::vector<int> pages;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // dbstat is SQLite's virtual table with a row per b-tree page; an unknown name gives an empty
    // list.
    sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) pages.push_back(sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return pages;
}

// Overwrites the b-tree header of a page, as a bad sector would.
inline void CorruptPage(const std::filesystem::path& file, int page) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(16, '\xff');
    // Pages count from 1 and are taken as 4096 bytes, so page 3 starts at byte 8192.
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), off_t(page - 1) * 4096), 16);
    ::close(fd);
}

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace raredazo::test
