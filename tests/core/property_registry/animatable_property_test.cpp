#include "core/property_registry/animatable_property.hpp"

#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <string>
#include <vector>

namespace vnh::core::prop {
namespace {

class AnimatablePropertyTest : public ::testing::Test {
protected:
    struct Record {
        std::string path;
        std::any before;
        std::any after;
        std::function<void(const std::any&)> apply;
    };

    AnimatablePropertyTest() {
        set_undo_callback([this](const std::string& path, const std::any& before, const std::any& after,
                                 std::function<void(const std::any&)> apply) {
            records_.push_back({path, before, after, std::move(apply)});
        });
    }
    ~AnimatablePropertyTest() override { set_undo_callback({}); }

    std::vector<Record> records_;
};

TEST_F(AnimatablePropertyTest, AnEqualValueChangesNothing) {
    AnimatableProperty<bool> flag(true);
    int changes = 0;
    flag.setOwner("node:A", "visible");
    flag.setOnChange([&] { ++changes; });
    flag.set(true);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(records_.empty());
}

TEST_F(AnimatablePropertyTest, ARecordedChangeOffersUndoBeforeTheCallback) {
    AnimatableProperty<bool> flag(true);
    std::vector<std::string> order;
    flag.setOwner("node:A", "visible");
    flag.setOnChange([&] { order.push_back(records_.empty() ? "callback first" : "callback after undo"); });
    flag.set(false);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].path, "node:A.visible");
    EXPECT_EQ(order, (std::vector<std::string>{"callback after undo"}));
}

TEST_F(AnimatablePropertyTest, WithoutOwnerOrRecordingNoUndoIsOffered) {
    AnimatableProperty<bool> unowned(false);
    unowned.setOwner("", "locked");
    unowned.set(true);
    AnimatableProperty<bool> owned(false);
    owned.setOwner("node:B", "locked");
    owned.set(true, false);
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(unowned.path(), "locked");
}

TEST_F(AnimatablePropertyTest, ApplyingAnUndoValueDoesNotRecordAgain) {
    AnimatableProperty<glm::mat4> transform(glm::mat4(1.0f));
    int changes = 0;
    transform.setOwner("node:Box", "transform");
    transform.setOnChange([&] { ++changes; });
    glm::mat4 moved(1.0f);
    moved[3][0] = 4.0f;
    transform.set(moved);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(std::any_cast<glm::mat4>(records_[0].before), glm::mat4(1.0f));
    records_[0].apply(records_[0].before);
    EXPECT_EQ(transform.get(), glm::mat4(1.0f));
    EXPECT_EQ(records_.size(), 1u);
    EXPECT_EQ(changes, 2);
    EXPECT_THROW(records_[0].apply(std::any(1)), std::bad_any_cast);
}

TEST_F(AnimatablePropertyTest, NotANumberNeverEqualsItself) {
    glm::mat4 broken(1.0f);
    broken[2][1] = std::numeric_limits<float>::quiet_NaN();
    AnimatableProperty<glm::mat4> transform(broken);
    int changes = 0;
    transform.setOnChange([&] { ++changes; });
    transform.set(broken, false);
    transform.set(broken, false);
    EXPECT_EQ(changes, 2);
}

} // namespace
} // namespace vnh::core::prop
