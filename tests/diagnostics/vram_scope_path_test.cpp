#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/vram_allocation_method.hpp"
#include "diagnostics/vram_scope_path.hpp"

namespace vnh::diagnostics {
namespace {

struct NormalizeCase {
    std::string text;
    std::string expected;
};

TEST(VramScopePath, NormalizeScopeName) {
    const std::vector<NormalizeCase> cases = {
        {"  a\t\n b  ", "a b"},
        {"", "unnamed"},
        {" \t\r\n", "unnamed"},
        {"train", "train"},
        {"a  \t b\r\nc", "a b c"},
        {"\tlead", "lead"},
        {"trail \n", "trail"},
        {"unnamed", "unnamed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_scope_name(c.text), c.expected) << "text: '" << c.text << "'";
    }
}

struct SplitCase {
    std::string text;
    std::vector<std::string> expected;
};

TEST(VramScopePath, SplitScopePath) {
    const std::vector<SplitCase> cases = {
        {"ns::train.step/ x", {"ns", "train", "step", "x"}},
        {"a->b", {"a-", "b"}},
        {"//", {"unscoped"}},
        {"", {"unscoped"}},
        {"unnamed/x", {"x"}},
        {"a:b", {"a:b"}},
        {"a:::b", {"a", ":b"}},
        {"a::", {"a"}},
        {" a  b / c ", {"a b", "c"}},
        {"rasterizer.fastgs", {"rasterizer", "fastgs"}},
        {"a>b.c/d::e", {"a", "b", "c", "d", "e"}},
        {"unscoped", {"unscoped"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_scope_path(c.text), c.expected) << "text: '" << c.text << "'";
    }
}

TEST(VramScopePath, JoinAndCanonicalPath) {
    const std::vector<std::string> components = {"a", "b", "c"};
    EXPECT_EQ(join_scope_path(components, 0), "");
    EXPECT_EQ(join_scope_path(components, 1), "a");
    EXPECT_EQ(join_scope_path(components, 3), "a/b/c");
    EXPECT_EQ(join_scope_path(components, 7), "a/b/c");
    EXPECT_EQ(canonical_scope_path("step > train.fwd"), "step/train/fwd");
    EXPECT_EQ(canonical_scope_path("..."), "unscoped");
}

TEST(VramAllocationMethodName, EveryValue) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "unknown"}, {1, "slab"},    {2, "bucketed"}, {3, "async"},   {4, "direct"},
        {5, "arena"},   {6, "external"}, {7, "unknown"}, {9, "unknown"}, {255, "unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(allocation_method_name(static_cast<VramAllocationMethod>(value)), name) << value;
    }
}

} // namespace
} // namespace vnh::diagnostics
