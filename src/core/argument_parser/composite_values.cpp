#include "core/argument_parser/composite_values.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vnh::core::args {
namespace {

using Fields = CompositeFields;
using Result = std::optional<Fields>;

// strtof over the whole field (leading blanks allowed, nothing after), finite.
std::optional<double> read_float(std::string_view field) {
    if (field.empty()) {
        return std::nullopt;
    }
    const std::string text(field);
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

// strtol over the whole field, clamped to the 32-bit range.
std::optional<double> read_long(std::string_view field) {
    if (field.empty()) {
        return std::nullopt;
    }
    const std::string text(field);
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') {
        return std::nullopt;
    }
    if (errno == ERANGE || value > std::numeric_limits<int>::max()) {
        value = value < 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    } else if (value < std::numeric_limits<int>::min()) {
        value = std::numeric_limits<int>::min();
    }
    return static_cast<double>(value);
}

// Split at every ","; no empty field; count within [min, max].
std::optional<std::vector<std::string_view>> split(std::string_view text, std::size_t min, std::size_t max) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const auto field = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (field.empty()) {
            return std::nullopt;
        }
        fields.push_back(field);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    if (fields.size() < min || fields.size() > max) {
        return std::nullopt;
    }
    return fields;
}

std::optional<Fields> float_list(std::string_view text, std::size_t min, std::size_t max) {
    auto fields = split(text, min, max);
    if (!fields) {
        return std::nullopt;
    }
    Fields values;
    for (const auto field : *fields) {
        const auto value = read_float(field);
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
    }
    return values;
}

// Head and rest: the text before the first "," and everything after it.
std::pair<std::string_view, std::optional<std::string_view>> head_rest(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return {text, std::nullopt};
    }
    return {text.substr(0, comma), text.substr(comma + 1)};
}

bool in(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Fills missing trailing fields with defaults.
void pad(Fields& values, std::initializer_list<double> defaults_from_second) {
    std::size_t index = 1;
    for (const double d : defaults_from_second) {
        if (values.size() <= index) {
            values.push_back(d);
        }
        ++index;
    }
}

} // namespace

Result parse_q9_depth_seed_light_mask(std::string_view text) {
    auto values = float_list(text, 1, 3);
    if (!values) { return std::nullopt; }
    pad(*values, {2.0, 0.002});
    return values;
}

Result parse_q9_scale_floor(std::string_view text) {
    const auto [head, rest] = head_rest(text);
    const auto min = read_float(head);
    if (!min || *min < 0) { return std::nullopt; }
    double mid = *min;
    if (rest) {
        const auto value = read_float(*rest);
        if (!value) { return std::nullopt; }
        mid = *value;
    }
    if (!(mid >= *min && mid <= 2)) { return std::nullopt; }
    return Fields{*min, mid};
}

Result parse_q9_sort_jitter(std::string_view text) {
    const auto [head, rest] = head_rest(text);
    const auto a = read_float(head);
    if (!a || !(*a > 0 && *a <= 2)) { return std::nullopt; }
    double start = 0;
    if (rest) {
        const auto value = read_float(*rest);
        if (!value || !(*value >= 0 && *value < 1)) { return std::nullopt; }
        start = *value;
    }
    return Fields{*a, start};
}

Result parse_q9_sort_consistency(std::string_view text) {
    const auto [head, rest] = head_rest(text);
    const auto lambda = read_float(head);
    if (!lambda || !in(*lambda, 0, 64)) { return std::nullopt; }
    double every = 1;
    if (rest) {
        if (rest->empty() || rest->size() > 4) { return std::nullopt; }
        int value = 0;
        for (const char c : *rest) {
            if (c < '0' || c > '9') { return std::nullopt; }
            value = value * 10 + (c - '0');
        }
        if (!in(value, 1, 1000)) { return std::nullopt; }
        every = value;
    }
    return Fields{*lambda, every};
}

Result parse_q9_depth_normal_slab_planar(std::string_view text) {
    const auto [head, rest] = head_rest(text);
    const auto rel = read_float(head);
    if (!rel || !in(*rel, 0, 0.1)) { return std::nullopt; }
    double gate = 0;
    if (rest) {
        static constexpr std::array<std::string_view, 4> kGates{"map", "smooth", "fine", "edge"};
        const auto found = std::find(kGates.begin(), kGates.end(), *rest);
        if (found == kGates.end()) { return std::nullopt; }
        gate = static_cast<double>(found - kGates.begin());
    }
    return Fields{*rel, gate};
}

Result parse_q9_depth_opacity_unsupported(std::string_view text) {
    const auto [head, rest] = head_rest(text);
    if (!rest) { return std::nullopt; }
    const auto s = read_float(head);
    const auto r = read_long(*rest);
    if (!s || !r || !in(*s, 0, 8) || !in(*r, 1, 16)) { return std::nullopt; }
    return Fields{*s, *r};
}

Result parse_q9_occluder_seed(std::string_view text) {
    auto [head, rest] = head_rest(text);
    const auto dose = read_long(head);
    if (!dose || !in(*dose, 0, 1000000)) { return std::nullopt; }
    Fields values{*dose, 0.15, 1.5, 0.0};
    if (rest) {
        auto [second, rest2] = head_rest(*rest);
        const auto min_error = read_float(second);
        if (!min_error || !(*min_error > 0 && *min_error <= 1)) { return std::nullopt; }
        values[1] = *min_error;
        if (rest2) {
            auto [third, rest3] = head_rest(*rest2);
            const auto ratio = read_float(third);
            if (!ratio || !(*ratio > 1)) { return std::nullopt; }
            values[2] = *ratio;
            if (rest3) {
                if (*rest3 == "last") {
                    values[3] = 1.0;
                } else if (*rest3 != "best") {
                    return std::nullopt;
                }
            }
        }
    }
    return values;
}

Result parse_q9_occluder_seed_verify(std::string_view text) {
    auto [head, rest] = head_rest(text);
    const auto ratio = read_float(head);
    if (!ratio || !(*ratio > 0 && *ratio <= 100)) { return std::nullopt; }
    Fields values{*ratio, 10, 0, 0.03};
    if (rest) {
        auto [second, rest2] = head_rest(*rest);
        const auto age = read_long(second);
        if (!age || !in(*age, 1, 1000)) { return std::nullopt; }
        values[1] = *age;
        if (rest2) {
            auto [third, rest3] = head_rest(*rest2);
            const auto parallax = read_float(third);
            if (!parallax || !in(*parallax, 0, 60)) { return std::nullopt; }
            values[2] = *parallax;
            if (rest3) {
                const auto agree = read_float(*rest3);
                if (!agree || !in(*agree, 0.001, 0.1)) { return std::nullopt; }
                values[3] = *agree;
            }
        }
    }
    return values;
}

Result parse_q9_occluder_seed_mixed(std::string_view text) {
    auto values = float_list(text, 1, 4);
    if (!values) { return std::nullopt; }
    pad(*values, {0.02, 0.01, 2});
    const auto& v = *values;
    if (!(v[0] > 0 && v[0] <= 0.1) || !(v[1] > 0 && v[1] <= 0.5) || !(v[2] > 0 && v[2] <= v[1] / 2) ||
        v[3] != std::floor(v[3]) || !in(v[3], 1, 9)) {
        return std::nullopt;
    }
    return values;
}

Result parse_q9_noise_cut_texture_seed(std::string_view text) {
    auto values = float_list(text, 1, 4);
    if (!values) { return std::nullopt; }
    pad(*values, {0.02, 0.05, 0.5});
    const auto& v = *values;
    if (v[0] != std::floor(v[0]) || !in(v[0], 1, 1000000) || !(v[1] > 0 && v[1] < 1) || !(v[2] > 0 && v[2] < 1) ||
        !(v[3] > 0 && v[3] <= 1)) {
        return std::nullopt;
    }
    return values;
}

Result parse_q9_noise_cut_texture_seed_window(std::string_view text) {
    auto values = float_list(text, 2, 2);
    if (!values) { return std::nullopt; }
    const auto& v = *values;
    if (!(v[0] >= 0 && v[0] < v[1] && v[1] <= 1)) { return std::nullopt; }
    return values;
}

Result parse_q9_depth_mixed_target(std::string_view text) {
    auto values = float_list(text, 1, 8);
    if (!values) { return std::nullopt; }
    pad(*values, {0.25, 2, 0.02, 0.01, 0, 0, 0});
    const auto& v = *values;
    const auto integral = [](double x) { return x == std::floor(x); };
    if (!integral(v[0]) || !in(v[0], 1, 4) || !in(v[1], 0, 1) || !integral(v[2]) || !in(v[2], 1, 81) ||
        !(v[3] > 0 && v[3] <= 0.5) || !(v[4] > 0 && v[4] <= v[3] / 2) || !(v[5] == 0 || v[5] == 1 || v[5] == 2) ||
        !(v[6] == 0 || v[6] == 1) || !(v[7] == 0 || v[7] == 1)) {
        return std::nullopt;
    }
    return values;
}

Result parse_q9_free_audit_nearmiss(std::string_view text) {
    auto values = float_list(text, 4, 11);
    if (!values) { return std::nullopt; }
    Fields& v = *values;
    const double defaults[] = {0, 0, 0, 0, 2, 0, 0, 0.2, -1, 0, 0.2};
    for (std::size_t i = v.size(); i < 11; ++i) { v.push_back(defaults[i]); }
    if (!(v[0] > 0 && v[0] <= 0.1) || !(v[1] > v[0] && v[1] <= 0.5) || !(v[2] > 0 && v[2] <= 1) || !in(v[3], 0, 1) ||
        !in(v[4], 1, 1000) || !(v[5] >= 0) || !in(v[6], 0, 10) || !in(v[7], 0, 0.5) || v[8] != std::floor(v[8]) ||
        !in(v[8], -1, 1000000000) || !in(v[9], 0, 1) || !in(v[10], 0, 1)) {
        return std::nullopt;
    }
    return values;
}

Result parse_q9_free_audit_mixed(std::string_view text) {
    auto values = float_list(text, 4, 13);
    if (!values) { return std::nullopt; }
    Fields& v = *values;
    const double defaults[] = {0, 0, 0, 0, 2, 0, 0, 0, 0, -1, 0.02, 0.01, 0};
    for (std::size_t i = v.size(); i < 13; ++i) { v.push_back(defaults[i]); }
    if (!(v[0] > 0 && v[0] <= 0.1) || !in(v[1], 0, 1) || !(v[2] > 0 && v[2] <= 1) || !in(v[3], 0, 1) ||
        !in(v[4], 1, 1000) || !(v[5] >= 0) || !(v[6] >= 0) || !in(v[7], 0, 1) || !in(v[8], 0, 10) ||
        v[9] != std::floor(v[9]) || !in(v[9], -1, 1000000000) || !(v[10] > 0 && v[10] <= 0.5) ||
        !(v[11] > 0 && v[11] <= v[10] / 2) || !in(v[12], 0, 1) || (v[12] > 0 && v[7] > 0)) {
        return std::nullopt;
    }
    return values;
}

Result parse_q9_free_audit(std::string_view text) {
    auto values = float_list(text, 2, 10);
    if (!values) { return std::nullopt; }
    Fields& v = *values;
    const double defaults[] = {0, 0, 2, 6, 0.5, 0.75, 2000, 0, 0.5, 0};
    for (std::size_t i = v.size(); i < 10; ++i) { v.push_back(defaults[i]); }
    if (!(v[0] > 0 && v[0] <= 0.5) || !(v[1] > 0 && v[1] <= 1) || !in(v[2], 1, 100) || !in(v[3], 1, 1000) ||
        !(v[4] > 0 && v[4] <= 10) || !in(v[5], 0, 1) || v[6] != std::floor(v[6]) || !in(v[6], 0, 1000000000) ||
        !(v[7] >= 0) || !in(v[8], 0, 1) || !(v[9] >= 0)) {
        return std::nullopt;
    }
    return values;
}

Result parse_q9_solid_veto_soft(std::string_view text) {
    const auto fields = split(text, 2, 2);
    if (!fields) { return std::nullopt; }
    const auto t = read_float((*fields)[0]);
    const auto m = read_long((*fields)[1]);
    if (!t || !m || !(*t > 0 && *t < 1) || !in(*m, 1, 24)) { return std::nullopt; }
    return Fields{*t, *m};
}

Result parse_q9_solid_region_threshold(std::string_view text) {
    const auto fields = split(text, 1, 2);
    if (!fields) { return std::nullopt; }
    const auto value = read_float((*fields)[0]);
    if (!value || !(*value > 0 && *value <= 1)) { return std::nullopt; }
    double cells = 64;
    if (fields->size() == 2) {
        const auto read = read_long((*fields)[1]);
        if (!read || !in(*read, 1, 1000000)) { return std::nullopt; }
        cells = *read;
    }
    return Fields{*value, cells};
}

Result parse_q9_solid_spread_licence(std::string_view text) {
    const auto fields = split(text, 2, 3);
    if (!fields) { return std::nullopt; }
    const auto t = read_float((*fields)[0]);
    const auto n = read_long((*fields)[1]);
    if (!t || !n || !(*t > 0 && *t < 1) || !in(*n, 1, 10000)) { return std::nullopt; }
    double r = 36;
    if (fields->size() == 3) {
        const auto read = read_long((*fields)[2]);
        if (!read || !in(*read, 1, 128)) { return std::nullopt; }
        r = *read;
    }
    return Fields{*t, *n, r};
}

Result parse_q9_solid_veto_sh(std::string_view text) {
    const auto fields = split(text, 1, 2);
    if (!fields) { return std::nullopt; }
    const auto res = read_float((*fields)[0]);
    if (!res || !(*res > 0 && *res < 1)) { return std::nullopt; }
    double seed = 0;
    if (fields->size() == 2) {
        const auto read = read_float((*fields)[1]);
        if (!read || !in(*read, 0, 1)) { return std::nullopt; }
        seed = *read;
    }
    return Fields{*res, seed};
}

Result parse_q9_mirror_virtual_depth_export_test_caps(std::string_view text) {
    const auto [head, rest] = head_rest(text);
    if (!rest) { return std::nullopt; }
    const auto read = [](std::string_view field) -> std::optional<double> {
        std::string_view digits = field;
        const bool negative = digits.starts_with('-');
        if (negative) { digits.remove_prefix(1); }
        if (digits.empty()) { return std::nullopt; }
        long long value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') { return std::nullopt; }
            value = value * 10 + (c - '0');
            if (value > std::numeric_limits<int>::max() + 1LL) { return std::nullopt; }
        }
        value = negative ? -value : value;
        if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) { return std::nullopt; }
        return static_cast<double>(value);
    };
    const auto host = read(head);
    const auto device = read(*rest);
    if (!host || !device || *host < 1 || *device < 1) { return std::nullopt; }
    return Fields{*host, *device};
}

namespace {
using namespace std::string_view_literals;
constexpr std::array kScaleFloor{"opt.q9_scale_floor_min_px"sv, "opt.q9_scale_floor_mid_px"sv};
constexpr std::array kSortJitter{"opt.q9_sort_jitter"sv, "opt.q9_sort_jitter_start"sv};
constexpr std::array kSortConsistency{"opt.q9_sort_consistency_lambda"sv, "opt.q9_sort_consistency_every"sv};
constexpr std::array kSlab{"opt.q9_depth_normal_slab_planar"sv, "opt.q9_depth_normal_slab_planar_gate"sv};
constexpr std::array kUnsupported{"opt.q9_opacity_unsupported_std_px"sv, "opt.q9_opacity_unsupported_radius"sv};
constexpr std::array kOccluderSeed{"opt.q9_occluder_seed_dose"sv, "opt.q9_occluder_seed_min_error"sv,
                                   "opt.q9_occluder_seed_ratio"sv, "opt.q9_occluder_seed_last"sv};
constexpr std::array kOccluderVerify{"opt.q9_occluder_seed_verify_ratio"sv, "opt.q9_occluder_seed_verify_max_age"sv,
                                     "opt.q9_occluder_seed_verify_parallax"sv, "opt.q9_occluder_seed_verify_agree"sv};
constexpr std::array kOccluderMixed{"opt.q9_occluder_seed_mixed_agree"sv, "opt.q9_occluder_seed_mixed_edge"sv,
                                    "opt.q9_occluder_seed_mixed_cluster"sv, "opt.q9_occluder_seed_mixed_near_min"sv};
constexpr std::array kTextureSeed{"opt.q9_noise_cut_texture_seed_dose"sv, "opt.q9_noise_cut_texture_seed_min_deficit"sv,
                                  "opt.q9_noise_cut_texture_seed_agree"sv, "opt.q9_noise_cut_texture_seed_share"sv};
constexpr std::array kTextureWindow{"opt.q9_noise_cut_texture_seed_window_start"sv,
                                    "opt.q9_noise_cut_texture_seed_window_stop"sv};
constexpr std::array kMixedTarget{"opt.q9_depth_mixed_target_radius"sv,     "opt.q9_depth_mixed_target_mix_max"sv,
                                  "opt.q9_depth_mixed_target_near_min"sv,   "opt.q9_depth_mixed_target_edge"sv,
                                  "opt.q9_depth_mixed_target_cluster"sv,    "opt.q9_depth_mixed_target_keep_width"sv,
                                  "opt.q9_depth_mixed_target_relief"sv,     "opt.q9_depth_mixed_target_fgwin"sv};
constexpr std::array kNearmiss{"opt.q9_free_audit_nearmiss_tol"sv,      "opt.q9_free_audit_nearmiss_band"sv,
                               "opt.q9_free_audit_nearmiss_share"sv,    "opt.q9_free_audit_nearmiss_support"sv,
                               "opt.q9_free_audit_nearmiss_min_votes"sv, "opt.q9_free_audit_nearmiss_max_px"sv,
                               "opt.q9_free_audit_nearmiss_fade"sv,     "opt.q9_free_audit_nearmiss_two"sv,
                               "opt.q9_free_audit_nearmiss_start"sv,    "opt.q9_free_audit_nearmiss_hug_front"sv,
                               "opt.q9_free_audit_nearmiss_hug_hidden"sv};
constexpr std::array kMixed{"opt.q9_free_audit_mixed_tol"sv,    "opt.q9_free_audit_mixed_support"sv,
                            "opt.q9_free_audit_mixed_off"sv,    "opt.q9_free_audit_mixed_two"sv,
                            "opt.q9_free_audit_mixed_min_votes"sv, "opt.q9_free_audit_mixed_max_px"sv,
                            "opt.q9_free_audit_mixed_mid_px"sv, "opt.q9_free_audit_mixed_far"sv,
                            "opt.q9_free_audit_mixed_fade"sv,   "opt.q9_free_audit_mixed_start"sv,
                            "opt.q9_free_audit_mixed_edge"sv,   "opt.q9_free_audit_mixed_cluster"sv,
                            "opt.q9_free_audit_mixed_front"sv};
constexpr std::array kAudit{"opt.q9_free_audit_margin"sv,    "opt.q9_free_audit_share"sv,  "opt.q9_free_audit_ratio"sv,
                            "opt.q9_free_audit_min_votes"sv, "opt.q9_free_audit_fade"sv,   "opt.q9_free_audit_decay"sv,
                            "opt.q9_free_audit_start"sv,     "opt.q9_free_audit_max_px"sv, "opt.q9_free_audit_solid"sv,
                            "opt.q9_free_audit_gate_px"sv};
constexpr std::array kVetoSoft{"opt.q9_solid_veto_soft_tau"sv, "opt.q9_solid_veto_soft_m"sv};
constexpr std::array kRegionVeto{"opt.q9_solid_region_veto"sv, "opt.q9_solid_region_min_cells"sv};
constexpr std::array kLicence{"opt.q9_solid_spread_licence_t"sv, "opt.q9_solid_spread_licence_n"sv,
                              "opt.q9_solid_spread_licence_r"sv};
constexpr std::array kVetoSh{"opt.q9_solid_veto_sh"sv, "opt.q9_solid_veto_sh_seed"sv};
constexpr std::array kRegionSh{"opt.q9_solid_region_sh"sv, "opt.q9_solid_region_sh_min_cells"sv};
constexpr std::array kLightMask{"seed.light_mask_refl"sv, "seed.light_mask_refr"sv, "seed.light_mask_planar_rel"sv};
constexpr std::array kTestCaps{"opt.q9_mirror_virtual_depth_export_test_host_mb"sv,
                               "opt.q9_mirror_virtual_depth_export_test_device_mb"sv};

// clang-format off
constexpr std::array kComposite{
    CompositeOption{"q9-depth-seed-light-mask", parse_q9_depth_seed_light_mask,
        "--q9-depth-seed-light-mask takes REFL[,REFR[,PLANAR]] (numeric; defaults 0.9, 2 = refraction off, 0.002), e.g. 0.9 or 0.9,0.9,0.002", kLightMask, "seed.light_mask"},
    CompositeOption{"q9-mirror-virtual-depth-export-test-caps", parse_q9_mirror_virtual_depth_export_test_caps,
        "--q9-mirror-virtual-depth-export-test-caps takes HOST_MB,DEVICE_MB (positive integers), e.g. 64,96", kTestCaps, {}},
    CompositeOption{"q9-scale-floor", parse_q9_scale_floor,
        "--q9-scale-floor takes MIN[,MID] pixels with 0 <= MIN <= MID <= 2, e.g. 0.25,0.3", kScaleFloor, {}},
    CompositeOption{"q9-sort-jitter", parse_q9_sort_jitter,
        "--q9-sort-jitter takes A[,START] with 0 < A <= 2 (largest-axis units) and 0 <= START < 1 (the first jittered iteration as a fraction of the total), e.g. 0.5 or 0.5,0.1", kSortJitter, {}},
    CompositeOption{"q9-sort-consistency", parse_q9_sort_consistency,
        "--q9-sort-consistency takes LAMBDA[,EVERY] with 0 <= LAMBDA <= 64 (0 = census only) and EVERY an integer in [1, 1000], e.g. 1.6 or 1.6,2", kSortConsistency, "opt.q9_sort_consistency"},
    CompositeOption{"q9-depth-normal-slab-planar", parse_q9_depth_normal_slab_planar,
        "--q9-depth-normal-slab-planar takes REL[,map|smooth|fine|edge] with 0 <= REL <= 0.1, e.g. 0.015,edge", kSlab, {}},
    CompositeOption{"q9-depth-opacity-unsupported", parse_q9_depth_opacity_unsupported,
        "--q9-depth-opacity-unsupported takes S,R with 0 <= S <= 8 px and 1 <= R <= 16, e.g. 0,12", kUnsupported, {}},
    CompositeOption{"q9-occluder-seed", parse_q9_occluder_seed,
        "--q9-occluder-seed takes DOSE[,MINERR[,RATIO[,best|last]]] with 0 <= DOSE <= 1000000 seeds per refine, 0 < MINERR <= 1 and RATIO > 1, e.g. 2000,0.15,1.5,best", kOccluderSeed, {}},
    CompositeOption{"q9-occluder-seed-verify", parse_q9_occluder_seed_verify,
        "--q9-occluder-seed-verify takes RATIO[,MAXAGE[,PARALLAX_DEG[,AGREE_REL]]] with 0 < RATIO <= 100, 1 <= MAXAGE <= 1000 refines, 0 <= PARALLAX_DEG <= 60 and 0.001 <= AGREE_REL <= 0.1, e.g. 2, 2,10, 2,10,5 or 2,10,5,0.005", kOccluderVerify, {}},
    CompositeOption{"q9-occluder-seed-mixed", parse_q9_occluder_seed_mixed,
        "--q9-occluder-seed-mixed takes AGREE_PURE[,EDGE[,CLUS[,NEAR_MIN]]] with 0 < AGREE_PURE <= 0.1, 0 < EDGE <= 0.5, 0 < CLUS <= EDGE / 2 and an integer 1 <= NEAR_MIN <= 9, e.g. 0.01", kOccluderMixed, {}},
    CompositeOption{"q9-noise-cut-texture-seed", parse_q9_noise_cut_texture_seed,
        "--q9-noise-cut-texture-seed takes DOSE[,MIN_DEFICIT[,AGREE[,SHARE]]] with an integer 1 <= DOSE <= 1000000 seeds per refine, 0 < MIN_DEFICIT < 1, 0 < AGREE < 1 and 0 < SHARE <= 1, e.g. 1000 or 1000,0.02,0.05,0.5", kTextureSeed, {}},
    CompositeOption{"q9-noise-cut-texture-seed-window", parse_q9_noise_cut_texture_seed_window,
        "--q9-noise-cut-texture-seed-window takes START,STOP as fractions of grow_until with 0 <= START < STOP <= 1, e.g. 0.3,0.8", kTextureWindow, {}},
    CompositeOption{"q9-depth-mixed-target", parse_q9_depth_mixed_target,
        "--q9-depth-mixed-target takes R[,MIX_MAX[,NEAR_MIN[,EDGE[,CLUS[,KEEP_WIDTH[,RELIEF[,FGWIN]]]]]]] with an integer 1 <= R <= 4, 0 <= MIX_MAX <= 1, an integer 1 <= NEAR_MIN <= 81, 0 < EDGE <= 0.5, 0 < CLUS <= EDGE / 2 and KEEP_WIDTH 0, 1 or 2 and RELIEF, FGWIN 0 or 1, e.g. 2 or 2,0.25,2", kMixedTarget, {}},
    CompositeOption{"q9-free-audit-nearmiss", parse_q9_free_audit_nearmiss,
        "--q9-free-audit-nearmiss takes TOL,BAND,SHARE,SUPPORT[,MIN_VOTES[,MAX_PX[,FADE[,TWO[,START]]]]] with 0 < TOL <= 0.1, TOL < BAND <= 0.5, 0 < SHARE <= 1, 0 <= SUPPORT <= 1, 1 <= MIN_VOTES <= 1000, MAX_PX >= 0, 0 <= FADE <= 10, 0 <= TWO <= 0.5, an integer START >= -1 and HUG_FRONT, HUG_HIDDEN in [0, 1], e.g. 0.005,0.03,0.5,0.25", kNearmiss, {}},
    CompositeOption{"q9-free-audit-mixed", parse_q9_free_audit_mixed,
        "--q9-free-audit-mixed takes TOL,SUPPORT,OFF,TWO[,MIN_VOTES[,MAX_PX[,MID_PX[,FAR[,FADE[,START[,EDGE[,CLUS[,FRONT]]]]]]]]] with 0 < TOL <= 0.1, 0 <= SUPPORT <= 1, 0 < OFF <= 1, 0 <= TWO <= 1, 1 <= MIN_VOTES <= 1000, MAX_PX >= 0, MID_PX >= 0, 0 <= FAR <= 1, 0 <= FADE <= 10, an integer START >= -1, 0 < EDGE <= 0.5, 0 < CLUS <= EDGE / 2 and 0 <= FRONT <= 1 (FRONT and FAR not both > 0), e.g. 0.005,0.3,0.5,0.2,2,0,3", kMixed, {}},
    CompositeOption{"q9-free-audit", parse_q9_free_audit,
        "--q9-free-audit takes MARGIN,SHARE[,RATIO[,MIN_VOTES[,FADE[,DECAY[,START[,MAX_PX]]]]]] with 0 < MARGIN <= 0.5, 0 < SHARE <= 1, 1 <= RATIO <= 100, 1 <= MIN_VOTES <= 1000, 0 < FADE <= 10, 0 <= DECAY <= 1, an integer START >= 0, MAX_PX >= 0, 0 <= SOLID <= 1 and GATE_PX >= 0, e.g. 0.03,0.3 or 0.03,0.3,2,6,0.5,0.75,2000,0,0.5,2", kAudit, {}},
    CompositeOption{"q9-solid-veto-soft", parse_q9_solid_veto_soft,
        "--q9-solid-veto-soft takes T,M with 0 < T < 1 and 1 <= M <= 24, e.g. 0.05,14", kVetoSoft, {}},
    CompositeOption{"q9-solid-region-veto", parse_q9_solid_region_threshold,
        "--q9-solid-region-veto takes S[,MINCELLS] with 0 < S <= 1 and 1 <= MINCELLS <= 1000000, e.g. 0.20,64", kRegionVeto, {}},
    CompositeOption{"q9-solid-spread-licence", parse_q9_solid_spread_licence,
        "--q9-solid-spread-licence takes T,N[,R] with 0 < T < 1, 1 <= N <= 10000 and 1 <= R <= 128 map cells, e.g. 0.30,1,36", kLicence, {}},
    CompositeOption{"q9-solid-veto-sh", parse_q9_solid_veto_sh,
        "--q9-solid-veto-sh takes RES[,SEED] with 0 < RES < 1 and 0 <= SEED <= 1, e.g. 0.05 or 0.05,0.1", kVetoSh, {}},
    CompositeOption{"q9-solid-region-sh", parse_q9_solid_region_threshold,
        "--q9-solid-region-sh takes THETA[,MINCELLS] with 0 < THETA <= 1 and 1 <= MINCELLS <= 1000000, e.g. 0.02,64", kRegionSh, {}},
};
// clang-format on
} // namespace

std::span<const CompositeOption> composite_options() noexcept { return kComposite; }

} // namespace vnh::core::args
