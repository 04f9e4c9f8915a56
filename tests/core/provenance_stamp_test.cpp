#include "core/provenance_stamp.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using vnh::core::current_utc_timestamp;
using vnh::core::generate_export_id;
using vnh::core::is_hex_id;
using vnh::core::make_minimal_provenance_stamp;
using vnh::core::make_provenance_stamp;
using vnh::core::provenance_to_json;
using vnh::core::ProvenanceStamp;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void expect_uuid_v4(const std::string& id) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE(is_lower_hex(id[i])) << id;
        }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(ProvenanceStampTest, DefaultStampHasNoIterationAndEmptyTexts) {
    const ProvenanceStamp stamp;
    EXPECT_EQ(stamp.iteration, -1);
    EXPECT_TRUE(stamp.export_id.empty());
    EXPECT_TRUE(stamp.app_version.empty());
    EXPECT_TRUE(stamp.dataset.empty());
    EXPECT_EQ(provenance_to_json(stamp), R"({"varnholt_provenance":1})");
}

TEST(ProvenanceStampTest, MinimalStampCarriesOnlyTheBuild) {
    const ProvenanceStamp stamp = make_minimal_provenance_stamp();
    EXPECT_FALSE(stamp.app_version.empty());
    EXPECT_FALSE(stamp.build_commit.empty());
    EXPECT_TRUE(stamp.export_id.empty());
    EXPECT_TRUE(stamp.exported_at.empty());
    EXPECT_EQ(stamp.iteration, -1);
    EXPECT_EQ(provenance_to_json(stamp), R"({"varnholt_provenance":1,"app_version":")" + stamp.app_version +
                                             R"(","build_commit":")" + stamp.build_commit + R"("})");
}

TEST(ProvenanceStampTest, FullStampWritesMembersInTheFixedOrder) {
    ProvenanceStamp stamp;
    stamp.export_id = "e";
    stamp.iteration = 0;
    stamp.strategy = "ktvl";
    stamp.app_version = "v1";
    stamp.build_commit = "abc";
    stamp.exported_at = "2025-03-07T14:05:09Z";
    stamp.project = "AB-12";
    stamp.commit = "c0";
    stamp.node = "d1";
    stamp.dataset = "ff";
    EXPECT_EQ(provenance_to_json(stamp),
              R"({"varnholt_provenance":1,"export_id":"e","project":"AB-12","commit":"c0","node":"d1",)"
              R"("dataset":"ff","iteration":0,"strategy":"ktvl","app_version":"v1","build_commit":"abc",)"
              R"("exported_at":"2025-03-07T14:05:09Z"})");
}

TEST(ProvenanceStampTest, NegativeIterationsAreLeftOut) {
    for (const int iteration : {-1, -7}) {
        ProvenanceStamp stamp;
        stamp.iteration = iteration;
        EXPECT_EQ(provenance_to_json(stamp), R"({"varnholt_provenance":1})");
    }
    ProvenanceStamp stamp;
    stamp.iteration = 30000;
    EXPECT_EQ(provenance_to_json(stamp), R"({"varnholt_provenance":1,"iteration":30000})");
}

TEST(ProvenanceStampTest, IdentifiersAreWrittenOnlyWhenTheyLookLikeIds) {
    struct Case {
        std::string project;
        bool written;
    };
    const std::string sixty_four = std::string(60, 'a') + "-0-F";
    const Case cases[] = {
        {sixty_four, true},          {sixty_four + "a", false}, {"ab_cd", false}, {"ab cd", false},
        {"", false},                 {"ABCDEF-09", true},       {"x", false},     {"-", true},
    };
    for (const Case& c : cases) {
        ProvenanceStamp stamp;
        stamp.project = c.project;
        const std::string expected =
            c.written ? R"({"varnholt_provenance":1,"project":")" + c.project + R"("})" : R"({"varnholt_provenance":1})";
        EXPECT_EQ(provenance_to_json(stamp), expected) << c.project;
        EXPECT_EQ(is_hex_id(c.project), c.written) << c.project;
    }
}

TEST(ProvenanceStampTest, TextsAreEscapedAndKeptAsUtf8) {
    ProvenanceStamp stamp;
    stamp.strategy = "a\"b\\c\n\xC3\xA9";
    EXPECT_EQ(provenance_to_json(stamp), "{\"varnholt_provenance\":1,\"strategy\":\"a\\\"b\\\\c\\n\xC3\xA9\"}");
}

TEST(ProvenanceStampTest, InvalidUtf8Throws) {
    ProvenanceStamp stamp;
    stamp.strategy = "\xFF";
    EXPECT_THROW((void)provenance_to_json(stamp), nlohmann::json::type_error);
    // An identifier that is left out is never serialised, whatever it holds.
    ProvenanceStamp hidden;
    hidden.node = "\xFF";
    EXPECT_EQ(provenance_to_json(hidden), R"({"varnholt_provenance":1})");
}

// A stamp whose strategy makes the full text exactly `length` bytes long.
ProvenanceStamp stamp_of_full_length(std::size_t length) {
    ProvenanceStamp stamp;
    stamp.project = "aa";
    stamp.commit = "bb";
    stamp.node = "cc";
    stamp.dataset = "dd";
    stamp.app_version = "v";
    const std::size_t base = provenance_to_json(stamp).size() + std::string(R"(,"strategy":"")").size();
    stamp.strategy = std::string(length - base, 's');
    return stamp;
}

TEST(ProvenanceStampTest, OversizedTextDropsExactlyTheIdentifiers) {
    const ProvenanceStamp at_limit = stamp_of_full_length(4096);
    const std::string full = provenance_to_json(at_limit);
    EXPECT_EQ(full.size(), 4096u);
    EXPECT_NE(full.find(R"("project":"aa")"), std::string::npos);

    const ProvenanceStamp over = stamp_of_full_length(4097);
    const auto parsed = nlohmann::ordered_json::parse(provenance_to_json(over));
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"varnholt_provenance", "strategy", "app_version"}));

    // Still too long without them: returned all the same.
    const ProvenanceStamp huge = stamp_of_full_length(10000);
    const std::string short_form = provenance_to_json(huge);
    EXPECT_GT(short_form.size(), 4096u);
    EXPECT_EQ(short_form.find("project"), std::string::npos);
}

TEST(ProvenanceStampTest, FullStampHasAFreshIdAndTime) {
    const ProvenanceStamp first = make_provenance_stamp();
    const ProvenanceStamp second = make_provenance_stamp();
    expect_uuid_v4(first.export_id);
    expect_uuid_v4(second.export_id);
    EXPECT_NE(first.export_id, second.export_id);
    EXPECT_EQ(first.exported_at.size(), 20u);
    EXPECT_EQ(first.exported_at.back(), 'Z');
    EXPECT_EQ(first.exported_at[10], 'T');
    EXPECT_EQ(first.iteration, -1);
    EXPECT_TRUE(first.strategy.empty());
    EXPECT_EQ(first.app_version, make_minimal_provenance_stamp().app_version);
}

TEST(ProvenanceStampTest, TimestampIsUtcSeconds) {
    const std::string now = current_utc_timestamp();
    ASSERT_EQ(now.size(), 20u);
    for (const std::size_t i : {4u, 7u}) {
        EXPECT_EQ(now[i], '-');
    }
    for (const std::size_t i : {13u, 16u}) {
        EXPECT_EQ(now[i], ':');
    }
}

TEST(ExportIdTest, DigitsComeFromTheWordsWithVersionAndVariantSet) {
    const auto fixed = [](std::span<std::uint32_t, 4> words) {
        words[0] = 0x01234567u;
        words[1] = 0x89abcdefu;
        words[2] = 0xfedcba98u;
        words[3] = 0x76543210u;
    };
    EXPECT_EQ(generate_export_id(fixed), "01234567-89ab-4def-bedc-ba9876543210");
    // Zero words still give a well-formed version-4 id.
    EXPECT_EQ(generate_export_id([](std::span<std::uint32_t, 4> words) { std::ranges::fill(words, 0u); }),
              "00000000-0000-4000-8000-000000000000");
}

TEST(ExportIdTest, AFailingSourceSurfacesAsAnException) {
    const auto failing = [](std::span<std::uint32_t, 4>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no entropy");
    };
    EXPECT_THROW((void)generate_export_id(failing), std::system_error);
}

TEST(ExportIdTest, SystemIdsDiffer) {
    const std::string a = generate_export_id();
    const std::string b = generate_export_id();
    expect_uuid_v4(a);
    EXPECT_NE(a, b);
}

} // namespace
