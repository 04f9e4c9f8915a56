#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/splat_data.hpp"
#include "core/splat_data_sh.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_serialization.hpp"
#include "core/tensor/tensor_test_support.hpp"
#include "log_capture.hpp"

namespace vnh::core {
namespace {

using testing::thrown_text;
using testing::values_of;

constexpr std::uint64_t kRows = 37; // two SH blocks of 32, the second partial

// ---- fixtures ---------------------------------------------------------------------------

std::vector<float> random_values(std::uint64_t count, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> values(count);
    for (float& v : values) {
        v = dist(rng);
    }
    return values;
}

Tensor random_tensor(const TensorShape& shape, std::mt19937& rng, Device device = Device::CUDA) {
    return Tensor::from_vector(random_values(shape.elements(), rng), shape, device);
}

SplatData make_model(std::uint64_t n, std::int32_t degree, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    const std::uint32_t rest = sh_rest_count(degree);
    Tensor shN = rest == 0 ? Tensor{} : random_tensor(TensorShape{n, rest, 3}, rng);
    return SplatData(degree, random_tensor(TensorShape{n, 3}, rng), random_tensor(TensorShape{n, 1, 3}, rng),
                     std::move(shN), random_tensor(TensorShape{n, 3}, rng), random_tensor(TensorShape{n, 4}, rng),
                     random_tensor(TensorShape{n, 1}, rng), 2.5f);
}

Tensor bool_mask(const std::vector<bool>& values) {
    return Tensor::from_vector(values, TensorShape{values.size()}, Device::CUDA);
}

std::string serialized(const SplatData& model) {
    std::ostringstream out(std::ios::binary);
    model.serialize(out);
    return out.str();
}

SplatData read_back(const std::string& bytes, SplatData::TensorAllocator allocator = {}) {
    std::istringstream in(bytes, std::ios::binary);
    SplatData model;
    model.deserialize(in, std::move(allocator));
    return model;
}

std::string read_error(const std::string& bytes) {
    std::istringstream in(bytes, std::ios::binary);
    SplatData model;
    return thrown_text([&] { model.deserialize(in); });
}

void expect_same_attributes(const SplatData& actual, const SplatData& expected) {
    EXPECT_EQ(actual.get_active_sh_degree(), expected.get_active_sh_degree());
    EXPECT_EQ(actual.get_max_sh_degree(), expected.get_max_sh_degree());
    EXPECT_EQ(actual.get_scene_scale(), expected.get_scene_scale());
    EXPECT_EQ(values_of<float>(actual.means()), values_of<float>(expected.means()));
    EXPECT_EQ(values_of<float>(actual.sh0()), values_of<float>(expected.sh0()));
    EXPECT_EQ(values_of<float>(actual.scaling_raw()), values_of<float>(expected.scaling_raw()));
    EXPECT_EQ(values_of<float>(actual.rotation_raw()), values_of<float>(expected.rotation_raw()));
    EXPECT_EQ(values_of<float>(actual.opacity_raw()), values_of<float>(expected.opacity_raw()));
    EXPECT_EQ(values_of<float>(actual.shN_canonical_cpu()), values_of<float>(expected.shN_canonical_cpu()));
    EXPECT_EQ(actual.frozen_ranges(), expected.frozen_ranges());
}

// Gives its bytes in small pieces and can neither tell its position nor seek, like a pipe.
class PipeBuf : public std::streambuf {
public:
    explicit PipeBuf(std::string bytes) : bytes_(std::move(bytes)) {}

protected:
    int_type underflow() override {
        if (position_ >= bytes_.size()) {
            return traits_type::eof();
        }
        const std::size_t take = std::min<std::size_t>(4096, bytes_.size() - position_);
        char* begin = bytes_.data() + position_;
        position_ += take;
        setg(begin, begin, begin + take);
        return traits_type::to_int_type(*begin);
    }

private:
    std::string bytes_;
    std::size_t position_ = 0;
};

void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

template <class T>
void append(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

std::string record(const Tensor& tensor) {
    std::ostringstream out(std::ios::binary);
    out << tensor;
    return out.str();
}

// The header and dims of a record whose payload is left out.
std::string header_only(DataType dtype, const std::vector<std::uint64_t>& dims) {
    std::string bytes("TSNV", 4);
    append<std::uint32_t>(bytes, 1);
    append<std::uint8_t>(bytes, static_cast<std::uint8_t>(dtype));
    append<std::uint8_t>(bytes, 0);
    append<std::uint16_t>(bytes, static_cast<std::uint16_t>(dims.size()));
    append<std::uint32_t>(bytes, 0);
    std::uint64_t elements = 1;
    for (std::uint64_t d : dims) {
        elements *= d;
    }
    append<std::uint64_t>(bytes, elements);
    for (std::uint64_t d : dims) {
        append<std::uint64_t>(bytes, d);
    }
    return bytes;
}

// A stream assembled field by field, for streams no writer would produce.
struct StreamParts {
    std::string magic = "PSNV";
    std::uint32_t version = 4;
    std::int32_t active = 1;
    std::int32_t max = 1;
    float scale = 1.0f;
    std::vector<std::string> records; // means, sh0, scaling, rotation, opacity[, shN]
    std::uint8_t deleted_flag = 0;
    std::string deleted_record;
    std::uint8_t densification_flag = 0;
    std::string densification_record;
    std::uint8_t frozen_flag = 0;
    std::uint64_t frozen_count = 0;
    std::vector<std::uint64_t> frozen_words;

    [[nodiscard]] std::string bytes() const {
        std::string out = magic;
        append(out, version);
        append(out, active);
        append(out, max);
        append(out, scale);
        for (const std::string& r : records) {
            out += r;
        }
        append(out, deleted_flag);
        out += deleted_record;
        append(out, densification_flag);
        out += densification_record;
        if (version >= 4) {
            append(out, frozen_flag);
            if (frozen_flag == 1) {
                append(out, frozen_count);
                for (std::uint64_t w : frozen_words) {
                    append(out, w);
                }
            }
        }
        return out;
    }
};

constexpr std::uint64_t kSmall = 5;

// A valid degree-1 stream of five Gaussians.
StreamParts valid_parts() {
    std::mt19937 rng(3);
    StreamParts parts;
    parts.records = {record(random_tensor(TensorShape{kSmall, 3}, rng, Device::CPU)),
                     record(random_tensor(TensorShape{kSmall, 1, 3}, rng, Device::CPU)),
                     record(random_tensor(TensorShape{kSmall, 3}, rng, Device::CPU)),
                     record(random_tensor(TensorShape{kSmall, 4}, rng, Device::CPU)),
                     record(random_tensor(TensorShape{kSmall, 1}, rng, Device::CPU)),
                     record(random_tensor(TensorShape{kSmall, 3, 3}, rng, Device::CPU))};
    return parts;
}

class SplatDataStreamTest : public ::testing::Test {
protected:
    // Every comparison of SH values below expects exact floats.
    void SetUp() override { sh_value_quant::set_enabled_for_testing(false); }
    void TearDown() override { sh_value_quant::set_enabled_for_testing(std::nullopt); }
};

// ---- round trips ------------------------------------------------------------------------

enum class Storage { Float32, IeeeHalf, Q16 };

struct RoundTripCase {
    std::int32_t degree;
    Storage storage;
};

std::string case_name(const ::testing::TestParamInfo<RoundTripCase>& info) {
    const char* storage = info.param.storage == Storage::Float32    ? "float32"
                          : info.param.storage == Storage::IeeeHalf ? "half"
                                                                    : "q16";
    return "degree" + std::to_string(info.param.degree) + "_" + storage;
}

class SplatDataStreamRoundTrip : public SplatDataStreamTest,
                                 public ::testing::WithParamInterface<RoundTripCase> {};

// A model whose shN holds the requested storage form.
SplatData model_with_storage(std::int32_t degree, Storage storage) {
    SplatData model = make_model(kRows, degree);
    if (storage == Storage::IeeeHalf && model.shN().numel() != 0) {
        SplatData half_model(degree, model.means(), model.sh0(), model.shN().to(DataType::Float16),
                             model.scaling_raw(), model.rotation_raw(), model.opacity_raw(), model.get_scene_scale(),
                             SplatData::ShNLayout::Swizzled);
        EXPECT_TRUE(half_model.shN_ieee_f16());
        return half_model;
    }
    if (storage == Storage::Q16) {
        sh_value_quant::set_enabled_for_testing(true);
        const bool quantized = model.apply_shN_value_quant();
        sh_value_quant::set_enabled_for_testing(false);
        EXPECT_EQ(quantized, degree > 0);
    }
    return model;
}

TEST_P(SplatDataStreamRoundTrip, KeepsEveryFieldWithDeletedRowsAndFrozenRanges) {
    const RoundTripCase param = GetParam();
    SplatData model = model_with_storage(param.degree, param.storage);
    std::vector<bool> mask(kRows, false);
    mask[1] = mask[20] = mask[36] = true;
    model.deleted() = bool_mask(mask);
    model.set_frozen_ranges({{0, 3}, {10, 5}, {33, 4}});
    std::mt19937 rng(9);
    model.densification_info() = random_tensor(TensorShape{2, kRows}, rng);

    const SplatData loaded = read_back(serialized(model));

    expect_same_attributes(loaded, model);
    ASSERT_TRUE(loaded.has_deleted_mask());
    EXPECT_EQ(loaded.deleted().dtype(), DataType::Bool);
    EXPECT_EQ(loaded.deleted().device(), Device::CUDA);
    EXPECT_EQ(loaded.deleted().to_vector_bool(), mask);
    EXPECT_EQ(values_of<float>(loaded.densification_info()), values_of<float>(model.densification_info()));
    // Whatever the writer held, the reader keeps swizzled float32 storage.
    EXPECT_EQ(loaded.shN().dtype(), DataType::Float32);
    EXPECT_EQ(loaded.shN().ndim(), 1u);
    EXPECT_EQ(loaded.shN().numel(), swizzled_shN_elements(kRows, sh_rest_count(param.degree)));
    EXPECT_EQ(loaded.means().name(), "SplatData.means");
    EXPECT_EQ(loaded.shN().name(), "SplatData.shN");
}

INSTANTIATE_TEST_SUITE_P(
    EveryDegreeAndStorage, SplatDataStreamRoundTrip,
    ::testing::Values(RoundTripCase{0, Storage::Float32}, RoundTripCase{1, Storage::Float32},
                      RoundTripCase{2, Storage::Float32}, RoundTripCase{3, Storage::Float32},
                      RoundTripCase{1, Storage::IeeeHalf}, RoundTripCase{2, Storage::IeeeHalf},
                      RoundTripCase{3, Storage::IeeeHalf}, RoundTripCase{1, Storage::Q16},
                      RoundTripCase{2, Storage::Q16}, RoundTripCase{3, Storage::Q16}),
    case_name);

TEST_F(SplatDataStreamTest, ActiveDegreeBelowMaximumSurvives) {
    SplatData model = make_model(kRows, 3);
    model.set_active_sh_degree(1);
    const SplatData loaded = read_back(serialized(model));
    EXPECT_EQ(loaded.get_active_sh_degree(), 1);
    EXPECT_EQ(loaded.get_max_sh_degree(), 3);
}

TEST_F(SplatDataStreamTest, DegreeZeroHasNoShNRecordAndAnEmptyDeviceStorage) {
    const SplatData model = make_model(kRows, 0);
    const std::string bytes = serialized(model);
    // Header (20 bytes), five records, three flags.
    std::size_t expected = 20 + 3;
    for (const Tensor* t : {&model.means(), &model.sh0(), &model.scaling_raw(), &model.rotation_raw(),
                            &model.opacity_raw()}) {
        expected += record(*t).size();
    }
    EXPECT_EQ(bytes.size(), expected);

    const SplatData loaded = read_back(bytes);
    EXPECT_EQ(loaded.shN().dtype(), DataType::Float32);
    EXPECT_EQ(loaded.shN().device(), Device::CUDA);
    EXPECT_EQ(loaded.shN().shape(), TensorShape{0});
}

TEST_F(SplatDataStreamTest, WritesTheDocumentedHeader) {
    SplatData model = make_model(kRows, 2);
    model.set_active_sh_degree(1);
    const std::string bytes = serialized(model);
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 4), "PSNV");
    std::uint32_t version = 0;
    std::int32_t active = 0;
    std::int32_t max = 0;
    float scale = 0.0f;
    std::memcpy(&version, bytes.data() + 4, 4);
    std::memcpy(&active, bytes.data() + 8, 4);
    std::memcpy(&max, bytes.data() + 12, 4);
    std::memcpy(&scale, bytes.data() + 16, 4);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(max, 2);
    EXPECT_EQ(scale, 2.5f);
    // The means record follows the header directly.
    EXPECT_EQ(bytes.substr(20, record(model.means()).size()), record(model.means()));
}

TEST_F(SplatDataStreamTest, ShNTravelsInCanonicalForm) {
    const SplatData model = make_model(kRows, 1);
    const std::string bytes = serialized(model);
    const std::string shN_record = record(model.shN_canonical_cpu());
    EXPECT_NE(bytes.find(shN_record), std::string::npos);
}

TEST_F(SplatDataStreamTest, ShNIsCanonicalAcrossManyRowBandsForEveryStorage) {
    // Rows are decoded for the stream in bands; this model spans three, the last one partial.
    const std::uint64_t n = 40000;
    for (const Storage storage : {Storage::Float32, Storage::IeeeHalf, Storage::Q16}) {
        SplatData model = make_model(n, 3, 21);
        if (storage == Storage::IeeeHalf) {
            model = SplatData(3, model.means(), model.sh0(), model.shN().to(DataType::Float16), model.scaling_raw(),
                              model.rotation_raw(), model.opacity_raw(), model.get_scene_scale(),
                              SplatData::ShNLayout::Swizzled);
        } else if (storage == Storage::Q16) {
            sh_value_quant::set_enabled_for_testing(true);
            ASSERT_TRUE(model.apply_shN_value_quant());
            sh_value_quant::set_enabled_for_testing(false);
        }
        const std::string bytes = serialized(model);
        const std::string canonical = record(model.shN_canonical_cpu());
        EXPECT_NE(bytes.find(canonical), std::string::npos) << static_cast<int>(storage);
    }
}

TEST_F(SplatDataStreamTest, LargeRecordsWriteTheBytesOfThePlainWriter) {
    // The positions alone exceed one piece of the device-to-host copy.
    const std::uint64_t n = 800000;
    SplatData model = make_model(n, 0, 5);
    model.densification_info() = Tensor::ones(TensorShape{n}, Device::CUDA);
    std::string expected = serialized(model).substr(0, 20);
    for (const Tensor* t : {&model.means(), &model.sh0(), &model.scaling_raw(), &model.rotation_raw(),
                            &model.opacity_raw()}) {
        expected += record(*t);
    }
    expected += std::string(1, '\0') + std::string(1, '\1') + record(model.densification_info()) + std::string(1, '\0');
    EXPECT_TRUE(serialized(model) == expected);
}

TEST_F(SplatDataStreamTest, VersionThreeReadsWithoutFrozenRangesAndIsRewrittenAsFour) {
    SplatData model = make_model(kRows, 1);
    std::string bytes = serialized(model);
    put_u32(bytes, 4, 3);
    ASSERT_EQ(bytes.back(), '\0'); // the frozen-ranges flag, absent in version 3
    bytes.pop_back();

    const SplatData loaded = read_back(bytes);
    EXPECT_FALSE(loaded.has_frozen_ranges());
    expect_same_attributes(loaded, model);

    const std::string rewritten = serialized(loaded);
    std::uint32_t version = 0;
    std::memcpy(&version, rewritten.data() + 4, 4);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(rewritten.back(), '\0');
}

TEST_F(SplatDataStreamTest, ReadsFromAContiguousMemoryBlock) {
    SplatData model = make_model(kRows, 3);
    model.set_frozen_ranges({{4, 4}});
    const std::string bytes = serialized(model);
    ByteSpanStreambuf buffer({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
    std::istream in(&buffer);
    SplatData loaded;
    loaded.deserialize(in);
    expect_same_attributes(loaded, model);
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(bytes.size()));
}

TEST_F(SplatDataStreamTest, ReadsFromAStreamThatCannotSeek) {
    SplatData model = make_model(kRows, 3);
    model.deleted() = bool_mask(std::vector<bool>(kRows, true));
    model.set_frozen_ranges({{1, 2}, {5, 30}});
    PipeBuf pipe(serialized(model));
    std::istream in(&pipe);
    SplatData loaded;
    loaded.deserialize(in);
    expect_same_attributes(loaded, model);
    EXPECT_EQ(loaded.deleted().to_vector_bool(), std::vector<bool>(kRows, true));
}

TEST_F(SplatDataStreamTest, AnAllZeroMaskIsDroppedAndAUInt8MaskBecomesBool) {
    StreamParts parts = valid_parts();
    parts.deleted_flag = 1;
    parts.deleted_record = record(Tensor::zeros(TensorShape{kSmall}, Device::CPU, DataType::UInt8));
    EXPECT_FALSE(read_back(parts.bytes()).has_deleted_mask());

    Tensor mask = Tensor::zeros(TensorShape{kSmall}, Device::CPU, DataType::UInt8);
    static_cast<std::uint8_t*>(mask.data_ptr())[2] = 7;
    parts.deleted_record = record(mask);
    const SplatData loaded = read_back(parts.bytes());
    ASSERT_TRUE(loaded.has_deleted_mask());
    EXPECT_EQ(loaded.deleted().dtype(), DataType::Bool);
    EXPECT_EQ(loaded.deleted().device(), Device::CUDA);
    EXPECT_EQ(loaded.deleted().to_vector_uint8(), (std::vector<std::uint8_t>{0, 0, 1, 0, 0}));
}

TEST_F(SplatDataStreamTest, DensificationStateSchemas) {
    StreamParts parts = valid_parts();
    parts.densification_flag = 1;
    parts.densification_record = record(Tensor::zeros(TensorShape{0}, Device::CPU));
    EXPECT_FALSE(read_back(parts.bytes()).densification_info().is_valid());

    parts.densification_record = record(Tensor::ones(TensorShape{3, kSmall}, Device::CPU));
    const SplatData loaded = read_back(parts.bytes());
    EXPECT_EQ(loaded.densification_info().shape(), (TensorShape{3, kSmall}));
    EXPECT_EQ(loaded.densification_info().device(), Device::CUDA);

    parts.densification_record = record(Tensor::ones(TensorShape{1, kSmall}, Device::CPU));
    EXPECT_EQ(read_error(parts.bytes()), "Invalid SplatData: densification state has incompatible schema");
}

TEST_F(SplatDataStreamTest, AQuantizedModelComesBackAsItsDequantizedFloats) {
    SplatData model = make_model(300, 3);
    sh_value_quant::set_enabled_for_testing(true);
    ASSERT_TRUE(model.apply_shN_value_quant());
    sh_value_quant::set_enabled_for_testing(false);
    const Tensor decoded = model.shN_canonical_cpu();

    SplatData reader = make_model(10, 1);
    sh_value_quant::set_enabled_for_testing(true);
    ASSERT_TRUE(reader.apply_shN_value_quant());
    sh_value_quant::set_enabled_for_testing(false);
    const std::vector<float> reader_bounds = values_of<float>(reader.shN_value_bounds());

    std::istringstream in(serialized(model), std::ios::binary);
    reader.deserialize(in);
    EXPECT_EQ(reader.shN().dtype(), DataType::Float32);
    EXPECT_EQ(values_of<float>(reader.shN_canonical_cpu()), values_of<float>(decoded));
    // The stream does not carry bounds; the reader's own are left alone.
    EXPECT_EQ(values_of<float>(reader.shN_value_bounds()), reader_bounds);
}

TEST_F(SplatDataStreamTest, SkipLeavesTheStreamAtTheNextItem) {
    SplatData first = make_model(kRows, 2);
    first.deleted() = bool_mask(std::vector<bool>(kRows, false));
    first.densification_info() = Tensor::ones(TensorShape{kRows}, Device::CUDA);
    first.set_frozen_ranges({{0, 1}, {2, 2}});
    const SplatData second = make_model(11, 1, 99);
    const std::string bytes = serialized(first) + serialized(second);

    std::istringstream in(bytes, std::ios::binary);
    SplatData::skip_serialized(in);
    SplatData loaded;
    loaded.deserialize(in);
    expect_same_attributes(loaded, second);
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}

TEST_F(SplatDataStreamTest, SkipDoesNotCheckShapes) {
    StreamParts parts = valid_parts();
    parts.records[1] = record(Tensor::zeros(TensorShape{kSmall, 3}, Device::CPU));
    const std::string bytes = parts.bytes() + "tail";
    std::istringstream in(bytes, std::ios::binary);
    SplatData::skip_serialized(in);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "tail");
}

// ---- the allocator ------------------------------------------------------------------------

TEST_F(SplatDataStreamTest, TensorsGoThroughTheAllocatorWhichTheModelKeeps) {
    SplatData model = make_model(kRows, 3);
    std::vector<std::string> names;
    SplatData::TensorAllocator allocator = [&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                               std::string_view name) {
        names.emplace_back(name);
        return Tensor::zeros_direct(shape, std::max<std::uint64_t>(capacity, 64), Device::CUDA, dtype);
    };
    const SplatData loaded = read_back(serialized(model), allocator);
    expect_same_attributes(loaded, model);
    EXPECT_THAT(names, ::testing::ElementsAre("SplatData.means", "SplatData.sh0", "SplatData.scaling",
                                              "SplatData.rotation", "SplatData.opacity", "SplatData.shN"));
    EXPECT_TRUE(loaded.has_tensor_allocator());
    EXPECT_GE(loaded.means().capacity(), 64u);
    // shN storage is sized for the capacity of the means.
    EXPECT_GE(loaded.shN().capacity(), swizzled_shN_elements(64, 15));
}

TEST_F(SplatDataStreamTest, AShareableLimitRefusalForShNStillLoads) {
    const SplatData model = make_model(kRows, 2);
    const testing::LogCapture log;
    SplatData::TensorAllocator allocator = [](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                              std::string_view name) {
        if (name == "SplatData.shN") {
            throw ShareableAllocationLimitError("'SplatData.shN' is too large", nullptr);
        }
        // A capacity of 0 asks for exactly the shape's rows.
        return Tensor::zeros_direct(shape, std::max<std::uint64_t>(capacity, shape[0]), Device::CUDA, dtype);
    };
    const SplatData loaded = read_back(serialized(model), allocator);
    expect_same_attributes(loaded, model);
    EXPECT_EQ(log.starting_with("allocate_swizzled_shN: allocator rejected float topology for 'SplatData.shN'").size(),
              1u);
}

// ---- errors -------------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    void (*edit)(StreamParts&);
    const char* message;
    // Skipping checks the header, the flags and the frozen-range count too, but no shapes.
    bool skip_refuses = false;
};

std::string error_case_name(const ::testing::TestParamInfo<ErrorCase>& info) {
    return info.param.name;
}

class SplatDataStreamErrors : public SplatDataStreamTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SplatDataStreamErrors, RefusesWithItsMessage) {
    StreamParts parts = valid_parts();
    GetParam().edit(parts);
    EXPECT_EQ(read_error(parts.bytes()), GetParam().message);
}

const ErrorCase kErrorCases[] = {
    {"WrongMagic", [](StreamParts& p) { p.magic = "VNSP"; }, "Invalid SplatData: wrong magic", true},
    {"VersionFive", [](StreamParts& p) { p.version = 5; }, "Unsupported SplatData version: 5", true},
    {"VersionHuge", [](StreamParts& p) { p.version = 4000000000u; }, "Unsupported SplatData version: 4000000000", true},
    {"ActiveAboveMax", [](StreamParts& p) { p.active = 2; }, "Invalid SplatData: unsupported SH degree range", true},
    {"MaxFour", [](StreamParts& p) { p.max = 4; }, "Invalid SplatData: unsupported SH degree range", true},
    {"MaxNegative", [](StreamParts& p) { p.active = 0; p.max = -1; },
     "Invalid SplatData: unsupported SH degree range", true},
    {"ActiveNegative", [](StreamParts& p) { p.active = -1; }, "Invalid SplatData: unsupported SH degree range", true},
    {"ScaleZero", [](StreamParts& p) { p.scale = 0.0f; },
     "Invalid SplatData: scene scale must be finite and positive", true},
    {"ScaleNegative", [](StreamParts& p) { p.scale = -1.0f; },
     "Invalid SplatData: scene scale must be finite and positive", true},
    {"ScaleInfinite", [](StreamParts& p) { p.scale = std::numeric_limits<float>::infinity(); },
     "Invalid SplatData: scene scale must be finite and positive", true},
    {"ScaleNaN", [](StreamParts& p) { p.scale = std::numeric_limits<float>::quiet_NaN(); },
     "Invalid SplatData: scene scale must be finite and positive", true},
    {"MeansFourWide", [](StreamParts& p) { p.records[0] = record(Tensor::zeros(TensorShape{kSmall, 4}, Device::CPU)); },
     "Invalid SplatData: means must be float32 [N,3]"},
    {"MeansHalf",
     [](StreamParts& p) {
         p.records[0] = record(Tensor::zeros(TensorShape{kSmall, 3}, Device::CPU, DataType::Float16));
     },
     "Invalid SplatData: means must be float32 [N,3]"},
    {"Sh0Flat", [](StreamParts& p) { p.records[1] = record(Tensor::zeros(TensorShape{kSmall, 3}, Device::CPU)); },
     "Invalid SplatData: sh0 must have dtype float32 and shape [5, 1, 3]"},
    {"ScalingHalf",
     [](StreamParts& p) {
         p.records[2] = record(Tensor::zeros(TensorShape{kSmall, 3}, Device::CPU, DataType::Float16));
     },
     "Invalid SplatData: scaling must have dtype float32 and shape [5, 3]"},
    {"RotationThreeWide",
     [](StreamParts& p) { p.records[3] = record(Tensor::zeros(TensorShape{kSmall, 3}, Device::CPU)); },
     "Invalid SplatData: rotation must have dtype float32 and shape [5, 4]"},
    {"OpacityFlat", [](StreamParts& p) { p.records[4] = record(Tensor::zeros(TensorShape{kSmall}, Device::CPU)); },
     "Invalid SplatData: opacity must have dtype float32 and shape [5, 1]"},
    {"ShNOfAnotherDegree",
     [](StreamParts& p) { p.records[5] = record(Tensor::zeros(TensorShape{kSmall, 8, 3}, Device::CPU)); },
     "Invalid SplatData: shN must have dtype float32 and shape [5, 3, 3]"},
    {"ShNOfOtherRows",
     [](StreamParts& p) { p.records[5] = record(Tensor::zeros(TensorShape{kSmall + 1, 3, 3}, Device::CPU)); },
     "Invalid SplatData: shN must have dtype float32 and shape [5, 3, 3]"},
    {"DeletedFlagTwo", [](StreamParts& p) { p.deleted_flag = 2; },
     "Invalid SplatData: deleted flag must be boolean", true},
    {"DeletedMaskShort",
     [](StreamParts& p) {
         p.deleted_flag = 1;
         p.deleted_record = record(Tensor::ones(TensorShape{kSmall - 1}, Device::CPU, DataType::UInt8));
     },
     "Invalid SplatData: deleted mask must be bool/uint8 [N]"},
    {"DeletedMaskFloat",
     [](StreamParts& p) {
         p.deleted_flag = 1;
         p.deleted_record = record(Tensor::ones(TensorShape{kSmall}, Device::CPU));
     },
     "Invalid SplatData: deleted mask must be bool/uint8 [N]"},
    {"DensificationFlagTwo", [](StreamParts& p) { p.densification_flag = 2; },
     "Invalid SplatData: densification flag must be boolean", true},
    {"DensificationOtherRows",
     [](StreamParts& p) {
         p.densification_flag = 1;
         p.densification_record = record(Tensor::ones(TensorShape{kSmall + 1}, Device::CPU));
     },
     "Invalid SplatData: densification state has incompatible schema"},
    {"FrozenFlagTwo", [](StreamParts& p) { p.frozen_flag = 2; },
     "Invalid SplatData: frozen-ranges flag must be boolean", true},
    {"FrozenCountZero", [](StreamParts& p) { p.frozen_flag = 1; p.frozen_count = 0; },
     "Invalid SplatData: frozen-range count must be positive", true},
    {"FrozenCountAboveUInt32",
     [](StreamParts& p) { p.frozen_flag = 1; p.frozen_count = 4294967296ULL; },
     "Invalid SplatData: frozen-range count exceeds supported range", true},
    {"FrozenRangesMissing", [](StreamParts& p) { p.frozen_flag = 1; p.frozen_count = 2; p.frozen_words = {0, 1}; },
     "Truncated serialized SplatData frozen ranges", true},
    {"FrozenRangesOverlap",
     [](StreamParts& p) { p.frozen_flag = 1; p.frozen_count = 2; p.frozen_words = {0, 3, 2, 1}; },
     "Invalid SplatData: frozen ranges overlap"},
    {"FrozenRangePastTheEnd",
     [](StreamParts& p) { p.frozen_flag = 1; p.frozen_count = 1; p.frozen_words = {4, 2}; },
     "Invalid SplatData: frozen range exceeds Gaussian count"},
    {"FrozenRangeEmpty", [](StreamParts& p) { p.frozen_flag = 1; p.frozen_count = 1; p.frozen_words = {1, 0}; },
     "Invalid SplatData: frozen range exceeds Gaussian count"},
    {"MoreFrozenRangesThanRows",
     [](StreamParts& p) {
         p.frozen_flag = 1;
         p.frozen_count = kSmall + 1;
         p.frozen_words.assign(2 * (kSmall + 1), 1);
     },
     "Invalid SplatData: frozen-range count exceeds supported range"},
};

INSTANTIATE_TEST_SUITE_P(Streams, SplatDataStreamErrors, ::testing::ValuesIn(kErrorCases), error_case_name);

TEST_F(SplatDataStreamTest, SkipRefusesWhatItChecksWithTheReadersMessages) {
    for (const ErrorCase& c : kErrorCases) {
        if (!c.skip_refuses) {
            continue;
        }
        StreamParts parts = valid_parts();
        c.edit(parts);
        std::istringstream in(parts.bytes(), std::ios::binary);
        EXPECT_EQ(thrown_text([&] { SplatData::skip_serialized(in); }), c.message) << c.name;
    }
}

struct TruncationCase {
    std::size_t keep; // bytes kept of the valid stream
    const char* message;
};

TEST_F(SplatDataStreamTest, TruncatedStreamsNameTheField) {
    StreamParts parts = valid_parts();
    parts.frozen_flag = 1;
    parts.frozen_count = 1;
    parts.frozen_words = {0, 2};
    const std::string bytes = parts.bytes();
    const std::size_t frozen_flag_at = bytes.size() - 25;
    const TruncationCase cases[] = {
        {0, "Truncated serialized SplatData magic"},
        {4, "Truncated serialized SplatData version"},
        {9, "Truncated serialized SplatData active SH degree"},
        {12, "Truncated serialized SplatData maximum SH degree"},
        {19, "Truncated serialized SplatData scene scale"},
        {20, "Truncated serialized tensor header"},
        {frozen_flag_at - 2, "Truncated serialized SplatData deleted flag"},
        {frozen_flag_at - 1, "Truncated serialized SplatData densification flag"},
        {frozen_flag_at, "Truncated serialized SplatData frozen-ranges flag"},
        {frozen_flag_at + 5, "Truncated serialized SplatData frozen-range count"},
        {frozen_flag_at + 9, "Truncated serialized SplatData frozen ranges"},
    };
    for (const TruncationCase& c : cases) {
        EXPECT_EQ(read_error(bytes.substr(0, c.keep)), c.message) << "kept " << c.keep;
    }
    // A wrong magic in a four-byte stream fails on the version, read before the magic is checked.
    EXPECT_EQ(read_error("XXXX"), "Truncated serialized SplatData version");
}

TEST_F(SplatDataStreamTest, TruncatedFrozenRangesOfAPipeNameTheField) {
    StreamParts parts = valid_parts();
    parts.frozen_flag = 1;
    parts.frozen_count = 2;
    parts.frozen_words = {0, 1, 2, 1};
    const std::string bytes = parts.bytes();
    const TruncationCase cases[] = {{bytes.size() - 4, "Truncated serialized SplatData frozen-range count"},
                                    {bytes.size() - 12, "Truncated serialized SplatData frozen-range start"}};
    for (const auto& [keep, message] : cases) {
        PipeBuf pipe(bytes.substr(0, keep));
        std::istream in(&pipe);
        SplatData model;
        EXPECT_EQ(thrown_text([&] { model.deserialize(in); }), message);
    }
}

TEST_F(SplatDataStreamTest, AFailedReadLeavesThePreviousModelIntact) {
    SplatData model = make_model(kRows, 2);
    model.set_frozen_ranges({{2, 2}});
    model.deleted() = bool_mask(std::vector<bool>(kRows, true));
    const std::string before = serialized(model);

    StreamParts parts = valid_parts();
    parts.frozen_flag = 1;
    parts.frozen_count = 2;
    parts.frozen_words = {0, 3, 2, 1};
    std::istringstream in(parts.bytes(), std::ios::binary);
    EXPECT_EQ(thrown_text([&] { model.deserialize(in); }), "Invalid SplatData: frozen ranges overlap");
    EXPECT_EQ(serialized(model), before);
}

// ---- hostile streams ------------------------------------------------------------------------

// Limits the address space of a forked child, so that any attempt to reserve what a hostile
// header claims fails instead of succeeding lazily.
void limit_address_space_to_current_plus(std::uint64_t extra) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const std::uint64_t bytes = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra;
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

TEST_F(SplatDataStreamTest, APipeClaimingHugePositionsFailsOnTheMissingBytes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StreamParts parts = valid_parts();
    // 2^31 - 1 rows of positions: 24 GiB promised, nothing delivered.
    parts.records = {header_only(DataType::Float32, {2147483647ULL, 3})};
    const std::string bytes = parts.bytes().substr(0, 20 + parts.records[0].size());
    EXPECT_EXIT(
        {
            limit_address_space_to_current_plus(std::uint64_t{1} << 30);
            PipeBuf pipe(bytes);
            std::istream in(&pipe);
            SplatData model;
            const std::string error = thrown_text([&] { model.deserialize(in); });
            std::exit(error == "Truncated serialized tensor payload" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SplatDataStreamTest, APipeClaimingAHugeAttributeIsRefusedBeforeItsPayload) {
    StreamParts parts = valid_parts();
    parts.records.resize(1);
    parts.records.push_back(header_only(DataType::Float32, {std::uint64_t{1} << 30, 1, 3}));
    PipeBuf pipe(parts.bytes());
    std::istream in(&pipe);
    SplatData model;
    EXPECT_EQ(thrown_text([&] { model.deserialize(in); }),
              "Invalid SplatData: sh0 must have dtype float32 and shape [5, 1, 3]");
}

TEST_F(SplatDataStreamTest, APipeClaimingFourBillionFrozenRangesIsRefusedByTheRowCount) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StreamParts parts = valid_parts();
    parts.frozen_flag = 1;
    parts.frozen_count = 4294967295ULL;
    parts.frozen_words = {0, 1};
    const std::string bytes = parts.bytes();
    EXPECT_EXIT(
        {
            limit_address_space_to_current_plus(std::uint64_t{1} << 30);
            PipeBuf pipe(bytes);
            std::istream in(&pipe);
            SplatData model;
            const std::string error = thrown_text([&] { model.deserialize(in); });
            std::exit(error == "Invalid SplatData: frozen-range count exceeds supported range" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SplatDataStreamTest, APipeWithFewerFrozenRangesThanClaimedFailsOnTheMissingBytes) {
    // Four claimed for five rows, one delivered: memory follows the bytes that arrive.
    StreamParts parts = valid_parts();
    parts.frozen_flag = 1;
    parts.frozen_count = 4;
    parts.frozen_words = {0, 1};
    PipeBuf pipe(parts.bytes());
    std::istream in(&pipe);
    SplatData model;
    EXPECT_EQ(thrown_text([&] { model.deserialize(in); }), "Truncated serialized SplatData frozen-range start");
}

TEST_F(SplatDataStreamTest, APipeWithTruncatedLargePayloadFails) {
    // More than one read piece of densification state is claimed, less is delivered.
    StreamParts parts = valid_parts();
    parts.densification_flag = 1;
    parts.densification_record = header_only(DataType::Float32, {1u << 20, kSmall}) + std::string(1u << 20, '\0');
    PipeBuf pipe(parts.bytes());
    std::istream in(&pipe);
    SplatData model;
    EXPECT_EQ(thrown_text([&] { model.deserialize(in); }), "Truncated serialized tensor payload");
}

// ---- what the writer refuses or widens ------------------------------------------------------

TEST_F(SplatDataStreamTest, HalfAttributesAreWrittenAsFloat32AndReadBack) {
    const SplatData source = make_model(kRows, 1);
    SplatData model(1, source.means(), source.sh0(), source.shN(), source.scaling_raw().to(DataType::Float16),
                    source.rotation_raw().to(DataType::Float16), source.opacity_raw().to(DataType::Float16),
                    source.get_scene_scale(), SplatData::ShNLayout::Swizzled);
    ASSERT_TRUE(model.non_sh_attrs_f16());

    const SplatData loaded = read_back(serialized(model));
    EXPECT_EQ(loaded.scaling_raw().dtype(), DataType::Float32);
    EXPECT_EQ(values_of<float>(loaded.scaling_raw()), values_of<float>(model.scaling_raw().to(DataType::Float32)));
    EXPECT_EQ(values_of<float>(loaded.rotation_raw()), values_of<float>(model.rotation_raw().to(DataType::Float32)));
    EXPECT_EQ(values_of<float>(loaded.opacity_raw()), values_of<float>(model.opacity_raw().to(DataType::Float32)));
}

struct WriteRefusalCase {
    const char* name;
    void (*edit)(SplatData&);
    const char* message;
};

TEST_F(SplatDataStreamTest, TheWriterRefusesWhatTheReaderWouldBeforeWritingAnything) {
    const WriteRefusalCase cases[] = {
        {"sh0 flat", [](SplatData& m) { m.sh0() = Tensor::zeros(TensorShape{kRows, 3}); },
         "Invalid SplatData: sh0 must have dtype float32 and shape [37, 1, 3]"},
        {"opacity int",
         [](SplatData& m) { m.opacity_raw() = Tensor::zeros(TensorShape{kRows, 1}, Device::CUDA, DataType::Int32); },
         "Invalid SplatData: opacity must have dtype float32 and shape [37, 1]"},
        {"shN missing", [](SplatData& m) { m.shN() = Tensor{}; }, "shN tensor must be valid when max_sh_degree > 0"},
        {"mask short", [](SplatData& m) { m.deleted() = bool_mask(std::vector<bool>(kRows - 1, false)); },
         "Invalid SplatData: deleted mask must be bool/uint8 [N]"},
        {"densification single row",
         [](SplatData& m) { m.densification_info() = Tensor::ones(TensorShape{1, kRows}); },
         "Invalid SplatData: densification state has incompatible schema"},
        {"scale zero", [](SplatData& m) { m.set_scene_scale(0.0f); },
         "Invalid SplatData: scene scale must be finite and positive"},
        {"frozen overlap", [](SplatData& m) { m.set_frozen_ranges({{0, 4}, {3, 1}}); },
         "Invalid SplatData: frozen ranges overlap"},
    };
    for (const WriteRefusalCase& c : cases) {
        SplatData model = make_model(kRows, 1);
        c.edit(model);
        std::ostringstream out(std::ios::binary);
        EXPECT_EQ(thrown_text([&] { model.serialize(out); }), c.message) << c.name;
        EXPECT_TRUE(out.str().empty()) << c.name;
    }
}

// ---- serialisation sinks ----------------------------------------------------------------------

// Writes native payloads itself and the canonical SH payload of `model`, recording what it saw.
class RecordingSink : public TensorSerializationSink {
public:
    explicit RecordingSink(const SplatData& model) : model_(model) {}

    void write_payload(std::ostream& out, const Tensor& source, const Tensor* alternate,
                       const TensorSerializationDescriptor& descriptor) override {
        if (descriptor.encoding == 0) {
            const Tensor host = source.to(Device::CPU).contiguous();
            out.write(static_cast<const char*>(host.data_ptr()), static_cast<std::streamsize>(host.bytes()));
            return;
        }
        seen = descriptor;
        saw_bounds = alternate != nullptr && alternate->shares_storage_with(model_.shN_value_bounds());
        saw_storage = source.shares_storage_with(model_.shN());
        const Tensor canonical = model_.shN_canonical_cpu();
        out.write(static_cast<const char*>(canonical.data_ptr()), static_cast<std::streamsize>(canonical.bytes()));
    }

    std::optional<TensorSerializationDescriptor> seen;
    bool saw_bounds = false;
    bool saw_storage = false;

private:
    const SplatData& model_;
};

TEST_F(SplatDataStreamTest, ASinkReceivesTheStorageWithACanonicalDescriptor) {
    for (const bool quantized : {false, true}) {
        SplatData model = make_model(kRows, 3);
        if (quantized) {
            sh_value_quant::set_enabled_for_testing(true);
            ASSERT_TRUE(model.apply_shN_value_quant());
            sh_value_quant::set_enabled_for_testing(false);
        }
        RecordingSink sink(model);
        std::ostringstream out(std::ios::binary);
        {
            const TensorSerializationSinkScope scope(&sink);
            model.serialize(out);
        }
        ASSERT_TRUE(sink.seen.has_value());
        EXPECT_EQ(sink.seen->shape, (TensorShape{kRows, 15, 3}));
        EXPECT_EQ(sink.seen->dtype, DataType::Float32);
        EXPECT_EQ(sink.seen->device, Device::CPU);
        EXPECT_EQ(sink.seen->encoding, quantized ? 2 : 1);
        EXPECT_EQ(sink.seen->encoded_rows, kRows);
        EXPECT_EQ(sink.seen->encoded_coefficients, 15u);
        EXPECT_EQ(sink.seen->stored_coefficients, 15u);
        EXPECT_EQ(sink.saw_bounds, quantized);
        EXPECT_TRUE(sink.saw_storage);
        // The sink's payload reads back like the plain writer's.
        EXPECT_EQ(out.str(), serialized(model));
    }
}

} // namespace
} // namespace vnh::core
