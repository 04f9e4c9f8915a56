#pragma once

// Reads a written image back with Pillow (written_image_oracle.py) and returns what it
// saw as JSON. A missing python3 or PIL makes the calling test fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/python_oracle.hpp"

#if !defined(VNH_TEST_PIL_PYTHON3) || !defined(VNH_TEST_WRITTEN_IMAGE_SCRIPT)
#error "written_image_oracle.cmake defines VNH_TEST_PIL_PYTHON3 and VNH_TEST_WRITTEN_IMAGE_SCRIPT"
#endif

namespace vnh::core::testing {

// Pillow's view of the file; an empty object (and a test failure) when Pillow refused it.
inline nlohmann::json pillow_describe(const std::filesystem::path& path) {
    const ScriptRun run = run_python_script(VNH_TEST_PIL_PYTHON3, VNH_TEST_WRITTEN_IMAGE_SCRIPT, {path.string()});
    if (run.status != 0) {
        ADD_FAILURE() << "Pillow could not read " << path
                      << " (python3 with PIL is required; scripts/setup installs python3-pil)\n"
                      << run.output;
        return nlohmann::json::object();
    }
    const auto end = run.output.find("\n(command:");
    return nlohmann::json::parse(run.output.substr(0, end));
}

inline std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

} // namespace vnh::core::testing
