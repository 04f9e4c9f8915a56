#include "core/argument_parser/optimization_cli.hpp"

#include <any>
#include <array>
#include <charconv>
#include <cstddef>
#include <stdexcept>

#include <fmt/format.h>

#include "core/parameters/optimization_parameters.hpp"
#include "core/parameters/optimization_properties.hpp"
#include "core/property_registry/property_registry.hpp"

namespace vnh::core::args {
namespace {

using K = OptimizationCliValueKind;

constexpr OptimizationCliBinding bind(std::string_view flag, std::string_view property, K kind, bool negated = false,
                                      std::string_view suffix = {}) {
    return OptimizationCliBinding{flag, property, kind, negated, suffix, {}, {}};
}

// clang-format off
constexpr std::array<OptimizationCliBinding, 57> kBindings{{
    bind("--iter", "iterations", K::Int),
    bind("--strategy", "strategy", K::String, false, "; legacy aliases: ktlv, vnh"),
    bind("--sh-degree", "sh_degree", K::Int),
    bind("--sh-degree-interval", "sh_degree_interval", K::Int),
    bind("--morton-reorder-interval", "morton_reorder_interval", K::Int),
    bind("--max-cap", "max_cap", K::Int),
    bind("--min-opacity", "min_opacity", K::Float),
    bind("--cropbox-lr-scale", "cropbox_lr_scale", K::Float),
    bind("--cropbox-loss-weight", "cropbox_loss_weight", K::Float),
    bind("--steps-scaler", "steps_scaler", K::Float),
    bind("--no-error-map", "use_error_map", K::Bool, true),
    bind("--densify-error-map", "densify_error_map", K::Enum, false, "; values: ssim, ssim_cs"),
    bind("--max-screen-share", "max_screen_share", K::Float),
    bind("--screen-share-penalty", "screen_share_penalty", K::Float),
    bind("--oversize-split-fraction", "oversize_split_fraction", K::Float),
    bind("--no-edge-map", "use_edge_map", K::Bool, true),
    bind("--background-improvements", "background_improvements", K::Bool),
    bind("--no-background-improvements", "background_improvements", K::Bool, true),
    bind("--growth-ratio-rank", "growth_ratio_rank", K::Bool),
    bind("--no-growth-ratio-rank", "growth_ratio_rank", K::Bool, true),
    OptimizationCliBinding{"--bg-mode", "bg_mode", K::Enum, false,
                           "; values: solidcolor, modulation, image, random, skybox", "solid_color", "solidcolor"},
    bind("--random", "random", K::Bool),
    bind("--init-num-pts", "init_num_pts", K::Int),
    bind("--init-extent", "init_extent", K::Float),
    bind("--mask-mode", "mask_mode", K::Enum, false,
         "; values: none, segment, ignore, segment_and_ignore, alpha_consistent"),
    bind("--invert-masks", "invert_masks", K::Bool),
    bind("--no-alpha-as-mask", "use_alpha_as_mask", K::Bool, true),
    bind("--use-depth-loss", "use_depth_loss", K::Bool),
    bind("--depth-loss-weight", "depth_loss_weight", K::Float),
    bind("--depth-loss-mode", "depth_loss_mode", K::String),
    bind("--use-normal-loss", "use_normal_loss", K::Bool),
    bind("--no-normal-auto-generate", "normal_auto_generate", K::Bool, true),
    bind("--normal-loss-weight", "normal_loss_weight", K::Float),
    bind("--normal-consistency-weight", "normal_consistency_weight", K::Float),
    bind("--normal-flatten-weight", "normal_flatten_weight", K::Float),
    bind("--normal-start-fraction", "normal_start_fraction", K::Float),
    bind("--normal-end-fraction", "normal_end_fraction", K::Float),
    bind("--normal-loss-space", "normal_loss_space", K::Enum),
    bind("--enable-sparsity", "enable_sparsity", K::Bool),
    bind("--sparsify-steps", "sparsify_steps", K::Int),
    bind("--init-rho", "init_rho", K::Float),
    bind("--prune-ratio", "prune_ratio", K::Float),
    bind("--enable-mip", "mip_filter", K::Bool),
    bind("--bilateral-grid", "use_bilateral_grid", K::Bool),
    bind("--exposure-correction", "use_exposure_correction", K::Bool),
    bind("--ppisp", "ppisp", K::Bool),
    bind("--no-ppisp-exif-exposure", "ppisp_exposure_from_exif", K::Bool, true),
    bind("--ppisp-controller", "ppisp_use_controller", K::Bool),
    bind("--ppisp-freeze", "ppisp_freeze_from_sidecar", K::Bool),
    bind("--gut", "gut", K::Bool),
    bind("--eval", "enable_eval", K::Bool),
    bind("--far-scene-min-fraction", "far_scene_min_fraction", K::Float),
    bind("--growth-ratio-pow", "growth_ratio_pow", K::Float),
    bind("--fill-pacing-iter", "fill_pacing_iter", K::Int),
    bind("--far-seed-dose", "far_seed_dose", K::Int),
    bind("--headless", "headless", K::Bool),
    bind("--undistort", "undistort", K::Bool),
}};
// clang-format on

// Shortest text that reads back as the same float; fixed or scientific, whichever is
// shorter.
std::string float_text(float value) {
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return ec == std::errc{} ? std::string(buffer.data(), end) : std::string{};
}

std::string render_property_default(const OptimizationCliBinding& row, const prop::PropertyMeta& meta) {
    if (!meta.getter) {
        throw std::runtime_error("Optimization property has no getter: " + meta.id);
    }
    auto scratch = param::OptimizationParameters::ktvl_defaults();
    const std::any value = meta.getter(prop::PropertyObjectRef{&scratch, 0});
    std::string text;
    switch (meta.type) {
    case prop::PropType::Bool:
        text = std::any_cast<bool>(value) ? "true" : "false";
        break;
    case prop::PropType::Int:
        text = std::to_string(std::any_cast<int>(value));
        break;
    case prop::PropType::Float:
        text = float_text(std::any_cast<float>(value));
        break;
    case prop::PropType::String:
        text = std::any_cast<std::string>(value);
        break;
    case prop::PropType::Enum: {
        const int item_value = std::any_cast<int>(value);
        const prop::EnumItem* found = nullptr;
        for (const auto& item : meta.enum_items) {
            if (item.value == item_value) {
                found = &item;
                break;
            }
        }
        if (found == nullptr) {
            throw std::runtime_error("Invalid default for optimization enum: " + meta.id);
        }
        text = found->json_value.empty() ? found->label : found->json_value;
        break;
    }
    case prop::PropType::Size:
        text = std::to_string(std::any_cast<std::size_t>(value));
        break;
    default:
        throw std::runtime_error("Unsupported CLI metadata type for optimization property: " + meta.id);
    }
    if (!row.default_display_match.empty() && text == row.default_display_match) {
        text = std::string(row.default_display_replacement);
    }
    return text;
}

} // namespace

std::span<const OptimizationCliBinding> optimization_cli_bindings() noexcept { return kBindings; }

std::string optimization_cli_help(std::string_view flag) {
    param::ensure_optimization_properties_registered();
    const OptimizationCliBinding* row = nullptr;
    for (const auto& binding : kBindings) {
        if (binding.flag == flag) {
            row = &binding;
            break;
        }
    }
    if (row == nullptr) {
        throw std::invalid_argument("Unknown optimization CLI flag: " + std::string(flag));
    }
    const auto meta = prop::PropertyRegistry::instance().get_property("optimization", std::string(row->property));
    if (!meta) {
        throw std::runtime_error("Missing optimization property for CLI flag: " + std::string(flag));
    }
    return fmt::format("{}{}{} (default: {})", row->negated ? "Disable: " : "", meta->description, row->help_suffix,
                       render_property_default(*row, *meta));
}

} // namespace vnh::core::args
