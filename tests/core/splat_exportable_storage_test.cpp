#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/cuda/exportable_storage.hpp"
#include "core/splat_data.hpp"
#include "core/splat_exportable_storage.hpp"
#include "core/tensor/tensor_test_support.hpp"
#include "log_capture.hpp"

namespace vnh::core {
namespace {

using Region = SplatExportableStorage::Region;
using Control = SplatExportableStorage::Control;
using testing::thrown_text;

constexpr std::uint64_t kRegionBytes = 4096;

// A control over one device buffer standing in for the reserved block: region r starts at
// r * kRegionBytes.
class ControlFixture {
public:
    ControlFixture() : backing_(Tensor::zeros(TensorShape{7 * kRegionBytes / 4}, Device::CUDA)) {
        auto block = std::make_shared<ExportableBlock>();
        block->device_ptr = reinterpret_cast<cuda::DevicePtr>(backing_.data_ptr());
        block->reserved_bytes = 7 * kRegionBytes;
        block->committed_bytes = 7 * kRegionBytes;
        control_ = std::make_shared<Control>();
        control_->block = std::move(block);
        for (std::uint32_t r = 0; r < SplatExportableStorage::region_count; ++r) {
            control_->region_offsets[r] = r * kRegionBytes;
            control_->region_bytes[r] = kRegionBytes;
        }
        control_->capacity = 64;
        control_->generation = 1;
    }

    [[nodiscard]] const std::shared_ptr<Control>& control() const { return control_; }
    [[nodiscard]] std::uintptr_t region_start(Region region) const {
        return control_->block->device_ptr + control_->region_offsets[static_cast<std::uint32_t>(region)];
    }

    // A tensor placed at the start of a region, as the storage's allocator places it.
    [[nodiscard]] Tensor place(Region region, const TensorShape& shape, DataType dtype = DataType::Float32) const {
        Tensor tensor = Tensor::from_external_owner(reinterpret_cast<void*>(region_start(region)), shape,
                                                    Device::CUDA, dtype, control_, std::nullopt, std::nullopt,
                                                    std::string("splat.exportable"));
        stamp_exportable_provenance(tensor, control_, region);
        return tensor;
    }

private:
    Tensor backing_;
    std::shared_ptr<Control> control_;
};

TEST(SplatExportableStorageTest, StampRecordsControlRegionAndGeneration) {
    const ControlFixture fixture;
    fixture.control()->generation = 3;
    Tensor tensor = Tensor::zeros(TensorShape{4, 3});
    stamp_exportable_provenance(tensor, fixture.control(), Region::Scaling);
    ASSERT_TRUE(tensor.has_exportable_provenance());
    EXPECT_EQ(tensor.exportable_control(), fixture.control());
    EXPECT_EQ(tensor.exportable_region(), 1u);
    EXPECT_EQ(tensor.exportable_bound_generation(), 3u);
}

TEST(SplatExportableStorageTest, StampWithoutControlLeavesTheTensorAlone) {
    Tensor tensor = Tensor::zeros(TensorShape{4, 3});
    stamp_exportable_provenance(tensor, nullptr, Region::Means);
    EXPECT_FALSE(tensor.has_exportable_provenance());
}

TEST(SplatExportableStorageTest, ResolveOfPlainTensors) {
    EXPECT_EQ(resolve_exportable_device_ptr(Tensor{}), nullptr);
    const Tensor plain = Tensor::zeros(TensorShape{4, 3});
    EXPECT_EQ(resolve_exportable_device_ptr(plain), plain.data_ptr());
}

TEST(SplatExportableStorageTest, ResolveGivesTheLiveRegionStart) {
    const ControlFixture fixture;
    const testing::LogCapture log;
    const Tensor opacity = fixture.place(Region::Opacity, TensorShape{16, 1});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(resolve_exportable_device_ptr(opacity)),
              fixture.region_start(Region::Opacity));
    EXPECT_TRUE(log.starting_with("exportable generation mismatch").empty());
}

TEST(SplatExportableStorageTest, AStaleGenerationResolvesLiveAndLogsOnce) {
    const ControlFixture fixture;
    const Tensor shN = fixture.place(Region::ShN, TensorShape{128});
    // A growth moves the region's recorded place; the tensor still remembers generation 1.
    fixture.control()->generation = 2;
    fixture.control()->region_offsets[5] += kRegionBytes / 2;
    const testing::LogCapture log;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(resolve_exportable_device_ptr(shN)), fixture.region_start(Region::ShN));
    const auto lines = log.starting_with("exportable generation mismatch at resolve: bound_gen=1 live_gen=2 region=5 ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_THAT(lines[0].text, ::testing::EndsWith("(stale q16 pointer — returning live pointer; caller should rebind "
                                                   "for shape/capacity)"));
}

TEST(SplatExportableStorageTest, ResolveRefusesBrokenControls) {
    struct Case {
        const char* name;
        void (*edit)(Control&, Tensor&);
        const char* message;
    };
    const Case cases[] = {
        {"no block", [](Control& c, Tensor&) { c.block = nullptr; },
         "resolve_exportable_device_ptr: exportable control block invalid"},
        {"null address", [](Control& c, Tensor&) { c.block = std::make_shared<ExportableBlock>(); },
         "resolve_exportable_device_ptr: exportable control block invalid"},
        {"poisoned", [](Control& c, Tensor&) { c.poisoned = true; },
         "resolve_exportable_device_ptr: exportable storage is poisoned"},
        {"region 7",
         [](Control& c, Tensor& t) { t.set_exportable_provenance(t.exportable_control(), 7, c.generation); },
         "resolve_exportable_device_ptr: exportable region out of range"},
    };
    for (const Case& c : cases) {
        const ControlFixture fixture;
        Tensor tensor = fixture.place(Region::Means, TensorShape{4, 3});
        c.edit(*fixture.control(), tensor);
        EXPECT_EQ(thrown_text([&] { (void)resolve_exportable_device_ptr(tensor); }), c.message) << c.name;
    }
}

class Q16BindTest : public ::testing::Test {
protected:
    void SetUp() override { sh_value_quant::set_enabled_for_testing(true); }
    void TearDown() override { sh_value_quant::set_enabled_for_testing(std::nullopt); }

    static SplatData model(std::int32_t degree) {
        const std::uint64_t n = 40;
        return SplatData(degree, Tensor::zeros(TensorShape{n, 3}), Tensor::zeros(TensorShape{n, 1, 3}),
                         Tensor::ones(TensorShape{n, sh_rest_count(degree), 3}), Tensor::zeros(TensorShape{n, 3}),
                         Tensor::zeros(TensorShape{n, 4}), Tensor::zeros(TensorShape{n, 1}), 1.0f);
    }
};

TEST_F(Q16BindTest, NonQ16StorageGivesNothing) {
    const SplatData plain = model(2);
    const Q16BindPtrs ptrs = resolve_q16_bind_ptrs(plain);
    EXPECT_EQ(ptrs.codes, nullptr);
    EXPECT_EQ(ptrs.bounds, nullptr);
    EXPECT_EQ(ptrs.values_per_gaussian, 0u);
    EXPECT_EQ(ptrs.generation, 0u);
    EXPECT_FALSE(ptrs.has_generation);
}

TEST_F(Q16BindTest, Q16StorageGivesCodesAndBounds) {
    SplatData quantized = model(2);
    ASSERT_TRUE(quantized.apply_shN_value_quant());
    const Q16BindPtrs ptrs = resolve_q16_bind_ptrs(quantized);
    EXPECT_EQ(ptrs.codes, quantized.shN().data_ptr());
    EXPECT_EQ(ptrs.bounds, quantized.shN_value_bounds().data_ptr());
    EXPECT_EQ(ptrs.values_per_gaussian, 24u);
    EXPECT_FALSE(ptrs.has_generation);
}

TEST_F(Q16BindTest, ExportableCodesCarryTheirGenerationAndAMismatchedPairIsLogged) {
    const ControlFixture fixture;
    SplatData quantized = model(3);
    ASSERT_TRUE(quantized.apply_shN_value_quant());
    const std::uint64_t codes = quantized.shN().numel();
    const std::uint64_t cells = quantized.shN_value_bounds().numel();
    quantized.shN() = fixture.place(Region::ShN, TensorShape{codes}, DataType::Float16);
    fixture.control()->generation = 4;
    quantized.shN_value_bounds() = fixture.place(Region::ShNValueBounds, TensorShape{cells});

    const testing::LogCapture log;
    const Q16BindPtrs ptrs = resolve_q16_bind_ptrs(quantized);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptrs.codes), fixture.region_start(Region::ShN));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptrs.bounds), fixture.region_start(Region::ShNValueBounds));
    EXPECT_EQ(ptrs.values_per_gaussian, 45u);
    EXPECT_TRUE(ptrs.has_generation);
    EXPECT_EQ(ptrs.generation, 1u);
    EXPECT_EQ(log.matching("q16 codes/bounds generation pair mismatch: codes_gen=1 bounds_gen=4").size(), 1u);
}

TEST(ShareableAllocationLimitErrorTest, IsATensorErrorWithItsMessage) {
    static_assert(std::is_base_of_v<TensorError, ShareableAllocationLimitError>);
    const ShareableAllocationLimitError error("'SplatData.shN' needs too much", nullptr);
    EXPECT_STREQ(error.what(), "'SplatData.shN' needs too much");
    EXPECT_TRUE(error.tensor_info().empty());
    const Tensor tensor = Tensor::zeros(TensorShape{2});
    const ShareableAllocationLimitError described("limit", &tensor);
    EXPECT_FALSE(described.tensor_info().empty());
    try {
        throw ShareableAllocationLimitError(described);
    } catch (const std::runtime_error& caught) {
        EXPECT_STREQ(caught.what(), "limit");
    }
}

TEST(ExportableAllocationGranularityTest, QueriesThePosixShareableTypeWithAFallback) {
    EXPECT_EQ(exportable_allocation_granularity(0), cuda::vmm_granularity);
    // An unknown device cannot be queried; the fallback granule is 2 MiB.
    EXPECT_EQ(exportable_allocation_granularity(5), std::uint64_t{2} << 20);
}

} // namespace
} // namespace vnh::core
