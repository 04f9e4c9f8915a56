#pragma once

// The field table of OptimizationParameters in declaration order (rows as in
// field_table.hpp, with the property column). A row whose JSON rule is Registered is one
// of the 95 properties of the "optimization" group; its `order` is its registration
// position, its `id` the property id where that differs from the field name (the field
// name stays the JSON key). Property defaults come from the ktvl preset, not from this
// table's defaults.

#include "core/parameters/field_table.hpp"
#include "core/parameters/q9_cli_training_fields.hpp"

namespace vnh::core::param::table {

inline constexpr EnumOptionSpec kMaskModeOptions[] = {
    {"none", "training.options.mask.none", 0, "None"},
    {"segment", "training.options.mask.segment", 1, "Segment"},
    {"ignore", "training.options.mask.ignore", 2, "Ignore"},
    {"segment_and_ignore", "training.options.mask.segment_and_ignore", 3, "SegmentAndIgnore"},
    {"alpha_consistent", "training.options.mask.alpha_consistent", 4, "AlphaConsistent"},
};

inline constexpr EnumOptionSpec kNormalLossSpaceOptions[] = {
    {"auto", "training.options.normal_loss_space.auto", 0, "Auto"},
    {"camera-opencv", "training.options.normal_loss_space.camera_opencv", 1, "Camera (OpenCV)"},
    {"camera-opengl", "training.options.normal_loss_space.camera_opengl", 2, "Camera (OpenGL)"},
    {"world", "training.options.normal_loss_space.world", 3, "World"},
};

inline constexpr EnumOptionSpec kDensifyErrorMapOptions[] = {
    {"ssim", "training.options.densify_error_map.ssim", 0, "Ssim"},
    {"ssim_cs", "training.options.densify_error_map.ssim_cs", 1, "SsimCs"},
};

// Skybox (4) is no choice of the property; the JSON form spells it "skybox" by name.
inline constexpr EnumOptionSpec kBackgroundModeOptions[] = {
    {"solid_color", "training.options.bg.color", 0, "SolidColor"},
    {"modulation", "training.options.bg.modulation", 1, "Modulation"},
    {"image", "training.options.bg.image", 2, "Image"},
    {"random", "training.options.bg.random", 3, "Random"},
};

inline constexpr std::uint32_t kLr = 0x02;
inline constexpr std::uint32_t kAdvancedLr = 0x22;
inline constexpr std::uint32_t kStructural = 0x04;
inline constexpr std::uint32_t kAdvanced = 0x20;
inline constexpr std::uint32_t kRunOption = 0x01;

} // namespace vnh::core::param::table

// clang-format off
#define VNH_OPTIMIZATION_FIELDS(X) \
    /* training length and learning rates */ \
    X(std::uint64_t, iterations, 30000, Registered, kPlain, (PropSpec{.order = 1, \
        .name = "Max Iterations", .description = "Maximum number of training iterations", \
        .min = 1, .max = 1000000, .step = 100, .precision = 0, .required = true, \
        .label_key = "training_params.iterations", .tooltip_key = "training.tooltip.iterations"})) \
    X(std::uint64_t, sh_degree_interval, 1000, Registered, kPlain, (PropSpec{.order = 3, \
        .name = "SH Interval", .description = "Iterations between SH degree increases", \
        .min = 100, .max = 10000, .step = 100, .precision = 0, \
        .label_key = "training.refinement.sh_upgrade_every", .tooltip_key = "training.tooltip.sh_upgrade_every"})) \
    X(float, means_lr, 1.6e-5f, Registered, kNone, (PropSpec{.order = 5, \
        .name = "Position LR", .description = "Learning rate for gaussian positions", \
        .min = 0, .max = 0.001, .step = 0.000001, .precision = 6, .flags = kLr, .required = true, \
        .label_key = "training.opt.lr.position", .tooltip_key = "training.tooltip.lr_position"})) \
    X(float, means_lr_end, 1.6e-7f, Registered, kNone, (PropSpec{.order = 6, \
        .name = "Position LR End", .description = "Target learning rate for gaussian positions at the end of the schedule", \
        .min = 0, .max = 0.001, .step = 0.00000001, .precision = 8, .flags = kAdvancedLr, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.means_lr_end", .tooltip_key = "training.tooltip.means_lr_end"})) \
    X(float, shs_lr, 0.0025f, Registered, kNone, (PropSpec{.order = 7, \
        .name = "SH LR", .description = "Learning rate for spherical harmonics coefficients", \
        .min = 0, .max = 0.1, .step = 0.0001, .precision = 4, .flags = kLr, .required = true, \
        .label_key = "training.opt.lr.sh", .tooltip_key = "training.tooltip.lr_sh"})) \
    X(float, opacity_lr, 0.025f, Registered, kNone, (PropSpec{.order = 8, \
        .name = "Opacity LR", .description = "Learning rate for gaussian opacities", \
        .min = 0, .max = 1, .step = 0.001, .precision = 4, .flags = kLr, .required = true, \
        .label_key = "training.opt.lr.opacity", .tooltip_key = "training.tooltip.lr_opacity"})) \
    X(float, scaling_lr, 0.005f, Registered, kNone, (PropSpec{.order = 9, \
        .name = "Scaling LR", .description = "Learning rate for gaussian scales", \
        .min = 0, .max = 0.1, .step = 0.0001, .precision = 4, .flags = kLr, .required = true, \
        .label_key = "training.opt.lr.scaling", .tooltip_key = "training.tooltip.lr_scaling"})) \
    X(float, scaling_lr_end, 0.005f, Registered, kNone, (PropSpec{.order = 10, \
        .name = "Scaling LR End", .description = "Target learning rate for gaussian scales at the end of the schedule", \
        .min = 0, .max = 0.1, .step = 0.00001, .precision = 6, .flags = kAdvancedLr, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.scaling_lr_end", .tooltip_key = "training.tooltip.scaling_lr_end"})) \
    X(float, rotation_lr, 0.001f, Registered, kNone, (PropSpec{.order = 11, \
        .name = "Rotation LR", .description = "Learning rate for gaussian rotations", \
        .min = 0, .max = 0.1, .step = 0.0001, .precision = 4, .flags = kLr, .required = true, \
        .label_key = "training.opt.lr.rotation", .tooltip_key = "training.tooltip.lr_rotation"})) \
    X(float, q9_lr_schedule_start_fraction, 0.0f, Always, kNone) \
    X(float, q9_lr_schedule_end_fraction, 1.0f, Always, kNone) \
    X(float, cropbox_lr_scale, 0.1f, Registered, kNone, (PropSpec{.order = 12, \
        .name = "Rejected splat LR scale", \
        .description = "Scales Adam steps and refinement signals for rejected splats; strategy noise, decay, and resets remain active", \
        .min = 0, .max = 1, .step = 0.01, .precision = 3, .flags = kAdvancedLr, \
        .label_key = "training.advanced.cropbox_lr_scale", .tooltip_key = "training.tooltip.cropbox_lr_scale"})) \
    X(float, cropbox_loss_weight, 0.1f, Registered, kNone, (PropSpec{.order = 13, \
        .name = "Outside ROI loss weight", .description = "Scales pixel losses for camera rays outside the active crop box", \
        .min = 0, .max = 1, .step = 0.01, .precision = 3, .flags = kAdvancedLr, \
        .label_key = "training.advanced.cropbox_loss_weight", .tooltip_key = "training.tooltip.cropbox_loss_weight"})) \
    X(float, lambda_dssim, 0.2f, Registered, kNone, (PropSpec{.order = 14, \
        .name = "Lambda DSSIM", .description = "Weight of the structural similarity term in the photometric loss", \
        .min = 0, .max = 1, .required = true})) \
    X(float, min_opacity, 0.005f, Registered, kNone, (PropSpec{.order = 21, \
        .name = "Min Opacity", .description = "Opacity below which a gaussian is pruned", \
        .min = 0, .max = kInf, .step = 0.001, .precision = 4, .flags = kAdvanced, .required = true, \
        .applies = Applies::Mcmc, \
        .label_key = "training.thresholds.min_opacity", .tooltip_key = "training.tooltip.min_opacity"})) \
    /* refinement schedule and model size */ \
    X(std::uint64_t, refine_every, 100, Registered, kPlain, (PropSpec{.order = 17, \
        .name = "Refine Every", .description = "Interval of adaptive density control in iterations", \
        .min = 1, .max = 1000, .step = 10, .precision = 0, .required = true, \
        .label_key = "training.refinement.refine_every", .tooltip_key = "training.tooltip.refine_every"})) \
    X(std::uint64_t, start_refine, 500, Registered, kPlain, (PropSpec{.order = 18, \
        .name = "Start Refine", .description = "First refinement iteration", \
        .min = 0, .max = 10000, .step = 100, .precision = 0, .required = true, \
        .label_key = "training.refinement.start_refine", .tooltip_key = "training.tooltip.start_refine"})) \
    X(std::uint64_t, stop_refine, 25000, Registered, kPlain, (PropSpec{.order = 19, \
        .name = "Stop Refine", .description = "Last refinement iteration", \
        .min = 0, .max = 100000, .step = 1000, .precision = 0, .required = true, \
        .label_key = "training.refinement.stop_refine", .tooltip_key = "training.tooltip.stop_refine"})) \
    X(std::uint64_t, morton_reorder_interval, 5000, Registered, kPlain, (PropSpec{.order = 20, \
        .name = "Morton Reorder", .description = "Reorder Gaussians by 3D Morton code every N iterations (0 disables)", \
        .min = 0, .max = 30000, .step = 1000, .precision = 0, .flags = kAdvanced, \
        .label_key = "training.refinement.morton_reorder_interval", \
        .tooltip_key = "training.tooltip.morton_reorder_interval"})) \
    X(std::int32_t, sh_degree, 3, Registered, kNone, (PropSpec{.order = 2, \
        .name = "SH Degree", .description = "Maximum spherical harmonics degree (0 to 3)", \
        .min = 0, .max = 3, .required = true})) \
    X(float, opacity_reg, 0.01f, Registered, kNone, (PropSpec{.order = 15, \
        .name = "Opacity Reg", .description = "Opacity regularization weight", \
        .min = 0, .max = 1, .step = 0.001, .precision = 4, \
        .label_key = "training.losses.opacity_reg", .tooltip_key = "training.tooltip.opacity_reg"})) \
    X(float, scale_reg, 0.01f, Registered, kNone, (PropSpec{.order = 16, \
        .name = "Scale Reg", .description = "Scale regularization weight", \
        .min = 0, .max = 1, .step = 0.001, .precision = 4, \
        .label_key = "training.losses.scale_reg", .tooltip_key = "training.tooltip.scale_reg"})) \
    X(float, init_opacity, 0.5f, Registered, kNone, (PropSpec{.order = 22, \
        .name = "Initial Opacity", .description = "Initial opacity for new gaussians", .min = 0, .max = 1})) \
    X(float, init_scaling, 0.1f, Registered, kNone, (PropSpec{.order = 23, \
        .name = "Initial Scaling", .description = "Initial scale for new gaussians", \
        .min = 0, .max = 1, .step = 0.01, .precision = 3, \
        .label_key = "training.init.init_scaling", .tooltip_key = "training.tooltip.init_scaling"})) \
    X(std::int32_t, max_cap, 1000000, Registered, kNone, (PropSpec{.order = 4, \
        .name = "Max Gaussians", .description = "Maximum number of gaussians", \
        .min = 1000, .max = 200000000, .step = 100000, .precision = 0, \
        .label_key = "training_params.max_gaussians", .tooltip_key = "training.tooltip.max_gaussians"})) \
    /* evaluation, saving and run control */ \
    X(StepList, eval_steps, (StepList{7000, 30000}), Always, kStepList) \
    X(StepList, save_steps, (StepList{7000, 30000}), Always, kStepList) \
    X(bool, save_checkpoints, true, Always, kNone) \
    X(std::uint64_t, q9_save_every, 0, Always, kKeepZeroMin1) \
    X(std::string, q9_save_every_output_name, "", Always, kNone) \
    X(std::string, q9_checkpoint_name, "", Always, kNone) \
    X(bool, q9_no_varn, false, None, kNone) \
    X(bool, q9_morton_order_before_save, false, None, kNone) \
    X(std::uint64_t, q9_steps_after_max_cap, 0, None, kKeepZeroMin1) \
    X(std::uint64_t, q9_progress_every, 0, None, kNone) \
    X(std::uint64_t, q9_stall_timeout_min, 30, None, kCarry) \
    X(std::uint64_t, q9_depth_header_prefetch_threads, 16, None, kCarry) \
    X(std::uint64_t, q9_run_cache_prepass_threads, 0, None, kCarry) \
    X(bool, bg_modulation, false, Registered, kNone, (PropSpec{.order = 82, \
        .name = "Background Modulation", .description = "Sinusoidal background modulation"})) \
    X(bool, enable_eval, false, Registered, kNone, (PropSpec{.order = 84, \
        .name = "Enable Evaluation", .description = "Run held-out evaluation at the evaluation steps", \
        .label_key = "training_params.enable_eval", .tooltip_key = "training.tooltip.enable_eval"})) \
    X(bool, enable_save_eval_images, true, Always, kNone) \
    X(bool, headless, false, Registered, kNone, (PropSpec{.order = 83, \
        .name = "Headless", .description = "Run without visualization", .flags = kRunOption})) \
    X(bool, auto_train, false, None, kNone) \
    X(bool, quit_on_finish, false, Always, kNone) \
    X(bool, debug_python, false, None, kNone) \
    X(std::int32_t, debug_python_port, 5678, None, kNone) \
    /* strategy */ \
    X(std::string, strategy, "ktvl", Registered, kNone, (PropSpec{.order = 49, \
        .name = "Strategy", .description = "Optimization strategy: mcmc, ktvl, or igs+", .flags = kStructural})) \
    /* masks and alpha */ \
    X(MaskMode, mask_mode, MaskMode::None, Registered, kNone, (PropSpec{.order = 24, \
        .name = "Mask Mode", .description = "Attention mask behavior during training", \
        .label_key = "training.masking.mask_mode", .tooltip_key = "training.tooltip.mask_mode", \
        .options = kMaskModeOptions})) \
    X(bool, invert_masks, false, Registered, kNone, (PropSpec{.order = 25, \
        .name = "Invert Masks", .description = "Swap object and background in the masks", \
        .label_key = "training.masking.invert_masks", .tooltip_key = "training.tooltip.invert_masks"})) \
    X(float, mask_threshold, 0.5f, Registered, kNone, (PropSpec{.order = 26, \
        .name = "Mask Threshold", .description = "Threshold of mask binarization", \
        .min = 0, .max = 1, .step = 0.05, .precision = 3, \
        .label_key = "training.masking.mask_threshold", .tooltip_key = "training.tooltip.mask_threshold"})) \
    X(float, mask_opacity_penalty_weight, 1.0f, Registered, kNone, (PropSpec{.order = 27, \
        .name = "Opacity Penalty Weight", .description = "Opacity penalty weight of the segment mask modes", \
        .min = 0, .max = 10, .step = 0.1, .precision = 3, \
        .label_key = "training.masking.opacity_penalty_weight", \
        .tooltip_key = "training.tooltip.mask_opacity_penalty_weight"})) \
    X(float, mask_opacity_penalty_power, 2.0f, Registered, kNone, (PropSpec{.order = 28, \
        .name = "Opacity Penalty Power", .description = "Power of the segment mask opacity penalty", \
        .min = 0.5, .max = 4, .step = 0.1, .precision = 3, \
        .label_key = "training.masking.opacity_penalty_power", \
        .tooltip_key = "training.tooltip.mask_opacity_penalty_power"})) \
    X(bool, use_alpha_as_mask, true, Registered, kNone, (PropSpec{.order = 29, \
        .name = "Alpha as Mask", .description = "Use the alpha channel of RGBA images as mask source", \
        .label_key = "training.masking.use_alpha_as_mask", .tooltip_key = "training.tooltip.use_alpha_as_mask"})) \
    X(float, q9_alpha_consistency_weight, 10.0f, Always, kNone) \
    /* upstream depth loss */ \
    X(bool, use_depth_loss, false, Registered, kNone, (PropSpec{.order = 30, \
        .name = "Depth Loss", .description = "Use the dataset's depth maps for depth supervision", \
        .label_key = "training.losses.use_depth_loss", .tooltip_key = "training.tooltip.use_depth_loss"})) \
    X(float, depth_loss_weight, 2.0f, Registered, kNone, (PropSpec{.order = 31, \
        .name = "Depth Loss Weight", .description = "Weight of the depth supervision", \
        .min = 0, .max = 100, .step = 0.1, .precision = 3, \
        .label_key = "training.losses.depth_loss_weight", .tooltip_key = "training.tooltip.depth_loss_weight"})) \
    X(std::string, depth_loss_mode, "ssi", Registered, kNone, (PropSpec{.order = 32, \
        .name = "Depth Loss Mode", \
        .description = "Depth prior convention: ssi (auto-detect), ssi-disparity, or ssi-depth"})) \
    /* extended depth settings */ \
    X(Q9DepthRegParams, q9_depth_reg, {}, Always, kNone) \
    X(Q9DepthSeedParams, q9_depth_seed, {}, Always, kNone) \
    X(std::uint32_t, q9_max_init_pc, 0, Always, kNone) \
    /* normal supervision */ \
    X(bool, use_normal_loss, false, Registered, kNone, (PropSpec{.order = 33, \
        .name = "Normal Loss", .description = "Use the dataset's normal maps for normal supervision", \
        .label_key = "training_params.use_normal_loss", .tooltip_key = "training.tooltip.use_normal_loss"})) \
    X(bool, normal_auto_generate, true, Registered, kNone, (PropSpec{.order = 34, \
        .name = "Auto-generate Normals", \
        .description = "Generate missing or size-mismatched maps with MoGe-2 from the full-resolution images/ folder so they work at every training resolution", \
        .label_key = "training_params.normal_auto_generate", .tooltip_key = "training.tooltip.normal_auto_generate"})) \
    X(float, normal_loss_weight, 0.005f, Registered, kNone, (PropSpec{.order = 35, \
        .name = "Normal Loss Weight", .description = "Weight of the prior normal supervision", \
        .min = 0, .max = 100, .step = 0.01, .precision = 3, \
        .label_key = "training_params.normal_loss_weight", .tooltip_key = "training.tooltip.normal_loss_weight"})) \
    X(float, normal_consistency_weight, 0.001f, Registered, kNone, (PropSpec{.order = 36, \
        .name = "Normal Consistency Weight", .description = "Weight of the depth-normal consistency term", \
        .min = 0, .max = 100, .step = 0.01, .precision = 3, \
        .label_key = "training_params.normal_consistency_weight", \
        .tooltip_key = "training.tooltip.normal_consistency_weight"})) \
    X(float, normal_flatten_weight, 0.0f, Registered, kNone, (PropSpec{.order = 37, \
        .name = "Normal Flatten Weight", \
        .description = "Weight of the minimum-axis scale flattening while normal supervision is active", \
        .min = 0, .max = 1000, .step = 0.1, .precision = 3, \
        .label_key = "training_params.normal_flatten_weight", .tooltip_key = "training.tooltip.normal_flatten_weight"})) \
    X(float, normal_start_fraction, 0.08f, Registered, kNone, (PropSpec{.order = 38, \
        .name = "Normal Start Fraction", .description = "Fraction of total iterations at which normal supervision starts", \
        .min = 0, .max = 1, .step = 0.01, .precision = 3, \
        .label_key = "training_params.normal_start_fraction", .tooltip_key = "training.tooltip.normal_start_fraction"})) \
    X(float, normal_end_fraction, 1.0f, Registered, kNone, (PropSpec{.order = 39, \
        .name = "Normal End Fraction", \
        .description = "Fraction of total iterations at which normal supervision stops; 1.0 keeps it on until the end", \
        .min = 0, .max = 1, .step = 0.01, .precision = 3, \
        .label_key = "training_params.normal_end_fraction", .tooltip_key = "training.tooltip.normal_end_fraction"})) \
    X(NormalLossSpace, normal_loss_space, NormalLossSpace::Auto, Registered, kNone, (PropSpec{.order = 40, \
        .name = "Normal Loss Space", \
        .description = "Normal prior coordinate space: auto, camera-opencv, camera-opengl, or world", \
        .flags = kAdvanced, \
        .label_key = "training_params.normal_loss_space", .tooltip_key = "training.tooltip.normal_loss_space", \
        .options = kNormalLossSpaceOptions})) \
    /* rendering and background */ \
    X(bool, mip_filter, false, Registered, kNone, (PropSpec{.order = 71, \
        .name = "Mip Filter", .description = "Anti-aliasing mip filter of the rasterizer", \
        .label_key = "training_params.mip_filter", .tooltip_key = "training.tooltip.mip_filter"})) \
    X(BackgroundMode, bg_mode, BackgroundMode::SolidColor, Registered, kNone, (PropSpec{.order = 95, \
        .name = "Background Mode", .description = "Background mode", \
        .label_key = "training_params.bg_mode", .tooltip_key = "training.tooltip.bg_modulation", \
        .options = kBackgroundModeOptions})) \
    X(Rgb, bg_color, (Rgb{0.0f, 0.0f, 0.0f}), Always, kNone) \
    X(std::filesystem::path, bg_image_path, {}, WhenNotDefault, kNone) \
    X(std::filesystem::path, q9_bg_skybox_px_path, {}, WhenNotDefault, kNone) \
    X(std::filesystem::path, q9_bg_skybox_nx_path, {}, WhenNotDefault, kNone) \
    X(std::filesystem::path, q9_bg_skybox_py_path, {}, WhenNotDefault, kNone) \
    X(std::filesystem::path, q9_bg_skybox_ny_path, {}, WhenNotDefault, kNone) \
    X(std::filesystem::path, q9_bg_skybox_pz_path, {}, WhenNotDefault, kNone) \
    X(std::filesystem::path, q9_bg_skybox_nz_path, {}, WhenNotDefault, kNone) \
    /* appearance correction */ \
    X(bool, use_bilateral_grid, false, Registered, kNone, (PropSpec{.order = 43, \
        .name = "Bilateral Grid", .description = "Enable bilateral grid color correction", .flags = kStructural, \
        .label_key = "training.bilateral.use_bilateral_grid", .tooltip_key = "training.tooltip.use_bilateral_grid"})) \
    X(std::int32_t, bilateral_grid_X, 16, Registered, kNone, (PropSpec{.order = 44, .id = "bilateral_grid_x", \
        .name = "Grid X", .description = "Bilateral grid X resolution", \
        .min = 4, .max = 64, .step = 1, .precision = 0, \
        .label_key = "training.bilateral.grid_x", .tooltip_key = "training.tooltip.bilateral_grid_x"})) \
    X(std::int32_t, bilateral_grid_Y, 16, Registered, kNone, (PropSpec{.order = 45, .id = "bilateral_grid_y", \
        .name = "Grid Y", .description = "Bilateral grid Y resolution", \
        .min = 4, .max = 64, .step = 1, .precision = 0, \
        .label_key = "training.bilateral.grid_y", .tooltip_key = "training.tooltip.bilateral_grid_y"})) \
    X(std::int32_t, bilateral_grid_W, 8, Registered, kNone, (PropSpec{.order = 46, .id = "bilateral_grid_w", \
        .name = "Grid W", .description = "Number of bilateral grid intensity bins", \
        .min = 2, .max = 32, .step = 1, .precision = 0, \
        .label_key = "training.bilateral.grid_w", .tooltip_key = "training.tooltip.bilateral_grid_w"})) \
    X(float, bilateral_grid_lr, 0.002f, Registered, kNone, (PropSpec{.order = 47, \
        .name = "Grid LR", .description = "Learning rate of the bilateral grid", \
        .min = 0, .max = 0.1, .step = 0.00001, .precision = 6, \
        .label_key = "training.bilateral.grid_lr", .tooltip_key = "training.tooltip.bilateral_grid_lr"})) \
    X(float, tv_loss_weight, 10.0f, Registered, kNone, (PropSpec{.order = 48, \
        .name = "TV Loss Weight", .description = "Total variation loss weight of the bilateral grid", \
        .min = 0, .max = 100, .step = 0.5, .precision = 1, \
        .label_key = "training.bilateral.tv_loss_weight", .tooltip_key = "training.tooltip.tv_loss_weight"})) \
    X(bool, use_exposure_correction, false, Registered, kNone, (PropSpec{.order = 41, \
        .name = "Exposure Correction", \
        .description = "Per-photo exposure and white-balance model with a local residual grid; replaces the bilateral grid and PPISP", \
        .flags = kStructural, \
        .label_key = "training_params.use_exposure_correction", \
        .tooltip_key = "training.tooltip.use_exposure_correction"})) \
    X(std::int32_t, exposure_correction_grid_start_iter, 1000, Registered, kNone, (PropSpec{.order = 42, \
        .name = "Exposure Grid Start", \
        .description = "Iteration at which the local residual grid of exposure correction starts training", \
        .min = 0, .max = 100000, .step = 100, .precision = 0, .flags = kAdvanced, \
        .label_key = "training.advanced.exposure_correction_grid_start_iter", \
        .tooltip_key = "training.tooltip.exposure_correction_grid_start_iter"})) \
    X(bool, use_ppisp, false, Registered, kNone, (PropSpec{.order = 72, .id = "ppisp", \
        .name = "PPISP", .description = "Enable per-camera physically plausible image signal processing", \
        .label_key = "training_params.ppisp", .tooltip_key = "training.tooltip.ppisp"})) \
    X(bool, ppisp_exposure_from_exif, true, Registered, kNone, (PropSpec{.order = 73, \
        .name = "Exposure from EXIF", .description = "Seed each frame's PPISP exposure from the image's EXIF data", \
        .label_key = "training_params.ppisp_exposure_from_exif", \
        .tooltip_key = "training.tooltip.ppisp_exposure_from_exif"})) \
    X(float, ppisp_lr, 0.002f, Registered, kNone, (PropSpec{.order = 74, \
        .name = "PPISP LR", .description = "Learning rate of the PPISP parameters", \
        .min = 0, .max = 0.1, .step = 0.0001, .precision = 5, .flags = kAdvanced, \
        .label_key = "training.advanced.ppisp_lr", .tooltip_key = "training.tooltip.ppisp_lr"})) \
    X(float, ppisp_reg_weight, 0.001f, Registered, kNone, (PropSpec{.order = 75, \
        .name = "PPISP Reg Weight", .description = "Regularization weight of the PPISP parameters", \
        .min = 0, .max = 2, .step = 0.0001, .precision = 5, .flags = kAdvanced, \
        .label_key = "training.advanced.ppisp_reg_weight", .tooltip_key = "training.tooltip.ppisp_reg_weight"})) \
    X(std::int32_t, ppisp_warmup_steps, 500, Registered, kNone, (PropSpec{.order = 76, \
        .name = "PPISP Warmup", .description = "Steps before PPISP training starts", \
        .min = 0, .max = 100000, .step = 100, .precision = 0, .flags = kAdvanced, \
        .label_key = "training.advanced.ppisp_warmup_steps", .tooltip_key = "training.tooltip.ppisp_warmup_steps"})) \
    X(bool, ppisp_freeze_from_sidecar, false, Registered, kNone, (PropSpec{.order = 78, \
        .name = "Freeze from Sidecar", .description = "Load PPISP weights from a sidecar file and freeze PPISP learning", \
        .label_key = "training_params.ppisp_freeze_from_sidecar", \
        .tooltip_key = "training.tooltip.ppisp_freeze_from_sidecar"})) \
    X(std::filesystem::path, ppisp_sidecar_path, {}, Always, kNone) \
    X(bool, ppisp_use_controller, false, Registered, kNone, (PropSpec{.order = 77, \
        .name = "PPISP Controller", .description = "PPISP controller for novel-view synthesis", \
        .label_key = "training_params.ppisp_use_controller", .tooltip_key = "training.tooltip.ppisp_use_controller"})) \
    X(bool, ppisp_freeze_gaussians_on_distill, true, Registered, kNone, (PropSpec{.order = 81, \
        .id = "ppisp_freeze_gaussians", \
        .name = "Freeze Gaussians", .description = "Freeze Gaussians during controller distillation", \
        .label_key = "training_params.ppisp_freeze_gaussians", .tooltip_key = "training.tooltip.ppisp_freeze_gaussians"})) \
    X(std::int32_t, ppisp_controller_activation_step, -1, Registered, kNone, (PropSpec{.order = 79, \
        .name = "Controller Step", \
        .description = "Iteration to start controller distillation (negative = final 5000 planned steps)", \
        .min = -1, .max = 100000})) \
    X(float, ppisp_controller_lr, 0.002f, Registered, kNone, (PropSpec{.order = 80, \
        .name = "Controller LR", .description = "Learning rate of the PPISP controller", \
        .min = 0.00001, .max = 0.1, .step = 0.0001, .precision = 5, \
        .label_key = "training_params.ppisp_controller_lr", .tooltip_key = "training.tooltip.ppisp_controller_lr"})) \
    /* strategy-shared refinement, rasterizer and step scaling */ \
    X(float, prune_opacity, 0.005f, Registered, kNone, (PropSpec{.order = 50, \
        .name = "Prune Opacity", .description = "Opacity threshold of pruning (igs+)", \
        .min = 0, .max = kInf, .step = 0.001, .precision = 4, .applies = Applies::IgsPlus, \
        .label_key = "training.thresholds.prune_opacity", .tooltip_key = "training.tooltip.prune_opacity"})) \
    X(std::uint64_t, reset_every, 3000, Registered, kPlain, (PropSpec{.order = 51, \
        .name = "Reset Every", .description = "Interval of the opacity reset (igs+)", \
        .min = 100, .max = 10000, .step = 100, .precision = 0, .applies = Applies::IgsPlus, \
        .label_key = "training.refinement.reset_every", .tooltip_key = "training.tooltip.reset_every"})) \
    X(bool, gut, false, Registered, kNone, (PropSpec{.order = 93, \
        .name = "GUT", .description = "Use the unscented-transform rasterizer instead of the default one", \
        .label_key = "training_params.gut", .tooltip_key = "training.tooltip.gut"})) \
    X(bool, undistort, false, Registered, kNone, (PropSpec{.order = 94, \
        .name = "Undistort", .description = "Undistort the images on the fly before training", .flags = kStructural, \
        .label_key = "training_params.undistort", .tooltip_key = "training.tooltip.undistort"})) \
    X(float, steps_scaler, 1.0f, Registered, kNone, (PropSpec{.order = 92, \
        .name = "Steps Scaler", .description = "Factor applied to every step-count setting", \
        .min = 0, .max = 10, .step = 0.1, .precision = 2, .flags = kAdvanced, \
        .label_key = "training.advanced.steps_scaler", .tooltip_key = "training.tooltip.steps_scaler"})) \
    /* growth settings of the ktvl strategy */ \
    X(float, growth_grad_threshold, 0.003f, Registered, kNone, (PropSpec{.order = 52, \
        .name = "Growth Threshold", .description = "Minimum refine weight for a gaussian to be a growth candidate", \
        .min = 0, .max = 1, .step = 0.0001, .precision = 4, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.thresholds.growth_grad_threshold", \
        .tooltip_key = "training.tooltip.growth_grad_threshold"})) \
    X(float, grow_fraction, 0.07f, Registered, kNone, (PropSpec{.order = 53, \
        .name = "Grow Fraction", .description = "Fraction of the above-threshold gaussians grown per refine", \
        .min = 0, .max = 1, .step = 0.01, .precision = 3, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.refinement.grow_fraction", .tooltip_key = "training.tooltip.grow_fraction"})) \
    X(std::uint64_t, grow_until_iter, 15000, Registered, kPlain, (PropSpec{.order = 54, \
        .name = "Grow Until", .description = "Growth stops after this iteration", \
        .min = 0, .max = 100000, .step = 1000, .precision = 0, .applies = Applies::Ktvl, \
        .label_key = "training.refinement.grow_until_iter", .tooltip_key = "training.tooltip.grow_until_iter"})) \
    X(float, opacity_decay, 0.004f, Registered, kNone, (PropSpec{.order = 55, \
        .name = "Opacity Decay", .description = "Opacity decay per refine", \
        .min = 0, .max = 0.1, .step = 0.0001, .precision = 4, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.opacity_decay", .tooltip_key = "training.tooltip.opacity_decay"})) \
    X(float, scale_decay, 0.002f, Registered, kNone, (PropSpec{.order = 56, \
        .name = "Scale Decay", .description = "Scale decay per refine", \
        .min = 0, .max = 0.1, .step = 0.0001, .precision = 4, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.scale_decay", .tooltip_key = "training.tooltip.scale_decay"})) \
    X(float, means_noise_weight, 50.0f, Registered, kNone, (PropSpec{.order = 57, \
        .name = "Noise Weight", .description = "Multiplier of the exploration noise added to position updates", \
        .min = 0, .max = 200, .step = 1, .precision = 2, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.means_noise_weight", .tooltip_key = "training.tooltip.means_noise_weight"})) \
    X(float, bounds_percentile, 0.8f, Registered, kNone, (PropSpec{.order = 58, \
        .name = "Bounds Percentile", .description = "Percentile used for the scene bounds", \
        .min = 0.5, .max = 1, .step = 0.01, .precision = 3, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.bounds_percentile", .tooltip_key = "training.tooltip.bounds_percentile"})) \
    X(bool, use_error_map, true, Registered, kNone, (PropSpec{.order = 59, \
        .name = "Error Map", .description = "Weight the refine signal by the per-pixel SSIM error map", \
        .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.use_error_map", .tooltip_key = "training.tooltip.use_error_map"})) \
    X(DensifyErrorMap, densify_error_map, DensifyErrorMap::SsimCs, Registered, kNone, (PropSpec{.order = 60, \
        .name = "Densify Error Map", .description = "Densification error map: full SSIM or contrast-structure only", \
        .flags = kAdvanced, \
        .label_key = "training.advanced.densify_error_map", .tooltip_key = "training.tooltip.densify_error_map", \
        .options = kDensifyErrorMapOptions})) \
    X(float, max_screen_share, 0.3f, Registered, kNone, (PropSpec{.order = 61, \
        .name = "Max Screen Share", \
        .description = "Shrink splats that cover more than this share of the view; 0 or 1 disables", \
        .min = 0, .max = 1, .step = 0.05, .precision = 3, .flags = kAdvanced, \
        .label_key = "training.advanced.max_screen_share", .tooltip_key = "training.tooltip.max_screen_share"})) \
    X(float, screen_share_penalty, 1.0f, Registered, kNone, (PropSpec{.order = 62, \
        .name = "Screen Share Penalty", \
        .description = "Soft hinge weight on the log scale of splats over the screen-share cap", \
        .min = 0, .max = kInf, .step = 0.1, .precision = 2, .flags = kAdvanced, \
        .label_key = "training.advanced.screen_share_penalty", .tooltip_key = "training.tooltip.screen_share_penalty"})) \
    X(float, oversize_split_fraction, 0.15f, Registered, kNone, (PropSpec{.order = 63, \
        .name = "Oversize Split Fraction", \
        .description = "Fraction of the growth budget used to split splats over the screen-share cap (0 disables)", \
        .min = 0, .max = 1, .step = 0.05, .precision = 3, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.oversize_split_fraction", \
        .tooltip_key = "training.tooltip.oversize_split_fraction"})) \
    X(bool, use_edge_map, true, Registered, kNone, (PropSpec{.order = 64, \
        .name = "Edge Map", .description = "Weight the refine signal by a Canny edge map of the ground-truth images", \
        .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.use_edge_map", .tooltip_key = "training.tooltip.use_edge_map"})) \
    X(bool, background_improvements, false, Registered, kNone, (PropSpec{.order = 65, \
        .name = "Background Improvements", \
        .description = "Improve distant background reconstruction (KTVL): far-field seeding and splits, decay relief, growth cap, per-splat position steps, visibility-ratio growth ranking, paced capacity fill", \
        .flags = kStructural, .applies = Applies::Ktvl, \
        .label_key = "training_params.background_improvements", \
        .tooltip_key = "training.tooltip.background_improvements"})) \
    X(float, far_scene_min_fraction, 0.01f, Registered, kNone, (PropSpec{.order = 66, \
        .name = "Far Scene Min Fraction", \
        .description = "Minimum fraction of deep-far splats that switches the far-field features on (0 = always on)", \
        .min = 0, .max = 1, .step = 0.01, .precision = 3, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.far_scene_min_fraction", \
        .tooltip_key = "training.tooltip.far_scene_min_fraction"})) \
    X(bool, growth_ratio_rank, false, Registered, kNone, (PropSpec{.order = 67, \
        .name = "Growth Ratio Rank", \
        .description = "Rank growth by visibility-normalized error instead of the raw window error", \
        .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.growth_ratio_rank", .tooltip_key = "training.tooltip.growth_ratio_rank"})) \
    X(float, growth_ratio_pow, 0.75f, Registered, kNone, (PropSpec{.order = 68, \
        .name = "Growth Ratio Power", .description = "Exponent of the visibility normalization of the growth rank", \
        .min = 0, .max = 1, .step = 0.05, .precision = 2, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.growth_ratio_pow", .tooltip_key = "training.tooltip.growth_ratio_pow"})) \
    X(std::uint64_t, fill_pacing_iter, 0, Registered, kPlain, (PropSpec{.order = 69, \
        .name = "Fill Pacing Iter", .description = "Pace KTVL cap fill until this iteration (0 = fill as fast as possible)", \
        .min = 0, .max = 100000, .step = 1, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.fill_pacing_iter", .tooltip_key = "training.tooltip.fill_pacing_iter"})) \
    X(std::uint64_t, far_seed_dose, 0, Registered, kNone, (PropSpec{.order = 70, \
        .name = "Far Seed Dose", .description = "Far-field seeds injected per refine window (0 = dose scaled by starvation)", \
        .min = 0, .max = 100000, .step = 1, .flags = kAdvanced, .applies = Applies::Ktvl, \
        .label_key = "training.advanced.far_seed_dose", .tooltip_key = "training.tooltip.far_seed_dose"})) \
    /* extended command-line settings */ \
    VNH_Q9_CLI_TRAINING_FIELDS(X) \
    /* exploration, initialisation, sparsification, profiling */ \
    X(bool, explore_starvation_weighting, true, WhenNotDefault, kNone) \
    X(bool, random, false, Registered, kNone, (PropSpec{.order = 85, \
        .name = "Random Init", .description = "Use random initialization instead of SfM", .flags = kStructural, \
        .label_key = "training.init.random", .tooltip_key = "training.tooltip.random"})) \
    X(std::int32_t, init_num_pts, 100000, Registered, kNone, (PropSpec{.order = 86, \
        .name = "Random Points", .description = "Number of random initialization points", \
        .min = 1000, .max = 1000000, .step = 10000, .precision = 0, \
        .label_key = "training.init.init_num_pts", .tooltip_key = "training.tooltip.init_num_pts"})) \
    X(float, init_extent, 3.0f, Registered, kNone, (PropSpec{.order = 87, \
        .name = "Random Extent", .description = "Extent of the random point cloud", \
        .min = 0.1, .max = 10, .step = 0.5, .precision = 1, \
        .label_key = "training.init.init_extent", .tooltip_key = "training.tooltip.init_extent"})) \
    X(bool, enable_sparsity, false, Registered, kNone, (PropSpec{.order = 88, \
        .name = "Sparsity", .description = "Run sparsification after regular training", \
        .label_key = "training_params.enable_sparsity", .tooltip_key = "training.tooltip.enable_sparsity"})) \
    X(std::int32_t, sparsify_steps, 15000, Registered, kNone, (PropSpec{.order = 89, \
        .name = "Sparsify Steps", .description = "Number of sparsification steps after the regular iterations", \
        .min = 1000, .max = 50000, .step = 1000, .precision = 0, \
        .label_key = "training_params.sparsify_steps", .tooltip_key = "training.tooltip.sparsify_steps"})) \
    X(float, init_rho, 0.0005f, Registered, kNone, (PropSpec{.order = 91, \
        .name = "Initial Rho", .description = "Initial ADMM penalty of the sparsity optimization", \
        .min = 0, .max = 0.01, .step = 0.001, .precision = 4, \
        .label_key = "training_params.init_rho", .tooltip_key = "training.tooltip.init_rho"})) \
    X(float, prune_ratio, 0.6f, Registered, kNone, (PropSpec{.order = 90, \
        .name = "Prune Ratio", .description = "Target pruning ratio of sparsification", .min = 0, .max = 1})) \
    X(bool, perf_bench, false, None, kNone) \
    X(std::int32_t, perf_bench_warmup, 200, None, kNone) \
    X(std::int32_t, profile_window_start, -1, None, kNone) \
    X(std::int32_t, profile_window_stop, -1, None, kNone) \
    X(std::string, config_file, "", None, kNone)
// clang-format on
