#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vnh::core {
namespace {

constexpr const char* kNilText = "00000000-0000-0000-0000-000000000000";

TEST(Uuid, TheNilTextParsesAndPrintsBack) {
    const std::optional<Uuid> nil = Uuid::from_string(kNilText);
    ASSERT_TRUE(nil.has_value());
    EXPECT_TRUE(nil->is_nil());
    EXPECT_EQ(nil->to_string(), kNilText);
    EXPECT_EQ(*nil, Uuid{});
    EXPECT_TRUE(Uuid{}.is_nil());
}

TEST(Uuid, BytesAreKeptInTextOrder) {
    const std::optional<Uuid> uuid = Uuid::from_string("00112233-4455-6677-8899-aabbccddeeff");
    ASSERT_TRUE(uuid.has_value());
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(uuid->bytes()[i], static_cast<std::uint8_t>(i * 0x11)) << i;
    }
}

TEST(Uuid, UpperCaseParsesAndPrintsInLowerCase) {
    const std::optional<Uuid> uuid = Uuid::from_string("0A1B2C3D-4E5F-4A6B-8C7D-9E0FA1B2C3D4");
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->to_string(), "0a1b2c3d-4e5f-4a6b-8c7d-9e0fa1b2c3d4");
}

TEST(Uuid, OnlyTheCanonicalLayoutParses) {
    const char* rejected[] = {
        "00112233-4455-6677-8899-aabbccddeef",    // 35 characters
        "00112233-4455-6677-8899-aabbccddeeff0",  // 37 characters
        "0011223-34455-6677-8899-aabbccddeeff",   // hyphen moved by one
        "00112233-4455-6677-8899-aabbccddeefg",   // letter beyond f
        "g0112233-4455-6677-8899-aabbccddeeff",
        "{00112233-4455-6677-8899-aabbccddeeff}", // braces
        "00112233445566778899aabbccddeeff",       // no hyphens
        " 0112233-4455-6677-8899-aabbccddeeff",   // white space
        "",
    };
    for (const char* text : rejected) {
        EXPECT_FALSE(Uuid::from_string(text).has_value()) << text;
    }
    // Version and variant are not checked.
    EXPECT_TRUE(Uuid::from_string("ffffffff-ffff-ffff-ffff-ffffffffffff").has_value());
}

TEST(Uuid, GeneratedValuesAreVersionFourAndRoundTrip) {
    std::unordered_set<std::string> texts;
    for (int i = 0; i < 256; ++i) {
        const Uuid uuid = generate_uuid_v4();
        EXPECT_FALSE(uuid.is_nil());
        const std::string text = uuid.to_string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }));
        const std::optional<Uuid> parsed = Uuid::from_string(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, uuid);
        EXPECT_EQ(std::hash<Uuid>{}(*parsed), std::hash<Uuid>{}(uuid));
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 256u);
}

TEST(Uuid, HashIsFnv1aOverTheBytes) {
    // Reference values of 64-bit FNV-1a over sixteen zero bytes and over 0x00, 0x11, ..., 0xff.
    EXPECT_EQ(uuid_hash(Uuid{}), 0x88201fb960ff6465ull);
    EXPECT_EQ(uuid_hash(*Uuid::from_string("00112233-4455-6677-8899-aabbccddeeff")), 0x52a39b8a741b3ef5ull);
    EXPECT_EQ(std::hash<Uuid>{}(Uuid{}), static_cast<std::size_t>(0x88201fb960ff6465ull));
}

TEST(Uuid, ThreadsGenerateDistinctValues) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::vector<Uuid>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                made[t].push_back(generate_uuid_v4());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::unordered_set<Uuid> all;
    for (const auto& list : made) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

} // namespace
} // namespace vnh::core
