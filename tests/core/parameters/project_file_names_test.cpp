// Published project names against the artifacts the project writer leaves beside them.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/parameters/project_file_names.hpp"

namespace vnh::core {
namespace {

namespace fs = std::filesystem;

TEST(ProjectFileNames, PublishedProjects) {
    EXPECT_TRUE(is_published_project_file("scene.varn"));
    EXPECT_TRUE(is_published_project_file("folder/Scene.VARN"));
    EXPECT_FALSE(is_published_project_file("scene.varn.bak"));
    EXPECT_FALSE(is_published_project_file("scene"));
    for (const char* artifact : {"scene.project-write.3.tmp.varn", "scene.compact.1.tmp.varn",
                                 "scene.replace-backup.varn", "scene.recovery-session.2.varn", "scene.corrupt-1.varn",
                                 "scene.tmp.varn", "scene.autosave.varn", "SCENE.AUTOSAVE.VARN"}) {
        EXPECT_FALSE(is_published_project_file(artifact)) << artifact;
    }
}

TEST(ProjectFileNames, TemporaryWriteNamesGiveTheirProjectUnchecked) {
    EXPECT_EQ(published_project_for_artifact("folder/scene.project-write.7.tmp.varn"), fs::path("folder/scene.varn"));
    EXPECT_EQ(published_project_for_artifact("folder/Scene.Compact.1.tmp.varn"), fs::path("folder/Scene.varn"));
    // A marker at the very start names no project.
    EXPECT_EQ(published_project_for_artifact("folder/.compact.tmp.varn"), std::nullopt);
}

TEST(ProjectFileNames, CorruptAndAutosaveSuffixes) {
    EXPECT_EQ(published_project_for_artifact("folder/scene.varn.corrupt-12-3"), fs::path("folder/scene.varn"));
    EXPECT_EQ(published_project_for_artifact("folder/scene.varn.corrupt-4.corrupt-5"), fs::path("folder/scene.varn"));
    EXPECT_EQ(published_project_for_artifact("folder/scene.varn.autosave"), fs::path("folder/scene.varn"));
    EXPECT_EQ(published_project_for_artifact("folder/scene.varn.corrupt-x"), std::nullopt);
    // A published project is no artifact of itself.
    EXPECT_EQ(published_project_for_artifact("folder/scene.varn"), std::nullopt);
}

TEST(ProjectFileNames, Messages) {
    EXPECT_EQ(unpublished_project_message("folder/scene.varn.autosave"),
              "This path is not a published Varnholt project. Open 'folder/scene.varn' instead.");
    EXPECT_EQ(
        unpublished_project_message("folder/scene.corrupt-1.varn"),
        "'scene.corrupt-1.varn' is not a published Varnholt project (temporary, autosave, or recovery artifact).");
}

} // namespace
} // namespace vnh::core
