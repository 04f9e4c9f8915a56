#include "core/parameters/mode_parameters.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vnh::core::ExportFormat;
using vnh::core::export_format_from_text;
using vnh::core::export_format_name;
using vnh::core::Mesh2SplatOptions;
using vnh::core::ProvenanceStamp;
using namespace vnh::core::param;

TEST(ModeParametersTest, ConvertDefaults) {
    const ConvertParameters p;
    EXPECT_TRUE(p.input_path.empty());
    EXPECT_TRUE(p.output_path.empty());
    EXPECT_EQ(p.format, ExportFormat::Ply);
    EXPECT_EQ(p.sh_degree, 3);
    EXPECT_EQ(p.ssog_lod, SsogLodSettings{});
    EXPECT_EQ(p.spz_version, 4);
    EXPECT_EQ(p.tiles_x, 1);
    EXPECT_EQ(p.tiles_y, 1);
    EXPECT_EQ(p.lod_builder, RadLodBuilder::Bhatt);
    EXPECT_EQ(p.rad_chunk_layout, RadChunkLayout::Streamable);
    EXPECT_FALSE(p.overwrite);
    EXPECT_TRUE(p.embed_provenance);
    EXPECT_FALSE(p.flip_yz);
}

TEST(ModeParametersTest, Mesh2SplatDefaults) {
    const Mesh2SplatParameters p;
    EXPECT_EQ(p.format, ExportFormat::Ply);
    EXPECT_EQ(p.formats, std::vector<ExportFormat>{ExportFormat::Ply});
    EXPECT_EQ(p.options.resolution, 1024);
    EXPECT_FLOAT_EQ(p.options.sigma, 0.65f);
    EXPECT_EQ(p.options.extra0, 0.0f);
    EXPECT_EQ(p.options.extra1, 0.0f);
    EXPECT_EQ(p.options.extra2, 1.0f);
    EXPECT_FLOAT_EQ(p.options.extra3, 0.7f);
    EXPECT_FLOAT_EQ(p.options.extra4, 0.4f);
    EXPECT_EQ(p.spz_version, 4);
    EXPECT_TRUE(p.embed_provenance);
    EXPECT_FALSE(p.overwrite);
}

TEST(ModeParametersTest, PreprocessDefaults) {
    const PreprocessParameters p;
    EXPECT_EQ(p.images, "images");
    EXPECT_EQ(p.mode, PreprocessOutputMode::Both);
    EXPECT_EQ(p.inference_backend, InferenceBackend::Native);
    EXPECT_EQ(p.max_side, 518);
    EXPECT_EQ(p.num_tokens, 1800);
    EXPECT_EQ(p.threads, 0);
    EXPECT_EQ(p.png_compression, 1);
    EXPECT_EQ(p.bit_depth, 16);
    EXPECT_FALSE(p.overwrite || p.no_download || p.download_only);
    EXPECT_TRUE(p.image_paths.empty());
    EXPECT_EQ(p.normals_folder, "normals");
}

TEST(ModeParametersTest, RecordsAreValues) {
    ConvertParameters a;
    a.input_path = "in.ply";
    a.ssog_lod.lod_levels = 6;
    ConvertParameters b = a;
    EXPECT_EQ(a, b);
    b.ssog_lod.lod_levels = 2;
    EXPECT_NE(a, b);
    ConvertParameters moved = std::move(b);
    EXPECT_EQ(moved.ssog_lod.lod_levels, 2);

    ProvenanceStamp stamp;
    stamp.strategy = "mcmc";
    ProvenanceStamp copy;
    copy = stamp;
    copy = copy; // self-assignment keeps the value
    EXPECT_EQ(copy.strategy, "mcmc");
    EXPECT_EQ(copy.iteration, -1);
}

TEST(ModeParametersTest, FormatWordsAndExtensions) {
    const std::pair<const char*, ExportFormat> words[] = {
        {"ply", ExportFormat::Ply},   {"sog", ExportFormat::Sog},   {"ssog", ExportFormat::Ssog},
        {"spz", ExportFormat::Spz},   {"html", ExportFormat::Html}, {"usd", ExportFormat::Usd},
        {"usda", ExportFormat::Usda}, {"usdc", ExportFormat::Usdc}, {"rad", ExportFormat::Rad},
    };
    for (const auto& [word, format] : words) {
        EXPECT_EQ(export_format_from_text(word), format) << word;
        EXPECT_EQ(export_format_from_text(std::string(".") + word), format) << word;
        EXPECT_EQ(export_format_name(format), word);
    }
    for (const char* bad : {"", ".", "PLY", "..ply", "ply ", "obj"}) {
        EXPECT_FALSE(export_format_from_text(bad)) << bad;
    }
}

TEST(ModeParametersTest, ModeWords) {
    EXPECT_EQ(preprocess_output_mode_from_text("depth"), PreprocessOutputMode::Depth);
    EXPECT_EQ(preprocess_output_mode_from_text("normal"), PreprocessOutputMode::Normals);
    EXPECT_EQ(preprocess_output_mode_from_text("normals"), PreprocessOutputMode::Normals);
    EXPECT_EQ(preprocess_output_mode_from_text("both"), PreprocessOutputMode::Both);
    EXPECT_FALSE(preprocess_output_mode_from_text("Both"));
    EXPECT_EQ(inference_backend_from_text("native"), InferenceBackend::Native);
    EXPECT_EQ(inference_backend_from_text("auto"), InferenceBackend::Native);
    EXPECT_FALSE(inference_backend_from_text("onnx"));
    EXPECT_EQ(rad_lod_builder_from_text("bhatt"), RadLodBuilder::Bhatt);
    EXPECT_EQ(rad_lod_builder_from_text("octree"), RadLodBuilder::Octree);
    EXPECT_FALSE(rad_lod_builder_from_text("kd"));
}

TEST(SsogLodTest, NothingGivenKeepsTheDefaultsAndPasses) {
    ConvertParameters p;
    EXPECT_TRUE(apply_ssog_lod(SsogLodOverrides{}, p));
    EXPECT_EQ(p.ssog_lod.sog_iterations, 10);
    EXPECT_EQ(p.ssog_lod.lod_levels, 4);
    EXPECT_EQ(p.ssog_lod.lod_ratio, 0.5f);
    EXPECT_EQ(p.ssog_lod.lod_chunk_count, 512);
    EXPECT_EQ(p.ssog_lod.lod_chunk_extent, 16.0f);
    EXPECT_EQ(p.ssog_lod.lod_chunk_min, 8);
}

TEST(SsogLodTest, BoundsOfEachValue) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        SsogLodOverrides given;
        bool valid;
    };
    const Case cases[] = {
        {"levels 8", {.lod_levels = 8}, true},
        {"levels 9", {.lod_levels = 9}, false},
        {"levels 0", {.lod_levels = 0}, false},
        {"ratio 0", {.lod_ratio = 0.0f}, false},
        {"ratio 1", {.lod_ratio = 1.0f}, false},
        {"ratio 0.999", {.lod_ratio = 0.999f}, true},
        {"ratio nan", {.lod_ratio = nan}, false},
        {"ratio inf", {.lod_ratio = inf}, false},
        {"extent nan", {.lod_chunk_extent = nan}, false},
        {"extent inf", {.lod_chunk_extent = inf}, false},
        {"extent 0", {.lod_chunk_extent = 0.0f}, false},
        {"chunk min 0", {.lod_chunk_min = 0}, true},
        {"chunk min -1", {.lod_chunk_min = -1}, false},
        {"chunk count 0", {.lod_chunk_count = 0}, false},
        {"iterations 0", {.sog_iterations = 0}, false},
        {"iterations 1", {.sog_iterations = 1}, true},
    };
    for (const Case& c : cases) {
        SsogLodSettings settings;
        EXPECT_EQ(apply_ssog_lod(c.given, settings), c.valid) << c.name;
    }
}

TEST(SsogLodTest, RefusedValuesStayInTheTarget) {
    Mesh2SplatParameters mesh;
    EXPECT_FALSE(apply_ssog_lod(SsogLodOverrides{.lod_levels = 9, .lod_chunk_min = 3}, mesh));
    EXPECT_EQ(mesh.ssog_lod.lod_levels, 9);
    EXPECT_EQ(mesh.ssog_lod.lod_chunk_min, 3);

    TrainingParameters training;
    EXPECT_TRUE(apply_ssog_lod(SsogLodOverrides{.sog_iterations = 20, .lod_ratio = 0.25f}, training));
    EXPECT_EQ(training.ssog_lod.sog_iterations, 20);
    EXPECT_EQ(training.ssog_lod.lod_ratio, 0.25f);
    EXPECT_EQ(training.ssog_lod.lod_levels, 4);
}

} // namespace
