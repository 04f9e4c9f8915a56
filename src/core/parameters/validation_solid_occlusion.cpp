// The extended rules of the multi-view solid surface and its vetoes, the ground-truth
// noise cut, the solid map's spread licence and the occlusion gate with its hiding,
// painting and fading settings.

#include <charconv>
#include <cctype>
#include <string>
#include <string_view>

#include "core/parameters/validation_rules.hpp"

namespace vnh::core::param::rules {

namespace {

// A comma list of iterations >= 0: every piece non-empty, read completely as a base-10
// integer with optional leading white space and one optional sign.
bool is_iteration_list(std::string_view text) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())) != 0) {
            piece.remove_prefix(1);
        }
        bool negative = false;
        if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
            negative = piece.front() == '-';
            piece.remove_prefix(1);
        }
        if (piece.empty() || std::isdigit(static_cast<unsigned char>(piece.front())) == 0) {
            return false;
        }
        long long value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc{} || end != piece.data() + piece.size()) {
            return false;
        }
        if (negative && value != 0) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        start = comma + 1;
    }
}

std::string solid_maps(const OptimizationParameters& o) {
    const float weight = o.q9_solid_weight;
    const float highlight = o.q9_solid_highlight_veto;
    const float range = o.q9_solid_range_veto;
    const std::int32_t spread = o.q9_solid_veto_spread;
    const float mild = o.q9_solid_veto_spread_mild;
    const float cos = o.q9_solid_veto_cos;
    const float tau = o.q9_solid_veto_soft_tau;
    const std::int32_t m = o.q9_solid_veto_soft_m;

    VNH_FAIL_IF(!closed(weight, 0.0f, 100.0f), "q9_solid_weight must be within [0, 100] (got {})", weight);
    VNH_FAIL_IF(!open_closed(o.q9_solid_band_rel, 0.0f, 0.5f), "q9_solid_band_rel must be within (0, 0.5] (got {})",
                o.q9_solid_band_rel);
    VNH_FAIL_IF(!open_closed(o.q9_solid_color_tol, 0.0f, 1.0f), "q9_solid_color_tol must be within (0, 1] (got {})",
                o.q9_solid_color_tol);
    VNH_FAIL_IF(!closed(o.q9_solid_scale_gate, 0.0f, 8.0f), "q9_solid_scale_gate must be within [0, 8] (got {})",
                o.q9_solid_scale_gate);
    VNH_FAIL_IF(!zero_or(o.q9_solid_finest_view_ratio, 1.0f, 1000.0f),
                "q9_solid_finest_view_ratio must be 0 or within [1, 1000] (got {})", o.q9_solid_finest_view_ratio);
    VNH_FAIL_IF(!unsigned_within(o.q9_solid_neighbors, 1, 256), "q9_solid_neighbors must be within [1, 256] (got {})",
                o.q9_solid_neighbors);
    VNH_FAIL_IF(!closed(highlight, 0.0f, 1.0f), "q9_solid_highlight_veto must be within [0, 1] (got {})", highlight);
    VNH_FAIL_IF(on(highlight) && !on(weight),
                "q9_solid_highlight_veto acts on the solid maps and needs q9_solid_weight > 0");
    VNH_FAIL_IF(!closed(range, 0.0f, 1.0f), "q9_solid_range_veto must be within [0, 1] (got {})", range);
    VNH_FAIL_IF(on(range) && !on(weight), "q9_solid_range_veto acts on the solid maps and needs q9_solid_weight > 0");
    VNH_FAIL_IF(unsigned_above(o.q9_solid_range_drop, 2), "q9_solid_range_drop must be within [0, 2] (got {})",
                o.q9_solid_range_drop);
    VNH_FAIL_IF(!closed(o.q9_solid_veto_scale, 0.0f, 8.0f), "q9_solid_veto_scale must be within [0, 8] (got {})",
                o.q9_solid_veto_scale);
    VNH_FAIL_IF(!closed(o.q9_solid_band_back, 0.0f, 1.0f), "q9_solid_band_back must be within [0, 1] (got {})",
                o.q9_solid_band_back);
    VNH_FAIL_IF(unsigned_above(spread, 64), "q9_solid_veto_spread must be within [0, 64] (got {})", spread);
    VNH_FAIL_IF(!open_closed(o.q9_solid_veto_spread_share, 0.0f, 1.0f),
                "q9_solid_veto_spread_share must be within (0, 1] (got {})", o.q9_solid_veto_spread_share);
    VNH_FAIL_IF(spread > 0 && !on(highlight) && !on(range),
                "q9_solid_veto_spread spreads the highlight or range veto and needs one of them");
    VNH_FAIL_IF(!closed(mild, 0.0f, 1.0f), "q9_solid_veto_spread_mild must be within [0, 1] (got {})", mild);
    VNH_FAIL_IF(on(mild) && !(on(range) && spread >= 1),
                "q9_solid_veto_spread_mild needs q9_solid_range_veto > 0 and q9_solid_veto_spread > 0");
    VNH_FAIL_IF(o.q9_solid_veto_bilinear && !on(range) && !on(highlight),
                "q9_solid_veto_bilinear changes the view veto's colour read and needs q9_solid_range_veto or "
                "q9_solid_highlight_veto > 0");
    VNH_FAIL_IF(o.q9_solid_veto_footprint && !(o.q9_solid_veto_bilinear && on(o.q9_solid_veto_scale)),
                "q9_solid_veto_footprint needs q9_solid_veto_bilinear and q9_solid_veto_scale > 0 (the footprints it "
                "matches)");
    VNH_FAIL_IF(!closed(o.q9_solid_veto_blur, 0.0f, 1.0f), "q9_solid_veto_blur must be within [0, 1] (got {})",
                o.q9_solid_veto_blur);
    VNH_FAIL_IF(on(o.q9_solid_veto_blur) && !o.q9_solid_veto_bilinear,
                "q9_solid_veto_blur needs q9_solid_veto_bilinear");
    // Tested before the cosine's own range: a NaN cosine is no request and fails below.
    VNH_FAIL_IF((o.q9_solid_veto_facing || on(cos)) && !on(range) && !on(highlight),
                "q9_solid_veto_facing / q9_solid_veto_cos choose the view veto's views and need q9_solid_range_veto or "
                "q9_solid_highlight_veto > 0");
    VNH_FAIL_IF(!closed_open(cos, 0.0f, 1.0f), "q9_solid_veto_cos must be within [0, 1) (got {})", cos);
    VNH_FAIL_IF(on(cos) && !o.q9_solid_veto_facing,
                "q9_solid_veto_cos needs q9_solid_veto_facing (the GT normal it reads)");
    VNH_FAIL_IF(!open_closed(o.q9_solid_veto_edge, 0.0f, 1.0f), "q9_solid_veto_edge must be within (0, 1] (got {})",
                o.q9_solid_veto_edge);
    VNH_FAIL_IF(!open_closed(o.q9_solid_veto_spread_plane, 0.0f, 0.5f),
                "q9_solid_veto_spread_plane must be within (0, 0.5] (got {})", o.q9_solid_veto_spread_plane);
    VNH_FAIL_IF(!closed_open(o.q9_solid_veto_sd, 0.0f, 1.0f), "q9_solid_veto_sd must be within [0, 1) (got {})",
                o.q9_solid_veto_sd);
    VNH_FAIL_IF(on(o.q9_solid_veto_sd) && !on(range),
                "q9_solid_veto_sd adds seeds to the range veto and its spread: it needs q9_solid_range_veto > 0");
    VNH_FAIL_IF(!closed(o.q9_solid_band_finest_px, 0.0f, 64.0f),
                "q9_solid_band_finest_px must be within [0, 64] (got {})", o.q9_solid_band_finest_px);
    VNH_FAIL_IF(!closed(o.q9_solid_growth_credit, 0.0f, 10.0f),
                "q9_solid_growth_credit must be within [0, 10] (got {})", o.q9_solid_growth_credit);
    VNH_FAIL_IF(!closed(o.q9_solid_opacity_floor, 0.0f, 0.99f),
                "q9_solid_opacity_floor must be within [0, 0.99] (got {})", o.q9_solid_opacity_floor);
    VNH_FAIL_IF(!closed(o.q9_solid_opacity_floor_gate, -1.0f, 1.0f),
                "q9_solid_opacity_floor_gate must be within [-1, 1] (got {})", o.q9_solid_opacity_floor_gate);
    VNH_FAIL_IF(!zero_or(o.q9_solid_needle_ratio, 1.5f, 100.0f),
                "q9_solid_needle_ratio must be 0 or within [1.5, 100] (got {})", o.q9_solid_needle_ratio);
    VNH_FAIL_IF(!closed(o.q9_solid_flatten, 0.0f, 1.0f), "q9_solid_flatten must be within [0, 1] (got {})",
                o.q9_solid_flatten);
    VNH_FAIL_IF((on(o.q9_solid_opacity_floor) || on(o.q9_solid_needle_ratio) || on(o.q9_solid_flatten)) && !on(weight),
                "q9_solid_opacity_floor / q9_solid_needle_ratio / q9_solid_flatten act on the solid maps and need "
                "q9_solid_weight > 0");
    VNH_FAIL_IF(!closed(o.q9_solid_consensus, 0.0f, 1.0f), "q9_solid_consensus must be within [0, 1] (got {})",
                o.q9_solid_consensus);
    VNH_FAIL_IF(on(o.q9_solid_consensus) && !on(weight),
                "q9_solid_consensus decides the solid push per 3D point and needs q9_solid_weight > 0");
    VNH_FAIL_IF(!closed_open(tau, 0.0f, 1.0f), "q9_solid_veto_soft_tau must be within [0, 1) (got {})", tau);
    VNH_FAIL_IF(unsigned_above(m, 24), "q9_solid_veto_soft_m must be within [0, 24] (got {})", m);
    VNH_FAIL_IF(on(tau) != (m > 0),
                "q9_solid_veto_soft_tau and q9_solid_veto_soft_m go together (--q9-solid-veto-soft T,M)");
    VNH_FAIL_IF(on(tau) && !on(range),
                "q9_solid_veto_soft_tau adds seeds to the range veto and needs q9_solid_range_veto > 0");
    VNH_FAIL_IF(on(tau) && tau >= range, "q9_solid_veto_soft_tau must be below q9_solid_range_veto ({} vs {})", tau,
                range);
    VNH_FAIL_IF(on(tau) && on(mild) && tau < mild,
                "q9_solid_veto_soft_tau must be at least the spread's mild threshold q9_solid_veto_spread_mild ({} vs "
                "{}): a soft candidate that is not coherent keeps a mild mark",
                tau, mild);
    VNH_FAIL_IF(unsigned_above(o.q9_solid_veto_coherent, 24), "q9_solid_veto_coherent must be within [0, 24] (got {})",
                o.q9_solid_veto_coherent);
    VNH_FAIL_IF(o.q9_solid_veto_coherent > 0 && !on(range),
                "q9_solid_veto_coherent qualifies the range veto's seeds and needs q9_solid_range_veto > 0");
    VNH_FAIL_IF(!closed(o.q9_solid_region_veto, 0.0f, 1.0f), "q9_solid_region_veto must be within [0, 1] (got {})",
                o.q9_solid_region_veto);
    VNH_FAIL_IF(on(o.q9_solid_region_veto) && !on(tau),
                "q9_solid_region_veto counts soft coherent seeds and needs --q9-solid-veto-soft T,M");
    VNH_FAIL_IF(!unsigned_within(o.q9_solid_region_min_cells, 1, 1000000),
                "q9_solid_region_min_cells must be within [1, 1000000] (got {})", o.q9_solid_region_min_cells);
    VNH_FAIL_IF(!closed_open(o.q9_solid_veto_sh, 0.0f, 1.0f), "q9_solid_veto_sh must be within [0, 1) (got {})",
                o.q9_solid_veto_sh);
    VNH_FAIL_IF(on(o.q9_solid_veto_sh) && !on(range),
                "q9_solid_veto_sh fits the colour over the range veto's observers and needs q9_solid_range_veto > 0");
    VNH_FAIL_IF(!closed(o.q9_solid_veto_sh_seed, 0.0f, 1.0f), "q9_solid_veto_sh_seed must be within [0, 1] (got {})",
                o.q9_solid_veto_sh_seed);
    VNH_FAIL_IF(on(o.q9_solid_veto_sh_seed) && !on(o.q9_solid_veto_sh),
                "q9_solid_veto_sh_seed needs --q9-solid-veto-sh RES");
    VNH_FAIL_IF(!closed(o.q9_solid_region_sh, 0.0f, 1.0f), "q9_solid_region_sh must be within [0, 1] (got {})",
                o.q9_solid_region_sh);
    VNH_FAIL_IF(on(o.q9_solid_region_sh) && !on(o.q9_solid_veto_sh),
                "q9_solid_region_sh pools the SH evidence and needs --q9-solid-veto-sh RES");
    VNH_FAIL_IF(!unsigned_within(o.q9_solid_region_sh_min_cells, 1, 1000000),
                "q9_solid_region_sh_min_cells must be within [1, 1000000] (got {})", o.q9_solid_region_sh_min_cells);
    VNH_FAIL_IF(!closed(o.q9_solid_sh_consensus, 0.0f, 1.0f), "q9_solid_sh_consensus must be within [0, 1] (got {})",
                o.q9_solid_sh_consensus);
    VNH_FAIL_IF(
        on(o.q9_solid_sh_consensus) && !on(o.q9_solid_region_sh),
        "q9_solid_sh_consensus carries the SH region verdict across views and needs --q9-solid-region-sh THETA");
    VNH_FAIL_IF(o.q9_solid_region_and && !(on(o.q9_solid_region_veto) && on(o.q9_solid_region_sh)),
                "q9_solid_region_and needs both --q9-solid-region-veto S and --q9-solid-region-sh THETA");
    VNH_FAIL_IF(!o.q9_solid_protect_folder.empty() && !on(weight),
                "q9_solid_protect_folder (--q9-solid-protect-folder) lifts the solid map's appearance vetoes and needs "
                "q9_solid_weight > 0");
    return {};
}

std::string noise_cut(const OptimizationParameters& o) {
    const bool depth_reg = o.q9_depth_reg.enabled;
    const bool folder = !o.q9_noise_cut_folder.empty();
    const bool automatic = o.q9_noise_cut_auto;
    VNH_FAIL_IF(o.q9_noise_cut_start < 0, "q9_noise_cut_start (--q9-noise-cut-start) must be >= 0 (got {})",
                o.q9_noise_cut_start);
    if (folder) {
        VNH_FAIL_IF(!depth_reg,
                    "q9_noise_cut_folder (--q9-noise-cut-folder) needs the GT depth: enable q9 depth regularization "
                    "(--q9-depth-reg, with --q9-depth-folder or the dataset's depth sidecars); the cut is Z_gt + the "
                    "solid band at each cut-safe pixel");
        VNH_FAIL_IF(o.gut, "q9_noise_cut_folder (--q9-noise-cut-folder) requires the FastGS rasterizer (not gut)");
    }
    VNH_FAIL_IF(o.q9_noise_cut_budget && !folder && !automatic,
                "q9_noise_cut_budget (--q9-noise-cut-budget) reads the noise cut's maps as budgets and needs "
                "--q9-noise-cut-folder");
    if (automatic) {
        VNH_FAIL_IF(folder, "q9_noise_cut_auto (--q9-noise-cut-auto) computes the noise cut's maps; it excludes "
                            "--q9-noise-cut-folder");
        VNH_FAIL_IF(!depth_reg,
                    "q9_noise_cut_auto (--q9-noise-cut-auto) needs the GT depth: enable q9 depth regularization "
                    "(--q9-depth-reg, with --q9-depth-folder or the dataset's depth sidecars)");
        VNH_FAIL_IF(o.gut, "q9_noise_cut_auto (--q9-noise-cut-auto) requires the FastGS rasterizer (not gut)");
        VNH_FAIL_IF(o.q9_depth_reg.light_share_folder.empty(),
                    "q9_noise_cut_auto (--q9-noise-cut-auto) needs the renderer's light-share maps "
                    "(--q9-light-share-folder): reflection and refraction shares decide where the cut may act");
    }
    VNH_FAIL_IF(!closed(o.q9_noise_cut_allowance, 0.0f, 1.0f),
                "q9_noise_cut_allowance (--q9-noise-cut-allowance) must be within [0, 1] (got {})",
                o.q9_noise_cut_allowance);
    VNH_FAIL_IF(!open_closed(o.q9_noise_cut_auto_k, 0.0f, 4096.0f),
                "q9_noise_cut_auto_k (--q9-noise-cut-auto-k) must be within (0, 4096] (got {})", o.q9_noise_cut_auto_k);
    VNH_FAIL_IF(!above(o.q9_noise_cut_auto_s0, 0.0f),
                "q9_noise_cut_auto_s0 (--q9-noise-cut-auto-s0) must be > 0 (got {})", o.q9_noise_cut_auto_s0);
    VNH_FAIL_IF(!above(o.q9_noise_cut_auto_kz, 0.0f),
                "q9_noise_cut_auto_kz (--q9-noise-cut-auto-kz) must be > 0 (got {})", o.q9_noise_cut_auto_kz);
    VNH_FAIL_IF(!unsigned_within(o.q9_noise_cut_auto_min_views, 1, 1000000),
                "q9_noise_cut_auto_min_views (--q9-noise-cut-auto-min-views) must be within [1, 1000000] (got {})",
                o.q9_noise_cut_auto_min_views);
    VNH_FAIL_IF(o.q9_noise_cut_auto_regions != "reflective" && o.q9_noise_cut_auto_regions != "all",
                "q9_noise_cut_auto_regions (--q9-noise-cut-auto-regions) must be reflective or all (got {})",
                o.q9_noise_cut_auto_regions);
    VNH_FAIL_IF(!automatic && (o.q9_noise_cut_auto_shfree || !o.q9_noise_cut_auto_dump.empty()),
                "--q9-noise-cut-auto-shfree and --q9-noise-cut-auto-dump act on the automatic maps and need "
                "--q9-noise-cut-auto");
    VNH_FAIL_IF(unsigned_above(o.q9_noise_cut_auto_coherence, 1),
                "q9_noise_cut_auto_coherence (--q9-noise-cut-auto-coherence) must be 0 or 1 (got {})",
                o.q9_noise_cut_auto_coherence);
    VNH_FAIL_IF(!closed(o.q9_noise_cut_auto_coh_tau, 0.0f, 1.0f),
                "q9_noise_cut_auto_coh_tau (--q9-noise-cut-auto-coh-tau) must be within [0, 1] (got {})",
                o.q9_noise_cut_auto_coh_tau);
    VNH_FAIL_IF(unsigned_above(o.q9_noise_cut_auto_coh_env, 1),
                "q9_noise_cut_auto_coh_env (--q9-noise-cut-auto-coh-env) must be 0 or 1 (got {})",
                o.q9_noise_cut_auto_coh_env);
    VNH_FAIL_IF(!o.q9_noise_cut_auto_shfree &&
                    !(o.q9_noise_cut_auto_coherence == 1 && o.q9_noise_cut_auto_coh_tau == 0.1f &&
                      !o.q9_noise_cut_auto_coh_exact && o.q9_noise_cut_auto_coh_env == 1),
                "--q9-noise-cut-auto-coherence, --q9-noise-cut-auto-coh-tau, --q9-noise-cut-auto-coh-exact and "
                "--q9-noise-cut-auto-coh-env act on the SH-free / curved stage and need --q9-noise-cut-auto-shfree");
    VNH_FAIL_IF((o.q9_noise_cut_auto_coh_exact || o.q9_noise_cut_auto_coh_env != 1) &&
                    o.q9_noise_cut_auto_coherence == 0,
                "--q9-noise-cut-auto-coh-exact and --q9-noise-cut-auto-coh-env set the coherence veto; they need the "
                "veto on (not --q9-noise-cut-auto-coherence 0)");
    return {};
}

std::string spread_licence(const OptimizationParameters& o) {
    const float t = o.q9_solid_spread_licence_t;
    VNH_FAIL_IF(!closed_open(t, 0.0f, 1.0f), "q9_solid_spread_licence_t must be within [0, 1) (got {})", t);
    VNH_FAIL_IF(on(t) && !(on(o.q9_solid_range_veto) && o.q9_solid_veto_spread >= 1 && on(o.q9_solid_veto_spread_mild)),
                "q9_solid_spread_licence_t licenses the spread's mild marks and needs q9_solid_range_veto > 0, "
                "q9_solid_veto_spread > 0 and q9_solid_veto_spread_mild > 0");
    VNH_FAIL_IF(!unsigned_within(o.q9_solid_spread_licence_n, 1, 10000),
                "q9_solid_spread_licence_n must be within [1, 10000] (got {})", o.q9_solid_spread_licence_n);
    VNH_FAIL_IF(!unsigned_within(o.q9_solid_spread_licence_r, 1, 128),
                "q9_solid_spread_licence_r must be within [1, 128] map cells (got {})", o.q9_solid_spread_licence_r);
    VNH_FAIL_IF(on(o.q9_solid_weight) && o.gut, "q9_solid_weight requires the FastGS rasterizer (not gut)");
    return {};
}

std::string occlusion(const OptimizationParameters& o) {
    const bool gate = on(o.q9_occlusion_gate);
    const bool stateless = o.q9_occlusion_stateless;
    const bool solid = on(o.q9_solid_weight);
    const bool depth_reg = o.q9_depth_reg.enabled;
    const float rough = o.q9_occlusion_rough;
    const float hide = o.q9_occluder_hide;
    const float paint = o.q9_occlusion_paint;

    VNH_FAIL_IF(!closed(o.q9_occlusion_gate, 0.0f, 1.0f), "q9_occlusion_gate must be within [0, 1] (got {})",
                o.q9_occlusion_gate);
    if (gate) {
        VNH_FAIL_IF(!depth_reg, "q9_occlusion_gate requires q9 depth regularization enabled (--q9-depth-reg)");
        VNH_FAIL_IF(o.gut, "q9_occlusion_gate requires the FastGS rasterizer (not gut)");
        VNH_FAIL_IF(!is_ktvl_strategy(o.strategy),
                    "q9_occlusion_gate requires the ktvl strategy (its confirmation bytes follow KTVL's refine)");
    }
    VNH_FAIL_IF(!closed(o.q9_occlusion_edge_px, 0.0f, 16.0f), "q9_occlusion_edge_px must be within [0, 16] (got {})",
                o.q9_occlusion_edge_px);
    VNH_FAIL_IF(on(o.q9_occlusion_edge_px) && !gate,
                "q9_occlusion_edge_px needs q9_occlusion_gate > 0 (the gate's margin)");
    VNH_FAIL_IF(stateless && !on(o.q9_occlusion_edge_px),
                "q9_occlusion_stateless needs q9_occlusion_edge_px > 0 (hiding without confirmation is for the edge "
                "band only)");
    VNH_FAIL_IF(!closed(o.q9_occlusion_veto, 0.0f, 1.0f), "q9_occlusion_veto must be within [0, 1] (got {})",
                o.q9_occlusion_veto);
    VNH_FAIL_IF(on(o.q9_occlusion_veto) && !gate, "q9_occlusion_veto needs q9_occlusion_gate > 0");
    VNH_FAIL_IF(on(o.q9_occlusion_veto) && gate && stateless,
                "q9_occlusion_veto needs the confirmation bytes (not with q9_occlusion_stateless)");
    VNH_FAIL_IF(!closed(rough, 0.0f, 1.0f), "q9_occlusion_rough must be within [0, 1] (got {})", rough);
    VNH_FAIL_IF(on(rough) && !gate, "q9_occlusion_rough needs q9_occlusion_gate > 0");
    VNH_FAIL_IF(!closed_open(o.q9_occlusion_rough_fill, 0.0f, 1.0f),
                "q9_occlusion_rough_fill must be within [0, 1) (got {})", o.q9_occlusion_rough_fill);
    VNH_FAIL_IF(!closed(o.q9_occlusion_confirm_center, 0.0f, 1.0f),
                "q9_occlusion_confirm_center must be within [0, 1] (got {})", o.q9_occlusion_confirm_center);
    VNH_FAIL_IF(!closed(o.q9_occlusion_confirm_weight, 0.0f, 1.0f),
                "q9_occlusion_confirm_weight must be within [0, 1] (got {})", o.q9_occlusion_confirm_weight);
    VNH_FAIL_IF(o.q9_occlusion_byte_dump < 0, "q9_occlusion_byte_dump must be >= 0 iterations (got {})",
                o.q9_occlusion_byte_dump);
    VNH_FAIL_IF(!o.q9_lineage_dump.empty() && !is_iteration_list(o.q9_lineage_dump),
                "q9_lineage_dump must be a comma list of iterations >= 0 (got '{}')", o.q9_lineage_dump);
    VNH_FAIL_IF(on(o.q9_occlusion_confirm_center) && !gate, "q9_occlusion_confirm_center needs q9_occlusion_gate > 0");
    VNH_FAIL_IF(on(o.q9_occlusion_confirm_center) && gate && stateless,
                "q9_occlusion_confirm_center needs the confirmation bytes (not with q9_occlusion_stateless)");
    VNH_FAIL_IF(!zero_or(o.q9_occlusion_coarse_ratio, 1.0f, 1000.0f),
                "q9_occlusion_coarse_ratio must be 0 or within [1, 1000] (got {})", o.q9_occlusion_coarse_ratio);
    VNH_FAIL_IF(on(o.q9_occlusion_coarse_ratio) && !gate, "q9_occlusion_coarse_ratio needs q9_occlusion_gate > 0");
    if (o.q9_occlusion_confirm_map) {
        VNH_FAIL_IF(!gate, "q9_occlusion_confirm_map needs q9_occlusion_gate > 0");
        VNH_FAIL_IF(!solid, "q9_occlusion_confirm_map needs q9_solid_weight > 0 (the solid map it confirms through)");
        VNH_FAIL_IF(stateless,
                    "q9_occlusion_confirm_map needs the confirmation bytes (not with q9_occlusion_stateless)");
    }
    if (o.q9_occlusion_planar_map) {
        VNH_FAIL_IF(!on(rough),
                    "q9_occlusion_planar_map needs q9_occlusion_rough > 0 (without the rough rule every pixel hides "
                    "already)");
        VNH_FAIL_IF(!solid, "q9_occlusion_planar_map needs q9_solid_weight > 0 (the solid map it reads)");
    }
    VNH_FAIL_IF(o.q9_occlusion_slope_near && !gate, "q9_occlusion_slope_near needs q9_occlusion_gate > 0");
    VNH_FAIL_IF(!zero_or(hide, 0.02f, 4.0f), "q9_occluder_hide must be 0 (off) or within [0.02, 4] (got {})", hide);
    VNH_FAIL_IF(on(hide) && !gate, "q9_occluder_hide needs q9_occlusion_gate > 0");
    VNH_FAIL_IF(!closed(o.q9_occluder_hide_abs, 0.0f, 100.0f),
                "q9_occluder_hide_abs must be within [0, 100] scene units (got {})", o.q9_occluder_hide_abs);
    VNH_FAIL_IF(o.q9_occluder_hide_ring && !on(hide), "q9_occluder_hide_ring needs q9_occluder_hide > 0");
    VNH_FAIL_IF(!unsigned_within(o.q9_occluder_hide_radius, 1, 4),
                "q9_occluder_hide_radius must be within [1, 4] (got {})", o.q9_occluder_hide_radius);
    VNH_FAIL_IF(unsigned_above(o.q9_occluder_hide_ring_radius, 4),
                "q9_occluder_hide_ring_radius must be within [0, 4] (got {})", o.q9_occluder_hide_ring_radius);
    VNH_FAIL_IF((o.q9_occluder_hide_ring_radius > 0 || o.q9_occluder_hide_ring_observed) && !o.q9_occluder_hide_ring,
                "q9_occluder_hide_ring_radius / q9_occluder_hide_ring_observed need q9_occluder_hide_ring");
    VNH_FAIL_IF(unsigned_above(o.q9_occluder_hide_credit, 2), "q9_occluder_hide_credit must be 0, 1 or 2 (got {})",
                o.q9_occluder_hide_credit);
    VNH_FAIL_IF(o.q9_occluder_hide_credit > 0 && !on(hide), "q9_occluder_hide_credit needs q9_occluder_hide");
    VNH_FAIL_IF(!closed(o.q9_hidden_sh_pull, 0.0f, 20.0f), "q9_hidden_sh_pull must be within [0, 20] (got {})",
                o.q9_hidden_sh_pull);
    VNH_FAIL_IF(on(o.q9_hidden_sh_pull) && !gate,
                "q9_hidden_sh_pull needs q9_occlusion_gate > 0 (it acts on the fragments the gate or the occluder-edge "
                "hide hides)");
    VNH_FAIL_IF(!zero_or(o.q9_occlusion_slope_cap, 0.05f, 4.0f),
                "q9_occlusion_slope_cap must be 0 (off) or within [0.05, 4] (got {})", o.q9_occlusion_slope_cap);
    VNH_FAIL_IF(on(o.q9_occlusion_slope_cap) && !gate, "q9_occlusion_slope_cap needs q9_occlusion_gate > 0");
    VNH_FAIL_IF(!closed(o.q9_behind_fade, 0.0f, 20.0f), "q9_behind_fade must be within [0, 20] (got {})",
                o.q9_behind_fade);
    if (on(o.q9_behind_fade)) {
        VNH_FAIL_IF(!gate, "q9_behind_fade needs q9_occlusion_gate > 0 (it acts beyond the gate's hide threshold, on "
                           "unconfirmed splats)");
        VNH_FAIL_IF(!solid, "q9_behind_fade needs q9_solid_weight > 0 (it acts only at pixels the solid map weights)");
        VNH_FAIL_IF(stateless, "q9_behind_fade needs the gate's confirmation bytes (not with q9_occlusion_stateless)");
    }
    VNH_FAIL_IF(!closed(o.q9_hidden_bg_pull, 0.0f, 20.0f), "q9_hidden_bg_pull must be within [0, 20] (got {})",
                o.q9_hidden_bg_pull);
    VNH_FAIL_IF(on(o.q9_hidden_bg_pull) && !on(hide),
                "q9_hidden_bg_pull needs q9_occluder_hide > 0 (it acts on the fragments the occluder-edge hide hides)");
    VNH_FAIL_IF(!zero_or(o.q9_hidden_bg_band, 0.005f, 0.5f),
                "q9_hidden_bg_band must be 0 (off) or within [0.005, 0.5] (got {})", o.q9_hidden_bg_band);
    VNH_FAIL_IF(on(o.q9_hidden_bg_band) && !on(o.q9_hidden_bg_pull), "q9_hidden_bg_band needs q9_hidden_bg_pull > 0");
    VNH_FAIL_IF(!zero_or(o.q9_occluder_hide_colour, 0.02f, 1.0f),
                "q9_occluder_hide_colour must be 0 (off) or within [0.02, 1] (got {})", o.q9_occluder_hide_colour);
    VNH_FAIL_IF(on(o.q9_occluder_hide_colour) && !on(hide), "q9_occluder_hide_colour needs q9_occluder_hide > 0");
    VNH_FAIL_IF(!unsigned_within(o.q9_occluder_hide_colour_radius, 1, 4),
                "q9_occluder_hide_colour_radius must be within [1, 4] (got {})", o.q9_occluder_hide_colour_radius);
    VNH_FAIL_IF(o.q9_occlusion_paint_hide_near && !on(paint),
                "q9_occlusion_paint_hide_near needs q9_occlusion_paint > 0");
    VNH_FAIL_IF(!closed_open(o.q9_occlusion_far, 0.0f, 1.0f), "q9_occlusion_far must be within [0, 1) (got {})",
                o.q9_occlusion_far);
    VNH_FAIL_IF(on(o.q9_occlusion_far) && !on(rough),
                "q9_occlusion_far needs q9_occlusion_rough > 0 (its mask comes from the rough pre-pass)");
    VNH_FAIL_IF(!closed(paint, 0.0f, 0.25f), "q9_occlusion_paint must be within [0, 0.25] (got {})", paint);
    if (on(paint)) {
        VNH_FAIL_IF(!gate, "q9_occlusion_paint needs q9_occlusion_gate > 0 (it acts on the gate's confirmed splats)");
        VNH_FAIL_IF(stateless, "q9_occlusion_paint needs the confirmation bytes (not with q9_occlusion_stateless)");
        VNH_FAIL_IF(
            !solid,
            "q9_occlusion_paint needs q9_solid_weight > 0 (the solid map's vote marks the observed first hits)");
    }
    VNH_FAIL_IF(o.q9_occlusion_paint_block != "colour" && o.q9_occlusion_paint_block != "all" &&
                    o.q9_occlusion_paint_block != "hidden",
                "q9_occlusion_paint_block must be colour, all or hidden (got {})", o.q9_occlusion_paint_block);
    VNH_FAIL_IF(!closed(o.q9_occlusion_paint_hide, 0.0f, 1.0f),
                "q9_occlusion_paint_hide must be within [0, 1] (got {})", o.q9_occlusion_paint_hide);
    VNH_FAIL_IF(on(o.q9_occlusion_paint_hide) && o.q9_occlusion_paint_hide < paint,
                "q9_occlusion_paint_hide must not be below q9_occlusion_paint (the colour margin)");
    VNH_FAIL_IF(!closed(o.q9_occlusion_paint_min, 0.0f, 1.0f),
                "q9_occlusion_paint_min must be within [0, 1] scene units (got {})", o.q9_occlusion_paint_min);
    VNH_FAIL_IF(on(o.q9_occlusion_paint_min) && !on(paint),
                "q9_occlusion_paint_min needs q9_occlusion_paint > 0 (it floors the guard's colour margin)");
    VNH_FAIL_IF(o.q9_bwd_min_blocks != 4 && o.q9_bwd_min_blocks != 5 && o.q9_bwd_min_blocks != 6 &&
                    o.q9_bwd_min_blocks != 8,
                "q9_bwd_min_blocks must be 4, 5, 6 or 8 (got {})", o.q9_bwd_min_blocks);
    VNH_FAIL_IF(!closed_open(o.q9_lens_prune, 0.0f, 1.0f),
                "q9_lens_prune must be a share in [0, 1) of a view's nearest GT depth (got {})", o.q9_lens_prune);
    VNH_FAIL_IF(on(o.q9_lens_prune) && !depth_reg,
                "q9_lens_prune requires q9 depth regularization enabled (--q9-depth-reg): it reads each view's nearest "
                "GT depth");
    return {};
}

} // namespace

std::string solid_noise_occlusion(const OptimizationParameters& o) {
    VNH_RETURN_IF_SET(solid_maps(o));
    VNH_RETURN_IF_SET(noise_cut(o));
    VNH_RETURN_IF_SET(spread_licence(o));
    return occlusion(o);
}

} // namespace vnh::core::param::rules
