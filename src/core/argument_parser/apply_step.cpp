// Gathering the given option values and the deferred step that writes them over the base
// parameters (configuration file or strategy defaults), recording which settings the
// command line gave explicitly.

#include <algorithm>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/argument_parser/composite_values.hpp"
#include "core/argument_parser/field_access.hpp"
#include "core/argument_parser/parse_stages.hpp"
#include "core/parameters/explicit_overrides.hpp"
#include "core/parameters/step_scaling.hpp"
#include "core/path_text.hpp"

namespace vnh::core::args {
namespace fs = std::filesystem;

bool option_given(const TrainingOptions& options, const Arguments& arguments, const OptionRow& row) {
    if (row.given == Given::Matched) {
        return options.matched(row.long_name);
    }
    const std::string long_form = "--" + std::string(row.long_name);
    const std::string alias_form = row.alias.empty() ? std::string{} : "--" + std::string(row.alias);
    if (option_on_command_line(arguments, {long_form}) ||
        (!alias_form.empty() && option_on_command_line(arguments, {alias_form}))) {
        return true;
    }
    // A short option the parser matched was given, whatever its spelling (-i5, -i 5, -o./out).
    return !row.short_name.empty() && options.matched(row.long_name);
}

bool option_given(const TrainingOptions& options, const Arguments& arguments, std::string_view long_name) {
    return option_given(options, arguments, options.row(long_name));
}

namespace {

// One gathered option: its row, whether it was given and its value.
struct Gathered {
    const OptionRow* row;
    bool given;
    bool matched;
    OptionValue value;
};

struct Collected {
    param::TrainingParameters* params;
    std::vector<Gathered> values;
    CheckedValues checked;

    [[nodiscard]] const Gathered* find(std::string_view long_name) const {
        for (const auto& g : values) {
            if (g.row->long_name == long_name) {
                return &g;
            }
        }
        return nullptr;
    }
    [[nodiscard]] bool given(std::string_view long_name) const {
        const auto* g = find(long_name);
        return g != nullptr && g->given;
    }
    template <typename T>
    [[nodiscard]] T get(std::string_view long_name) const {
        const auto* g = find(long_name);
        if (g == nullptr) {
            return T{};
        }
        if (const auto* v = std::get_if<T>(&g->value)) {
            return *v;
        }
        return T{};
    }
};

void apply_front_mode_word(param::TrainingParameters& params) {
    auto& depth = params.optimization.q9_depth_reg;
    const std::string& mode = params.q9_depth_front_mode;
    if (mode == "off") {
        if (depth.front_proximal) {
            depth.front_margin_rel = depth.front_proximal_margin_rel;
        }
        depth.front_proximal = false;
        depth.front_weight = 0.0f;
        depth.legacy_front_weight = 0.0f;
    } else if (mode == "gradient" || mode == "proximal") {
        depth.front_proximal = mode == "proximal";
        depth.legacy_front_weight = 0.0f;
    }
}

void solid_defaults(param::OptimizationParameters& o, const Collected& c) {
    if (!(o.q9_solid_weight > 0.0f)) {
        return;
    }
    if (!c.given("q9-solid-neighbors")) { o.q9_solid_neighbors = 128; }
    if (!c.given("q9-solid-range-veto")) { o.q9_solid_range_veto = 0.15f; }
    if (!c.given("q9-solid-range-drop")) { o.q9_solid_range_drop = 0; }
    if (!c.given("q9-solid-veto-scale")) { o.q9_solid_veto_scale = 1.0f; }
    if (o.q9_solid_range_veto > 0.0f || o.q9_solid_highlight_veto > 0.0f) {
        if (!c.given("q9-solid-veto-spread")) { o.q9_solid_veto_spread = 12; }
        if (!c.given("q9-solid-veto-spread-share")) { o.q9_solid_veto_spread_share = 0.05f; }
        if (o.q9_solid_range_veto > 0.0f && o.q9_solid_veto_spread > 0 && !c.given("q9-solid-veto-spread-mild")) {
            o.q9_solid_veto_spread_mild = 0.05f;
        }
    }
    if (!c.given("q9-solid-band-back")) { o.q9_solid_band_back = 0.25f; }
}

void apply_special(const Gathered& g, const Collected& c) {
    auto& p = *c.params;
    auto& o = p.optimization;
    const std::string_view name = g.row->long_name;
    const auto text = [&] { return std::holds_alternative<std::string>(g.value) ? std::get<std::string>(g.value) : std::string{}; };
    if (name == "iter") {
        if (g.given) { o.iterations = std::get<unsigned>(g.value); }
        p.iterations_explicit = g.given;
    } else if (name == "output-path") {
        p.dataset.output_folder_explicit = g.given;
    } else if (!g.given) {
        return;
    } else if (name == "strategy") {
        o.strategy = text();
    } else if (name == "no-cpu-cache") {
        p.dataset.loading_params.use_cpu_memory = false;
    } else if (name == "use-16bit") {
        p.dataset.loading_params.use_16bit_color = true;
    } else if (name == "mcp-port") {
        if (c.checked.mcp_port) { p.mcp_port = c.checked.mcp_port; }
    } else if (name == "q9-custom-root-dir") {
        p.q9_custom_root_dir = utf8_to_path(text());
    } else if (name == "q9-run-cache-mode") {
        p.q9_run_cache_mode = text();
    } else if (name == "python-script") {
        for (const auto& script : std::get<std::vector<std::string>>(g.value)) {
            p.python_scripts.push_back(utf8_to_path(script));
        }
    } else if (name == "eval-steps") {
        const auto& steps = std::get<std::vector<int>>(g.value);
        if (!steps.empty()) {
            o.eval_steps.clear();
            for (const int step : steps) {
                if (step > 0) { o.eval_steps.push_back(static_cast<std::uint64_t>(step)); }
            }
            std::ranges::sort(o.eval_steps);
            o.eval_steps.erase(std::unique(o.eval_steps.begin(), o.eval_steps.end()), o.eval_steps.end());
        }
    } else if (name == "steps-scaler") {
        o.steps_scaler = std::get<float>(g.value);
        o.steps_scaler_given = true;
    } else if (name == "bg-mode") {
        if (c.checked.bg_mode) {
            o.bg_mode = *c.checked.bg_mode;
            o.bg_modulation = *c.checked.bg_mode == param::BackgroundMode::Modulation;
        }
    } else if (name == "bg-color") {
        if (c.checked.bg_color) {
            o.bg_color = *c.checked.bg_color;
            p.bg_color_explicit = true;
        }
    } else if (name == "profile-window") {
        if (c.checked.profile_start) { o.profile_window_start = *c.checked.profile_start; }
        if (c.checked.profile_stop) { o.profile_window_stop = *c.checked.profile_stop; }
    } else if (name == "q9-mirror-virtual-depth-export") {
        o.q9_mirror_virtual_depth_export = true;
        o.q9_mirror_virtual_depth_export_root = text();
    } else if (name == "q9-mirror-virtual-depth-export-readers") {
        o.q9_mirror_virtual_depth_export_readers = std::get<int>(g.value);
        o.q9_mirror_virtual_depth_export_readers_given = true;
    } else if (name == "q9-depth-invalid") {
        o.q9_depth_reg.invalid_value = std::get<float>(g.value);
        o.q9_depth_reg.has_invalid_value = true;
    } else if (name == "q9-depth-legacy-front-weight") {
        o.q9_depth_reg.legacy_front_weight = std::get<float>(g.value);
        if (!c.given("q9-depth-front-weight")) {
            o.q9_depth_reg.front_weight = 0.0f;
            if (c.given("q9-depth-front-margin-rel") && !c.given("q9-depth-legacy-front-margin-rel")) {
                o.q9_depth_reg.legacy_front_margin_rel = c.get<float>("q9-depth-front-margin-rel");
            }
        }
    } else if (name == "q9-light-share-folder") {
        o.q9_depth_reg.light_share_folder = text();
    } else if (name == "q9-depth-seed-light-mask-mode") {
        o.q9_depth_seed.light_mask_mode = text();
    } else if (name == "q9-depth-seed-light-mask-refraction") {
        o.q9_depth_seed.light_mask_refraction = text();
    } else if (name == "q9-sort-consistency-eps") {
        o.q9_sort_consistency_eps = std::get<float>(g.value);
    } else if (name == "q9-sort-consistency-scope") {
        o.q9_sort_consistency_scope = text();
    } else if (name == "q9-sort-jitter-scope") {
        o.q9_sort_jitter_scope = text();
    } else if (name == "q9-sort-jitter-warp") {
        o.q9_sort_jitter_warp = std::get<float>(g.value);
    } else if (name == "centralize") {
        p.dataset.centralize_dataset = text();
    } else if (name == "normal-loss-space") {
        const std::string word = text();
        int space = -1;
        if (word == "auto") { space = 0; }
        else if (word == "camera-opencv") { space = 1; }
        else if (word == "camera-opengl") { space = 2; }
        else if (word == "world") { space = 3; }
        o.normal_loss_space = static_cast<param::NormalLossSpace>(space);
    } else if (name == "q9-depth-front-mode") {
        p.q9_depth_front_mode = text();
    }
}

void apply_composite(const Gathered& g, const Collected& c) {
    if (!g.given) {
        return;
    }
    for (const auto& composite : composite_options()) {
        if (composite.long_name != g.row->long_name) {
            continue;
        }
        const auto parsed = composite.parse(std::get<std::string>(g.value));
        if (!parsed) {
            return;
        }
        for (std::size_t i = 0; i < composite.fills.size() && i < parsed->size(); ++i) {
            set_setting(*c.params, composite.fills[i], (*parsed)[i]);
        }
        if (!composite.switch_on.empty()) {
            set_setting(*c.params, composite.switch_on, 1.0);
        }
        return;
    }
}

// Settings of the optimisation JSON form the command line records as explicit, each with
// the options that make it given.
struct ExplicitKey {
    std::string_view key;
    std::initializer_list<std::string_view> options;
};

void record_explicit(const Collected& c) {
    auto& p = *c.params;
    const auto any_given = [&](std::initializer_list<std::string_view> names) {
        return std::ranges::any_of(names, [&](std::string_view n) { return c.given(n); });
    };

    // 1. depth-regularisation members given on the command line
    nlohmann::json depth = nlohmann::json::object();
    static constexpr std::pair<std::string_view, std::string_view> kDepthKeys[] = {
        {"front_proximal_safety_mode", "q9-depth-front-proximal-safety-mode"},
        {"front_proximal_min_screen_std_pixels", "q9-depth-front-proximal-min-screen-std-pixels"},
        {"front_proximal_safety_radius", "q9-depth-front-proximal-safety-radius"},
        {"front_finest_view_ratio", "q9-depth-front-finest-view-ratio"},
        {"opacity_finest_view_ratio", "q9-depth-opacity-finest-view-ratio"},
        {"finest_view_refresh_steps", "q9-depth-finest-view-refresh-steps"},
        {"front_proximal_start_step", "q9-depth-front-proximal-start-step"},
        {"front_proximal_warmup_steps", "q9-depth-front-proximal-warmup-steps"},
        {"front_proximal_stop_step", "q9-depth-front-proximal-stop-step"},
    };
    for (const auto& [key, option] : kDepthKeys) {
        const auto* g = c.find(option);
        if (g == nullptr || !g->given) { continue; }
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (!std::is_same_v<V, std::monostate> && !std::is_same_v<V, std::vector<int>> &&
                              !std::is_same_v<V, std::vector<std::string>>) {
                    depth[std::string(key)] = v;
                }
            },
            g->value);
    }
    if (!depth.empty()) {
        param::merge_explicit_json_overlay(p.explicit_overrides.optimization_json,
                                           nlohmann::json{{"q9_depth_reg", depth}}.dump());
    }

    // 2. optimisation settings
    static const ExplicitKey kOptimizationKeys[] = {
        {"iterations", {"iter"}}, {"max_cap", {"max-cap"}}, {"q9_max_init_pc", {"q9-max-init-pc"}},
        {"q9_depth_seed", {"q9-depth-seed-max-orig-points"}}, {"steps_scaler", {"steps-scaler"}},
        {"q9_save_every", {"q9-save-every"}}, {"q9_save_every_output_name", {"q9-save-every-output-name"}},
        {"q9_checkpoint_name", {"q9-checkpoint-name"}}, {"save_checkpoints", {"no-checkpoint"}},
        {"sh_degree_interval", {"sh-degree-interval"}}, {"sh_degree", {"sh-degree"}}, {"min_opacity", {"min-opacity"}},
        {"cropbox_lr_scale", {"cropbox-lr-scale"}}, {"cropbox_loss_weight", {"cropbox-loss-weight"}},
        {"init_num_pts", {"init-num-pts"}}, {"init_extent", {"init-extent"}}, {"strategy", {"strategy"}},
        {"sparsify_steps", {"sparsify-steps"}}, {"init_rho", {"init-rho"}}, {"prune_ratio", {"prune-ratio"}},
        {"mip_filter", {"enable-mip"}}, {"use_bilateral_grid", {"bilateral-grid"}},
        {"use_exposure_correction", {"exposure-correction"}}, {"use_ppisp", {"ppisp", "ppisp-controller", "ppisp-freeze"}},
        {"ppisp_use_controller", {"ppisp-controller"}}, {"ppisp_freeze_from_sidecar", {"ppisp-freeze"}},
        {"ppisp_sidecar_path", {"ppisp-sidecar"}}, {"enable_eval", {"eval"}}, {"headless", {"headless"}},
        {"enable_save_eval_images", {"no-save-eval-images"}}, {"bg_mode", {"bg-mode"}}, {"bg_modulation", {"bg-mode"}},
        {"bg_color", {"bg-color"}}, {"bg_image_path", {"bg-image-path"}},
        {"q9_bg_skybox_px_path", {"q9-bg-skybox-px"}}, {"q9_bg_skybox_nx_path", {"q9-bg-skybox-nx"}},
        {"q9_bg_skybox_py_path", {"q9-bg-skybox-py"}}, {"q9_bg_skybox_ny_path", {"q9-bg-skybox-ny"}},
        {"q9_bg_skybox_pz_path", {"q9-bg-skybox-pz"}}, {"q9_bg_skybox_nz_path", {"q9-bg-skybox-nz"}},
        {"random", {"random"}}, {"gut", {"gut"}}, {"undistort", {"undistort"}}, {"enable_sparsity", {"enable-sparsity"}},
        {"use_error_map", {"no-error-map"}}, {"densify_error_map", {"densify-error-map"}},
        {"max_screen_share", {"max-screen-share"}}, {"screen_share_penalty", {"screen-share-penalty"}},
        {"oversize_split_fraction", {"oversize-split-fraction"}}, {"use_edge_map", {"no-edge-map"}},
        {"background_improvements", {"background-improvements", "no-background-improvements"}},
        {"growth_ratio_rank", {"growth-ratio-rank", "no-growth-ratio-rank"}},
        {"far_scene_min_fraction", {"far-scene-min-fraction"}}, {"growth_ratio_pow", {"growth-ratio-pow"}},
        {"fill_pacing_iter", {"fill-pacing-iter"}}, {"far_seed_dose", {"far-seed-dose"}}, {"eval_steps", {}},
        {"mask_mode", {"mask-mode"}}, {"mask_threshold", {"q9-mask-threshold"}},
        {"mask_opacity_penalty_weight", {"q9-mask-opacity-penalty-weight"}},
        {"mask_opacity_penalty_power", {"q9-mask-opacity-penalty-power"}},
        {"q9_alpha_consistency_weight", {"q9-alpha-consistency-weight"}}, {"invert_masks", {"invert-masks"}},
        {"use_alpha_as_mask", {"no-alpha-as-mask"}}, {"use_depth_loss", {"use-depth-loss"}},
        {"depth_loss_weight", {"depth-loss-weight"}}, {"depth_loss_mode", {"depth-loss-mode"}},
        {"use_normal_loss", {"use-normal-loss"}}, {"normal_loss_weight", {"normal-loss-weight"}},
        {"normal_consistency_weight", {"normal-consistency-weight"}},
        {"normal_flatten_weight", {"normal-flatten-weight"}}, {"normal_loss_space", {"normal-loss-space"}},
    };
    const nlohmann::json optimization = p.optimization.to_json();
    nlohmann::json overlay = nlohmann::json::object();
    for (const auto& entry : kOptimizationKeys) {
        bool given = any_given(entry.options);
        if (entry.key == "eval_steps") {
            given = c.given("eval-steps") && !c.get<std::vector<int>>("eval-steps").empty();
        }
        if (!given) { continue; }
        const std::string key(entry.key);
        if (const auto found = optimization.find(key); found != optimization.end()) {
            overlay[key] = *found;
        } else if (key == "bg_image_path" && !p.optimization.bg_image_path.empty()) {
            overlay[key] = path_to_utf8(p.optimization.bg_image_path);
        }
    }
    if (!overlay.empty()) {
        param::merge_explicit_json_overlay(p.explicit_overrides.optimization_json, overlay.dump());
    }

    // 3. dataset settings
    static const ExplicitKey kDatasetKeys[] = {
        {"resize_factor", {"resize_factor"}}, {"max_width", {"max-width"}}, {"min_track_length", {"min-track-length"}},
        {"images", {"images"}}, {"test_every", {"test-every"}}, {"timelapse_images", {"timelapse-images"}},
        {"timelapse_every", {"timelapse-every"}}, {"output_name", {"output-name"}}, {"invert_masks", {"invert-masks"}},
        {"mask_threshold", {"q9-mask-threshold"}}, {"q9_premultiply_rgb_by_mask", {"q9-premultiply-rgb-by-mask"}},
        {"centralize_dataset", {"centralize"}},
    };
    const nlohmann::json dataset = p.dataset.to_json();
    nlohmann::json dataset_overlay = nlohmann::json::object();
    for (const auto& entry : kDatasetKeys) {
        const std::string key(entry.key);
        if (key == "resize_factor" || key == "max_width") {
            const auto* g = c.find(*entry.options.begin());
            if (g == nullptr || !g->matched) { continue; }
        } else if (!any_given(entry.options)) {
            continue;
        }
        if (key == "centralize_dataset") {
            dataset_overlay[key] = p.dataset.centralize_dataset;
        } else if (const auto found = dataset.find(key); found != dataset.end()) {
            dataset_overlay[key] = *found;
        }
    }
    if (c.given("no-cpu-cache")) { dataset_overlay["loading_params"]["use_cpu_memory"] = false; }
    if (c.given("use-16bit")) { dataset_overlay["loading_params"]["use_16bit_color"] = true; }
    if (!dataset_overlay.empty()) {
        param::merge_explicit_json_overlay(p.explicit_overrides.dataset_json, dataset_overlay.dump());
    }
}

void run_apply(const Collected& c) {
    auto& p = *c.params;
    auto& o = p.optimization;
    // Plain stores, switches and composite texts, in table order; each writes only its own
    // settings.
    for (const auto& g : c.values) {
        switch (g.row->act) {
        case Act::Store:
            if (g.given) { set_setting(p, g.row->to, g.row->field, g.value); }
            break;
        case Act::True:
            if (g.given) { set_setting(p, g.row->to, g.row->field, OptionValue{true}); }
            break;
        case Act::False:
            if (g.given) { set_setting(p, g.row->to, g.row->field, OptionValue{false}); }
            break;
        case Act::Special:
            apply_special(g, c);
            break;
        case Act::Composite:
            apply_composite(g, c);
            break;
        case Act::None:
            break;
        }
    }
    // A negative switch wins over its positive partner.
    if (c.given("no-background-improvements")) { o.background_improvements = false; }
    if (c.given("no-growth-ratio-rank")) { o.growth_ratio_rank = false; }
    // Settings derived from what is set now.
    solid_defaults(o, c);
    if (o.ppisp_use_controller) { o.use_ppisp = true; }
    if (o.ppisp_freeze_from_sidecar) { o.use_ppisp = true; }
    if (!c.given("no-checkpoint")) {
        param::q9_apply_save_every_policy(p);
    }
    p.dataset.invert_masks = o.invert_masks;
    p.dataset.mask_threshold = o.mask_threshold;
    apply_front_mode_word(p);
    record_explicit(c);
}

} // namespace

std::function<void()> make_apply_step(const TrainingOptions& options, const Arguments& arguments,
                                      param::TrainingParameters& params, CheckedValues checked) {
    Collected collected{&params, {}, std::move(checked)};
    for (const OptionRow& row : option_rows()) {
        if (!row.is_option() || row.act == Act::None) {
            continue;
        }
        collected.values.push_back(Gathered{&row, option_given(options, arguments, row), options.matched(row.long_name),
                                            options.value(row)});
    }
    // --max-width is always written: the value, or 3840. An absent -r leaves the dataset's
    // resize factor alone (-1 is automatic, the same as "-r auto").
    for (auto& g : collected.values) {
        if (g.row->long_name == "max-width" && !g.given) {
            g.given = true;
            g.value = 3840;
        }
    }
    return [collected = std::move(collected)] { run_apply(collected); };
}

} // namespace vnh::core::args
