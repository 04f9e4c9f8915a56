#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/argument_parser/background_values.hpp"
#include "core/argument_parser/composite_values.hpp"
#include "core/argument_parser/subcommand_parameters.hpp"

namespace vnh::core::args {
namespace {

struct GrammarCase {
    CompositeParser parse;
    std::string text;
    std::optional<CompositeFields> expected; // nothing: refused
};

TEST(CompositeValues, GrammarsAcceptAndRefuse) {
    const std::vector<GrammarCase> cases{
        {parse_q9_scale_floor, "0.3", CompositeFields{0.30000001192092896, 0.30000001192092896}},
        {parse_q9_scale_floor, "0.3,0.25", std::nullopt},
        {parse_q9_scale_floor, "0.25,2", CompositeFields{0.25, 2}},
        {parse_q9_scale_floor, "0.25,2.1", std::nullopt},
        {parse_q9_scale_floor, "0.25,0.3,0.4", std::nullopt},
        {parse_q9_scale_floor, "0.25, 0.5", CompositeFields{0.25, 0.5}},
        {parse_q9_scale_floor, "0.25 ,0.5", std::nullopt},
        {parse_q9_sort_jitter, "2", CompositeFields{2, 0}},
        {parse_q9_sort_jitter, "2.01", std::nullopt},
        {parse_q9_sort_jitter, "0", std::nullopt},
        {parse_q9_sort_jitter, "0.5,1", std::nullopt},
        {parse_q9_sort_consistency, "0", CompositeFields{0, 1}},
        {parse_q9_sort_consistency, "1.5,1000", CompositeFields{1.5, 1000}},
        {parse_q9_sort_consistency, "1.5,0", std::nullopt},
        {parse_q9_sort_consistency, "1.5,1001", std::nullopt},
        {parse_q9_sort_consistency, "1.5,+2", std::nullopt},
        {parse_q9_sort_consistency, "1.5,2.0", std::nullopt},
        {parse_q9_sort_consistency, "1.5,0002", CompositeFields{1.5, 2}},
        {parse_q9_sort_consistency, "1.5,00002", std::nullopt},
        {parse_q9_depth_normal_slab_planar, "0.0625,edge", CompositeFields{0.0625, 3}},
        {parse_q9_depth_normal_slab_planar, "0.0625,Edge", std::nullopt},
        {parse_q9_depth_normal_slab_planar, "0.2", std::nullopt},
        {parse_q9_depth_opacity_unsupported, "0", std::nullopt},
        {parse_q9_depth_opacity_unsupported, "8,16", CompositeFields{8, 16}},
        {parse_q9_depth_opacity_unsupported, "0,17", std::nullopt},
        {parse_q9_occluder_seed, "0", CompositeFields{0, 0.15, 1.5, 0}},
        {parse_q9_occluder_seed, "2000,0.5,1.5,last", CompositeFields{2000, 0.5, 1.5, 1}},
        {parse_q9_occluder_seed, "2000,0.5,1", std::nullopt},
        {parse_q9_occluder_seed, "2000,0.5,1.5,best,x", std::nullopt},
        {parse_q9_occluder_seed, "-1", std::nullopt},
        {parse_q9_occluder_seed_verify, "2,0", std::nullopt},
        {parse_q9_occluder_seed_verify, "2,10,61", std::nullopt},
        {parse_q9_occluder_seed_mixed, "0.01,0.02,0.011", std::nullopt},
        {parse_q9_occluder_seed_mixed, "0.01,0.02,0.01,2.5", std::nullopt},
        {parse_q9_noise_cut_texture_seed, "0", std::nullopt},
        {parse_q9_noise_cut_texture_seed, "1000.5", std::nullopt},
        {parse_q9_noise_cut_texture_seed_window, "0.3", std::nullopt},
        {parse_q9_noise_cut_texture_seed_window, "0.5,0.5", std::nullopt},
        {parse_q9_depth_mixed_target, "5", std::nullopt},
        {parse_q9_depth_mixed_target, "2,0.25,2,0.02,0.01,3", std::nullopt},
        {parse_q9_depth_mixed_target, "2,0,2,0.5,0.25,2,1,1,1", std::nullopt},
        {parse_q9_free_audit, "0.5", std::nullopt},
        {parse_q9_free_audit, "0.5,0.5,2,6,0.5,0.75,2000.5", std::nullopt},
        {parse_q9_free_audit_mixed, "0.05,0.5,0.5,0.5,2,0,0,0.5,0,-1,0.02,0.01,0.5", std::nullopt},
        {parse_q9_free_audit_nearmiss, "0.03,0.03,0.5,0.25", std::nullopt},
        {parse_q9_solid_veto_soft, "0.05", std::nullopt},
        {parse_q9_solid_veto_soft, "0.5,14", CompositeFields{0.5, 14}},
        {parse_q9_solid_veto_soft, "0.5,25", std::nullopt},
        {parse_q9_solid_region_threshold, "1", CompositeFields{1, 64}},
        {parse_q9_solid_region_threshold, "0,64", std::nullopt},
        {parse_q9_solid_region_threshold, "0.5,1000001", std::nullopt},
        {parse_q9_solid_spread_licence, "0.5,1", CompositeFields{0.5, 1, 36}},
        {parse_q9_solid_spread_licence, "0.5,1,129", std::nullopt},
        {parse_q9_solid_spread_licence, "0.5,1.5", std::nullopt},
        {parse_q9_depth_seed_light_mask, "-5", CompositeFields{-5, 2, 0.002}},
        {parse_q9_depth_seed_light_mask, "0.5,,0.5", std::nullopt},
        {parse_q9_mirror_virtual_depth_export_test_caps, "64,96", CompositeFields{64, 96}},
        {parse_q9_mirror_virtual_depth_export_test_caps, "64", std::nullopt},
        {parse_q9_mirror_virtual_depth_export_test_caps, "0,96", std::nullopt},
        {parse_q9_mirror_virtual_depth_export_test_caps, "+64,96", std::nullopt},
        {parse_q9_mirror_virtual_depth_export_test_caps, "64, 96", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = c.parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            ASSERT_EQ(parsed->size(), c.expected->size()) << c.text;
            for (std::size_t i = 0; i < parsed->size(); ++i) {
                EXPECT_DOUBLE_EQ((*parsed)[i], (*c.expected)[i]) << c.text << " field " << i;
            }
        }
    }
}

TEST(BackgroundValues, ColourForms) {
    const param::Rgb orange{1.0f, 128.0f / 255.0f, 0.0f};
    EXPECT_EQ(parse_background_color("#FF8000"), orange);
    EXPECT_EQ(parse_background_color("#ff8000"), orange);
    EXPECT_EQ(parse_background_color(" \t( 255 , 128 , 0 )\n"), orange);
    for (const char* refused : {"#FFF", "(1,2)", "(1,2,3,4)", "(256,0,0)", "(+1,2,3)", ""}) {
        EXPECT_FALSE(parse_background_color(refused).has_value()) << refused;
    }
    EXPECT_EQ(parse_background_mode("skybox"), param::BackgroundMode::Skybox);
    EXPECT_FALSE(parse_background_mode("Image").has_value());
}

TEST(OutputFormats, NamesAndLists) {
    EXPECT_EQ(parse_output_format(".ply"), OutputFormat::Ply);
    EXPECT_EQ(parse_output_format("ssog"), OutputFormat::Ssog);
    EXPECT_FALSE(parse_output_format("PLY").has_value());
    EXPECT_EQ(*parse_output_format_list("ply, spz,ply,,"), (std::vector<OutputFormat>{OutputFormat::Ply, OutputFormat::Spz}));
    EXPECT_EQ(parse_output_format_list("ply, ").error(),
              "Invalid format ' '. Use: ply, sog, ssog, spz, html, usd, usda, usdc, rad");
    EXPECT_EQ(parse_output_format_list("").error(), "No output formats specified");
    EXPECT_EQ(parse_output_format_list(",").error(), "No output formats specified");
}

} // namespace
} // namespace vnh::core::args
