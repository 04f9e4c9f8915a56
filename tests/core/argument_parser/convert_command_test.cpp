#include <gtest/gtest.h>

#include "core/argument_parser/cli_test_support.hpp"

namespace vnh::core::args {
namespace {

using testing::CliTest;

class ConvertCommand : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        touch("in.ply");
    }
    ConvertParameters converted(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "convert");
        auto mode = parse(arguments);
        EXPECT_TRUE(mode.has_value()) << (mode ? "" : mode.error());
        return mode && std::holds_alternative<ConvertMode>(*mode) ? std::get<ConvertMode>(*mode).params
                                                                  : ConvertParameters{};
    }
    std::string refused(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "convert");
        return error_of(arguments);
    }
};

TEST_F(ConvertCommand, PositionalOutputChoosesTheFormat) {
    const auto params = converted({"in.ply", "out.spz"});
    EXPECT_EQ(params.format, OutputFormat::Spz);
    EXPECT_EQ(params.sh_degree, -1);
    EXPECT_EQ(params.spz_version, 4);
    EXPECT_EQ(params.rad_chunk_layout, RadChunkLayout::Streamable);
    EXPECT_TRUE(params.embed_provenance);
    EXPECT_FALSE(params.overwrite);
    EXPECT_EQ(converted({"in.ply"}).format, OutputFormat::Ply);
    EXPECT_EQ(converted({"in.ply", "-f", "html"}).format, OutputFormat::Html);
    EXPECT_EQ(converted({"in.ply", "out.ply", "-f", "spz"}).format, OutputFormat::Spz);
    const auto tiles = converted({"in.ply", "out.rad", "--tiles", "3x2", "--none-stream"});
    EXPECT_EQ(tiles.tiles_x, 3);
    EXPECT_EQ(tiles.tiles_y, 2);
    EXPECT_EQ(tiles.rad_chunk_layout, RadChunkLayout::Native);
}

TEST_F(ConvertCommand, LevelOfDetailFlagsFillOnlyWhatWasGiven) {
    const auto params = converted({"in.ply", "out.ssog", "--lod-levels", "6", "--lod-ratio", "0.25"});
    EXPECT_EQ(params.ssog_lod.lod_levels, 6);
    EXPECT_EQ(params.ssog_lod.lod_ratio, 0.25f);
    EXPECT_EQ(params.ssog_lod.sog_iterations, 10);
    EXPECT_EQ(params.ssog_lod.lod_chunk_count, 512);
    EXPECT_EQ(params.ssog_lod.lod_chunk_extent, 16.0f);
    EXPECT_EQ(params.ssog_lod.lod_chunk_min, 8);
    EXPECT_EQ(converted({"in.ply", "--lod-builder", "octree", "-f", "rad"}).lod_builder, RadLodBuilder::Octree);
}

TEST_F(ConvertCommand, RefusedCombinations) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "Missing input path"},
        {{"missing.ply", "--sh-degree", "4"}, "Input not found: missing.ply"},
        {{"in.ply", "--sh-degree", "4"}, "SH degree must be -1 (keep) or 0-3"},
        {{"in.ply", "--spz-version", "5"}, "--spz-version must be 3 or 4"},
        {{"in.ply", "out.ply", "-o", "out.ply"}, "Specify output either positionally or with --output"},
        {{"in.ply", "--lod-ratio", "1"}, "Invalid SSOG LOD options"},
        {{"in.ply", "out.PLY"}, "Unknown extension '.PLY'. Use --format"},
        {{"in.ply", "folder/"}, "Unknown extension ''. Use --format"},
        {{"in.ply", "-f", "PLY"}, "Invalid format 'PLY'. Use: ply, sog, ssog, spz, html, usd, usda, usdc, rad"},
        {{"in.ply", "out.rad", "--tiles", "3"}, "Invalid --tiles '3'. Use AxB, e.g. 3x2"},
        {{"in.ply", "out.ply", "--tiles", "3x2"}, "--tiles requires RAD output (--format rad)"},
        {{"in.ply", "out.rad", "--lod-builder", "Octree"}, "Invalid --lod-builder 'Octree'. Use: bhatt, octree"},
        {{"in.ply", "-f", "rad", "--stream", "--none-stream"}, "--stream and --none-stream are mutually exclusive"},
        {{"in.ply", "out.ply", "--stream"}, "--stream/--none-stream require RAD output (--format rad)"},
    };
    for (const auto& [arguments, message] : cases) {
        EXPECT_EQ(refused(arguments), message);
    }
    EXPECT_FALSE(refused({"in.ply", "a.ply", "b.ply"}).empty());
}

TEST_F(ConvertCommand, HelpIsPrintedAndSelectsHelpMode) {
    ::testing::internal::CaptureStdout();
    const auto mode = parse({"convert", "--help"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mode.has_value());
    EXPECT_TRUE(std::holds_alternative<HelpMode>(*mode));
    EXPECT_NE(out.find("SUPPORTED FORMATS:"), std::string::npos);
}

} // namespace
} // namespace vnh::core::args
