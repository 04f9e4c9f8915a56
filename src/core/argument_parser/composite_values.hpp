#pragma once

// Options whose value is a small tuple in one text ("0.5,0.1", "2000,0.15,1.5,best").
// Each parse function reads exactly its option's grammar and yields the fields in
// grammar order, missing optional fields filled with their defaults, or nothing for any
// malformed or out-of-range text. Words are yielded as numbers (a slab gate as 0-3, an
// occluder pick as 1 for "last"). None of them logs or throws.
//
// The same function checks the text while parsing and reads it again when the values are
// applied, so both read it the same way.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/export.hpp"

namespace vnh::core::args {

using CompositeFields = std::vector<double>;
using CompositeParser = std::optional<CompositeFields> (*)(std::string_view);

VNH_CORE_API std::optional<CompositeFields> parse_q9_depth_seed_light_mask(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_scale_floor(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_sort_jitter(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_sort_consistency(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_depth_normal_slab_planar(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_depth_opacity_unsupported(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_occluder_seed(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_occluder_seed_verify(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_occluder_seed_mixed(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_noise_cut_texture_seed(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_noise_cut_texture_seed_window(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_depth_mixed_target(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_free_audit_nearmiss(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_free_audit_mixed(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_free_audit(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_solid_veto_soft(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_solid_region_threshold(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_solid_spread_licence(std::string_view text);
VNH_CORE_API std::optional<CompositeFields> parse_q9_solid_veto_sh(std::string_view text);
// HOST_MB,DEVICE_MB: two integers >= 1, "-" and digits only.
VNH_CORE_API std::optional<CompositeFields> parse_q9_mirror_virtual_depth_export_test_caps(std::string_view text);

// One composite option: its parse function, the message that refuses its text, and the
// settings its fields fill ("record.member"; record is "opt" or "seed"), in field order.
// `switch_on` names a boolean setting the option also turns on when its text parses.
struct CompositeOption {
    std::string_view long_name;
    CompositeParser parse;
    std::string_view message;
    std::span<const std::string_view> fills;
    std::string_view switch_on;
};

// In the order the checks run.
[[nodiscard]] VNH_CORE_API std::span<const CompositeOption> composite_options() noexcept;

} // namespace vnh::core::args
