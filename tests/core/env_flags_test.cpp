#include "core/env_flags.hpp"


#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <optional>
#include <string>

namespace vnh::core {
namespace {

constexpr const char* kFlag = "VNH_ENV_FLAGS_TEST_FLAG";

class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        ::unsetenv(name_);
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() { ::unsetenv(name_); }

private:
    const char* name_;
};

struct FlagCase {
    std::optional<std::string> value;
    bool default_value;
    bool expected;
};

TEST(EnvFlagEnabled, ReadsTheWordsInAnyCaseAndFallsBackToTheDefault) {
    const FlagCase cases[] = {
        {std::nullopt, false, false}, {std::nullopt, true, true},  {"", true, true},
        {"1", false, true},           {"true", false, true},       {"TrUe", false, true},
        {"YES", false, true},         {"On", false, true},         {"0", true, false},
        {"false", true, false},       {"No", true, false},         {"OFF", true, false},
        {"2", false, false},          {"2", true, true},           {"enabled", false, false},
        {" on", false, false},        {"yes ", true, true},        {"tru", true, true},
    };
    for (const FlagCase& c : cases) {
        const ScopedVariable variable(kFlag, c.value);
        EXPECT_EQ(env_flag_enabled(kFlag, c.default_value), c.expected)
            << "value=" << c.value.value_or("<unset>") << " default=" << c.default_value;
    }
}

TEST(EnvUtf8, UnsetAndEmptyGiveNoValue) {
    {
        const ScopedVariable variable(kFlag, std::nullopt);
        EXPECT_EQ(get_env_utf8(kFlag), std::nullopt);
    }
    {
        const ScopedVariable variable(kFlag, std::string());
        EXPECT_EQ(get_env_utf8(kFlag), std::nullopt);
    }
    {
        const ScopedVariable variable(kFlag, std::string("gr\xC3\xBC\xC3\x9F"));
        EXPECT_EQ(get_env_utf8(kFlag), std::optional<std::string>("gr\xC3\xBC\xC3\x9F"));
    }
}

TEST(Q9CustomRootDir, EmptyOrUnsetMeansNoCustomRoot) {
    {
        const ScopedVariable variable("Q9_CUSTOM_ROOT_DIR", std::nullopt);
        EXPECT_TRUE(q9_custom_root_dir().empty());
        EXPECT_FALSE(has_q9_custom_root_dir());
    }
    {
        const ScopedVariable variable("Q9_CUSTOM_ROOT_DIR", std::string());
        EXPECT_TRUE(q9_custom_root_dir().empty());
        EXPECT_FALSE(has_q9_custom_root_dir());
    }
    {
        const ScopedVariable variable("Q9_CUSTOM_ROOT_DIR", std::string("/srv/q9 root"));
        EXPECT_EQ(q9_custom_root_dir(), std::filesystem::path("/srv/q9 root"));
        EXPECT_TRUE(has_q9_custom_root_dir());
    }
}

} // namespace
} // namespace vnh::core
