#pragma once

// Every test gets its own random stream key in a private folder, named through
// VNH_STREAM_KEY_FILE, and the variables it touched are restored afterwards.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/checkpoint_format/stream_key.hpp"
#include "core/logger/environment.hpp"
#include "core/python_oracle.hpp"

namespace vnh::core::testing {

// Sets or clears environment variables and puts the old values back on destruction.
class EnvironmentOverride {
public:
    EnvironmentOverride() = default;
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
    ~EnvironmentOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            environment::set_value(it->first, it->second.value_or(""));
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        environment::set_value(name, value);
    }
    void clear(const std::string& name) {
        remember(name);
        environment::set_value(name, "");
    }

private:
    void remember(const std::string& name) { saved_.emplace_back(name, environment::native_value(name.c_str())); }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes,
                        mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), mode);
}

inline std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StreamKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        randombytes_buf(key_bytes_.data(), key_bytes_.size());
        key_file_ = dir_.file("test.key");
        write_bytes(key_file_, {key_bytes_.begin(), key_bytes_.end()});
        env_.set(STREAM_KEY_FILE_ENV, key_file_.string());
    }

    [[nodiscard]] StreamKey key() const { return StreamKey(std::span<const unsigned char, STREAM_KEY_BYTES>(key_bytes_)); }

    ScratchDir dir_{"vnh_stream"};
    EnvironmentOverride env_;
    std::array<unsigned char, STREAM_KEY_BYTES> key_bytes_{};
    std::filesystem::path key_file_;
};

} // namespace vnh::core::testing
