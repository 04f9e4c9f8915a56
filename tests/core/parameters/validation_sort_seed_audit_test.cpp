// The extended sort, unknown-NaN, anti-aliasing, hidden-colour, seed, mixed-target,
// free-audit and single-setting rules, each broken alone in an otherwise valid record,
// plus records broken twice to pin the order.

#include <string>

#include <gtest/gtest.h>

#include "core/parameters/validation.hpp"
#include "tests/core/parameters/validation_rows.hpp"

namespace vnh::core::param {
namespace {

using testing::kNaN;
using testing::depth_reg;
using testing::auto_cut;
using ORow = testing::Row<OptimizationParameters>;

// Sort consistency on over every pixel, so no noise cut is needed.
void consistent(OptimizationParameters& o) {
    o.q9_sort_consistency = true;
    o.q9_sort_jitter = 0.5f;
    o.q9_sort_consistency_scope = "all";
}

void texture_seed(OptimizationParameters& o) {
    auto_cut(o);
    o.q9_noise_cut_texture_seed_dose = 1;
}

void gated(OptimizationParameters& o) {
    depth_reg(o);
    o.q9_occlusion_gate = 0.5f;
}

void audit(OptimizationParameters& o) {
    depth_reg(o);
    o.q9_free_audit_margin = 0.1f;
}

void nearmiss(OptimizationParameters& o) {
    audit(o);
    o.q9_free_audit_nearmiss_tol = 0.01f;
}

void mixed(OptimizationParameters& o) {
    audit(o);
    o.q9_free_audit_mixed_tol = 0.01f;
    o.q9_free_audit_mixed_cluster = 0.005f;
}

void skybox(OptimizationParameters& o) {
    o.bg_mode = BackgroundMode::Skybox;
    o.q9_bg_skybox_px_path = "px.png";
    o.q9_bg_skybox_nx_path = "nx.png";
    o.q9_bg_skybox_py_path = "py.png";
    o.q9_bg_skybox_ny_path = "ny.png";
    o.q9_bg_skybox_pz_path = "pz.png";
    o.q9_bg_skybox_nz_path = "nz.png";
}

class SortSeedAuditRule : public ::testing::TestWithParam<ORow> {};

TEST_P(SortSeedAuditRule, ReportsExactMessage) {
    OptimizationParameters o;
    GetParam().mutate(o);
    EXPECT_EQ(o.validate(), GetParam().expected);
}

TEST(SortSeedAuditFixtures, HelpersBuildValidRecords) {
    for (auto* setup :
         {&depth_reg, &auto_cut, &consistent, &texture_seed, &gated, &audit, &nearmiss, &mixed, &skybox}) {
        OptimizationParameters o;
        setup(o);
        EXPECT_EQ(o.validate(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SortSeedAuditRule,
    ::testing::Values(
        ORow{"J1", [](auto& o) { o.q9_sort_jitter = 3.0f; }, "q9_sort_jitter must be an amplitude in (0, 2] largest-axis units, 0 = off (got 3)"},
        ORow{"J2", [](auto& o) { o.q9_sort_jitter_start = 1.0f; }, "q9_sort_jitter_start must be a fraction of the total iterations in [0, 1) (got 1)"},
        ORow{"J3", [](auto& o) { o.q9_sort_jitter = 0.5f; o.gut = true; }, "q9_sort_jitter needs the FastGS rasterizer (not --gut): the jitter lives in its sort key"},
        ORow{"J4", [](auto& o) { o.q9_sort_jitter_warp = 61.0f; }, "q9_sort_jitter_warp must be a tilt in (0, 60] degrees, 0 = off (got 61)"},
        ORow{"J5", [](auto& o) { o.q9_sort_jitter_warp = 10.0f; }, "q9_sort_jitter_warp (--q9-sort-jitter-warp) needs --q9-sort-jitter A > 0 (its START and the cap apply, A is ignored)"},
        ORow{"J6", [](auto& o) { o.q9_sort_jitter_scope = "All"; }, "q9_sort_jitter_scope must be all or cut (got All)"},
        ORow{"J7", [](auto& o) { o.q9_sort_jitter_scope = "cut"; }, "q9_sort_jitter_scope cut (--q9-sort-jitter-scope) needs --q9-sort-jitter A > 0"},
        ORow{"J8", [](auto& o) { o.q9_sort_jitter_scope = "cut"; o.q9_sort_jitter = 0.5f; }, "q9_sort_jitter_scope cut needs an active noise cut (--q9-noise-cut-auto or --q9-noise-cut-folder): it moves only splats at the cut's surfaces"},
        ORow{"J8_pass_with_cut", [](auto& o) { auto_cut(o); o.q9_sort_jitter_scope = "cut"; o.q9_sort_jitter = 0.5f; }, ""},
        ORow{"J9", [](auto& o) { o.q9_sort_consistency_scope = "x"; }, "q9_sort_consistency_scope must be cut or all (got x)"},
        ORow{"J10", [](auto& o) { consistent(o); o.q9_sort_consistency_lambda = 65.0f; }, "q9_sort_consistency (lambda) must be within [0, 64], 0 = census only (got 65)"},
        ORow{"J11", [](auto& o) { consistent(o); o.q9_sort_consistency_eps = 0.0f; }, "q9_sort_consistency_eps (--q9-sort-consistency-eps, the Charbonnier e) must be within (0, 0.5] (got 0)"},
        ORow{"J12", [](auto& o) { consistent(o); o.q9_sort_consistency_every = 0; }, "q9_sort_consistency_every must be an integer within [1, 1000] (got 0)"},
        ORow{"J13", [](auto& o) { consistent(o); o.q9_sort_jitter = 0.0f; }, "q9_sort_consistency (--q9-sort-consistency) needs --q9-sort-jitter A > 0: its second render negates the jitter's offsets"},
        ORow{"J3_before_J14", [](auto& o) { consistent(o); o.gut = true; }, "q9_sort_jitter needs the FastGS rasterizer (not --gut): the jitter lives in its sort key"},
        ORow{"J15", [](auto& o) { consistent(o); o.q9_sort_consistency_scope = "cut"; }, "q9_sort_consistency scope cut (the default) needs an active noise cut (--q9-noise-cut-auto or --q9-noise-cut-folder); --q9-sort-consistency-scope all compares every pixel"},
        ORow{"J16", [](auto& o) { o.q9_sort_consistency_eps = 0.01f; }, "q9_sort_consistency settings (lambda, every, --q9-sort-consistency-scope, --q9-sort-consistency-eps) need --q9-sort-consistency"},
        ORow{"J16_nan_lambda", [](auto& o) { o.q9_sort_consistency_lambda = kNaN; }, "q9_sort_consistency settings (lambda, every, --q9-sort-consistency-scope, --q9-sort-consistency-eps) need --q9-sort-consistency"},
        ORow{"J16_scope", [](auto& o) { o.q9_sort_consistency_scope = "all"; }, "q9_sort_consistency settings (lambda, every, --q9-sort-consistency-scope, --q9-sort-consistency-eps) need --q9-sort-consistency"},
        ORow{"J17_needs_consistency", [](auto& o) { o.q9_sort_consistency_colour_only = true; }, "q9_sort_consistency_colour_only (--q9-sort-consistency-colour-only) needs --q9-sort-consistency LAMBDA[,EVERY]"},
        ORow{"J17_normal_loss", [](auto& o) { consistent(o); depth_reg(o); o.q9_sort_consistency_colour_only = true; o.use_normal_loss = true; }, "q9_sort_consistency_colour_only has no colour-only Q9 production backward with a normal channel: drop the normal loss (--use-normal-loss) or the flag"},
        ORow{"J17_normal_loss_without_regulariser", [](auto& o) { consistent(o); o.q9_sort_consistency_colour_only = true; o.use_normal_loss = true; }, ""},
        ORow{"J17_mcmc", [](auto& o) { consistent(o); depth_reg(o); o.q9_sort_consistency_colour_only = true; o.strategy = "mcmc"; }, "q9_sort_consistency_colour_only has no colour-only Q9 production backward for --strategy mcmc (its error-map densification takes the MCMC blend route): use ktvl, or drop the Q9 depth regulariser or the flag"},
        ORow{"J17_ktvl_passes", [](auto& o) { consistent(o); depth_reg(o); o.q9_sort_consistency_colour_only = true; }, ""},
        ORow{"U1", [](auto& o) { o.q9_depth_unknown_nan = true; o.use_depth_loss = true; }, "q9_depth_unknown_nan (--q9-depth-unknown-nan) cannot be combined with the upstream depth loss (--use-depth-loss): its resize and SSI anchors would spread or zero the NaN depth"},
        ORow{"U2", [](auto& o) { o.q9_depth_unknown_nan = true; o.undistort = true; }, "q9_depth_unknown_nan (--q9-depth-unknown-nan) cannot be combined with --undistort: the bilinear undistort resample spreads NaN depth into its neighbours"},
        ORow{"U3", [](auto& o) { o.q9_depth_unknown_nan = true; o.q9_depth_seed.source_free_space_attenuate = true; }, "q9_depth_unknown_nan (--q9-depth-unknown-nan) cannot be combined with --q9-depth-seed-source-free-space-attenuate: its 2x2 minimum of the valid samples reads unknown depth as free space"},
        ORow{"A1", [](auto& o) { o.q9_depth_aa = "Filtered"; }, "q9_depth_aa must be filtered or unfiltered (got Filtered)"},
        ORow{"A2", [](auto& o) { o.q9_depth_aa_min_depth = 101.0f; }, "q9_depth_aa_min_depth must be within [0, 100] scene units (got 101)"},
        ORow{"A3", [](auto& o) { o.q9_depth_aa_floor_jump = 1.1f; }, "q9_depth_aa_floor_jump must be 0 (off) or within (1.1, 100] (got 1.1)"},
        ORow{"A3_pass", [](auto& o) { o.q9_depth_aa_floor_jump = 1.2f; }, ""},
        ORow{"A4", [](auto& o) { o.q9_occlusion_paint_unconfirmed = "paint"; }, "q9_occlusion_paint_unconfirmed must be colour, hide or hide-guarded (got paint)"},
        ORow{"A5", [](auto& o) { o.q9_hidden_colour_min_depth = -1.0f; }, "q9_hidden_colour_min_depth must be within [0, 100] scene units (got -1)"},
        ORow{"A6", [](auto& o) { o.q9_occlusion_paint_unconfirmed_margin = 3.0f; }, "q9_occlusion_paint_unconfirmed_margin must be within [0, 2] (got 3)"},
        ORow{"A7", [](auto& o) { o.q9_occlusion_paint_unconfirmed = "colour"; }, "q9_occlusion_paint_unconfirmed needs q9_occlusion_paint > 0 (it widens the paint guard to unconfirmed splats)"},
        ORow{"A8", [](auto& o) { o.q9_depth_aa_reach_cells = 4; }, "q9_depth_aa_reach_cells must be within [0, 3] cells (got 4)"},
        ORow{"A9", [](auto& o) { o.q9_depth_aa_ring_observed = true; }, "q9_depth_aa_ring_observed / q9_depth_aa_reach_cells need q9_depth_aa unfiltered and q9_occlusion_paint > 0"},
        ORow{"H1", [](auto& o) { o.q9_hidden_colour = 101.0f; }, "q9_hidden_colour must be within [0, 100] (got 101)"},
        ORow{"H2", [](auto& o) { o.q9_hidden_colour_band = 0.0f; }, "q9_hidden_colour_band must be within (0, 0.2] (got 0)"},
        ORow{"H3", [](auto& o) { o.q9_hidden_colour = 1.0f; }, "q9_hidden_colour needs the Q9 depth regulariser (--q9-depth-reg: each pixel's GT depth)"},
        ORow{"H4", [](auto& o) { o.q9_hidden_colour_where = "Solid"; }, "q9_hidden_colour_where must be solid or all (got Solid)"},
        ORow{"H5", [](auto& o) { depth_reg(o); o.q9_hidden_colour = 1.0f; }, "q9_hidden_colour_where solid needs q9_solid_weight > 0 (the solid map it reads)"},
        ORow{"E1", [](auto& o) { o.q9_occluder_seed_dose = -1; }, "q9_occluder_seed dose must be within [0, 1000000] seeds per refine (got -1)"},
        ORow{"E2", [](auto& o) { o.q9_occluder_seed_min_error = 0.0f; }, "q9_occluder_seed min error must be within (0, 1] (got 0)"},
        ORow{"E3", [](auto& o) { o.q9_occluder_seed_ratio = 1.0f; }, "q9_occluder_seed ratio must be > 1 (got 1)"},
        ORow{"E4", [](auto& o) { depth_reg(o); o.q9_occluder_seed_dose = 1; o.strategy = "mcmc"; }, "q9_occluder_seed requires the ktvl strategy (it seeds in the KTVL refine)"},
        ORow{"E5", [](auto& o) { o.q9_occluder_seed_dose = 1; }, "q9_occluder_seed requires q9 depth regularization enabled (--q9-depth-reg): it reads the GT depth with its decoder"},
        ORow{"E6", [](auto& o) { o.q9_occluder_seed_ridge = true; }, "q9_occluder_seed_ridge needs q9_occluder_seed dose > 0 (it narrows that seed's pixel rule to thin structures)"},
        ORow{"E7", [](auto& o) { o.q9_occluder_seed_verify_ratio = 101.0f; }, "q9_occluder_seed_verify ratio must be within [0, 100] (0 = off; got 101)"},
        ORow{"E8", [](auto& o) { o.q9_occluder_seed_verify_max_age = 0; }, "q9_occluder_seed_verify max age must be within [1, 1000] refines (got 0)"},
        ORow{"E9", [](auto& o) { o.q9_occluder_seed_verify_parallax = 61.0f; }, "q9_occluder_seed_verify parallax must be within [0, 60] degrees (0 = any view; got 61)"},
        ORow{"E10", [](auto& o) { o.q9_occluder_seed_verify_agree = 0.2f; }, "q9_occluder_seed_verify agree band must be within [0.001, 0.1] of the camera Z (got 0.2)"},
        ORow{"E11", [](auto& o) { o.q9_occluder_seed_anchor = 101.0f; }, "q9_occluder_seed_anchor must be within [0, 100] source footprints (0 = off; got 101)"},
        ORow{"E12", [](auto& o) { o.q9_occluder_seed_anchor = 1.0f; }, "q9_occluder_seed_anchor needs q9_occluder_seed dose > 0 (it anchors the rows that seed creates)"},
        ORow{"X1", [](auto& o) { o.q9_noise_cut_texture_seed_dose = 1000001; }, "q9_noise_cut_texture_seed dose must be within [0, 1000000] seeds per refine (0 = off; got 1000001)"},
        ORow{"X2", [](auto& o) { o.q9_noise_cut_texture_seed_window_start = 0.8f; o.q9_noise_cut_texture_seed_window_stop = 0.3f; }, "q9_noise_cut_texture_seed window must satisfy 0 <= START < STOP <= 1 (fractions of grow_until; got 0.8, 0.3)"},
        ORow{"X3", [](auto& o) { texture_seed(o); o.q9_noise_cut_texture_seed_min_deficit = 1.0f; }, "q9_noise_cut_texture_seed min deficit must be within (0, 1) (got 1)"},
        ORow{"X4", [](auto& o) { texture_seed(o); o.q9_noise_cut_texture_seed_agree = 0.0f; }, "q9_noise_cut_texture_seed agree band must be within (0, 1) mean |dRGB| (got 0)"},
        ORow{"X5", [](auto& o) { texture_seed(o); o.q9_noise_cut_texture_seed_share = 0.0f; }, "q9_noise_cut_texture_seed row share must be within (0, 1] of the pruned rows (got 0)"},
        ORow{"X6", [](auto& o) { texture_seed(o); o.strategy = "igs+"; }, "q9_noise_cut_texture_seed (--q9-noise-cut-texture-seed) requires the ktvl strategy (it places its discs in the KTVL refine)"},
        ORow{"X7", [](auto& o) { depth_reg(o); o.q9_noise_cut_texture_seed_dose = 1; }, "q9_noise_cut_texture_seed (--q9-noise-cut-texture-seed) needs an active noise cut: --q9-noise-cut-auto or --q9-noise-cut-folder (it seeds the cut's surfaces from the step's cut depth)"},
        ORow{"X_dose_off_unchecked", [](auto& o) { o.q9_noise_cut_texture_seed_share = 0.0f; }, ""},
        ORow{"M1", [](auto& o) { o.q9_occluder_seed_mixed_agree = 0.2f; }, "q9_occluder_seed_mixed agree band must be within [0, 0.1] of the camera Z (0 = off; got 0.2)"},
        ORow{"M2", [](auto& o) { o.q9_occluder_seed_mixed_agree = 0.05f; o.q9_occluder_seed_mixed_edge = 0.0f; }, "q9_occluder_seed_mixed edge must be within (0, 0.5] (got 0)"},
        ORow{"M3", [](auto& o) { o.q9_occluder_seed_mixed_agree = 0.05f; o.q9_occluder_seed_mixed_cluster = 0.02f; }, "q9_occluder_seed_mixed cluster band must be within (0, edge / 2] (got 0.02, edge 0.02)"},
        ORow{"M4", [](auto& o) { o.q9_occluder_seed_mixed_agree = 0.05f; o.q9_occluder_seed_mixed_near_min = 0; }, "q9_occluder_seed_mixed near min must be within [1, 9] samples (got 0)"},
        ORow{"M5", [](auto& o) { o.q9_occluder_seed_mixed_agree = 0.05f; }, "q9_occluder_seed_mixed needs q9_occluder_seed dose > 0 (it changes that seed's placement and verify)"},
        ORow{"K1", [](auto& o) { o.q9_depth_mixed_target_radius = 5; }, "q9_depth_mixed_target radius must be within [0, 4] pixels (0 = off; got 5)"},
        ORow{"K2", [](auto& o) { o.q9_depth_mixed_target_radius = 1; o.q9_depth_mixed_target_keep_width = 3; }, "q9_depth_mixed_target keep width must be 0, 1 or 2 (got 3)"},
        ORow{"K3", [](auto& o) { o.q9_depth_mixed_target_radius = 1; o.q9_depth_mixed_target_mix_max = 2.0f; }, "q9_depth_mixed_target mixed share must be within [0, 1] (got 2)"},
        ORow{"K4", [](auto& o) { o.q9_depth_mixed_target_radius = 1; o.q9_depth_mixed_target_near_min = 82; }, "q9_depth_mixed_target near min must be within [1, 81] samples (got 82)"},
        ORow{"K5", [](auto& o) { o.q9_depth_mixed_target_radius = 1; o.q9_depth_mixed_target_edge = 0.6f; }, "q9_depth_mixed_target edge must be within (0, 0.5] (got 0.6)"},
        ORow{"K6", [](auto& o) { o.q9_depth_mixed_target_radius = 2; o.q9_depth_mixed_target_edge = 0.2f; o.q9_depth_mixed_target_cluster = 0.15f; }, "q9_depth_mixed_target cluster band must be within (0, edge / 2] (got 0.15, edge 0.2)"},
        ORow{"K6_pass", [](auto& o) { depth_reg(o); o.q9_depth_mixed_target_radius = 2; o.q9_depth_mixed_target_edge = 0.2f; o.q9_depth_mixed_target_cluster = 0.1f; }, ""},
        ORow{"K7", [](auto& o) { o.q9_depth_mixed_target_radius = 1; }, "q9_depth_mixed_target requires q9 depth regularization enabled (--q9-depth-reg): it feeds the depth opacity / front proximal routes"},
        ORow{"K8", [](auto& o) { depth_reg(o); o.q9_depth_mixed_target_radius = 1; o.q9_depth_reg.opacity_neighborhood_radius = 0; }, "q9_depth_mixed_target requires --q9-depth-opacity-neighborhood-radius 1 or 2 (it replaces that strict target)"},
        ORow{"F1", [](auto& o) { o.q9_free_audit_margin = 0.6f; }, "q9_free_audit margin must be within [0, 0.5] of the splat's camera Z (0 = off; got 0.6)"},
        ORow{"F2", [](auto& o) { o.q9_free_audit_share = 0.0f; }, "q9_free_audit share must be within (0, 1] (got 0)"},
        ORow{"F3", [](auto& o) { o.q9_free_audit_ratio = 0.5f; }, "q9_free_audit ratio must be within [1, 100] (got 0.5)"},
        ORow{"F4", [](auto& o) { o.q9_free_audit_min_votes = 0.5f; }, "q9_free_audit min votes must be within [1, 1000] (got 0.5)"},
        ORow{"F5", [](auto& o) { o.q9_free_audit_fade = 0.0f; }, "q9_free_audit fade must be within (0, 10] opacity-logit units (got 0)"},
        ORow{"F6", [](auto& o) { o.q9_free_audit_decay = 2.0f; }, "q9_free_audit decay must be within [0, 1] (got 2)"},
        ORow{"F7", [](auto& o) { o.q9_free_audit_start = -1; }, "q9_free_audit start must be >= 0 (got -1)"},
        ORow{"F8", [](auto& o) { o.q9_free_audit_max_px = -1.0f; }, "q9_free_audit max px must be >= 0 (0 = any size; got -1)"},
        ORow{"F9", [](auto& o) { o.q9_free_audit_solid = 2.0f; }, "q9_free_audit solid gate must be within [0, 1] (0 = off; got 2)"},
        ORow{"F10", [](auto& o) { o.q9_free_audit_gate_px = -1.0f; }, "q9_free_audit gate px must be >= 0 (0 = the gate applies to every size; got -1)"},
        ORow{"F11", [](auto& o) { o.q9_free_audit_nearmiss_tol = 0.2f; }, "q9_free_audit near-miss tol must be within [0, 0.1] of the splat's camera Z (0 = off; got 0.2)"},
        ORow{"F12", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_band = 0.01f; }, "q9_free_audit near-miss band must be within (tol, 0.5] (got 0.01)"},
        ORow{"F13", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_share = 0.0f; }, "q9_free_audit near-miss share must be within (0, 1] (got 0)"},
        ORow{"F14", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_support = 2.0f; }, "q9_free_audit near-miss support share must be within [0, 1] (got 2)"},
        ORow{"F15", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_min_votes = 0.0f; }, "q9_free_audit near-miss min votes must be within [1, 1000] (got 0)"},
        ORow{"F16", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_max_px = -1.0f; }, "q9_free_audit near-miss max px must be >= 0 (0 = any size; got -1)"},
        ORow{"F17", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_fade = 11.0f; }, "q9_free_audit near-miss fade must be within [0, 10] opacity-logit units (0 = the audit's; got 11)"},
        ORow{"F18", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_hug_front = 2.0f; }, "q9_free_audit hug front share must be within [0, 1] (0 = off; got 2)"},
        ORow{"F19", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_hug_hidden = 2.0f; }, "q9_free_audit hug hidden share must be within [0, 1] (got 2)"},
        ORow{"F20", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_start = -2; }, "q9_free_audit near-miss start must be >= 0 or -1 (= the audit's start; got -2)"},
        ORow{"F21", [](auto& o) { nearmiss(o); o.q9_free_audit_nearmiss_two = 0.6f; }, "q9_free_audit near-miss two-sided share must be within [0, 0.5] (0 = one-sided; got 0.6)"},
        ORow{"F22", [](auto& o) { o.q9_free_audit_nearmiss_tol = 0.01f; }, "q9_free_audit near-miss rule (--q9-free-audit-nearmiss) requires the free audit (--q9-free-audit)"},
        ORow{"F23", [](auto& o) { o.q9_free_audit_mixed_tol = 0.2f; }, "q9_free_audit mixed tol must be within [0, 0.1] of the splat's camera Z (0 = off; got 0.2)"},
        ORow{"F24", [](auto& o) { mixed(o); o.q9_free_audit_mixed_support = 2.0f; }, "q9_free_audit mixed support share must be within [0, 1] (got 2)"},
        ORow{"F25", [](auto& o) { mixed(o); o.q9_free_audit_mixed_off = 0.0f; }, "q9_free_audit mixed off-surface share must be within (0, 1] (got 0)"},
        ORow{"F26", [](auto& o) { mixed(o); o.q9_free_audit_mixed_two = 2.0f; }, "q9_free_audit mixed behind share must be within [0, 1] (0 = not required; got 2)"},
        ORow{"F27", [](auto& o) { mixed(o); o.q9_free_audit_mixed_min_votes = 0.0f; }, "q9_free_audit mixed min votes must be within [1, 1000] (got 0)"},
        ORow{"F28", [](auto& o) { mixed(o); o.q9_free_audit_mixed_max_px = -1.0f; }, "q9_free_audit mixed max px must be >= 0 (0 = any size; got -1)"},
        ORow{"F29", [](auto& o) { mixed(o); o.q9_free_audit_mixed_mid_px = -1.0f; }, "q9_free_audit mixed middle-axis px must be >= 0 (0 = any; got -1)"},
        ORow{"F30", [](auto& o) { mixed(o); o.q9_free_audit_mixed_far = 2.0f; }, "q9_free_audit mixed far-free share must be within [0, 1] (0 = off; got 2)"},
        ORow{"F31", [](auto& o) { mixed(o); o.q9_free_audit_mixed_fade = 11.0f; }, "q9_free_audit mixed fade must be within [0, 10] opacity-logit units (0 = the audit's; got 11)"},
        ORow{"F32", [](auto& o) { mixed(o); o.q9_free_audit_mixed_start = -2; }, "q9_free_audit mixed start must be >= 0 or -1 (= the audit's start; got -2)"},
        ORow{"F33", [](auto& o) { mixed(o); o.q9_free_audit_mixed_edge = 0.6f; }, "q9_free_audit mixed edge must be within (0, 0.5] (got 0.6)"},
        ORow{"F34", [](auto& o) { mixed(o); o.q9_free_audit_mixed_cluster = 0.02f; }, "q9_free_audit mixed cluster band must be within (0, edge / 2] so the two clusters never overlap (got 0.02, edge 0.02)"},
        ORow{"F35", [](auto& o) { mixed(o); o.q9_free_audit_mixed_front = 2.0f; }, "q9_free_audit mixed front share must be within [0, 1] (0 = off; got 2)"},
        ORow{"F36", [](auto& o) { mixed(o); o.q9_free_audit_mixed_front = 0.5f; o.q9_free_audit_mixed_far = 0.5f; }, "q9_free_audit mixed FRONT and FAR are exclusive: FRONT counts its in-front votes in FAR's slot of the audit row"},
        ORow{"F37", [](auto& o) { o.q9_free_audit_mixed_tol = 0.01f; }, "q9_free_audit mixed rule (--q9-free-audit-mixed) requires the free audit (--q9-free-audit)"},
        ORow{"F38", [](auto& o) { mixed(o); o.q9_free_audit_nearmiss_tol = 0.01f; }, "q9_free_audit mixed rule (--q9-free-audit-mixed) and near-miss rule (--q9-free-audit-nearmiss) are exclusive: they share the audit rows' vote slots"},
        ORow{"F22_before_mixed_rules", [](auto& o) { o.q9_free_audit_nearmiss_tol = 0.01f; o.q9_free_audit_mixed_tol = 0.01f; }, "q9_free_audit near-miss rule (--q9-free-audit-nearmiss) requires the free audit (--q9-free-audit)"},
        ORow{"F39", [](auto& o) { o.q9_free_audit_margin = 0.1f; }, "q9_free_audit requires q9 depth regularization enabled (--q9-depth-reg): it reads the GT depth with its decoder"},
        ORow{"Z1", [](auto& o) { o.q9_occluder_seed_verify_ratio = 2.0f; }, "q9_occluder_seed_verify needs q9_occluder_seed dose > 0 (it confirms that seed's candidates)"},
        ORow{"Z2", [](auto& o) { o.q9_depth_near_clip_mask = true; }, "q9_depth_near_clip_mask requires q9 depth regularization enabled (--q9-depth-reg): it reads the GT depth with its decoder"},
        ORow{"Z3", [](auto& o) { o.q9_scale_floor_min_px = 0.3f; o.q9_scale_floor_mid_px = 0.25f; }, "q9_scale_floor must satisfy 0 <= min <= mid <= 2 px (got 0.3, 0.25)"},
        ORow{"Z4", [](auto& o) { o.q9_scale_floor_mid_px = 1.0f; }, "q9_scale_floor needs the mip filter (--enable-mip): its opacity compensation is the mip filter's"},
        ORow{"Z4_pass", [](auto& o) { o.q9_scale_floor_mid_px = 1.0f; o.mip_filter = true; }, ""},
        ORow{"Z5", [](auto& o) { o.q9_opacity_unsupported_radius = 17; }, "q9_opacity_unsupported needs 0 <= S <= 8 px and R <= 16 (got 0, 17)"},
        ORow{"Z6", [](auto& o) { o.q9_opacity_unsupported_radius = 8; }, "q9_opacity_unsupported needs --q9-occlusion-gate (GT support lives in the gate's confirmation byte)"},
        ORow{"Z7", [](auto& o) { gated(o); o.q9_opacity_unsupported_radius = 8; }, "q9_opacity_unsupported needs --q9-depth-opacity-safety-mode conservative"},
        ORow{"Z8", [](auto& o) { gated(o); o.q9_depth_reg.opacity_safety_mode = "conservative"; o.q9_opacity_unsupported_radius = 8; }, "q9_opacity_unsupported needs --q9-depth-opacity-finest-view-ratio > 0 (support is marked in fine views)"},
        ORow{"Z9", [](auto& o) { o.q9_depth_normal_slab_planar = 0.2f; }, "q9_depth_normal_slab_planar must be within [0, 0.1] (got 0.2)"},
        ORow{"Z10", [](auto& o) { o.q9_depth_normal_slab_planar_gate = 4; }, "q9_depth_normal_slab_planar gate must be map (0), smooth (1), fine (2) or edge (3)"},
        ORow{"Z11", [](auto& o) { o.q9_depth_normal_slab_planar = 0.05f; o.q9_depth_normal_slab_planar_gate = 2; }, "q9_depth_normal_slab_planar fine needs --q9-depth-opacity-finest-view-ratio > 0 (its finest-view table and ratio)"},
        ORow{"Z12", [](auto& o) { o.q9_depth_normal_slab_planar = 0.05f; }, "q9_depth_normal_slab_planar needs q9_solid_weight > 0 (the solid map marks the opaque planes)"},
        ORow{"Z13", [](auto& o) { o.q9_growth_plus_replace = true; o.strategy = "mcmc"; }, "q9_growth_plus_replace requires the ktvl strategy"},
        ORow{"Z14", [](auto& o) { o.q9_opacity_reg_rendered = 2.0f; }, "q9_opacity_reg_rendered must be within [0, 1] (got 2)"},
        ORow{"Z15", [](auto& o) { o.q9_opacity_reg_rendered = 0.5f; o.gut = true; }, "q9_opacity_reg_rendered requires the FastGS rasterizer (not gut)"},
        ORow{"Z16_px", [](auto& o) { o.bg_mode = BackgroundMode::Skybox; }, "q9 skybox requires a +X face path"},
        ORow{"Z16_nx", [](auto& o) { o.bg_mode = BackgroundMode::Skybox; o.q9_bg_skybox_px_path = "px.png"; }, "q9 skybox requires a -X face path"},
        ORow{"Z16_nz", [](auto& o) { skybox(o); o.q9_bg_skybox_nz_path.clear(); }, "q9 skybox requires a -Z face path"},
        ORow{"Z16_pass", [](auto& o) { skybox(o); }, ""},
        ORow{"order_jitter_before_unknown_nan", [](auto& o) { o.q9_depth_unknown_nan = true; o.use_depth_loss = true; o.q9_sort_jitter = 3.0f; }, "q9_sort_jitter must be an amplitude in (0, 2] largest-axis units, 0 = off (got 3)"},
        ORow{"order_seed_before_audit", [](auto& o) { o.q9_free_audit_margin = 0.6f; o.q9_occluder_seed_ratio = 0.5f; }, "q9_occluder_seed ratio must be > 1 (got 0.5)"},
        ORow{"order_audit_before_single", [](auto& o) { o.q9_growth_plus_replace = true; o.strategy = "mcmc"; o.q9_free_audit_share = 0.0f; }, "q9_free_audit share must be within (0, 1] (got 0)"}
),
    testing::row_name<OptimizationParameters>);

} // namespace
} // namespace vnh::core::param
