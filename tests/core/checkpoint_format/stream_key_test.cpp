// Where the stream key comes from: a configured key file, or the per-user key created on
// first use; and the clear failures when neither can be had.

#include "core/checkpoint_format/stream_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/checkpoint_format/stream_key_fixture.hpp"

namespace vnh::core {
namespace {

using testing::read_bytes;
using testing::StreamKeyTest;
using testing::write_bytes;

std::vector<unsigned char> bytes_of(const StreamKey& key) { return {key.bytes().begin(), key.bytes().end()}; }

TEST_F(StreamKeyTest, ConfiguredFileIsTheKey) {
    const auto loaded = load_stream_key();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(bytes_of(*loaded), std::vector<unsigned char>(key_bytes_.begin(), key_bytes_.end()));
    EXPECT_EQ(stream_key_path().value(), key_file_);
}

struct BadKeyFile {
    std::string name;
    std::size_t size;
    mode_t mode;
    std::string expected;
};

class BadKeyFileTest : public StreamKeyTest, public ::testing::WithParamInterface<BadKeyFile> {};

TEST_P(BadKeyFileTest, IsRefusedWithItsReason) {
    const BadKeyFile& c = GetParam();
    write_bytes(key_file_, std::vector<unsigned char>(c.size, 7), c.mode);
    const auto loaded = load_stream_key();
    ASSERT_FALSE(loaded.has_value());
    std::string expected = c.expected;
    expected.replace(expected.find("PATH"), 4, key_file_.string());
    EXPECT_EQ(loaded.error(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    StreamKey, BadKeyFileTest,
    ::testing::Values(BadKeyFile{"empty", 0, 0600, "Stream key file must hold exactly 32 bytes: PATH holds 0"},
                      BadKeyFile{"short", 31, 0600, "Stream key file must hold exactly 32 bytes: PATH holds 31"},
                      BadKeyFile{"long", 33, 0600, "Stream key file must hold exactly 32 bytes: PATH holds 33"},
                      BadKeyFile{"group_readable", 32, 0640,
                                 "Stream key file is accessible by other users: PATH (mode 0640); restrict it to 0600"},
                      BadKeyFile{"world_readable", 32, 0604,
                                 "Stream key file is accessible by other users: PATH (mode 0604); restrict it to 0600"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StreamKeyTest, MissingConfiguredFileFailsAndIsNotCreated) {
    const auto missing = dir_.file("absent.key");
    env_.set(STREAM_KEY_FILE_ENV, missing.string());
    const auto loaded = load_stream_key();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Stream key file is not readable: " + missing.string() + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(StreamKeyTest, FolderAsKeyFileFails) {
    env_.set(STREAM_KEY_FILE_ENV, dir_.path().string());
    const auto loaded = load_stream_key();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Stream key file is not a regular file: " + dir_.path().string());
}

class UserKeyTest : public StreamKeyTest {
protected:
    void SetUp() override {
        StreamKeyTest::SetUp();
        env_.clear(STREAM_KEY_FILE_ENV);
        env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    }
    [[nodiscard]] std::filesystem::path user_key() const { return dir_.path() / "config" / "varnholt" / "stream.key"; }
};

TEST_F(UserKeyTest, IsCreatedOnFirstUseReadableOnlyByItsOwner) {
    ASSERT_FALSE(std::filesystem::exists(user_key()));
    const auto first = load_stream_key();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(stream_key_path().value(), user_key());

    struct stat info{};
    ASSERT_EQ(::stat(user_key().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(user_key().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(read_bytes(user_key()), bytes_of(*first));
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user_key().parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    const auto second = load_stream_key();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(bytes_of(*second), bytes_of(*first));
}

TEST_F(UserKeyTest, EachUserFolderGetsItsOwnRandomKey) {
    const auto first = load_stream_key();
    ASSERT_TRUE(first.has_value()) << first.error();
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "other").string());
    const auto second = load_stream_key();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(bytes_of(*first), bytes_of(*second));
    EXPECT_NE(bytes_of(*first), std::vector<unsigned char>(STREAM_KEY_BYTES, 0));
}

TEST_F(UserKeyTest, HomeIsTheFallbackAndRelativeXdgIsIgnored) {
    env_.set("XDG_CONFIG_HOME", "relative/config");
    env_.set("HOME", dir_.path().string());
    const auto loaded = load_stream_key();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(read_bytes(dir_.path() / ".config" / "varnholt" / "stream.key"), bytes_of(*loaded));
}

TEST_F(UserKeyTest, NoConfigurationAtAllFailsClearly) {
    env_.clear("XDG_CONFIG_HOME");
    env_.clear("HOME");
    const auto loaded = load_stream_key();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(),
              "No stream key configured: set VNH_STREAM_KEY_FILE to a key file, or HOME for the per-user key");
}

TEST_F(UserKeyTest, ExistingUserKeyWithLooseModeIsRefused) {
    ASSERT_TRUE(load_stream_key().has_value());
    ::chmod(user_key().c_str(), 0644);
    const auto loaded = load_stream_key();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("accessible by other users"), std::string::npos) << loaded.error();
}

TEST_F(UserKeyTest, ConcurrentFirstUsesAgreeOnOneKey) {
    constexpr int threads = 8;
    std::vector<std::vector<unsigned char>> keys(threads);
    std::vector<std::string> errors(threads);
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                const auto loaded = load_stream_key();
                if (loaded) {
                    keys[i] = bytes_of(*loaded);
                } else {
                    errors[i] = loaded.error();
                }
            });
        }
    }
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(keys[i], keys[0]);
    }
    EXPECT_EQ(read_bytes(user_key()), keys[0]);
}

} // namespace
} // namespace vnh::core
