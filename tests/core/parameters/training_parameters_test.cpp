#include "core/parameters/training_parameters.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/parameters/checkpoint_params_json.hpp"
#include "core/parameters/image_load_params.hpp"

namespace {

using json = nlohmann::json;
using vnh::core::ExportFormat;
using vnh::core::parse_checkpoint_params_json;
using vnh::core::write_checkpoint_params_json;
using vnh::core::param::DatasetConfig;
using vnh::core::param::LoadingParams;
using vnh::core::param::OptimizationParameters;
using vnh::core::param::RenderPathConfig;
using vnh::core::param::ServerConfig;
using vnh::core::param::SsogLodSettings;
using vnh::core::param::TrainingParameters;
using ::testing::HasSubstr;

TEST(TrainingRecordsTest, DatasetDefaults) {
    const DatasetConfig d;
    EXPECT_EQ(d.images, "images");
    EXPECT_EQ(d.centralize_dataset, "off");
    EXPECT_EQ(d.resize_factor, -1);
    EXPECT_EQ(d.q9_train_pixel_stride, 1);
    EXPECT_EQ(d.test_every, 8);
    EXPECT_EQ(d.timelapse_every, 50);
    EXPECT_EQ(d.max_width, 3840);
    EXPECT_EQ(d.min_track_length, 0);
    EXPECT_EQ(d.mask_threshold, 0.5f);
    EXPECT_FALSE(d.output_folder_explicit || d.invert_masks || d.q9_assume_non_jpeg_alpha ||
                 d.q9_premultiply_rgb_by_mask || d.q9_trust_image_metadata || d.norm_input ||
                 d.q9_skip_init_normalization);
    EXPECT_TRUE(d.data_path.empty() && d.output_folder.empty() && d.mask_folder.empty());
    const LoadingParams& l = d.loading_params;
    EXPECT_TRUE(l.use_cpu_memory);
    EXPECT_EQ(l.min_cpu_free_memory_ratio, 0.1f);
    EXPECT_EQ(l.min_cpu_free_GB, 1.0f);
    EXPECT_TRUE(l.print_cache_status);
    EXPECT_EQ(l.print_status_freq_num, 500);
    EXPECT_FALSE(l.use_16bit_color);
}

TEST(TrainingRecordsTest, ServerRenderAndTrainingDefaults) {
    const ServerConfig s;
    EXPECT_EQ(s.tcp_server_connection_port, -1);
    EXPECT_EQ(s.tcp_broadcast_connection_port, -1);
    EXPECT_FALSE(s.tcp_connection);

    const RenderPathConfig r;
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    EXPECT_EQ(r.fps, 30);
    EXPECT_EQ(r.crf, 18);
    EXPECT_TRUE(r.embed_provenance);

    const TrainingParameters t;
    EXPECT_FALSE(t.render_path.has_value());
    EXPECT_FALSE(t.resume_checkpoint_path || t.resume_project_path || t.project_path || t.data_project_path);
    EXPECT_FALSE(t.iterations_explicit || t.q9_max_init_pc_explicit);
    EXPECT_TRUE(t.embed_provenance);
    EXPECT_EQ(t.freeze_lr_scale, 0.0f);
    EXPECT_TRUE(t.export_formats.empty());
    EXPECT_EQ(t.ssog_lod, (SsogLodSettings{10, 4, 0.5f, 512, 16.0f, 8}));
    EXPECT_TRUE(t.explicit_overrides.empty());
    EXPECT_EQ(t.optimization, OptimizationParameters{});
}

TEST(TrainingRecordsTest, CopiesKeepOptionalsAsTheyAre) {
    TrainingParameters engaged;
    engaged.render_path = RenderPathConfig{};
    engaged.render_path->width = 640;
    engaged.export_formats = {ExportFormat::Spz, ExportFormat::Ssog};
    const TrainingParameters copy = engaged;
    ASSERT_TRUE(copy.render_path.has_value());
    EXPECT_EQ(copy.render_path->width, 640);
    EXPECT_EQ(copy, engaged);

    const TrainingParameters empty;
    const TrainingParameters empty_copy = empty;
    EXPECT_FALSE(empty_copy.render_path.has_value());
    EXPECT_FALSE(empty_copy.mcp_port.has_value());
    EXPECT_FALSE(empty_copy.init_path.has_value());
}

TEST(TrainingRecordsTest, MovingEmptiesTheAddSplatLists) {
    TrainingParameters source;
    source.add_splat_paths = {"a.ply", "b.ply"};
    source.add_splat_freeze = {true, false};
    TrainingParameters target = std::move(source);
    EXPECT_EQ(target.add_splat_paths.size(), 2u);
    EXPECT_TRUE(source.add_splat_paths.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is the subject
    EXPECT_EQ(source.add_splat_paths.size(), source.add_splat_freeze.size());

    TrainingParameters assigned;
    assigned = std::move(target);
    EXPECT_TRUE(target.add_splat_paths.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(target.add_splat_freeze.empty()); // NOLINT(bugprone-use-after-move)
}

TEST(TrainingRecordsTest, ImageLoadRequestDefaults) {
    const vnh::core::ImageLoadParams request;
    EXPECT_EQ(request.resize_factor, -1);
    EXPECT_EQ(request.max_width, 0);
    EXPECT_EQ(request.cuda_stream, nullptr);
    EXPECT_FALSE(request.output_uint8);
    EXPECT_FALSE(request.skip_cache);
}

DatasetConfig sample_dataset() {
    DatasetConfig d;
    d.data_path = "/data/scene \xC3\xA4";
    d.output_folder = "out";
    d.output_name = "final";
    d.images = "images_2";
    d.mask_folder = "masks";
    d.resize_factor = 2;
    d.q9_train_pixel_stride = 4;
    d.test_every = 5;
    d.timelapse_images = {"a.jpg", "b.jpg"};
    d.timelapse_every = 9;
    d.max_width = 0;
    d.min_track_length = 3;
    d.loading_params.use_cpu_memory = false;
    d.loading_params.min_cpu_free_GB = 2.5f;
    d.loading_params.print_status_freq_num = 7;
    d.loading_params.use_16bit_color = true;
    d.invert_masks = true;
    d.mask_threshold = 0.1f;
    d.q9_assume_non_jpeg_alpha = true;
    d.q9_premultiply_rgb_by_mask = true;
    d.q9_trust_image_metadata = true;
    d.norm_input = true;
    d.q9_skip_init_normalization = true;
    return d;
}

TEST(DatasetJsonTest, RoundTripsEveryKeyedField) {
    const DatasetConfig d = sample_dataset();
    const json document = d.to_json();
    EXPECT_EQ(document.size(), 20u);
    EXPECT_EQ(document.at("data_path"), "/data/scene \xC3\xA4");
    EXPECT_FALSE(document.contains("centralize_dataset"));
    EXPECT_FALSE(document.contains("output_folder_explicit"));
    EXPECT_EQ(DatasetConfig::from_json(document), d);

    const json defaults = DatasetConfig{}.to_json();
    EXPECT_FALSE(defaults.contains("mask_folder"));
    EXPECT_FALSE(defaults.contains("output_name"));
    EXPECT_EQ(defaults.size(), 18u);
}

TEST(DatasetJsonTest, EachRequiredKeyMustBePresent) {
    const json complete = DatasetConfig{}.to_json();
    for (const char* key : {"data_path", "images", "resize_factor", "max_width", "test_every", "output_folder"}) {
        json document = complete;
        document.erase(key);
        try {
            static_cast<void>(DatasetConfig::from_json(document));
            ADD_FAILURE() << key << " was not required";
        } catch (const json::out_of_range& error) {
            EXPECT_EQ(error.id, 403);
            EXPECT_THAT(error.what(), HasSubstr(std::string("key '") + key + "' not found"));
        }
    }
}

TEST(DatasetJsonTest, TypesAreChecked) {
    json document = DatasetConfig{}.to_json();
    document["timelapse_images"] = "a.jpg";
    try {
        static_cast<void>(DatasetConfig::from_json(document));
        FAIL() << "expected an exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 302);
        EXPECT_THAT(error.what(), HasSubstr("type must be array, but is string"));
    }
    document = DatasetConfig{}.to_json();
    document["loading_params"] = "none";
    EXPECT_EQ(DatasetConfig::from_json(document).loading_params, LoadingParams{});
}

TEST(LoadingJsonTest, LegacyEightBitSwitch) {
    EXPECT_FALSE(LoadingParams::from_json(json{{"use_8bit_color", true}}).use_16bit_color);
    EXPECT_TRUE(LoadingParams::from_json(json{{"use_8bit_color", false}}).use_16bit_color);
    EXPECT_FALSE(LoadingParams::from_json(json{{"use_16bit_color", false}, {"use_8bit_color", false}}).use_16bit_color);
    EXPECT_EQ(LoadingParams::from_json(json::array()), LoadingParams{});
}

TEST(ServerJsonTest, ReadsPresentKeys) {
    EXPECT_EQ(ServerConfig::from_json(json::object()), ServerConfig{});
    ServerConfig s;
    s.tcp_server_connection_port = 9000;
    s.tcp_connection = true;
    EXPECT_EQ(ServerConfig::from_json(s.to_json()), s);
    EXPECT_EQ(s.to_json().size(), 3u);
}

TrainingParameters sample_training() {
    TrainingParameters t;
    t.optimization = OptimizationParameters::mcmc_defaults();
    t.optimization.iterations = 777;
    t.dataset = sample_dataset();
    t.init_path = "init.ply";
    t.view_paths = {"v1.ply"};
    t.import_cameras_path = "sparse/0";
    t.add_splat_paths = {"add1.ply", "add2.ply"};
    t.add_splat_freeze = {true, false};
    t.freeze_lr_scale = 0.25f;
    t.exclude_frozen_add_splats_from_export = true;
    t.disabled_camera_uids = {3, -4};
    return t;
}

TEST(CheckpointParamsJsonTest, WritesSetMembersAndReadsThemBack) {
    const TrainingParameters t = sample_training();
    const std::string text = write_checkpoint_params_json(t);
    const json document = json::parse(text);
    EXPECT_EQ(document.size(), 10u);
    EXPECT_FALSE(document.contains("server"));
    EXPECT_EQ(text, document.dump()); // compact, keys sorted

    const TrainingParameters read = parse_checkpoint_params_json(text, TrainingParameters{});
    EXPECT_EQ(read, t);

    const json minimal = json::parse(write_checkpoint_params_json(TrainingParameters{}));
    EXPECT_EQ(minimal.size(), 2u);
    EXPECT_TRUE(minimal.contains("optimization"));
    EXPECT_TRUE(minimal.contains("dataset"));
}

TEST(CheckpointParamsJsonTest, MembersNotInTheDocumentKeepTheBase) {
    TrainingParameters base;
    base.safe_mode = true;
    base.freeze_lr_scale = 0.5f;
    base.server.tcp_connection = true;
    json document;
    document["optimization"] = OptimizationParameters{}.to_json();
    document["server"] = json{{"tcp_server_connection_port", 7}};
    document["freeze_lr_scale"] = 1;
    const TrainingParameters read = parse_checkpoint_params_json(document.dump(), base);
    EXPECT_TRUE(read.safe_mode);
    EXPECT_EQ(read.freeze_lr_scale, 1.0f);
    EXPECT_EQ(read.server.tcp_server_connection_port, 7);
    EXPECT_FALSE(read.server.tcp_connection); // the server object replaces the whole section
}

TEST(CheckpointParamsJsonTest, DocumentWithoutOptimizationIsReadAsOptimization) {
    json document = OptimizationParameters{}.to_json();
    document["iterations"] = 4321;
    document["dataset"] = "ignored";
    document["freeze_lr_scale"] = 0.75;
    const TrainingParameters read = parse_checkpoint_params_json(document.dump(), TrainingParameters{});
    EXPECT_EQ(read.optimization.iterations, 4321u);
    EXPECT_EQ(read.freeze_lr_scale, 0.0f);
    EXPECT_EQ(read.dataset, DatasetConfig{});
}

TEST(CheckpointParamsJsonTest, AddSplatListsMustMatch) {
    json document;
    document["optimization"] = OptimizationParameters{}.to_json();
    document["add_splat_paths"] = {"a.ply", "b.ply"};
    document["add_splat_freeze"] = {true};
    try {
        static_cast<void>(parse_checkpoint_params_json(document.dump(), TrainingParameters{}));
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid checkpoint parameters: add_splat_freeze count does not match add_splat_paths");
    }
    document.erase("add_splat_freeze");
    EXPECT_EQ(parse_checkpoint_params_json(document.dump(), TrainingParameters{}).add_splat_paths.size(), 2u);
    document["add_splat_freeze"] = json::array();
    EXPECT_NO_THROW(static_cast<void>(parse_checkpoint_params_json(document.dump(), TrainingParameters{})));
}

TEST(CheckpointParamsJsonTest, PathListsAcceptASingleStringOrNull) {
    json document;
    document["optimization"] = OptimizationParameters{}.to_json();
    document["view_paths"] = "one.ply";
    document["add_splat_paths"] = nullptr;
    const TrainingParameters read = parse_checkpoint_params_json(document.dump(), TrainingParameters{});
    EXPECT_EQ(read.view_paths, std::vector<std::filesystem::path>{"one.ply"});
    EXPECT_TRUE(read.add_splat_paths.empty());

    document["view_paths"] = {"one.ply", 2};
    EXPECT_THROW(static_cast<void>(parse_checkpoint_params_json(document.dump(), TrainingParameters{})),
                 json::type_error);
}

TEST(CheckpointParamsJsonTest, BadValuesThrowTheLibraryErrors) {
    json document;
    document["optimization"] = OptimizationParameters{}.to_json();
    document["freeze_lr_scale"] = "half";
    try {
        static_cast<void>(parse_checkpoint_params_json(document.dump(), TrainingParameters{}));
        FAIL() << "expected an exception";
    } catch (const json::type_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("type must be number, but is string"));
    }
    document["freeze_lr_scale"] = true;
    EXPECT_EQ(parse_checkpoint_params_json(document.dump(), TrainingParameters{}).freeze_lr_scale, 1.0f);
    document["disabled_camera_uids"] = 5;
    EXPECT_THROW(static_cast<void>(parse_checkpoint_params_json(document.dump(), TrainingParameters{})),
                 json::type_error);
    EXPECT_THROW(static_cast<void>(parse_checkpoint_params_json("{\"optimization\": {}, /* c */}", TrainingParameters{})),
                 json::parse_error);
}

} // namespace
