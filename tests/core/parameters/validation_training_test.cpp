// The run-level rules of TrainingParameters::validate, each broken alone, against real
// folders and files in a temporary directory; the depth folder's manifest; the order of
// the rules.

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/parameters/validation.hpp"
#include "core/path_text.hpp"

namespace vnh::core::param {
namespace {

namespace fs = std::filesystem;

class TrainingValidation : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("vnh_validation_" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "out");
        params_.dataset.data_path = root_ / "data";
        params_.dataset.output_folder = root_ / "out";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void write_file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A depth folder with the mirror export's manifest beside it.
    fs::path depth_export(const std::string& manifest) {
        const fs::path depth = root_ / "data" / "export" / "depth";
        fs::create_directories(depth);
        write_file(depth.parent_path() / "manifest.json", manifest);
        params_.optimization.q9_depth_reg.enabled = true;
        params_.optimization.q9_depth_reg.far = 10.0f;
        params_.optimization.q9_depth_reg.folder = "export/depth";
        return depth;
    }

    std::string text(const fs::path& path) const { return path_to_utf8(path); }

    fs::path root_;
    TrainingParameters params_;
};

TEST_F(TrainingValidation, DefaultsPass) {
    EXPECT_EQ(TrainingParameters{}.validate(), "");
    EXPECT_EQ(params_.validate(), "");
}

TEST_F(TrainingValidation, T1DepthFrontModeComesFirst) {
    params_.q9_depth_front_mode = "sideways";
    params_.optimization.strategy = "bad";
    EXPECT_EQ(params_.validate(), "--q9-depth-front-mode must be off, gradient or proximal");
}

TEST_F(TrainingValidation, T2OptimizationThenT3Dataset) {
    params_.optimization.strategy = "KTVL";
    params_.dataset.test_every = 0;
    EXPECT_EQ(params_.validate(), "strategy must be one of mcmc, ktvl, or igs+ (got 'KTVL')");
    params_.optimization.strategy = "ktvl";
    EXPECT_EQ(params_.validate(), "test_every must be positive (got 0)");
}

TEST_F(TrainingValidation, T4LightShareFolderResolvesAgainstDataPath) {
    params_.optimization.q9_depth_reg.light_share_folder = "light";
    EXPECT_EQ(params_.validate(), "q9 light-share folder does not exist: " + text(root_ / "data" / "light"));
    fs::create_directories(root_ / "data" / "light");
    EXPECT_EQ(params_.validate(), "");
    // A file is no folder.
    params_.optimization.q9_depth_reg.light_share_folder = "file.txt";
    write_file(root_ / "data" / "file.txt", "x");
    EXPECT_EQ(params_.validate(), "q9 light-share folder does not exist: " + text(root_ / "data" / "file.txt"));
}

TEST_F(TrainingValidation, T4RelativeFolderWithoutDataPathIsNotChecked) {
    params_.dataset.data_path.clear();
    params_.optimization.q9_depth_reg.light_share_folder = "nowhere";
    EXPECT_EQ(params_.validate(), "");
    params_.optimization.q9_depth_reg.light_share_folder = text(root_ / "absent");
    EXPECT_EQ(params_.validate(), "q9 light-share folder does not exist: " + text(root_ / "absent"));
}

TEST_F(TrainingValidation, T5SolidProtectFolder) {
    params_.optimization.q9_solid_weight = 1.0f;
    params_.optimization.q9_solid_protect_folder = "protect";
    EXPECT_EQ(params_.validate(), "q9 solid protect folder (--q9-solid-protect-folder) does not exist: " +
                                      text(root_ / "data" / "protect"));
}

TEST_F(TrainingValidation, T6UnknownNanManifestNeedsTheFlag) {
    const fs::path depth = depth_export(R"({"signature": "abc", "unknown_nan": true})");
    EXPECT_EQ(
        params_.validate(),
        "the depth folder " + text(depth) +
            " is a mirror virtual depth export with NaN = UNKNOWN depth pixels (its "
            "manifest " +
            text(depth.parent_path() / "manifest.json") +
            " says unknown_nan, --q9-mirror-virtual-depth-unknown-glass): pass --q9-depth-unknown-nan to every run "
            "that reads it (without it a NaN reads as no hit = free space)");
    params_.optimization.q9_depth_unknown_nan = true;
    EXPECT_EQ(params_.validate(), "");
}

TEST_F(TrainingValidation, T6TrailingSeparatorUsesTheFolderItself) {
    const fs::path depth = depth_export(R"({"signature": 1, "unknown_nan": true})");
    params_.optimization.q9_depth_reg.folder = "export/depth/";
    EXPECT_NE(params_.validate().find("the depth folder " + text(depth) + " is"), std::string::npos);
}

TEST_F(TrainingValidation, T6ManifestsThatDoNotAsk) {
    for (const std::string manifest :
         {R"({"unknown_nan": true})", R"({"signature": "s", "unknown_nan": false})",
          R"({"signature": "s", "unknown_nan": 1})", R"([1, 2])", "{not json", R"({"signature": "s"})"}) {
        depth_export(manifest);
        EXPECT_EQ(params_.validate(), "") << manifest;
    }
}

TEST_F(TrainingValidation, T6ReadsOnlyForDepthUsers) {
    depth_export(R"({"signature": "s", "unknown_nan": true})");
    params_.optimization.q9_depth_reg.enabled = false;
    EXPECT_EQ(params_.validate(), "");
    params_.optimization.q9_depth_seed.enabled = true;
    EXPECT_NE(params_.validate(), "");
}

TEST_F(TrainingValidation, T7NoiseCutFolder) {
    params_.optimization.q9_depth_reg.enabled = true;
    params_.optimization.q9_depth_reg.far = 10.0f;
    params_.optimization.q9_noise_cut_folder = "cut";
    EXPECT_EQ(params_.validate(),
              "q9 noise cut folder (--q9-noise-cut-folder) does not exist: " + text(root_ / "data" / "cut"));
}

TEST_F(TrainingValidation, T8SkipNormalizationNeedsInit) {
    params_.dataset.q9_skip_init_normalization = true;
    EXPECT_EQ(params_.validate(), "q9_skip_init_normalization requires --init");
    params_.init_path = "";
    EXPECT_EQ(params_.validate(), "q9_skip_init_normalization requires --init");
    params_.init_path = "points.ply";
    EXPECT_EQ(params_.validate(), "");
}

// A managed save setup that passes every rule.
void managed_saves(TrainingParameters& p) {
    p.optimization.q9_save_every = 1000;
    p.optimization.q9_save_every_output_name = "snapshot";
    p.optimization.q9_checkpoint_name = "ckpt/run.q9r";
    p.dataset.output_name = "final";
}

TEST_F(TrainingValidation, T9CheckpointMustDifferFromOutputs) {
    managed_saves(params_);
    EXPECT_EQ(params_.validate(), "");
    params_.optimization.q9_checkpoint_name = "final.ply";
    params_.optimization.q9_save_every = 0;
    params_.optimization.q9_save_every_output_name.clear();
    EXPECT_EQ(params_.validate(), "q9_checkpoint_name must differ from output_name");
}

TEST_F(TrainingValidation, T9CheckpointMustDifferFromSnapshotName) {
    managed_saves(params_);
    params_.optimization.q9_save_every_output_name = "sub/../run.q9r";
    params_.optimization.q9_checkpoint_name = "run.q9r";
    EXPECT_EQ(params_.validate(), "q9_checkpoint_name must differ from q9_save_every_output_name");
}

TEST_F(TrainingValidation, T10ManagedSaveNames) {
    managed_saves(params_);
    params_.dataset.output_name.clear();
    EXPECT_EQ(params_.validate(), "Q9 managed saves require output_name for the terminal artifact");
    params_.dataset.output_name = "final.spz";
    EXPECT_EQ(params_.validate(), "output_name must end with .ply or .q9c");
    params_.dataset.output_name = "final.Q9C";
    params_.optimization.q9_save_every_output_name = "snap.txt";
    EXPECT_EQ(params_.validate(), "q9_save_every_output_name must end with .ply or .q9c");
    params_.dataset.output_name = "same";
    params_.optimization.q9_save_every_output_name = "same.ply";
    EXPECT_EQ(params_.validate(), "Q9 managed snapshot and terminal output names must differ");
}

struct PortRow {
    std::string id;
    std::function<void(TrainingParameters&)> mutate;
    std::string expected;
};

class TrainingRule : public TrainingValidation, public ::testing::WithParamInterface<PortRow> {};

TEST_P(TrainingRule, ReportsExactMessage) {
    GetParam().mutate(params_);
    EXPECT_EQ(params_.validate(), GetParam().expected);
}

RenderPathConfig render(std::int32_t width, std::int32_t height, std::int32_t fps = 30, std::int32_t crf = 18) {
    RenderPathConfig r;
    r.width = width;
    r.height = height;
    r.fps = fps;
    r.crf = crf;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TrainingRule,
    ::testing::Values(
        PortRow{"T11", [](auto& p) { p.server.tcp_server_connection_port = 0; },
                "tcp_server_connection_port must be -1 or within [1, 65535] (got 0)"},
        PortRow{"T11_pass", [](auto& p) { p.server.tcp_server_connection_port = 65535; }, ""},
        PortRow{"T12", [](auto& p) { p.server.tcp_broadcast_connection_port = 65536; },
                "tcp_broadcast_connection_port must be -1 or within [1, 65535] (got 65536)"},
        PortRow{"T13", [](auto& p) { p.mcp_port = -1; }, "mcp_port must be within [1, 65535] (got -1)"},
        PortRow{"T14_odd", [](auto& p) { p.render_path = render(1921, 1080); },
                "render dimensions must be positive and even (got 1921x1080)"},
        PortRow{"T14_zero", [](auto& p) { p.render_path = render(0, 1080); },
                "render dimensions must be positive and even (got 0x1080)"},
        PortRow{"T14_pixels", [](auto& p) { p.render_path = render(65536, 65536); },
                "render pixel count exceeds signed-int limits (got 65536x65536)"},
        PortRow{"T14_fps", [](auto& p) { p.render_path = render(1920, 1080, 0); },
                "render fps must be positive (got 0)"},
        PortRow{"T14_crf", [](auto& p) { p.render_path = render(1920, 1080, 30, -1); },
                "render crf must be within [0, 51] (got -1)"},
        PortRow{"T14_pass", [](auto& p) { p.render_path = render(1920, 1080, 30, 51); }, ""},
        PortRow{"T15", [](auto& p) { p.freeze_lr_scale = 1.5f; }, "freeze_lr_scale must be within [0, 1] (got 1.5)"},
        PortRow{"T16_resume",
                [](auto& p) {
                    p.add_splat_paths = {"a.ply"};
                    p.resume_checkpoint_path = "x.resume";
                },
                "--add-splat cannot be used together with --resume"},
        PortRow{"T16_freeze",
                [](auto& p) {
                    p.add_splat_paths = {"a.ply", "b.ply"};
                    p.add_splat_freeze = {true};
                },
                "--add-splat freeze metadata is inconsistent"},
        PortRow{"T16_empty", [](auto& p) { p.add_splat_paths = {""}; }, "--add-splat path cannot be empty"},
        PortRow{"T16_missing", [](auto& p) { p.add_splat_paths = {"/nonexistent/vnh/a.ply"}; },
                "Added splat does not exist: '/nonexistent/vnh/a.ply'"},
        PortRow{"T17",
                [](auto& p) {
                    p.resume_checkpoint_path = "x.resume";
                    p.resume_project_path = "x.varn";
                },
                "Only one resume source may be active"},
        PortRow{"T18",
                [](auto& p) {
                    p.project_path = "x.varn";
                    p.resume_checkpoint_path = "x.resume";
                },
                "A project path and --resume are mutually exclusive"},
        PortRow{"T19",
                [](auto& p) {
                    p.data_project_path = "x.varn";
                    p.resume_project_path = "x.varn";
                },
                "--data-path project.varn and --resume are mutually exclusive"},
        PortRow{"T20_extension", [](auto& p) { p.project_path = "scene.vrn"; },
                "The project path must reference a .varn file"},
        PortRow{"T20_upper_case_passes", [](auto& p) { p.project_path = "scene.VARN"; }, ""},
        PortRow{"T20_temporary", [](auto& p) { p.project_path = "folder/scene.project-write.7.tmp.varn"; },
                "This path is not a published Varnholt project. Open 'folder/scene.varn' instead."},
        PortRow{"T20_unknown_artifact", [](auto& p) { p.project_path = "folder/x.autosave.varn"; },
                "'x.autosave.varn' is not a published Varnholt project (temporary, autosave, or recovery artifact)."},
        PortRow{"T21", [](auto& p) { p.resume_project_path = "scene.resume"; },
                "The resume project must reference a .varn file"},
        PortRow{"T22_zero", [](auto& p) { p.save_project_at_iter = 0; }, "--save-project-at-iter must be positive"},
        PortRow{"T22_beyond", [](auto& p) { p.save_project_at_iter = 30001; },
                "--save-project-at-iter cannot exceed the training iteration limit"},
        PortRow{"T22_extension",
                [](auto& p) {
                    p.save_project_at_iter = 100;
                    p.save_project_path = "out.VARN";
                },
                "--save-project-path must end in .varn"},
        PortRow{"T22_pass",
                [](auto& p) {
                    p.save_project_at_iter = 30000;
                    p.save_project_path = "out.varn";
                },
                ""},
        PortRow{"T22_path_alone", [](auto& p) { p.save_project_path = "out.varn"; },
                "--save-project-path requires --save-project-at-iter"},
        PortRow{"T23_no_path",
                [](auto& p) {
                    p.optimization.use_ppisp = true;
                    p.optimization.ppisp_freeze_from_sidecar = true;
                },
                "PPISP sidecar freeze requires a sidecar path"},
        PortRow{"T23_missing",
                [](auto& p) {
                    p.optimization.use_ppisp = true;
                    p.optimization.ppisp_freeze_from_sidecar = true;
                    p.optimization.ppisp_sidecar_path = "/nonexistent/vnh/ppisp.bin";
                },
                "PPISP sidecar does not exist: '/nonexistent/vnh/ppisp.bin'"},
        PortRow{"T23_skipped_when_resuming",
                [](auto& p) {
                    p.optimization.use_ppisp = true;
                    p.optimization.ppisp_freeze_from_sidecar = true;
                    p.resume_checkpoint_path = "x.resume";
                },
                ""},
        PortRow{"order_T11_before_T15",
                [](auto& p) {
                    p.freeze_lr_scale = -1.0f;
                    p.server.tcp_server_connection_port = 0;
                },
                "tcp_server_connection_port must be -1 or within [1, 65535] (got 0)"},
        PortRow{"order_T16_before_T17",
                [](auto& p) {
                    p.add_splat_paths = {"a.ply"};
                    p.resume_checkpoint_path = "x.resume";
                    p.resume_project_path = "x.varn";
                },
                "--add-splat cannot be used together with --resume"},
        PortRow{"order_T8_before_T11",
                [](auto& p) {
                    p.server.tcp_server_connection_port = 0;
                    p.dataset.q9_skip_init_normalization = true;
                },
                "q9_skip_init_normalization requires --init"}),
    [](const ::testing::TestParamInfo<PortRow>& info) { return info.param.id; });

TEST_F(TrainingValidation, T16ExistingAddedSplatsPass) {
    write_file(root_ / "a.ply", "ply");
    params_.add_splat_paths = {root_ / "a.ply"};
    params_.add_splat_freeze = {};
    EXPECT_EQ(params_.validate(), "");
    params_.add_splat_paths.push_back(root_ / "b.ply");
    EXPECT_EQ(params_.validate(), "Added splat does not exist: '" + text(root_ / "b.ply") + "'");
}

TEST_F(TrainingValidation, T16OtherFileSystemErrorsEscape) {
    // A path below a file: ENOTDIR is reported as "not found" by the library, so use an
    // over-long name, which the existence query reports as an error.
    params_.add_splat_paths = {root_ / std::string(5000, 'a')};
    EXPECT_THROW(static_cast<void>(params_.validate()), fs::filesystem_error);
}

TEST_F(TrainingValidation, T23ExistingSidecarPasses) {
    write_file(root_ / "ppisp.bin", "x");
    params_.optimization.use_ppisp = true;
    params_.optimization.ppisp_freeze_from_sidecar = true;
    params_.optimization.ppisp_sidecar_path = root_ / "ppisp.bin";
    EXPECT_EQ(params_.validate(), "");
}

} // namespace
} // namespace vnh::core::param
