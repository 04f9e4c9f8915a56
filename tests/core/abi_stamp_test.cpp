#include "core/abi_stamp.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace {

using vnh::core::abi::Sha256;
using vnh::core::abi::to_hex_text;

std::string sha256_hex(std::string_view text) {
    Sha256 hash;
    hash.update(text);
    return to_hex_text(hash.finish()).data();
}

TEST(AbiStamp, IsSixtyFourLowerCaseHexCharacters) {
    const char* stamp = vnh_core_abi_stamp();
    ASSERT_NE(stamp, nullptr);
    const std::string text(stamp);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << text;
}

TEST(AbiStamp, LibraryAndProgramCompiledFromTheSameHeadersAgree) {
    EXPECT_STREQ(vnh_core_abi_stamp(), vnh::core::abi::compiled_stamp());
    EXPECT_TRUE(vnh_core_abi_matches(vnh::core::abi::compiled_stamp()));
}

TEST(AbiStamp, MatchesOnlyTheWholeStampByteForByte) {
    const std::string stamp = vnh_core_abi_stamp();
    std::string upper = stamp;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_NE(upper, stamp) << "a stamp of digits only cannot test case";

    struct Case {
        const char* name;
        std::string candidate;
        bool matches;
    };
    const Case cases[] = {
        {"own stamp", stamp, true},
        {"upper case", upper, false},
        {"one character removed", stamp.substr(0, 63), false},
        {"one character appended", stamp + "0", false},
        {"empty", "", false},
        {"first character changed", (stamp[0] == 'a' ? "b" : "a") + stamp.substr(1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vnh_core_abi_matches(c.candidate.c_str()), c.matches) << c.name;
    }
    EXPECT_FALSE(vnh_core_abi_matches(nullptr));
}

TEST(AbiStamp, HashIsSha256) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks: the padding spills into a second compression.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
