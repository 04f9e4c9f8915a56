// The extended solid-map, noise-cut, spread-licence and occlusion rules, each broken
// alone in a record that is otherwise valid, plus records broken twice to pin the order.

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

// The occlusion gate on with everything it needs.
void gated(OptimizationParameters& o) {
    depth_reg(o);
    o.q9_occlusion_gate = 0.5f;
}

void stateless(OptimizationParameters& o) {
    gated(o);
    o.q9_occlusion_edge_px = 1.0f;
    o.q9_occlusion_stateless = true;
}

class SolidNoiseOcclusionRule : public ::testing::TestWithParam<ORow> {};

TEST_P(SolidNoiseOcclusionRule, ReportsExactMessage) {
    OptimizationParameters o;
    GetParam().mutate(o);
    EXPECT_EQ(o.validate(), GetParam().expected);
}

TEST(SolidNoiseOcclusionFixtures, HelpersBuildValidRecords) {
    for (auto* setup : {&depth_reg, &auto_cut, &gated, &stateless}) {
        OptimizationParameters o;
        setup(o);
        EXPECT_EQ(o.validate(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SolidNoiseOcclusionRule,
    ::testing::Values(
        ORow{"S1", [](auto& o) { o.q9_solid_weight = 200.0f; }, "q9_solid_weight must be within [0, 100] (got 200)"},
        ORow{"S2", [](auto& o) { o.q9_solid_band_rel = 0.0f; }, "q9_solid_band_rel must be within (0, 0.5] (got 0)"},
        ORow{"S3", [](auto& o) { o.q9_solid_color_tol = 1.5f; }, "q9_solid_color_tol must be within (0, 1] (got 1.5)"},
        ORow{"S4", [](auto& o) { o.q9_solid_scale_gate = 9.0f; }, "q9_solid_scale_gate must be within [0, 8] (got 9)"},
        ORow{"S5", [](auto& o) { o.q9_solid_finest_view_ratio = 0.5f; }, "q9_solid_finest_view_ratio must be 0 or within [1, 1000] (got 0.5)"},
        ORow{"S6", [](auto& o) { o.q9_solid_neighbors = -1; }, "q9_solid_neighbors must be within [1, 256] (got -1)"},
        ORow{"S7", [](auto& o) { o.q9_solid_highlight_veto = 1.5f; }, "q9_solid_highlight_veto must be within [0, 1] (got 1.5)"},
        ORow{"S8", [](auto& o) { o.q9_solid_highlight_veto = 0.5f; }, "q9_solid_highlight_veto acts on the solid maps and needs q9_solid_weight > 0"},
        ORow{"S8_pass", [](auto& o) { o.q9_solid_highlight_veto = 0.5f; o.q9_solid_weight = 0.01f; }, ""},
        ORow{"S9", [](auto& o) { o.q9_solid_range_veto = 2.0f; }, "q9_solid_range_veto must be within [0, 1] (got 2)"},
        ORow{"S10", [](auto& o) { o.q9_solid_range_veto = 0.5f; }, "q9_solid_range_veto acts on the solid maps and needs q9_solid_weight > 0"},
        ORow{"S11", [](auto& o) { o.q9_solid_range_drop = 3; }, "q9_solid_range_drop must be within [0, 2] (got 3)"},
        ORow{"S12", [](auto& o) { o.q9_solid_veto_scale = 9.0f; }, "q9_solid_veto_scale must be within [0, 8] (got 9)"},
        ORow{"S13", [](auto& o) { o.q9_solid_band_back = -1.0f; }, "q9_solid_band_back must be within [0, 1] (got -1)"},
        ORow{"S14", [](auto& o) { o.q9_solid_veto_spread = 65; }, "q9_solid_veto_spread must be within [0, 64] (got 65)"},
        ORow{"S15", [](auto& o) { o.q9_solid_veto_spread_share = 0.0f; }, "q9_solid_veto_spread_share must be within (0, 1] (got 0)"},
        ORow{"S16", [](auto& o) { o.q9_solid_veto_spread = 1; }, "q9_solid_veto_spread spreads the highlight or range veto and needs one of them"},
        ORow{"S17", [](auto& o) { o.q9_solid_veto_spread_mild = 2.0f; }, "q9_solid_veto_spread_mild must be within [0, 1] (got 2)"},
        ORow{"S18", [](auto& o) { o.q9_solid_weight = 1.0f; o.q9_solid_range_veto = 0.5f; o.q9_solid_veto_spread_mild = 0.5f; }, "q9_solid_veto_spread_mild needs q9_solid_range_veto > 0 and q9_solid_veto_spread > 0"},
        ORow{"S19", [](auto& o) { o.q9_solid_veto_bilinear = true; }, "q9_solid_veto_bilinear changes the view veto's colour read and needs q9_solid_range_veto or q9_solid_highlight_veto > 0"},
        ORow{"S20", [](auto& o) { o.q9_solid_veto_footprint = true; }, "q9_solid_veto_footprint needs q9_solid_veto_bilinear and q9_solid_veto_scale > 0 (the footprints it matches)"},
        ORow{"S21", [](auto& o) { o.q9_solid_veto_blur = 2.0f; }, "q9_solid_veto_blur must be within [0, 1] (got 2)"},
        ORow{"S22", [](auto& o) { o.q9_solid_veto_blur = 0.5f; }, "q9_solid_veto_blur needs q9_solid_veto_bilinear"},
        ORow{"S23", [](auto& o) { o.q9_solid_veto_facing = true; }, "q9_solid_veto_facing / q9_solid_veto_cos choose the view veto's views and need q9_solid_range_veto or q9_solid_highlight_veto > 0"},
        ORow{"S23_nan_cos_fails_S24", [](auto& o) { o.q9_solid_veto_cos = kNaN; }, "q9_solid_veto_cos must be within [0, 1) (got nan)"},
        ORow{"S24", [](auto& o) { o.q9_solid_weight = 1.0f; o.q9_solid_range_veto = 0.5f; o.q9_solid_veto_facing = true; o.q9_solid_veto_cos = 1.0f; }, "q9_solid_veto_cos must be within [0, 1) (got 1)"},
        ORow{"S25", [](auto& o) { o.q9_solid_weight = 1.0f; o.q9_solid_range_veto = 0.5f; o.q9_solid_veto_cos = 0.5f; }, "q9_solid_veto_cos needs q9_solid_veto_facing (the GT normal it reads)"},
        ORow{"S26", [](auto& o) { o.q9_solid_veto_edge = 0.0f; }, "q9_solid_veto_edge must be within (0, 1] (got 0)"},
        ORow{"S27", [](auto& o) { o.q9_solid_veto_spread_plane = 0.6f; }, "q9_solid_veto_spread_plane must be within (0, 0.5] (got 0.6)"},
        ORow{"S28", [](auto& o) { o.q9_solid_veto_sd = 1.0f; }, "q9_solid_veto_sd must be within [0, 1) (got 1)"},
        ORow{"S29", [](auto& o) { o.q9_solid_veto_sd = 0.5f; }, "q9_solid_veto_sd adds seeds to the range veto and its spread: it needs q9_solid_range_veto > 0"},
        ORow{"S30", [](auto& o) { o.q9_solid_band_finest_px = 65.0f; }, "q9_solid_band_finest_px must be within [0, 64] (got 65)"},
        ORow{"S31", [](auto& o) { o.q9_solid_growth_credit = 11.0f; }, "q9_solid_growth_credit must be within [0, 10] (got 11)"},
        ORow{"S32", [](auto& o) { o.q9_solid_opacity_floor = 1.0f; }, "q9_solid_opacity_floor must be within [0, 0.99] (got 1)"},
        ORow{"S33", [](auto& o) { o.q9_solid_opacity_floor_gate = -2.0f; }, "q9_solid_opacity_floor_gate must be within [-1, 1] (got -2)"},
        ORow{"S34", [](auto& o) { o.q9_solid_needle_ratio = 1.2f; }, "q9_solid_needle_ratio must be 0 or within [1.5, 100] (got 1.2)"},
        ORow{"S34_pass", [](auto& o) { o.q9_solid_needle_ratio = 1.5f; o.q9_solid_weight = 1.0f; }, ""},
        ORow{"S35", [](auto& o) { o.q9_solid_flatten = 2.0f; }, "q9_solid_flatten must be within [0, 1] (got 2)"},
        ORow{"S36", [](auto& o) { o.q9_solid_opacity_floor = 0.5f; }, "q9_solid_opacity_floor / q9_solid_needle_ratio / q9_solid_flatten act on the solid maps and need q9_solid_weight > 0"},
        ORow{"S37", [](auto& o) { o.q9_solid_consensus = 2.0f; }, "q9_solid_consensus must be within [0, 1] (got 2)"},
        ORow{"S38", [](auto& o) { o.q9_solid_consensus = 0.5f; }, "q9_solid_consensus decides the solid push per 3D point and needs q9_solid_weight > 0"},
        ORow{"S39", [](auto& o) { o.q9_solid_veto_soft_tau = 1.0f; }, "q9_solid_veto_soft_tau must be within [0, 1) (got 1)"},
        ORow{"S40", [](auto& o) { o.q9_solid_veto_soft_m = 25; }, "q9_solid_veto_soft_m must be within [0, 24] (got 25)"},
        ORow{"S41", [](auto& o) { o.q9_solid_veto_soft_tau = 0.05f; }, "q9_solid_veto_soft_tau and q9_solid_veto_soft_m go together (--q9-solid-veto-soft T,M)"},
        ORow{"S41_m_alone", [](auto& o) { o.q9_solid_veto_soft_m = 2; }, "q9_solid_veto_soft_tau and q9_solid_veto_soft_m go together (--q9-solid-veto-soft T,M)"},
        ORow{"S42", [](auto& o) { o.q9_solid_veto_soft_tau = 0.05f; o.q9_solid_veto_soft_m = 1; }, "q9_solid_veto_soft_tau adds seeds to the range veto and needs q9_solid_range_veto > 0"},
        ORow{"S43", [](auto& o) { o.q9_solid_weight = 1.0f; o.q9_solid_range_veto = 0.3f; o.q9_solid_veto_soft_tau = 0.3f; o.q9_solid_veto_soft_m = 1; }, "q9_solid_veto_soft_tau must be below q9_solid_range_veto (0.3 vs 0.3)"},
        ORow{"S44", [](auto& o) { o.q9_solid_weight = 1.0f; o.q9_solid_range_veto = 0.5f; o.q9_solid_veto_spread = 1; o.q9_solid_veto_spread_mild = 0.3f; o.q9_solid_veto_soft_tau = 0.2f; o.q9_solid_veto_soft_m = 1; }, "q9_solid_veto_soft_tau must be at least the spread's mild threshold q9_solid_veto_spread_mild (0.2 vs 0.3): a soft candidate that is not coherent keeps a mild mark"},
        ORow{"S45", [](auto& o) { o.q9_solid_veto_coherent = 25; }, "q9_solid_veto_coherent must be within [0, 24] (got 25)"},
        ORow{"S46", [](auto& o) { o.q9_solid_veto_coherent = 1; }, "q9_solid_veto_coherent qualifies the range veto's seeds and needs q9_solid_range_veto > 0"},
        ORow{"S47", [](auto& o) { o.q9_solid_region_veto = 2.0f; }, "q9_solid_region_veto must be within [0, 1] (got 2)"},
        ORow{"S48", [](auto& o) { o.q9_solid_region_veto = 0.5f; }, "q9_solid_region_veto counts soft coherent seeds and needs --q9-solid-veto-soft T,M"},
        ORow{"S49", [](auto& o) { o.q9_solid_region_min_cells = 0; }, "q9_solid_region_min_cells must be within [1, 1000000] (got 0)"},
        ORow{"S50", [](auto& o) { o.q9_solid_veto_sh = 1.0f; }, "q9_solid_veto_sh must be within [0, 1) (got 1)"},
        ORow{"S51", [](auto& o) { o.q9_solid_veto_sh = 0.5f; }, "q9_solid_veto_sh fits the colour over the range veto's observers and needs q9_solid_range_veto > 0"},
        ORow{"S52", [](auto& o) { o.q9_solid_veto_sh_seed = 2.0f; }, "q9_solid_veto_sh_seed must be within [0, 1] (got 2)"},
        ORow{"S53", [](auto& o) { o.q9_solid_veto_sh_seed = 0.5f; }, "q9_solid_veto_sh_seed needs --q9-solid-veto-sh RES"},
        ORow{"S54", [](auto& o) { o.q9_solid_region_sh = 2.0f; }, "q9_solid_region_sh must be within [0, 1] (got 2)"},
        ORow{"S55", [](auto& o) { o.q9_solid_region_sh = 0.5f; }, "q9_solid_region_sh pools the SH evidence and needs --q9-solid-veto-sh RES"},
        ORow{"S56", [](auto& o) { o.q9_solid_region_sh_min_cells = 1000001; }, "q9_solid_region_sh_min_cells must be within [1, 1000000] (got 1000001)"},
        ORow{"S57", [](auto& o) { o.q9_solid_sh_consensus = 2.0f; }, "q9_solid_sh_consensus must be within [0, 1] (got 2)"},
        ORow{"S58", [](auto& o) { o.q9_solid_sh_consensus = 0.5f; }, "q9_solid_sh_consensus carries the SH region verdict across views and needs --q9-solid-region-sh THETA"},
        ORow{"S59", [](auto& o) { o.q9_solid_region_and = true; }, "q9_solid_region_and needs both --q9-solid-region-veto S and --q9-solid-region-sh THETA"},
        ORow{"S60", [](auto& o) { o.q9_solid_protect_folder = "protect"; }, "q9_solid_protect_folder (--q9-solid-protect-folder) lifts the solid map's appearance vetoes and needs q9_solid_weight > 0"},
        ORow{"N1", [](auto& o) { o.q9_noise_cut_start = -1; }, "q9_noise_cut_start (--q9-noise-cut-start) must be >= 0 (got -1)"},
        ORow{"N2", [](auto& o) { o.q9_noise_cut_folder = "cut"; }, "q9_noise_cut_folder (--q9-noise-cut-folder) needs the GT depth: enable q9 depth regularization (--q9-depth-reg, with --q9-depth-folder or the dataset's depth sidecars); the cut is Z_gt + the solid band at each cut-safe pixel"},
        ORow{"N3", [](auto& o) { depth_reg(o); o.gut = true; o.q9_noise_cut_folder = "cut"; }, "q9_noise_cut_folder (--q9-noise-cut-folder) requires the FastGS rasterizer (not gut)"},
        ORow{"N4", [](auto& o) { o.q9_noise_cut_budget = true; }, "q9_noise_cut_budget (--q9-noise-cut-budget) reads the noise cut's maps as budgets and needs --q9-noise-cut-folder"},
        ORow{"N4_to_N8_pass", [](auto& o) { auto_cut(o); o.q9_noise_cut_budget = true; }, ""},
        ORow{"N5", [](auto& o) { auto_cut(o); o.q9_noise_cut_folder = "cut"; }, "q9_noise_cut_auto (--q9-noise-cut-auto) computes the noise cut's maps; it excludes --q9-noise-cut-folder"},
        ORow{"N6", [](auto& o) { o.q9_noise_cut_auto = true; }, "q9_noise_cut_auto (--q9-noise-cut-auto) needs the GT depth: enable q9 depth regularization (--q9-depth-reg, with --q9-depth-folder or the dataset's depth sidecars)"},
        ORow{"N7", [](auto& o) { auto_cut(o); o.gut = true; }, "q9_noise_cut_auto (--q9-noise-cut-auto) requires the FastGS rasterizer (not gut)"},
        ORow{"N8", [](auto& o) { auto_cut(o); o.q9_depth_reg.light_share_folder.clear(); }, "q9_noise_cut_auto (--q9-noise-cut-auto) needs the renderer's light-share maps (--q9-light-share-folder): reflection and refraction shares decide where the cut may act"},
        ORow{"N9", [](auto& o) { o.q9_noise_cut_allowance = 2.0f; }, "q9_noise_cut_allowance (--q9-noise-cut-allowance) must be within [0, 1] (got 2)"},
        ORow{"N10", [](auto& o) { o.q9_noise_cut_auto_k = 0.0f; }, "q9_noise_cut_auto_k (--q9-noise-cut-auto-k) must be within (0, 4096] (got 0)"},
        ORow{"N11", [](auto& o) { o.q9_noise_cut_auto_s0 = 0.0f; }, "q9_noise_cut_auto_s0 (--q9-noise-cut-auto-s0) must be > 0 (got 0)"},
        ORow{"N12", [](auto& o) { o.q9_noise_cut_auto_kz = -1.0f; }, "q9_noise_cut_auto_kz (--q9-noise-cut-auto-kz) must be > 0 (got -1)"},
        ORow{"N13", [](auto& o) { o.q9_noise_cut_auto_min_views = 0; }, "q9_noise_cut_auto_min_views (--q9-noise-cut-auto-min-views) must be within [1, 1000000] (got 0)"},
        ORow{"N14", [](auto& o) { o.q9_noise_cut_auto_regions = "Reflective"; }, "q9_noise_cut_auto_regions (--q9-noise-cut-auto-regions) must be reflective or all (got Reflective)"},
        ORow{"N15", [](auto& o) { o.q9_noise_cut_auto_dump = "dump"; }, "--q9-noise-cut-auto-shfree and --q9-noise-cut-auto-dump act on the automatic maps and need --q9-noise-cut-auto"},
        ORow{"N16", [](auto& o) { o.q9_noise_cut_auto_coherence = 2; }, "q9_noise_cut_auto_coherence (--q9-noise-cut-auto-coherence) must be 0 or 1 (got 2)"},
        ORow{"N17", [](auto& o) { o.q9_noise_cut_auto_coh_tau = 2.0f; }, "q9_noise_cut_auto_coh_tau (--q9-noise-cut-auto-coh-tau) must be within [0, 1] (got 2)"},
        ORow{"N18", [](auto& o) { o.q9_noise_cut_auto_coh_env = -1; }, "q9_noise_cut_auto_coh_env (--q9-noise-cut-auto-coh-env) must be 0 or 1 (got -1)"},
        ORow{"N19", [](auto& o) { o.q9_noise_cut_auto_coh_tau = 0.2f; }, "--q9-noise-cut-auto-coherence, --q9-noise-cut-auto-coh-tau, --q9-noise-cut-auto-coh-exact and --q9-noise-cut-auto-coh-env act on the SH-free / curved stage and need --q9-noise-cut-auto-shfree"},
        ORow{"N20", [](auto& o) { auto_cut(o); o.q9_noise_cut_auto_shfree = true; o.q9_noise_cut_auto_coherence = 0; o.q9_noise_cut_auto_coh_exact = true; }, "--q9-noise-cut-auto-coh-exact and --q9-noise-cut-auto-coh-env set the coherence veto; they need the veto on (not --q9-noise-cut-auto-coherence 0)"},
        ORow{"L1", [](auto& o) { o.q9_solid_spread_licence_t = 1.0f; }, "q9_solid_spread_licence_t must be within [0, 1) (got 1)"},
        ORow{"L2", [](auto& o) { o.q9_solid_spread_licence_t = 0.5f; }, "q9_solid_spread_licence_t licenses the spread's mild marks and needs q9_solid_range_veto > 0, q9_solid_veto_spread > 0 and q9_solid_veto_spread_mild > 0"},
        ORow{"L3", [](auto& o) { o.q9_solid_spread_licence_n = 0; }, "q9_solid_spread_licence_n must be within [1, 10000] (got 0)"},
        ORow{"L4", [](auto& o) { o.q9_solid_spread_licence_r = 129; }, "q9_solid_spread_licence_r must be within [1, 128] map cells (got 129)"},
        ORow{"L5", [](auto& o) { o.q9_solid_weight = 1.0f; o.gut = true; }, "q9_solid_weight requires the FastGS rasterizer (not gut)"},
        ORow{"G1", [](auto& o) { o.q9_occlusion_gate = 2.0f; }, "q9_occlusion_gate must be within [0, 1] (got 2)"},
        ORow{"G2", [](auto& o) { o.q9_occlusion_gate = 0.5f; }, "q9_occlusion_gate requires q9 depth regularization enabled (--q9-depth-reg)"},
        ORow{"G3", [](auto& o) { gated(o); o.gut = true; }, "q9_occlusion_gate requires the FastGS rasterizer (not gut)"},
        ORow{"G4", [](auto& o) { gated(o); o.strategy = "mcmc"; }, "q9_occlusion_gate requires the ktvl strategy (its confirmation bytes follow KTVL's refine)"},
        ORow{"G5", [](auto& o) { o.q9_occlusion_edge_px = 17.0f; }, "q9_occlusion_edge_px must be within [0, 16] (got 17)"},
        ORow{"G6", [](auto& o) { o.q9_occlusion_edge_px = 1.0f; }, "q9_occlusion_edge_px needs q9_occlusion_gate > 0 (the gate's margin)"},
        ORow{"G7", [](auto& o) { o.q9_occlusion_stateless = true; }, "q9_occlusion_stateless needs q9_occlusion_edge_px > 0 (hiding without confirmation is for the edge band only)"},
        ORow{"G8", [](auto& o) { o.q9_occlusion_veto = 2.0f; }, "q9_occlusion_veto must be within [0, 1] (got 2)"},
        ORow{"G9", [](auto& o) { o.q9_occlusion_veto = 0.5f; }, "q9_occlusion_veto needs q9_occlusion_gate > 0"},
        ORow{"G10", [](auto& o) { stateless(o); o.q9_occlusion_veto = 0.5f; }, "q9_occlusion_veto needs the confirmation bytes (not with q9_occlusion_stateless)"},
        ORow{"G11", [](auto& o) { o.q9_occlusion_rough = 2.0f; }, "q9_occlusion_rough must be within [0, 1] (got 2)"},
        ORow{"G12", [](auto& o) { o.q9_occlusion_rough = 0.5f; }, "q9_occlusion_rough needs q9_occlusion_gate > 0"},
        ORow{"G13", [](auto& o) { o.q9_occlusion_rough_fill = 1.0f; }, "q9_occlusion_rough_fill must be within [0, 1) (got 1)"},
        ORow{"G14", [](auto& o) { o.q9_occlusion_confirm_center = 2.0f; }, "q9_occlusion_confirm_center must be within [0, 1] (got 2)"},
        ORow{"G15", [](auto& o) { o.q9_occlusion_confirm_weight = -1.0f; }, "q9_occlusion_confirm_weight must be within [0, 1] (got -1)"},
        ORow{"G16", [](auto& o) { o.q9_occlusion_byte_dump = -1; }, "q9_occlusion_byte_dump must be >= 0 iterations (got -1)"},
        ORow{"G17_trailing_comma", [](auto& o) { o.q9_lineage_dump = "100,"; }, "q9_lineage_dump must be a comma list of iterations >= 0 (got '100,')"},
        ORow{"G17_negative", [](auto& o) { o.q9_lineage_dump = "100,-5"; }, "q9_lineage_dump must be a comma list of iterations >= 0 (got '100,-5')"},
        ORow{"G17_exponent", [](auto& o) { o.q9_lineage_dump = "1e3"; }, "q9_lineage_dump must be a comma list of iterations >= 0 (got '1e3')"},
        ORow{"G17_space_after", [](auto& o) { o.q9_lineage_dump = "100 ,200"; }, "q9_lineage_dump must be a comma list of iterations >= 0 (got '100 ,200')"},
        ORow{"G17_pass", [](auto& o) { o.q9_lineage_dump = "100,200"; }, ""},
        ORow{"G17_pass_space_sign", [](auto& o) { o.q9_lineage_dump = " 7,+8,-0"; }, ""},
        ORow{"G18", [](auto& o) { o.q9_occlusion_confirm_center = 0.5f; }, "q9_occlusion_confirm_center needs q9_occlusion_gate > 0"},
        ORow{"G19", [](auto& o) { stateless(o); o.q9_occlusion_confirm_center = 0.5f; }, "q9_occlusion_confirm_center needs the confirmation bytes (not with q9_occlusion_stateless)"},
        ORow{"G20", [](auto& o) { o.q9_occlusion_coarse_ratio = 0.5f; }, "q9_occlusion_coarse_ratio must be 0 or within [1, 1000] (got 0.5)"},
        ORow{"G21", [](auto& o) { o.q9_occlusion_coarse_ratio = 2.0f; }, "q9_occlusion_coarse_ratio needs q9_occlusion_gate > 0"},
        ORow{"G22", [](auto& o) { o.q9_occlusion_confirm_map = true; }, "q9_occlusion_confirm_map needs q9_occlusion_gate > 0"},
        ORow{"G23", [](auto& o) { gated(o); o.q9_occlusion_confirm_map = true; }, "q9_occlusion_confirm_map needs q9_solid_weight > 0 (the solid map it confirms through)"},
        ORow{"G24", [](auto& o) { stateless(o); o.q9_solid_weight = 1.0f; o.q9_occlusion_confirm_map = true; }, "q9_occlusion_confirm_map needs the confirmation bytes (not with q9_occlusion_stateless)"},
        ORow{"G25", [](auto& o) { o.q9_occlusion_planar_map = true; }, "q9_occlusion_planar_map needs q9_occlusion_rough > 0 (without the rough rule every pixel hides already)"},
        ORow{"G26", [](auto& o) { gated(o); o.q9_occlusion_rough = 0.5f; o.q9_occlusion_planar_map = true; }, "q9_occlusion_planar_map needs q9_solid_weight > 0 (the solid map it reads)"},
        ORow{"G27", [](auto& o) { o.q9_occlusion_slope_near = true; }, "q9_occlusion_slope_near needs q9_occlusion_gate > 0"},
        ORow{"G28", [](auto& o) { o.q9_occluder_hide = 0.01f; }, "q9_occluder_hide must be 0 (off) or within [0.02, 4] (got 0.01)"},
        ORow{"G28_negative_zero_passes", [](auto& o) { o.q9_occluder_hide = -0.0f; }, ""},
        ORow{"G28_bounds_pass", [](auto& o) { gated(o); o.q9_occluder_hide = 4.0f; }, ""},
        ORow{"G29", [](auto& o) { o.q9_occluder_hide = 0.02f; }, "q9_occluder_hide needs q9_occlusion_gate > 0"},
        ORow{"G30", [](auto& o) { o.q9_occluder_hide_abs = 101.0f; }, "q9_occluder_hide_abs must be within [0, 100] scene units (got 101)"},
        ORow{"G31", [](auto& o) { o.q9_occluder_hide_ring = true; }, "q9_occluder_hide_ring needs q9_occluder_hide > 0"},
        ORow{"G32", [](auto& o) { o.q9_occluder_hide_radius = 0; }, "q9_occluder_hide_radius must be within [1, 4] (got 0)"},
        ORow{"G33", [](auto& o) { o.q9_occluder_hide_ring_radius = 5; }, "q9_occluder_hide_ring_radius must be within [0, 4] (got 5)"},
        ORow{"G34", [](auto& o) { o.q9_occluder_hide_ring_observed = true; }, "q9_occluder_hide_ring_radius / q9_occluder_hide_ring_observed need q9_occluder_hide_ring"},
        ORow{"G35", [](auto& o) { o.q9_occluder_hide_credit = 3; }, "q9_occluder_hide_credit must be 0, 1 or 2 (got 3)"},
        ORow{"G36", [](auto& o) { o.q9_occluder_hide_credit = 1; }, "q9_occluder_hide_credit needs q9_occluder_hide"},
        ORow{"G37", [](auto& o) { o.q9_hidden_sh_pull = 21.0f; }, "q9_hidden_sh_pull must be within [0, 20] (got 21)"},
        ORow{"G38", [](auto& o) { o.q9_hidden_sh_pull = 1.0f; }, "q9_hidden_sh_pull needs q9_occlusion_gate > 0 (it acts on the fragments the gate or the occluder-edge hide hides)"},
        ORow{"G39", [](auto& o) { o.q9_occlusion_slope_cap = 0.01f; }, "q9_occlusion_slope_cap must be 0 (off) or within [0.05, 4] (got 0.01)"},
        ORow{"G40", [](auto& o) { o.q9_occlusion_slope_cap = 1.0f; }, "q9_occlusion_slope_cap needs q9_occlusion_gate > 0"},
        ORow{"G41", [](auto& o) { o.q9_behind_fade = 21.0f; }, "q9_behind_fade must be within [0, 20] (got 21)"},
        ORow{"G42", [](auto& o) { o.q9_behind_fade = 1.0f; }, "q9_behind_fade needs q9_occlusion_gate > 0 (it acts beyond the gate's hide threshold, on unconfirmed splats)"},
        ORow{"G43", [](auto& o) { gated(o); o.q9_behind_fade = 1.0f; }, "q9_behind_fade needs q9_solid_weight > 0 (it acts only at pixels the solid map weights)"},
        ORow{"G44", [](auto& o) { stateless(o); o.q9_solid_weight = 1.0f; o.q9_behind_fade = 1.0f; }, "q9_behind_fade needs the gate's confirmation bytes (not with q9_occlusion_stateless)"},
        ORow{"G45", [](auto& o) { o.q9_hidden_bg_pull = 21.0f; }, "q9_hidden_bg_pull must be within [0, 20] (got 21)"},
        ORow{"G46", [](auto& o) { o.q9_hidden_bg_pull = 1.0f; }, "q9_hidden_bg_pull needs q9_occluder_hide > 0 (it acts on the fragments the occluder-edge hide hides)"},
        ORow{"G47", [](auto& o) { o.q9_hidden_bg_band = 0.001f; }, "q9_hidden_bg_band must be 0 (off) or within [0.005, 0.5] (got 0.001)"},
        ORow{"G48", [](auto& o) { o.q9_hidden_bg_band = 0.1f; }, "q9_hidden_bg_band needs q9_hidden_bg_pull > 0"},
        ORow{"G49", [](auto& o) { o.q9_occluder_hide_colour = 0.01f; }, "q9_occluder_hide_colour must be 0 (off) or within [0.02, 1] (got 0.01)"},
        ORow{"G50", [](auto& o) { o.q9_occluder_hide_colour = 0.5f; }, "q9_occluder_hide_colour needs q9_occluder_hide > 0"},
        ORow{"G51", [](auto& o) { o.q9_occluder_hide_colour_radius = 0; }, "q9_occluder_hide_colour_radius must be within [1, 4] (got 0)"},
        ORow{"G52", [](auto& o) { o.q9_occlusion_paint_hide_near = true; }, "q9_occlusion_paint_hide_near needs q9_occlusion_paint > 0"},
        ORow{"G53", [](auto& o) { o.q9_occlusion_far = 1.0f; }, "q9_occlusion_far must be within [0, 1) (got 1)"},
        ORow{"G54", [](auto& o) { o.q9_occlusion_far = 0.5f; }, "q9_occlusion_far needs q9_occlusion_rough > 0 (its mask comes from the rough pre-pass)"},
        ORow{"G55", [](auto& o) { o.q9_occlusion_paint = 0.3f; }, "q9_occlusion_paint must be within [0, 0.25] (got 0.3)"},
        ORow{"G56", [](auto& o) { o.q9_occlusion_paint = 0.1f; }, "q9_occlusion_paint needs q9_occlusion_gate > 0 (it acts on the gate's confirmed splats)"},
        ORow{"G57", [](auto& o) { stateless(o); o.q9_occlusion_paint = 0.1f; }, "q9_occlusion_paint needs the confirmation bytes (not with q9_occlusion_stateless)"},
        ORow{"G58", [](auto& o) { gated(o); o.q9_occlusion_paint = 0.1f; }, "q9_occlusion_paint needs q9_solid_weight > 0 (the solid map's vote marks the observed first hits)"},
        ORow{"G59", [](auto& o) { o.q9_occlusion_paint_block = "Colour"; }, "q9_occlusion_paint_block must be colour, all or hidden (got Colour)"},
        ORow{"G60", [](auto& o) { o.q9_occlusion_paint_hide = 2.0f; }, "q9_occlusion_paint_hide must be within [0, 1] (got 2)"},
        ORow{"G61", [](auto& o) { gated(o); o.q9_solid_weight = 1.0f; o.q9_occlusion_paint = 0.2f; o.q9_occlusion_paint_hide = 0.1f; }, "q9_occlusion_paint_hide must not be below q9_occlusion_paint (the colour margin)"},
        ORow{"G62", [](auto& o) { o.q9_occlusion_paint_min = 2.0f; }, "q9_occlusion_paint_min must be within [0, 1] scene units (got 2)"},
        ORow{"G63", [](auto& o) { o.q9_occlusion_paint_min = 0.5f; }, "q9_occlusion_paint_min needs q9_occlusion_paint > 0 (it floors the guard's colour margin)"},
        ORow{"G64", [](auto& o) { o.q9_bwd_min_blocks = 7; }, "q9_bwd_min_blocks must be 4, 5, 6 or 8 (got 7)"},
        ORow{"G65", [](auto& o) { o.q9_lens_prune = 1.0f; }, "q9_lens_prune must be a share in [0, 1) of a view's nearest GT depth (got 1)"},
        ORow{"G66", [](auto& o) { o.q9_lens_prune = 0.5f; }, "q9_lens_prune requires q9 depth regularization enabled (--q9-depth-reg): it reads each view's nearest GT depth"},
        ORow{"order_S8_before_S10", [](auto& o) { o.q9_solid_range_veto = 0.5f; o.q9_solid_highlight_veto = 0.5f; }, "q9_solid_highlight_veto acts on the solid maps and needs q9_solid_weight > 0"},
        ORow{"order_N2_before_N3", [](auto& o) { o.gut = true; o.q9_noise_cut_folder = "cut"; }, "q9_noise_cut_folder (--q9-noise-cut-folder) needs the GT depth: enable q9 depth regularization (--q9-depth-reg, with --q9-depth-folder or the dataset's depth sidecars); the cut is Z_gt + the solid band at each cut-safe pixel"},
        ORow{"order_solid_before_noise_cut", [](auto& o) { o.q9_noise_cut_start = -1; o.q9_solid_region_and = true; }, "q9_solid_region_and needs both --q9-solid-region-veto S and --q9-solid-region-sh THETA"},
        ORow{"order_noise_cut_before_licence", [](auto& o) { o.q9_solid_spread_licence_n = 0; o.q9_noise_cut_auto_kz = 0.0f; }, "q9_noise_cut_auto_kz (--q9-noise-cut-auto-kz) must be > 0 (got 0)"},
        ORow{"order_licence_before_gate", [](auto& o) { o.q9_occlusion_gate = 2.0f; o.q9_solid_spread_licence_r = 0; }, "q9_solid_spread_licence_r must be within [1, 128] map cells (got 0)"},
        ORow{"order_G2_before_G3_G4", [](auto& o) { o.q9_occlusion_gate = 0.5f; o.gut = true; o.strategy = "mcmc"; }, "q9_occlusion_gate requires q9 depth regularization enabled (--q9-depth-reg)"}
),
    testing::row_name<OptimizationParameters>);

} // namespace
} // namespace vnh::core::param
