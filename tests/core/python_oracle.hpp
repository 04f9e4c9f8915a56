#pragma once

// Helpers for tests that check our files with a Python script (PyNaCl, Pillow): a private
// temporary folder and a runner that collects the script's exit code and output. A missing
// interpreter or module shows as a failing exit code, never as a skipped test.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/scratch_dir.hpp"

namespace vnh::core::testing {

struct ScriptRun {
    int status = -1; // the exit code, or -1 when the script did not exit normally
    std::string output;
};

inline std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs `python -I script args...` and returns its exit code and merged output.
inline ScriptRun run_python_script(const std::string& python, const std::string& script,
                                   const std::vector<std::string>& args) {
    std::string command = shell_quoted(python) + " -I " + shell_quoted(script);
    for (const std::string& arg : args) {
        command += " " + shell_quoted(arg);
    }
    command += " 2>&1";
    ScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        run.output = "popen failed for: " + command;
        return run;
    }
    std::array<char, 4096> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) != 0) {
        run.output.append(chunk.data(), got);
    }
    const int wait_status = ::pclose(pipe);
    if (wait_status != -1 && WIFEXITED(wait_status)) {
        run.status = WEXITSTATUS(wait_status);
    }
    run.output += "\n(command: " + command + ")";
    return run;
}

} // namespace vnh::core::testing
