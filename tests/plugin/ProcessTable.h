#pragma once

// The system's processes as /proc lists them, for the tests that look for what
// a host program and its children leave behind.
#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace quillmoor::test {

struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';  // "Z" zombie, "X" dead
    pid_t parent = 0;
    pid_t session = 0;
    std::string command;  // "pid (name)"
};

inline std::vector<ProcessEntry> ReadProcessTable() {
    std::vector<ProcessEntry> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream statFile("/proc/" + name + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        // The name in parentheses may hold spaces and parentheses itself.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        ProcessEntry process;
        long parent = 0, group = 0, session = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld %ld", &process.state, &parent, &group, &session) != 4)
            continue;
        process.pid = static_cast<pid_t>(std::stol(name));
        process.parent = static_cast<pid_t>(parent);
        process.session = static_cast<pid_t>(session);
        process.command = stat.substr(0, close + 1);
        found.push_back(std::move(process));
    }
    ::closedir(proc);
    return found;
}

}  // namespace quillmoor::test
