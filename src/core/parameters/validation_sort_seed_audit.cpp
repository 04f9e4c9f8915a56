// The extended rules of sort jitter and consistency, unknown-NaN depth, depth
// anti-aliasing, hidden colour, the occluder and texture seeds, the mixed depth target,
// the free-space audit and a few single settings.

#include <array>
#include <string>
#include <string_view>

#include "core/parameters/validation_rules.hpp"

namespace vnh::core::param::rules {

namespace {

std::string sort_jitter_consistency(const OptimizationParameters& o) {
    const float jitter = o.q9_sort_jitter;
    const bool cut_active = o.q9_noise_cut_enabled();
    VNH_FAIL_IF(!closed(jitter, 0.0f, 2.0f),
                "q9_sort_jitter must be an amplitude in (0, 2] largest-axis units, 0 = off (got {})", jitter);
    VNH_FAIL_IF(!closed_open(o.q9_sort_jitter_start, 0.0f, 1.0f),
                "q9_sort_jitter_start must be a fraction of the total iterations in [0, 1) (got {})",
                o.q9_sort_jitter_start);
    VNH_FAIL_IF(on(jitter) && o.gut,
                "q9_sort_jitter needs the FastGS rasterizer (not --gut): the jitter lives in its sort key");
    VNH_FAIL_IF(!closed(o.q9_sort_jitter_warp, 0.0f, 60.0f),
                "q9_sort_jitter_warp must be a tilt in (0, 60] degrees, 0 = off (got {})", o.q9_sort_jitter_warp);
    VNH_FAIL_IF(on(o.q9_sort_jitter_warp) && !on(jitter),
                "q9_sort_jitter_warp (--q9-sort-jitter-warp) needs --q9-sort-jitter A > 0 (its START and the cap "
                "apply, A is ignored)");
    VNH_FAIL_IF(o.q9_sort_jitter_scope != "all" && o.q9_sort_jitter_scope != "cut",
                "q9_sort_jitter_scope must be all or cut (got {})", o.q9_sort_jitter_scope);
    if (o.q9_sort_jitter_scope == "cut") {
        VNH_FAIL_IF(!on(jitter), "q9_sort_jitter_scope cut (--q9-sort-jitter-scope) needs --q9-sort-jitter A > 0");
        VNH_FAIL_IF(
            !cut_active,
            "q9_sort_jitter_scope cut needs an active noise cut (--q9-noise-cut-auto or --q9-noise-cut-folder): "
            "it moves only splats at the cut's surfaces");
    }
    VNH_FAIL_IF(o.q9_sort_consistency_scope != "cut" && o.q9_sort_consistency_scope != "all",
                "q9_sort_consistency_scope must be cut or all (got {})", o.q9_sort_consistency_scope);
    if (o.q9_sort_consistency) {
        VNH_FAIL_IF(!closed(o.q9_sort_consistency_lambda, 0.0f, 64.0f),
                    "q9_sort_consistency (lambda) must be within [0, 64], 0 = census only (got {})",
                    o.q9_sort_consistency_lambda);
        VNH_FAIL_IF(!open_closed(o.q9_sort_consistency_eps, 0.0f, 0.5f),
                    "q9_sort_consistency_eps (--q9-sort-consistency-eps, the Charbonnier e) must be within (0, 0.5] "
                    "(got {})",
                    o.q9_sort_consistency_eps);
        VNH_FAIL_IF(!unsigned_within(o.q9_sort_consistency_every, 1, 1000),
                    "q9_sort_consistency_every must be an integer within [1, 1000] (got {})",
                    o.q9_sort_consistency_every);
        VNH_FAIL_IF(!on(jitter),
                    "q9_sort_consistency (--q9-sort-consistency) needs --q9-sort-jitter A > 0: its second render "
                    "negates the jitter's offsets");
        VNH_FAIL_IF(o.gut, "q9_sort_consistency needs the FastGS rasterizer (not --gut)");
        VNH_FAIL_IF(o.q9_sort_consistency_scope == "cut" && !cut_active,
                    "q9_sort_consistency scope cut (the default) needs an active noise cut (--q9-noise-cut-auto or "
                    "--q9-noise-cut-folder); --q9-sort-consistency-scope all compares every pixel");
    } else {
        const bool defaults = o.q9_sort_consistency_lambda == 0.0f && o.q9_sort_consistency_every == 1 &&
                              o.q9_sort_consistency_scope == "cut" && o.q9_sort_consistency_eps == 1.0f / 255.0f;
        VNH_FAIL_IF(!defaults, "q9_sort_consistency settings (lambda, every, --q9-sort-consistency-scope, "
                               "--q9-sort-consistency-eps) need --q9-sort-consistency");
    }
    if (o.q9_sort_consistency_colour_only) {
        VNH_FAIL_IF(!o.q9_sort_consistency,
                    "q9_sort_consistency_colour_only (--q9-sort-consistency-colour-only) needs --q9-sort-consistency "
                    "LAMBDA[,EVERY]");
        const bool depth_reg = o.q9_depth_reg.enabled;
        if (o.use_normal_loss) {
            VNH_FAIL_IF(depth_reg,
                        "q9_sort_consistency_colour_only has no colour-only Q9 production backward with a normal "
                        "channel: drop the normal loss (--use-normal-loss) or the flag");
        } else {
            const std::string_view canonical = canonical_strategy_name(o.strategy);
            VNH_FAIL_IF(depth_reg && (canonical == "mcmc" || canonical == "igs+"),
                        "q9_sort_consistency_colour_only has no colour-only Q9 production backward for --strategy {} "
                        "(its error-map densification takes the MCMC blend route): use ktvl, or drop the Q9 depth "
                        "regulariser or the flag",
                        o.strategy);
        }
    }
    return {};
}

std::string unknown_nan(const OptimizationParameters& o) {
    if (!o.q9_depth_unknown_nan) {
        return {};
    }
    VNH_FAIL_IF(o.use_depth_loss,
                "q9_depth_unknown_nan (--q9-depth-unknown-nan) cannot be combined with the upstream depth loss "
                "(--use-depth-loss): its resize and SSI anchors would spread or zero the NaN depth");
    VNH_FAIL_IF(o.undistort,
                "q9_depth_unknown_nan (--q9-depth-unknown-nan) cannot be combined with --undistort: the bilinear "
                "undistort resample spreads NaN depth into its neighbours");
    VNH_FAIL_IF(o.q9_depth_seed.source_free_space_attenuate,
                "q9_depth_unknown_nan (--q9-depth-unknown-nan) cannot be combined with "
                "--q9-depth-seed-source-free-space-attenuate: its 2x2 minimum of the valid samples reads unknown depth "
                "as free space");
    return {};
}

std::string anti_aliasing_hidden_colour(const OptimizationParameters& o) {
    const float paint = o.q9_occlusion_paint;
    VNH_FAIL_IF(o.q9_depth_aa != "filtered" && o.q9_depth_aa != "unfiltered",
                "q9_depth_aa must be filtered or unfiltered (got {})", o.q9_depth_aa);
    VNH_FAIL_IF(!closed(o.q9_depth_aa_min_depth, 0.0f, 100.0f),
                "q9_depth_aa_min_depth must be within [0, 100] scene units (got {})", o.q9_depth_aa_min_depth);
    VNH_FAIL_IF(!(o.q9_depth_aa_floor_jump == 0.0f || open_closed(o.q9_depth_aa_floor_jump, 1.1f, 100.0f)),
                "q9_depth_aa_floor_jump must be 0 (off) or within (1.1, 100] (got {})", o.q9_depth_aa_floor_jump);
    const std::string& unconfirmed = o.q9_occlusion_paint_unconfirmed;
    VNH_FAIL_IF(!unconfirmed.empty() && unconfirmed != "colour" && unconfirmed != "hide" &&
                    unconfirmed != "hide-guarded",
                "q9_occlusion_paint_unconfirmed must be colour, hide or hide-guarded (got {})", unconfirmed);
    VNH_FAIL_IF(!closed(o.q9_hidden_colour_min_depth, 0.0f, 100.0f),
                "q9_hidden_colour_min_depth must be within [0, 100] scene units (got {})",
                o.q9_hidden_colour_min_depth);
    VNH_FAIL_IF(!closed(o.q9_occlusion_paint_unconfirmed_margin, 0.0f, 2.0f),
                "q9_occlusion_paint_unconfirmed_margin must be within [0, 2] (got {})",
                o.q9_occlusion_paint_unconfirmed_margin);
    VNH_FAIL_IF(!unconfirmed.empty() && !on(paint),
                "q9_occlusion_paint_unconfirmed needs q9_occlusion_paint > 0 (it widens the paint guard to unconfirmed "
                "splats)");
    VNH_FAIL_IF(unsigned_above(o.q9_depth_aa_reach_cells, 3),
                "q9_depth_aa_reach_cells must be within [0, 3] cells (got {})", o.q9_depth_aa_reach_cells);
    VNH_FAIL_IF((o.q9_depth_aa_ring_observed || o.q9_depth_aa_reach_cells > 0) &&
                    !(o.q9_depth_aa == "unfiltered" && on(paint)),
                "q9_depth_aa_ring_observed / q9_depth_aa_reach_cells need q9_depth_aa unfiltered and "
                "q9_occlusion_paint > 0");

    const float hidden = o.q9_hidden_colour;
    VNH_FAIL_IF(!closed(hidden, 0.0f, 100.0f), "q9_hidden_colour must be within [0, 100] (got {})", hidden);
    VNH_FAIL_IF(!open_closed(o.q9_hidden_colour_band, 0.0f, 0.2f),
                "q9_hidden_colour_band must be within (0, 0.2] (got {})", o.q9_hidden_colour_band);
    VNH_FAIL_IF(on(hidden) && !o.q9_depth_reg.enabled,
                "q9_hidden_colour needs the Q9 depth regulariser (--q9-depth-reg: each pixel's GT depth)");
    VNH_FAIL_IF(o.q9_hidden_colour_where != "solid" && o.q9_hidden_colour_where != "all",
                "q9_hidden_colour_where must be solid or all (got {})", o.q9_hidden_colour_where);
    VNH_FAIL_IF(on(hidden) && o.q9_hidden_colour_where == "solid" && !on(o.q9_solid_weight),
                "q9_hidden_colour_where solid needs q9_solid_weight > 0 (the solid map it reads)");
    return {};
}

std::string seeds(const OptimizationParameters& o) {
    const bool seeding = o.q9_occluder_seed_dose >= 1;
    const bool ktvl = is_ktvl_strategy(o.strategy);
    const bool depth_reg = o.q9_depth_reg.enabled;
    VNH_FAIL_IF(unsigned_above(o.q9_occluder_seed_dose, 1000000),
                "q9_occluder_seed dose must be within [0, 1000000] seeds per refine (got {})", o.q9_occluder_seed_dose);
    VNH_FAIL_IF(!open_closed(o.q9_occluder_seed_min_error, 0.0f, 1.0f),
                "q9_occluder_seed min error must be within (0, 1] (got {})", o.q9_occluder_seed_min_error);
    VNH_FAIL_IF(!above(o.q9_occluder_seed_ratio, 1.0f), "q9_occluder_seed ratio must be > 1 (got {})",
                o.q9_occluder_seed_ratio);
    if (seeding) {
        VNH_FAIL_IF(!ktvl, "q9_occluder_seed requires the ktvl strategy (it seeds in the KTVL refine)");
        VNH_FAIL_IF(!depth_reg,
                    "q9_occluder_seed requires q9 depth regularization enabled (--q9-depth-reg): it reads the GT depth "
                    "with its decoder");
    }
    VNH_FAIL_IF(o.q9_occluder_seed_ridge && !seeding,
                "q9_occluder_seed_ridge needs q9_occluder_seed dose > 0 (it narrows that seed's pixel rule to thin "
                "structures)");
    VNH_FAIL_IF(!closed(o.q9_occluder_seed_verify_ratio, 0.0f, 100.0f),
                "q9_occluder_seed_verify ratio must be within [0, 100] (0 = off; got {})",
                o.q9_occluder_seed_verify_ratio);
    VNH_FAIL_IF(!unsigned_within(o.q9_occluder_seed_verify_max_age, 1, 1000),
                "q9_occluder_seed_verify max age must be within [1, 1000] refines (got {})",
                o.q9_occluder_seed_verify_max_age);
    VNH_FAIL_IF(!closed(o.q9_occluder_seed_verify_parallax, 0.0f, 60.0f),
                "q9_occluder_seed_verify parallax must be within [0, 60] degrees (0 = any view; got {})",
                o.q9_occluder_seed_verify_parallax);
    VNH_FAIL_IF(!closed(o.q9_occluder_seed_verify_agree, 0.001f, 0.1f),
                "q9_occluder_seed_verify agree band must be within [0.001, 0.1] of the camera Z (got {})",
                o.q9_occluder_seed_verify_agree);
    VNH_FAIL_IF(!closed(o.q9_occluder_seed_anchor, 0.0f, 100.0f),
                "q9_occluder_seed_anchor must be within [0, 100] source footprints (0 = off; got {})",
                o.q9_occluder_seed_anchor);
    VNH_FAIL_IF(on(o.q9_occluder_seed_anchor) && !seeding,
                "q9_occluder_seed_anchor needs q9_occluder_seed dose > 0 (it anchors the rows that seed creates)");

    // Noise-cut texture seed.
    const std::int32_t dose = o.q9_noise_cut_texture_seed_dose;
    VNH_FAIL_IF(unsigned_above(dose, 1000000),
                "q9_noise_cut_texture_seed dose must be within [0, 1000000] seeds per refine (0 = off; got {})", dose);
    const float start = o.q9_noise_cut_texture_seed_window_start;
    const float stop = o.q9_noise_cut_texture_seed_window_stop;
    VNH_FAIL_IF(
        !(finite(start) && finite(stop) && start >= 0.0f && stop <= 1.0f && start < stop),
        "q9_noise_cut_texture_seed window must satisfy 0 <= START < STOP <= 1 (fractions of grow_until; got {}, "
        "{})",
        start, stop);
    if (dose > 0) {
        VNH_FAIL_IF(!open(o.q9_noise_cut_texture_seed_min_deficit, 0.0f, 1.0f),
                    "q9_noise_cut_texture_seed min deficit must be within (0, 1) (got {})",
                    o.q9_noise_cut_texture_seed_min_deficit);
        VNH_FAIL_IF(!open(o.q9_noise_cut_texture_seed_agree, 0.0f, 1.0f),
                    "q9_noise_cut_texture_seed agree band must be within (0, 1) mean |dRGB| (got {})",
                    o.q9_noise_cut_texture_seed_agree);
        VNH_FAIL_IF(!open_closed(o.q9_noise_cut_texture_seed_share, 0.0f, 1.0f),
                    "q9_noise_cut_texture_seed row share must be within (0, 1] of the pruned rows (got {})",
                    o.q9_noise_cut_texture_seed_share);
        VNH_FAIL_IF(!ktvl,
                    "q9_noise_cut_texture_seed (--q9-noise-cut-texture-seed) requires the ktvl strategy (it places its "
                    "discs in the KTVL refine)");
        VNH_FAIL_IF(!o.q9_noise_cut_enabled(),
                    "q9_noise_cut_texture_seed (--q9-noise-cut-texture-seed) needs an active noise cut: "
                    "--q9-noise-cut-auto or --q9-noise-cut-folder (it seeds the cut's surfaces from the step's cut "
                    "depth)");
        VNH_FAIL_IF(!depth_reg,
                    "q9_noise_cut_texture_seed (--q9-noise-cut-texture-seed) requires q9 depth regularization enabled "
                    "(--q9-depth-reg): it reads the GT depth with its decoder");
    }

    // Mixed-pixel occluder seed.
    VNH_FAIL_IF(!closed(o.q9_occluder_seed_mixed_agree, 0.0f, 0.1f),
                "q9_occluder_seed_mixed agree band must be within [0, 0.1] of the camera Z (0 = off; got {})",
                o.q9_occluder_seed_mixed_agree);
    if (on(o.q9_occluder_seed_mixed_agree)) {
        const float edge = o.q9_occluder_seed_mixed_edge;
        const float cluster = o.q9_occluder_seed_mixed_cluster;
        VNH_FAIL_IF(!open_closed(edge, 0.0f, 0.5f), "q9_occluder_seed_mixed edge must be within (0, 0.5] (got {})",
                    edge);
        VNH_FAIL_IF(!(above(cluster, 0.0f) && cluster <= edge * 0.5f),
                    "q9_occluder_seed_mixed cluster band must be within (0, edge / 2] (got {}, edge {})", cluster,
                    edge);
        VNH_FAIL_IF(!unsigned_within(o.q9_occluder_seed_mixed_near_min, 1, 9),
                    "q9_occluder_seed_mixed near min must be within [1, 9] samples (got {})",
                    o.q9_occluder_seed_mixed_near_min);
        VNH_FAIL_IF(!seeding,
                    "q9_occluder_seed_mixed needs q9_occluder_seed dose > 0 (it changes that seed's placement and "
                    "verify)");
    }
    return {};
}

std::string mixed_depth_target(const OptimizationParameters& o) {
    const std::int32_t radius = o.q9_depth_mixed_target_radius;
    VNH_FAIL_IF(unsigned_above(radius, 4),
                "q9_depth_mixed_target radius must be within [0, 4] pixels (0 = off; got {})", radius);
    if (radius < 1) {
        return {};
    }
    VNH_FAIL_IF(o.q9_depth_mixed_target_keep_width > 2, "q9_depth_mixed_target keep width must be 0, 1 or 2 (got {})",
                o.q9_depth_mixed_target_keep_width);
    VNH_FAIL_IF(!closed(o.q9_depth_mixed_target_mix_max, 0.0f, 1.0f),
                "q9_depth_mixed_target mixed share must be within [0, 1] (got {})", o.q9_depth_mixed_target_mix_max);
    VNH_FAIL_IF(o.q9_depth_mixed_target_near_min < 1 || o.q9_depth_mixed_target_near_min > 81,
                "q9_depth_mixed_target near min must be within [1, 81] samples (got {})",
                o.q9_depth_mixed_target_near_min);
    const float edge = o.q9_depth_mixed_target_edge;
    const float cluster = o.q9_depth_mixed_target_cluster;
    VNH_FAIL_IF(!open_closed(edge, 0.0f, 0.5f), "q9_depth_mixed_target edge must be within (0, 0.5] (got {})", edge);
    VNH_FAIL_IF(!(above(cluster, 0.0f) && cluster <= edge * 0.5f),
                "q9_depth_mixed_target cluster band must be within (0, edge / 2] (got {}, edge {})", cluster, edge);
    VNH_FAIL_IF(!o.q9_depth_reg.enabled,
                "q9_depth_mixed_target requires q9 depth regularization enabled (--q9-depth-reg): it feeds the depth "
                "opacity / front proximal routes");
    VNH_FAIL_IF(o.q9_depth_reg.opacity_neighborhood_radius == 0,
                "q9_depth_mixed_target requires --q9-depth-opacity-neighborhood-radius 1 or 2 (it replaces that strict "
                "target)");
    return {};
}

std::string free_audit(const OptimizationParameters& o) {
    const bool audit = on(o.q9_free_audit_margin);
    VNH_FAIL_IF(!closed(o.q9_free_audit_margin, 0.0f, 0.5f),
                "q9_free_audit margin must be within [0, 0.5] of the splat's camera Z (0 = off; got {})",
                o.q9_free_audit_margin);
    VNH_FAIL_IF(!open_closed(o.q9_free_audit_share, 0.0f, 1.0f), "q9_free_audit share must be within (0, 1] (got {})",
                o.q9_free_audit_share);
    VNH_FAIL_IF(!closed(o.q9_free_audit_ratio, 1.0f, 100.0f), "q9_free_audit ratio must be within [1, 100] (got {})",
                o.q9_free_audit_ratio);
    VNH_FAIL_IF(!closed(o.q9_free_audit_min_votes, 1.0f, 1000.0f),
                "q9_free_audit min votes must be within [1, 1000] (got {})", o.q9_free_audit_min_votes);
    VNH_FAIL_IF(!open_closed(o.q9_free_audit_fade, 0.0f, 10.0f),
                "q9_free_audit fade must be within (0, 10] opacity-logit units (got {})", o.q9_free_audit_fade);
    VNH_FAIL_IF(!closed(o.q9_free_audit_decay, 0.0f, 1.0f), "q9_free_audit decay must be within [0, 1] (got {})",
                o.q9_free_audit_decay);
    VNH_FAIL_IF(o.q9_free_audit_start < 0, "q9_free_audit start must be >= 0 (got {})", o.q9_free_audit_start);
    VNH_FAIL_IF(!at_least(o.q9_free_audit_max_px, 0.0f), "q9_free_audit max px must be >= 0 (0 = any size; got {})",
                o.q9_free_audit_max_px);
    VNH_FAIL_IF(!closed(o.q9_free_audit_solid, 0.0f, 1.0f),
                "q9_free_audit solid gate must be within [0, 1] (0 = off; got {})", o.q9_free_audit_solid);
    VNH_FAIL_IF(!at_least(o.q9_free_audit_gate_px, 0.0f),
                "q9_free_audit gate px must be >= 0 (0 = the gate applies to every size; got {})",
                o.q9_free_audit_gate_px);
    const float tol = o.q9_free_audit_nearmiss_tol;
    VNH_FAIL_IF(!closed(tol, 0.0f, 0.1f),
                "q9_free_audit near-miss tol must be within [0, 0.1] of the splat's camera Z (0 = off; got {})", tol);
    if (on(tol)) {
        const float band = o.q9_free_audit_nearmiss_band;
        VNH_FAIL_IF(!(finite(band) && band > tol && band <= 0.5f),
                    "q9_free_audit near-miss band must be within (tol, 0.5] (got {})", band);
        VNH_FAIL_IF(!open_closed(o.q9_free_audit_nearmiss_share, 0.0f, 1.0f),
                    "q9_free_audit near-miss share must be within (0, 1] (got {})", o.q9_free_audit_nearmiss_share);
        VNH_FAIL_IF(!closed(o.q9_free_audit_nearmiss_support, 0.0f, 1.0f),
                    "q9_free_audit near-miss support share must be within [0, 1] (got {})",
                    o.q9_free_audit_nearmiss_support);
        VNH_FAIL_IF(!closed(o.q9_free_audit_nearmiss_min_votes, 1.0f, 1000.0f),
                    "q9_free_audit near-miss min votes must be within [1, 1000] (got {})",
                    o.q9_free_audit_nearmiss_min_votes);
        VNH_FAIL_IF(!at_least(o.q9_free_audit_nearmiss_max_px, 0.0f),
                    "q9_free_audit near-miss max px must be >= 0 (0 = any size; got {})",
                    o.q9_free_audit_nearmiss_max_px);
        VNH_FAIL_IF(!closed(o.q9_free_audit_nearmiss_fade, 0.0f, 10.0f),
                    "q9_free_audit near-miss fade must be within [0, 10] opacity-logit units (0 = the audit's; got {})",
                    o.q9_free_audit_nearmiss_fade);
        VNH_FAIL_IF(!closed(o.q9_free_audit_nearmiss_hug_front, 0.0f, 1.0f),
                    "q9_free_audit hug front share must be within [0, 1] (0 = off; got {})",
                    o.q9_free_audit_nearmiss_hug_front);
        VNH_FAIL_IF(!closed(o.q9_free_audit_nearmiss_hug_hidden, 0.0f, 1.0f),
                    "q9_free_audit hug hidden share must be within [0, 1] (got {})",
                    o.q9_free_audit_nearmiss_hug_hidden);
        VNH_FAIL_IF(o.q9_free_audit_nearmiss_start < -1,
                    "q9_free_audit near-miss start must be >= 0 or -1 (= the audit's start; got {})",
                    o.q9_free_audit_nearmiss_start);
        VNH_FAIL_IF(!closed(o.q9_free_audit_nearmiss_two, 0.0f, 0.5f),
                    "q9_free_audit near-miss two-sided share must be within [0, 0.5] (0 = one-sided; got {})",
                    o.q9_free_audit_nearmiss_two);
        VNH_FAIL_IF(
            !audit,
            "q9_free_audit near-miss rule (--q9-free-audit-nearmiss) requires the free audit (--q9-free-audit)");
    }
    const float mixed = o.q9_free_audit_mixed_tol;
    VNH_FAIL_IF(!closed(mixed, 0.0f, 0.1f),
                "q9_free_audit mixed tol must be within [0, 0.1] of the splat's camera Z (0 = off; got {})", mixed);
    if (on(mixed)) {
        VNH_FAIL_IF(!closed(o.q9_free_audit_mixed_support, 0.0f, 1.0f),
                    "q9_free_audit mixed support share must be within [0, 1] (got {})", o.q9_free_audit_mixed_support);
        VNH_FAIL_IF(!open_closed(o.q9_free_audit_mixed_off, 0.0f, 1.0f),
                    "q9_free_audit mixed off-surface share must be within (0, 1] (got {})", o.q9_free_audit_mixed_off);
        VNH_FAIL_IF(!closed(o.q9_free_audit_mixed_two, 0.0f, 1.0f),
                    "q9_free_audit mixed behind share must be within [0, 1] (0 = not required; got {})",
                    o.q9_free_audit_mixed_two);
        VNH_FAIL_IF(!closed(o.q9_free_audit_mixed_min_votes, 1.0f, 1000.0f),
                    "q9_free_audit mixed min votes must be within [1, 1000] (got {})", o.q9_free_audit_mixed_min_votes);
        VNH_FAIL_IF(!at_least(o.q9_free_audit_mixed_max_px, 0.0f),
                    "q9_free_audit mixed max px must be >= 0 (0 = any size; got {})", o.q9_free_audit_mixed_max_px);
        VNH_FAIL_IF(!at_least(o.q9_free_audit_mixed_mid_px, 0.0f),
                    "q9_free_audit mixed middle-axis px must be >= 0 (0 = any; got {})", o.q9_free_audit_mixed_mid_px);
        VNH_FAIL_IF(!closed(o.q9_free_audit_mixed_far, 0.0f, 1.0f),
                    "q9_free_audit mixed far-free share must be within [0, 1] (0 = off; got {})",
                    o.q9_free_audit_mixed_far);
        VNH_FAIL_IF(!closed(o.q9_free_audit_mixed_fade, 0.0f, 10.0f),
                    "q9_free_audit mixed fade must be within [0, 10] opacity-logit units (0 = the audit's; got {})",
                    o.q9_free_audit_mixed_fade);
        VNH_FAIL_IF(o.q9_free_audit_mixed_start < -1,
                    "q9_free_audit mixed start must be >= 0 or -1 (= the audit's start; got {})",
                    o.q9_free_audit_mixed_start);
        const float edge = o.q9_free_audit_mixed_edge;
        const float cluster = o.q9_free_audit_mixed_cluster;
        VNH_FAIL_IF(!open_closed(edge, 0.0f, 0.5f), "q9_free_audit mixed edge must be within (0, 0.5] (got {})", edge);
        VNH_FAIL_IF(!(above(cluster, 0.0f) && cluster <= edge * 0.5f),
                    "q9_free_audit mixed cluster band must be within (0, edge / 2] so the two clusters never overlap "
                    "(got {}, edge {})",
                    cluster, edge);
        VNH_FAIL_IF(!closed(o.q9_free_audit_mixed_front, 0.0f, 1.0f),
                    "q9_free_audit mixed front share must be within [0, 1] (0 = off; got {})",
                    o.q9_free_audit_mixed_front);
        VNH_FAIL_IF(on(o.q9_free_audit_mixed_front) && on(o.q9_free_audit_mixed_far),
                    "q9_free_audit mixed FRONT and FAR are exclusive: FRONT counts its in-front votes in FAR's slot of "
                    "the audit row");
        VNH_FAIL_IF(!audit,
                    "q9_free_audit mixed rule (--q9-free-audit-mixed) requires the free audit (--q9-free-audit)");
        VNH_FAIL_IF(
            on(tol),
            "q9_free_audit mixed rule (--q9-free-audit-mixed) and near-miss rule (--q9-free-audit-nearmiss) are "
            "exclusive: they share the audit rows' vote slots");
    }
    VNH_FAIL_IF(
        audit && !o.q9_depth_reg.enabled,
        "q9_free_audit requires q9 depth regularization enabled (--q9-depth-reg): it reads the GT depth with its "
        "decoder");
    return {};
}

std::string single_settings(const OptimizationParameters& o) {
    const Q9DepthRegParams& d = o.q9_depth_reg;
    VNH_FAIL_IF(on(o.q9_occluder_seed_verify_ratio) && o.q9_occluder_seed_dose < 1,
                "q9_occluder_seed_verify needs q9_occluder_seed dose > 0 (it confirms that seed's candidates)");
    VNH_FAIL_IF(o.q9_depth_near_clip_mask && !d.enabled,
                "q9_depth_near_clip_mask requires q9 depth regularization enabled (--q9-depth-reg): it reads the GT "
                "depth with its decoder");
    const float min_px = o.q9_scale_floor_min_px;
    const float mid_px = o.q9_scale_floor_mid_px;
    VNH_FAIL_IF(!(finite(min_px) && finite(mid_px) && min_px >= 0.0f && min_px <= mid_px && mid_px <= 2.0f),
                "q9_scale_floor must satisfy 0 <= min <= mid <= 2 px (got {}, {})", min_px, mid_px);
    VNH_FAIL_IF(on(mid_px) && !o.mip_filter,
                "q9_scale_floor needs the mip filter (--enable-mip): its opacity compensation is the mip filter's");
    const float std_px = o.q9_opacity_unsupported_std_px;
    const std::int32_t radius = o.q9_opacity_unsupported_radius;
    VNH_FAIL_IF(!closed(std_px, 0.0f, 8.0f) || unsigned_above(radius, 16),
                "q9_opacity_unsupported needs 0 <= S <= 8 px and R <= 16 (got {}, {})", std_px, radius);
    if (radius != 0) {
        VNH_FAIL_IF(!on(o.q9_occlusion_gate),
                    "q9_opacity_unsupported needs --q9-occlusion-gate (GT support lives in the gate's confirmation "
                    "byte)");
        VNH_FAIL_IF(d.opacity_safety_mode != "conservative",
                    "q9_opacity_unsupported needs --q9-depth-opacity-safety-mode conservative");
        VNH_FAIL_IF(!on(d.opacity_finest_view_ratio),
                    "q9_opacity_unsupported needs --q9-depth-opacity-finest-view-ratio > 0 (support is marked in fine "
                    "views)");
    }
    const float rel = o.q9_depth_normal_slab_planar;
    const auto gate = static_cast<std::uint32_t>(o.q9_depth_normal_slab_planar_gate);
    VNH_FAIL_IF(!closed(rel, 0.0f, 0.1f), "q9_depth_normal_slab_planar must be within [0, 0.1] (got {})", rel);
    VNH_FAIL_IF(gate > 3, "q9_depth_normal_slab_planar gate must be map (0), smooth (1), fine (2) or edge (3)");
    VNH_FAIL_IF(on(rel) && gate == 2 && !on(d.opacity_finest_view_ratio),
                "q9_depth_normal_slab_planar fine needs --q9-depth-opacity-finest-view-ratio > 0 (its finest-view "
                "table and ratio)");
    VNH_FAIL_IF(on(rel) && gate == 0 && !on(o.q9_solid_weight),
                "q9_depth_normal_slab_planar needs q9_solid_weight > 0 (the solid map marks the opaque planes)");
    VNH_FAIL_IF(o.q9_growth_plus_replace && !is_ktvl_strategy(o.strategy),
                "q9_growth_plus_replace requires the ktvl strategy");
    VNH_FAIL_IF(!closed(o.q9_opacity_reg_rendered, 0.0f, 1.0f),
                "q9_opacity_reg_rendered must be within [0, 1] (got {})", o.q9_opacity_reg_rendered);
    VNH_FAIL_IF(on(o.q9_opacity_reg_rendered) && o.gut,
                "q9_opacity_reg_rendered requires the FastGS rasterizer (not gut)");
    if (o.bg_mode == BackgroundMode::Skybox) {
        const std::array<std::pair<const std::filesystem::path*, const char*>, 6> faces{{
            {&o.q9_bg_skybox_px_path, "q9 skybox requires a +X face path"},
            {&o.q9_bg_skybox_nx_path, "q9 skybox requires a -X face path"},
            {&o.q9_bg_skybox_py_path, "q9 skybox requires a +Y face path"},
            {&o.q9_bg_skybox_ny_path, "q9 skybox requires a -Y face path"},
            {&o.q9_bg_skybox_pz_path, "q9 skybox requires a +Z face path"},
            {&o.q9_bg_skybox_nz_path, "q9 skybox requires a -Z face path"},
        }};
        for (const auto& [face, message] : faces) {
            if (face->empty()) {
                return message;
            }
        }
    }
    return {};
}

} // namespace

std::string sort_seed_audit(const OptimizationParameters& o) {
    VNH_RETURN_IF_SET(sort_jitter_consistency(o));
    VNH_RETURN_IF_SET(unknown_nan(o));
    VNH_RETURN_IF_SET(anti_aliasing_hidden_colour(o));
    VNH_RETURN_IF_SET(seeds(o));
    VNH_RETURN_IF_SET(mixed_depth_target(o));
    VNH_RETURN_IF_SET(free_audit(o));
    return single_settings(o);
}

} // namespace vnh::core::param::rules
