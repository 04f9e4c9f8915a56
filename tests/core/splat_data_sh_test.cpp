#include "core/splat_data_sh.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.hpp"
#include "core/logger/environment.hpp"
#include "core/splat_data.hpp"
#include "core/splat_data_test_support.hpp"
#include "core/tensor/tensor_error.hpp"

namespace {

using namespace vnh::core;
using vnh::core::testing::canonical_sh;
using vnh::core::testing::make_model;
using vnh::core::testing::QuantSwitch;
using vnh::core::testing::sh_value;
using Layout = SplatData::ShNLayout;

// Raw q16 codes of a Float16-typed storage tensor.
std::vector<std::uint16_t> raw_codes(const Tensor& shN) {
    const Tensor host = shN.cpu().contiguous();
    const half* data = host.ptr<half>();
    std::vector<std::uint16_t> codes(host.numel());
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = data[i].bits;
    return codes;
}

void expect_canonical(const Tensor& canonical, std::uint64_t n, std::uint64_t rest, std::uint64_t kept,
                      float tolerance = 0.0f) {
    ASSERT_EQ(canonical.shape(), TensorShape({n, rest, 3}));
    const std::vector<float> values = canonical.to_vector();
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < rest * 3; ++j) {
            const float expected = j < kept * 3 ? sh_value(i, j) : 0.0f;
            ASSERT_NEAR(values[i * rest * 3 + j], expected, tolerance) << "row " << i << " column " << j;
        }
    }
}

// Half the range of a cell over the 65535 code steps, plus float rounding.
float q16_tolerance(const SplatData& model) {
    const std::vector<float> b = model.shN_value_bounds().to_vector();
    float widest = 0.0f;
    for (std::size_t c = 0; c + 1 < b.size(); c += 2) widest = std::max(widest, b[c + 1] - b[c]);
    return widest / 65535.0f + 1e-6f;
}

TEST(SplatShCounts, StorageSizes) {
    EXPECT_EQ(swizzled_shN_elements(33, 3), 768u);
    EXPECT_EQ(q16_elements(33, 3), 576u);
    EXPECT_EQ(sh_value_cells(33), 1u);
    // rest 8: both forms have the same length; only the bounds tell them apart.
    EXPECT_EQ(swizzled_shN_elements(64, 8), q16_elements(64, 8));
    EXPECT_EQ(swizzled_shN_elements(32, 15), 1536u);
    EXPECT_EQ(q16_elements(32, 15), 1440u);
    EXPECT_EQ(swizzled_shN_elements(100, 0), 0u);
    EXPECT_EQ(q16_elements(0, 3), 0u);
    EXPECT_EQ(sh_value_cells(257), 2u);
    struct Case {
        std::int32_t degree;
        std::uint32_t rest;
    };
    for (const Case c : {Case{-3, 0}, Case{0, 0}, Case{1, 3}, Case{2, 8}, Case{3, 15}, Case{9, 15}}) {
        EXPECT_EQ(sh_rest_count(c.degree), c.rest) << c.degree;
    }
}

TEST(SplatShCounts, InferRestFromStoredElements) {
    struct Case {
        std::uint64_t n;
        std::uint64_t elements;
        std::uint32_t rest;
    };
    for (const Case c : {Case{0, 768, 0}, Case{33, 0, 0}, Case{33, 255, 0}, Case{33, 256, 3}, Case{33, 768, 3},
                         Case{33, 1024, 8}, Case{33, 1536, 8}, Case{33, 1792, 15}, Case{33, 3072, 15},
                         Case{33, 576, 3}, Case{32, 1440, 15}}) {
        EXPECT_EQ(infer_shN_rest_from_elements(c.n, c.elements), c.rest) << c.n << "/" << c.elements;
    }
}

TEST(SplatShCounts, CanonicalRestCount) {
    EXPECT_EQ(canonical_shN_rest_count(Tensor{}), 0u);
    EXPECT_EQ(canonical_shN_rest_count(Tensor::zeros({0, 3, 3})), 0u);
    EXPECT_EQ(canonical_shN_rest_count(Tensor::zeros({2, 8, 3})), 8u);
    EXPECT_EQ(canonical_shN_rest_count(Tensor::zeros({2, 20, 3})), 15u);
    EXPECT_EQ(canonical_shN_rest_count(Tensor::zeros({2, 10})), 3u);
    EXPECT_EQ(canonical_shN_rest_count(Tensor::zeros({6})), 0u);
}

class SplatShTest : public ::testing::Test {
protected:
    QuantSwitch quant_{false};
};

TEST_F(SplatShTest, ZeroedStorageHasRoomForTheCapacity) {
    const Tensor storage = zeros_swizzled_shN(33, 100, 3);
    EXPECT_EQ(storage.numel(), 768u);
    EXPECT_GE(storage.capacity(), swizzled_shN_elements(100, 3));
    EXPECT_EQ(storage.dtype(), DataType::Float32);
    EXPECT_EQ(storage.device(), Device::CUDA);
    const Tensor none = zeros_swizzled_shN(33, 100, 0);
    EXPECT_TRUE(none.is_valid());
    EXPECT_EQ(none.numel(), 0u);
}

TEST_F(SplatShTest, AllocateSwizzledUsesAnAcceptableAllocatorTensor) {
    int calls = 0;
    const SplatTensorAllocator good = [&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                          std::string_view) {
        ++calls;
        return Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
    };
    const Tensor from_allocator = allocate_swizzled_shN(33, 64, 3, good, "SplatData.shN");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(from_allocator.name(), "SplatData.shN");
    EXPECT_EQ(from_allocator.numel(), 768u);
    EXPECT_GE(from_allocator.capacity(), swizzled_shN_elements(64, 3));

    // A throwing allocator or one giving the wrong type falls back to plain storage.
    const SplatTensorAllocator throwing = [](const TensorShape&, std::uint64_t, DataType,
                                             std::string_view) -> Tensor { throw std::runtime_error("refused"); };
    const SplatTensorAllocator wrong_type = [](const TensorShape& shape, std::uint64_t capacity, DataType,
                                               std::string_view) {
        return Tensor::zeros_direct(shape, capacity, Device::CUDA, DataType::Float16);
    };
    vnh::core::testing::LogCapture log;
    for (const SplatTensorAllocator& allocator : {throwing, wrong_type, SplatTensorAllocator{}}) {
        const Tensor t = allocate_swizzled_shN(33, 64, 3, allocator, "SplatData.shN");
        EXPECT_EQ(t.dtype(), DataType::Float32);
        EXPECT_EQ(t.numel(), 768u);
        EXPECT_GE(t.capacity(), swizzled_shN_elements(64, 3));
        EXPECT_EQ(t.name(), "SplatData.shN");
    }
    const auto rejected = log.matching("allocate_swizzled_shN: allocator rejected float topology for 'SplatData.shN' "
                                       "(refused); using zeros_direct workspace");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].level, LogLevel::Debug);

    // Hitting the shareable ceiling is expected often enough to be told at info.
    const SplatTensorAllocator limited = [](const TensorShape&, std::uint64_t, DataType,
                                            std::string_view) -> Tensor {
        throw ShareableAllocationLimitError("over the limit", nullptr);
    };
    EXPECT_EQ(allocate_swizzled_shN(33, 64, 3, limited, "SplatData.shN").numel(), 768u);
    const auto limit_lines = log.matching("allocate_swizzled_shN: allocator rejected float topology for "
                                          "'SplatData.shN' (over the limit); using zeros_direct workspace");
    ASSERT_EQ(limit_lines.size(), 1u);
    EXPECT_EQ(limit_lines[0].level, LogLevel::Info);
    const Tensor none = allocate_swizzled_shN(33, 64, 0, good, "SplatData.shN");
    EXPECT_EQ(none.numel(), 0u);
    EXPECT_EQ(none.name(), "SplatData.shN");
}

TEST_F(SplatShTest, CanonicalViewsOnDeviceAndHost) {
    const SplatData model = make_model(70, 2);
    const Tensor device = model.shN_canonical();
    EXPECT_EQ(device.device(), Device::CUDA);
    expect_canonical(device, 70, 8, 8);
    const Tensor host = model.shN_canonical_cpu();
    EXPECT_EQ(host.device(), Device::CPU);
    expect_canonical(host, 70, 8, 8);
}

TEST_F(SplatShTest, CanonicalViewsOfEmptyShapes) {
    const SplatData no_rest = make_model(5, 0);
    EXPECT_EQ(no_rest.shN_canonical().shape(), TensorShape({5, 0, 3}));
    EXPECT_EQ(no_rest.shN_canonical_cpu().shape(), TensorShape({5, 0, 3}));
    const SplatData no_rows = make_model(0, 3);
    EXPECT_EQ(no_rows.shN_canonical().shape(), TensorShape({0, 15, 3}));
    EXPECT_EQ(no_rows.shN_canonical_cpu().shape(), TensorShape({0, 15, 3}));
}

TEST_F(SplatShTest, ValueQuantizationStoresCodesAtTheQ16Index) {
    QuantSwitch on(true);
    SplatData model = make_model(33, 1);
    ASSERT_TRUE(model.apply_shN_value_quant());
    EXPECT_TRUE(model.shN_value_quantized());
    EXPECT_FALSE(model.shN_ieee_f16());
    EXPECT_EQ(model.shN().dtype(), DataType::Float16);
    EXPECT_EQ(model.shN().numel(), 576u);
    EXPECT_EQ(model.shN().name(), "splat.shN");
    EXPECT_EQ(model.shN_value_bounds().numel(), 2u);
    EXPECT_EQ(model.shN_value_bounds().name(), "splat.shN_value_bounds");

    const std::vector<float> bounds = model.shN_value_bounds().to_vector();
    const float lo = bounds[0];
    const float hi = bounds[1];
    EXPECT_FLOAT_EQ(lo, sh_value(0, 8));
    EXPECT_FLOAT_EQ(hi, sh_value(32, 0));
    const std::vector<std::uint16_t> codes = raw_codes(model.shN());
    const float factor = static_cast<float>(1.0 / 65535.0);
    for (std::uint64_t i = 0; i < 33; ++i) {
        for (std::uint64_t j = 0; j < 9; ++j) {
            const std::uint16_t code = codes[((i / 32) * 9 + j) * 32 + i % 32];
            EXPECT_NEAR((code * factor) * (hi - lo) + lo, sh_value(i, j), (hi - lo) / 65535.0f) << i << "," << j;
        }
    }
    expect_canonical(model.shN_canonical(), 33, 3, 3, q16_tolerance(model));
    expect_canonical(model.shN_canonical_cpu(), 33, 3, 3, q16_tolerance(model));
}

TEST_F(SplatShTest, ValueQuantizationRoundTripsEveryDegreeWithinOneStep) {
    QuantSwitch on(true);
    for (std::int32_t degree = 1; degree <= 3; ++degree) {
        SplatData model = make_model(600, degree);
        const std::uint64_t rest = sh_rest_count(degree);
        ASSERT_TRUE(model.apply_shN_value_quant()) << degree;
        EXPECT_EQ(model.shN().numel(), q16_elements(600, rest));
        EXPECT_EQ(model.shN_value_bounds().numel(), 6u);
        expect_canonical(model.shN_canonical_cpu(), 600, rest, rest, q16_tolerance(model));
        // Already quantized: nothing more to do.
        EXPECT_FALSE(model.apply_shN_value_quant());
    }
}

TEST_F(SplatShTest, ValueQuantizationKeepsTheRoomOfMeans) {
    QuantSwitch on(true);
    const std::uint64_t n = 40;
    SplatData model(1, Tensor::zeros_direct({n, 3}, 600), Tensor::zeros({n, 1, 3}), canonical_sh(n, 3),
                    Tensor::zeros({n, 3}), Tensor::zeros({n, 4}), Tensor::zeros({n, 1}), 1.0f);
    ASSERT_TRUE(model.apply_shN_value_quant());
    EXPECT_GE(model.shN().capacity(), q16_elements(600, 3));
    EXPECT_GE(model.shN_value_bounds().capacity(), 2 * sh_value_cells(600));
    EXPECT_NO_THROW(model.set_active_sh_degree(1));
}

TEST_F(SplatShTest, ValueQuantizationGoesThroughTheAllocator) {
    QuantSwitch on(true);
    SplatData model = make_model(33, 1);
    std::vector<std::string> names;
    model.set_tensor_allocator([&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                   std::string_view name) {
        names.emplace_back(name);
        return Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
    });
    ASSERT_TRUE(model.apply_shN_value_quant());
    EXPECT_EQ(names, (std::vector<std::string>{"SplatData.shN", "SplatData.shN_value_bounds"}));
    EXPECT_EQ(model.shN().name(), "splat.shN");
}

TEST_F(SplatShTest, ValueQuantizationDeclines) {
    SplatData off_model = make_model(33, 1);
    EXPECT_FALSE(off_model.apply_shN_value_quant());  // switch off in this fixture
    EXPECT_EQ(off_model.shN().dtype(), DataType::Float32);

    QuantSwitch on(true);
    SplatData no_rest = make_model(33, 0);
    EXPECT_FALSE(no_rest.apply_shN_value_quant());
    SplatData no_rows = make_model(0, 2);
    EXPECT_FALSE(no_rows.apply_shN_value_quant());
    EXPECT_FALSE(SplatData{}.apply_shN_value_quant());
}

TEST_F(SplatShTest, EqualCellEncodesZerosAndDecodesExactly) {
    QuantSwitch on(true);
    SplatData model = make_model(20, 1, Tensor::full({20, 3, 3}, -0.25f));
    ASSERT_TRUE(model.apply_shN_value_quant());
    for (std::uint64_t i = 0; i < 20; ++i) {
        for (std::uint64_t j = 0; j < 9; ++j) EXPECT_EQ(raw_codes(model.shN())[((i / 32) * 9 + j) * 32 + i % 32], 0u);
    }
    for (float v : model.shN_canonical_cpu().to_vector()) EXPECT_EQ(v, -0.25f);
}

TEST_F(SplatShTest, HostDequantUsesTheFloatFactor) {
    // One row of degree 1 in a cell bounded by [1, 3]: code c decodes to (c * f) * 2 + 1.
    std::vector<std::uint16_t> codes(q16_elements(1, 3), 0);
    const std::uint16_t values[] = {0, 1, 2, 100, 32767, 32768, 65534, 65535, 7};
    for (std::uint64_t j = 0; j < 9; ++j) codes[q16_shN_index(0, j, 3)] = values[j];
    const float bounds[] = {1.0f, 3.0f};
    const std::vector<float> out = dequant_q16_to_canonical_cpu(codes.data(), bounds, 1, 3).to_vector();
    const float factor = static_cast<float>(1.0 / 65535.0);
    for (std::uint64_t j = 0; j < 9; ++j) EXPECT_EQ(out[j], (values[j] * factor) * 2.0f + 1.0f) << j;
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[7], 3.0f);
}

TEST_F(SplatShTest, SwizzledUnpackReadsMissingElementsAsZero) {
    const SplatData model = make_model(40, 1);
    const std::vector<float> raw = model.shN().to_vector();
    // Only the first group of 32 rows is present.
    const Tensor out = unpack_swizzled_floats_to_canonical_cpu(raw.data(), 384, 40, 3);
    const std::vector<float> values = out.to_vector();
    for (std::uint64_t i = 0; i < 40; ++i) {
        for (std::uint64_t j = 0; j < 9; ++j) EXPECT_EQ(values[i * 9 + j], i < 32 ? sh_value(i, j) : 0.0f);
    }
}

TEST_F(SplatShTest, SwitchFollowsTheEnvironmentUnlessForced) {
    sh_value_quant::set_enabled_for_testing(std::nullopt);
    const std::optional<std::string> saved = environment::value("VNH_SH_VALUE_QUANT");
    struct Case {
        const char* value;  // null: unset
        bool enabled;
    };
    for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", true}, Case{"TRUE", true}, Case{"On", true},
                         Case{"yes", true}, Case{"banana", true}, Case{"0", false}, Case{"off", false},
                         Case{"No", false}, Case{"FALSE", false}}) {
        environment::set_value("VNH_SH_VALUE_QUANT", c.value == nullptr ? "" : c.value);
        EXPECT_EQ(sh_value_quant::enabled(), c.enabled) << (c.value == nullptr ? "<unset>" : c.value);
    }
    environment::set_value("VNH_SH_VALUE_QUANT", "1");
    sh_value_quant::set_enabled_for_testing(false);
    EXPECT_FALSE(sh_value_quant::enabled());
    sh_value_quant::set_enabled_for_testing(std::nullopt);
    EXPECT_TRUE(sh_value_quant::enabled());
    environment::set_value("VNH_SH_VALUE_QUANT", "0");
    sh_value_quant::set_enabled_for_testing(true);
    EXPECT_TRUE(sh_value_quant::enabled());
    environment::set_value("VNH_SH_VALUE_QUANT", saved.value_or(""));
    sh_value_quant::set_enabled_for_testing(false);
}

TEST_F(SplatShTest, SetFromCanonicalTakesWhatFits) {
    struct Case {
        const char* what;
        Tensor canonical;
        std::uint64_t kept;
    };
    std::vector<Case> cases;
    cases.push_back({"fewer coefficients", canonical_sh(45, 3), 3});
    cases.push_back({"more coefficients", canonical_sh(45, 15), 8});
    cases.push_back({"2-D rows", canonical_sh(45, 8).reshape({45, 24}), 8});
    cases.push_back({"none", Tensor{}, 0});
    for (Case& c : cases) {
        SplatData model = make_model(45, 2);
        model.shN_set_from_canonical(std::move(c.canonical), 0);
        EXPECT_EQ(model.shN().dtype(), DataType::Float32) << c.what;
        expect_canonical(model.shN_canonical(), 45, 8, c.kept);
    }
}

TEST_F(SplatShTest, SetFromCanonicalLeavesQ16ForFloatsAndGrowsRoom) {
    QuantSwitch on(true);
    SplatData model = make_model(45, 1);
    ASSERT_TRUE(model.apply_shN_value_quant());
    model.shN_set_from_canonical(canonical_sh(45, 3), 200);
    EXPECT_FALSE(model.shN_value_quantized());
    EXPECT_EQ(model.shN().dtype(), DataType::Float32);
    EXPECT_FALSE(model.shN_value_bounds().is_valid());
    EXPECT_GE(model.shN().capacity(), swizzled_shN_elements(200, 3));
    expect_canonical(model.shN_canonical(), 45, 3, 3);
}

TEST_F(SplatShTest, IeeeHalfStorageIsDecodedAndKept) {
    const SplatData reference = make_model(50, 2);
    Tensor halves = Tensor::zeros_direct({reference.shN().numel()}, reference.shN().numel(), Device::CUDA,
                                         DataType::Float16);
    halves.copy_from(reference.shN().to(DataType::Float16));
    SplatData model = make_model(50, 2, halves, Layout::Swizzled);
    EXPECT_TRUE(model.shN_ieee_f16());
    EXPECT_FALSE(model.shN_value_quantized());
    const float tolerance = 1e-3f;  // half precision of values below 2
    expect_canonical(model.shN_canonical(), 50, 8, 8, tolerance);
    expect_canonical(model.shN_canonical_cpu(), 50, 8, 8, tolerance);

    // An exactly sized rewrite stays half.
    model.shN_set_from_canonical(canonical_sh(50, 8), 0);
    EXPECT_TRUE(model.shN_ieee_f16());
    EXPECT_TRUE(model.shN().shares_storage_with(halves));
    expect_canonical(model.shN_canonical_cpu(), 50, 8, 8, tolerance);

    // More room than the half storage has: float32 storage.
    model.shN_set_from_canonical(canonical_sh(50, 8), 500);
    EXPECT_EQ(model.shN().dtype(), DataType::Float32);
    expect_canonical(model.shN_canonical_cpu(), 50, 8, 8);
}

TEST_F(SplatShTest, CloneStorageKeepsCodesAndRoom) {
    QuantSwitch on(true);
    const std::uint64_t n = 12;
    SplatData model(1, Tensor::zeros_direct({n, 3}, 300), Tensor::zeros({n, 1, 3}), canonical_sh(n, 3),
                    Tensor::zeros({n, 3}), Tensor::zeros({n, 4}), Tensor::zeros({n, 1}), 1.0f);
    const Tensor float_copy = model.clone_shN_storage();
    EXPECT_FALSE(float_copy.shares_storage_with(model.shN()));
    EXPECT_GE(float_copy.capacity(), swizzled_shN_elements(300, 3));
    EXPECT_EQ(float_copy.to_vector(), model.shN().to_vector());

    ASSERT_TRUE(model.apply_shN_value_quant());
    const Tensor code_copy = model.clone_shN_storage();
    EXPECT_EQ(code_copy.dtype(), DataType::Float16);
    EXPECT_EQ(raw_codes(code_copy), raw_codes(model.shN()));
    EXPECT_GE(code_copy.capacity(), model.shN().capacity());
    EXPECT_FALSE(SplatData{}.clone_shN_storage().is_valid());
}

TEST_F(SplatShTest, ShsJoinDcWithTheActiveCoefficients) {
    SplatData model = make_model(10, 3);
    model.set_active_sh_degree(1);
    const Tensor shs = model.get_shs();
    ASSERT_EQ(shs.shape(), TensorShape({10, 4, 3}));
    const std::vector<float> values = shs.to_vector();
    for (std::uint64_t i = 0; i < 10; ++i) {
        for (std::uint64_t c = 0; c < 3; ++c) EXPECT_EQ(values[i * 12 + c], 0.0f);
        for (std::uint64_t j = 0; j < 9; ++j) EXPECT_EQ(values[i * 12 + 3 + j], sh_value(i, j));
    }
    model.set_active_sh_degree(0);
    EXPECT_TRUE(model.get_shs().shares_storage_with(model.sh0()));
}

TEST_F(SplatShTest, CodesWithoutBoundsAreRefused) {
    QuantSwitch on(true);
    SplatData model = make_model(33, 1);
    ASSERT_TRUE(model.apply_shN_value_quant());
    model.shN_value_bounds() = Tensor{};
    vnh::core::testing::LogCapture log;
    try {
        model.set_active_sh_degree(1);
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "shN storage: q16 codes without bounds — corrupted state");
    }
    EXPECT_EQ(log.matching("shN looks like q16 codes (numel=576) but bounds are missing — refusing to reinterpret as "
                           "IEEE f16")
                  .size(),
              1u);
}

TEST_F(SplatShTest, VerifyRepairsMisSizedFloatStorage) {
    SplatData model = make_model(40, 1);
    model.shN() = Tensor::zeros({5}, Device::CUDA);
    model.verify_or_resize_non_q16_shN(40, 40, 3);
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(40, 3));
    EXPECT_EQ(model.shN().name(), "splat.shN");

    // Correct size but too little room: grown, values kept.
    SplatData grown = make_model(40, 1);
    grown.verify_or_resize_non_q16_shN(40, 400, 3);
    EXPECT_GE(grown.shN().capacity(), swizzled_shN_elements(400, 3));
    expect_canonical(grown.shN_canonical(), 40, 3, 3);
}

} // namespace
