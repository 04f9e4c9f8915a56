#include "core/tensor/tensor_serialization.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using serialization_detail::read_exact;
using serialization_detail::read_serialized_tensor;
using serialization_detail::read_serialized_tensor_device_from_span_or_host;
using serialization_detail::read_serialized_tensor_pageable_if_large;
using serialization_detail::require_remaining_bytes;
using serialization_detail::skip_serialized_tensor;
using serialization_detail::TensorLoadTiming;
using serialization_detail::TensorLoadTimingScope;
using testing::thrown_text;
using testing::values_of;

std::string record_of(const Tensor& tensor) {
    std::ostringstream out(std::ios::binary);
    out << tensor;
    return out.str();
}

std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

void put_u64(std::string& record, std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        record[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A header (and dims) as the format lays it out, for records a writer would never make.
std::string header_bytes(std::uint8_t dtype, std::uint8_t device, std::uint16_t rank, std::uint64_t numel,
                         const std::vector<std::uint64_t>& dims) {
    std::string record(24 + 8 * dims.size(), '\0');
    record.replace(0, 4, "TSNV");
    record[4] = 1;
    record[8] = static_cast<char>(dtype);
    record[9] = static_cast<char>(device);
    record[10] = static_cast<char>(rank & 0xFF);
    record[11] = static_cast<char>(rank >> 8);
    put_u64(record, 16, numel);
    for (std::size_t i = 0; i < dims.size(); ++i) {
        put_u64(record, 24 + 8 * i, dims[i]);
    }
    return record;
}

std::string read_error(const std::string& record) {
    std::istringstream in(record, std::ios::binary);
    Tensor out;
    return thrown_text([&] { in >> out; });
}

// Gives its bytes one at a time and cannot seek or tell its position.
class ForwardOnlyBuf : public std::streambuf {
public:
    explicit ForwardOnlyBuf(std::string bytes) : bytes_(std::move(bytes)) {}

protected:
    int_type underflow() override {
        if (position_ >= bytes_.size()) {
            return traits_type::eof();
        }
        current_ = bytes_[position_++];
        setg(&current_, &current_, &current_ + 1);
        return traits_type::to_int_type(current_);
    }

private:
    std::string bytes_;
    std::size_t position_ = 0;
    char current_ = 0;
};

// Refuses every write.
class RefusingBuf : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The payload bytes of a tensor in logical order, whatever its element type.
std::vector<std::uint8_t> raw_bytes(const Tensor& tensor) {
    const Tensor dense = tensor.contiguous();
    std::vector<std::uint8_t> bytes(dense.bytes());
    if (!bytes.empty()) {
        const auto kind =
            dense.device() == Device::CUDA ? cuda::MemcpyKind::DeviceToHost : cuda::MemcpyKind::HostToHost;
        EXPECT_EQ(cuda::memcpy(bytes.data(), dense.data_ptr(), bytes.size(), kind), cuda::Status::Success);
    }
    return bytes;
}

cuda::MemoryType memory_type_of(const Tensor& tensor) {
    cuda::PointerAttributes attributes;
    EXPECT_EQ(cuda::pointer_get_attributes(&attributes, tensor.data_ptr()), cuda::Status::Success);
    return attributes.type;
}

class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("vnh_tensor_serialization_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }
    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path path_;
};

std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- layout and round trips ------------------------------------------------------------

TEST(TensorSerialization, HeaderLayoutIsLittleEndianWithTsnvMagic) {
    const Tensor tensor = testing::tensor_of<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3}, Device::CPU, DataType::Int32);
    const std::string record = record_of(tensor);

    const std::vector<unsigned char> expected_header = {
        'T', 'S', 'N', 'V', 1, 0, 0, 0, // magic 0x564E5354, version 1
        2,   0,   2,   0,               // Int32, CPU, rank 2
        0,   0,   0,   0,               // padding
        6,   0,   0,   0,   0, 0, 0, 0, // numel
        2,   0,   0,   0,   0, 0, 0, 0, // dims
        3,   0,   0,   0,   0, 0, 0, 0,
    };
    ASSERT_EQ(record.size(), 24u + 16u + 24u);
    EXPECT_EQ(std::vector<unsigned char>(record.begin(), record.begin() + 40), expected_header);
    std::uint32_t magic = 0;
    std::memcpy(&magic, record.data(), 4);
    EXPECT_EQ(magic, kTensorRecordMagic);
    std::vector<std::int32_t> payload(6);
    std::memcpy(payload.data(), record.data() + 40, 24);
    EXPECT_EQ(payload, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

struct RoundTripCase {
    DataType dtype;
    std::vector<std::uint8_t> bytes; // the payload in memory form
};

TEST(TensorSerialization, RoundTripReproducesTypeShapeAndBytes) {
    const std::vector<RoundTripCase> cases = {
        {DataType::Float32, {0x00, 0x00, 0x80, 0x3F, 0x01, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x80, 0xFF,
                             0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0xDB, 0x0F, 0x49, 0x40}},
        {DataType::Float16, {0x00, 0x3C, 0x01, 0x7E, 0x00, 0xFC, 0x00, 0x80, 0x01, 0x00, 0xFF, 0x7B}},
        {DataType::Int32, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x07, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                           9, 10, 11, 12}},
        {DataType::Int64, std::vector<std::uint8_t>(48, 0xA5)},
        {DataType::UInt8, {0, 1, 127, 128, 254, 255}},
        {DataType::Bool, {1, 0, 0, 1, 1, 0}},
        {DataType::UInt32, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dtype_name(c.dtype));
        const Tensor source = testing::tensor_of<std::uint8_t>(c.bytes, {3, 2}, Device::CPU, c.dtype);
        std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
        stream << source;
        EXPECT_EQ(static_cast<std::uint8_t>(stream.str()[8]), static_cast<std::uint8_t>(c.dtype));

        Tensor loaded;
        stream >> loaded;
        EXPECT_EQ(loaded.dtype(), c.dtype);
        EXPECT_EQ(loaded.device(), Device::CPU);
        EXPECT_EQ(loaded.shape(), TensorShape({3, 2}));
        EXPECT_EQ(raw_bytes(loaded), c.bytes);
        EXPECT_EQ(memory_type_of(loaded), cuda::MemoryType::Host); // pinned
    }
}

TEST(TensorSerialization, CudaTensorRecordsDeviceOneAndLoadsOnCpu) {
    const TempDir dir;
    const Tensor source = testing::floats({1.5f, -2.0f, 3.25f, 0.0f}, {2, 2}, Device::CUDA);
    const std::string path = dir.file("cuda.tensor");
    save_tensor(source, path);

    const std::string bytes = file_contents(path);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes[9], 1);

    const Tensor loaded = load_tensor(path);
    EXPECT_EQ(loaded.device(), Device::CPU);
    EXPECT_EQ(loaded.shape(), TensorShape({2, 2}));
    EXPECT_EQ(values_of<float>(loaded), (std::vector<float>{1.5f, -2.0f, 3.25f, 0.0f}));
    EXPECT_EQ(memory_type_of(loaded), cuda::MemoryType::Host);
}

TEST(TensorSerialization, RankZeroAndZeroExtentRecords) {
    const Tensor scalar = testing::floats({7.5f}, TensorShape{}, Device::CPU);
    const std::string scalar_record = record_of(scalar);
    ASSERT_EQ(scalar_record.size(), 24u + 4u);
    EXPECT_EQ(scalar_record.substr(0, 24), header_bytes(0, 0, 0, 1, {}));
    {
        std::istringstream in(scalar_record, std::ios::binary);
        Tensor loaded;
        in >> loaded;
        EXPECT_EQ(loaded.shape().rank(), 0u);
        EXPECT_EQ(values_of<float>(loaded), std::vector<float>{7.5f});
    }

    const Tensor empty = Tensor::empty({4, 0, 2}, Device::CPU, DataType::Int64, false);
    const std::string empty_record = record_of(empty);
    EXPECT_EQ(empty_record, header_bytes(3, 0, 3, 0, {4, 0, 2}));
    {
        std::istringstream in(empty_record, std::ios::binary);
        Tensor loaded;
        in >> loaded;
        EXPECT_EQ(loaded.shape(), TensorShape({4, 0, 2}));
        EXPECT_EQ(loaded.dtype(), DataType::Int64);
        EXPECT_EQ(loaded.numel(), 0u);
    }
}

TEST(TensorSerialization, NonContiguousViewIsWrittenInLogicalOrder) {
    const Tensor base = testing::floats({1, 2, 3, 4, 5, 6}, {2, 3}, Device::CPU);
    // The transpose: shape [3, 2] over the same storage.
    const Tensor transposed = detail::TensorInternals::create_strided_view(base, {3, 2}, RankedDims{1, 3});
    ASSERT_FALSE(transposed.is_contiguous());

    std::istringstream in(record_of(transposed), std::ios::binary);
    Tensor loaded;
    in >> loaded;
    EXPECT_EQ(loaded.shape(), TensorShape({3, 2}));
    EXPECT_EQ(values_of<float>(loaded), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(TensorSerialization, CudaViewIsWrittenInLogicalOrder) {
    const Tensor base = testing::floats({1, 2, 3, 4, 5, 6}, {2, 3}, Device::CUDA);
    const Tensor transposed = detail::TensorInternals::create_strided_view(base, {3, 2}, RankedDims{1, 3});
    std::istringstream in(record_of(transposed), std::ios::binary);
    Tensor loaded;
    in >> loaded;
    EXPECT_EQ(values_of<float>(loaded), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(TensorSerialization, InvalidTensorWritesNothing) {
    std::ostringstream out(std::ios::binary);
    EXPECT_EQ(thrown_text([&] { out << Tensor(); }), "Cannot serialize invalid tensor");
    EXPECT_TRUE(out.str().empty());
}

TEST(TensorSerialization, FailedStreamReportsWriteFailure) {
    RefusingBuf refusing;
    std::ostream out(&refusing);
    const Tensor tensor = testing::floats({1, 2}, {2}, Device::CPU);
    EXPECT_EQ(thrown_text([&] { out << tensor; }), "Failed to write tensor");
}

// --- header validation -------------------------------------------------------------------

TEST(TensorSerialization, TruncationIsReportedByPart) {
    const Tensor tensor = testing::floats({1, 2, 3, 4, 5, 6}, {2, 3}, Device::CPU);
    const std::string record = record_of(tensor);
    EXPECT_EQ(read_error(record.substr(0, 23)), "Truncated serialized tensor header");
    EXPECT_EQ(read_error(""), "Truncated serialized tensor header");
    EXPECT_EQ(read_error(record.substr(0, 24 + 12)), "Truncated serialized tensor dimension");
    EXPECT_EQ(read_error(record.substr(0, record.size() - 1)), "Truncated serialized tensor payload");
}

TEST(TensorSerialization, EveryTruncationFailsCleanly) {
    const Tensor tensor = testing::tensor_of<std::int64_t>({1, 2, 3}, {3, 1}, Device::CPU, DataType::Int64);
    const std::string record = record_of(tensor);
    for (std::size_t length = 0; length < record.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string error = read_error(record.substr(0, length));
        EXPECT_EQ(error.rfind("Truncated serialized tensor ", 0), 0u) << error;
        ForwardOnlyBuf forward(record.substr(0, length));
        std::istream in(&forward);
        Tensor out;
        const std::string forward_error = thrown_text([&] { in >> out; });
        EXPECT_EQ(forward_error.rfind("Truncated serialized tensor ", 0), 0u) << forward_error;
        EXPECT_FALSE(out.is_valid());
    }
}

TEST(TensorSerialization, ShortPayloadFailsBeforeAllocating) {
    const Tensor tensor = testing::floats({1, 2, 3, 4}, {4}, Device::CPU);
    const std::string record = record_of(tensor);
    // The next pinned allocation would fail; the truncation must be found first.
    cuda::testing::fail_nth_allocation(1, cuda::testing::pinned_allocation);
    const std::string error = read_error(record.substr(0, record.size() - 4));
    void* probe = nullptr;
    const cuda::Status probe_status = cuda::host_alloc(&probe, 16, cuda::host_alloc_default);
    cuda::testing::fail_nth_allocation(0);
    if (probe_status == cuda::Status::Success) {
        (void)cuda::free_host(probe);
    }
    EXPECT_EQ(error, "Truncated serialized tensor payload");
    EXPECT_NE(probe_status, cuda::Status::Success) << "the reader allocated before checking the payload length";
}

struct BadHeaderCase {
    const char* name;
    std::string record;
    const char* message;
};

TEST(TensorSerialization, BadHeadersGiveClearErrors) {
    const std::uint64_t two32 = std::uint64_t{1} << 32;
    std::string wrong_magic = header_bytes(0, 0, 1, 1, {1}) + std::string(4, '\0');
    wrong_magic[0] = 'V';
    wrong_magic[4] = 9; // a wrong version too: the magic is checked first
    std::string version_two = header_bytes(0, 0, 1, 1, {1}) + std::string(4, '\0');
    version_two[4] = 2;
    std::string vnst_order = header_bytes(0, 0, 1, 1, {1}) + std::string(4, '\0');
    vnst_order.replace(0, 4, "VNST");

    const std::vector<BadHeaderCase> cases = {
        {"wrong magic", wrong_magic, "Invalid tensor file: wrong magic number"},
        {"magic bytes reversed", vnst_order, "Invalid tensor file: wrong magic number"},
        {"version 2", version_two, "Unsupported tensor file version"},
        {"rank 9", header_bytes(0, 0, 9, 1, {}), "Invalid tensor file: rank exceeds supported maximum"},
        {"rank 0x100", header_bytes(0, 0, 0x100, 1, {}), "Invalid tensor file: rank exceeds supported maximum"},
        {"dtype 7", header_bytes(7, 0, 1, 1, {1}), "Invalid tensor file: unsupported dtype"},
        {"dtype 255", header_bytes(255, 0, 1, 1, {1}), "Invalid tensor file: unsupported dtype"},
        {"device 2", header_bytes(0, 2, 1, 1, {1}), "Invalid tensor file: unsupported device"},
        {"dims against numel", header_bytes(0, 0, 2, 5, {2, 3}), "Shape elements mismatch"},
        {"rank 0 with numel 0", header_bytes(0, 0, 0, 0, {}), "Shape elements mismatch"},
        {"zero dim with numel", header_bytes(0, 0, 2, 4, {4, 0}), "Shape elements mismatch"},
        {"element count overflow", header_bytes(0, 0, 3, 0, {two32, two32, 2}),
         "Invalid tensor file: shape element count overflows"},
        {"byte size overflow", header_bytes(0, 0, 1, std::uint64_t{1} << 62, {std::uint64_t{1} << 62}),
         "Invalid tensor file: byte size overflows"},
        {"budget passes, then truncated", header_bytes(3, 0, 1, std::uint64_t{1} << 33, {std::uint64_t{1} << 33}),
         "Truncated serialized tensor payload"},
        {"one element above budget",
         header_bytes(3, 0, 1, (std::uint64_t{1} << 33) + 1, {(std::uint64_t{1} << 33) + 1}),
         "Invalid tensor file: payload exceeds byte budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_error(c.record), c.message);
        std::istringstream in(c.record, std::ios::binary);
        EXPECT_EQ(thrown_text([&] { skip_serialized_tensor(in); }), c.message);
    }
}

TEST(TensorSerialization, ZeroDimAllowsHugeSiblingDims) {
    // A zero extent ends the product, so later extents cannot overflow it.
    const std::string record = header_bytes(4, 0, 3, 0, {0, ~std::uint64_t{0}, ~std::uint64_t{0}});
    std::istringstream in(record, std::ios::binary);
    Tensor loaded;
    in >> loaded;
    EXPECT_EQ(loaded.numel(), 0u);
    EXPECT_EQ(loaded.shape().rank(), 3u);
}

TEST(TensorSerialization, FailedReadLeavesOutputUnchanged) {
    const Tensor kept = testing::floats({9, 8}, {2}, Device::CPU);
    Tensor out = kept;
    const std::string record = record_of(testing::floats({1, 2, 3}, {3}, Device::CPU));
    std::istringstream in(record.substr(0, record.size() - 2), std::ios::binary);
    EXPECT_EQ(thrown_text([&] { in >> out; }), "Truncated serialized tensor payload");
    EXPECT_TRUE(out.shares_storage_with(kept));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{9, 8}));
}

TEST(TensorSerialization, MutatedRecordsNeverCrash) {
    const Tensor tensor = testing::tensor_of<std::int32_t>({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}, Device::CPU,
                                                           DataType::Int32);
    const std::string record = record_of(tensor);
    std::mt19937 random(1234);
    std::uniform_int_distribution<std::size_t> position(0, record.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        std::string mutated = record;
        const int flips = 1 + round % 4;
        for (int f = 0; f < flips; ++f) {
            mutated[position(random)] = static_cast<char>(byte(random));
        }
        std::istringstream in(mutated, std::ios::binary);
        Tensor out;
        try {
            in >> out;
            EXPECT_LE(out.bytes(), mutated.size());
        } catch (const std::runtime_error&) {
        }
        ByteSpanStreambuf span(bytes_of(mutated));
        std::istream span_in(&span);
        Tensor uploaded;
        try {
            read_serialized_tensor_device_from_span_or_host(span_in, uploaded, nullptr);
        } catch (const std::runtime_error&) {
        }
    }
}

// --- readers -------------------------------------------------------------------------------

TEST(TensorSerialization, SkipLeavesStreamAtNextRecord) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    stream << testing::floats({1, 2, 3}, {3}, Device::CPU);
    stream << Tensor::empty({0}, Device::CPU, DataType::Float32, false);
    stream << testing::tensor_of<std::int64_t>({42}, {1}, Device::CPU, DataType::Int64);
    skip_serialized_tensor(stream);
    skip_serialized_tensor(stream);
    Tensor third;
    stream >> third;
    EXPECT_EQ(values_of<std::int64_t>(third), std::vector<std::int64_t>{42});
}

TEST(TensorSerialization, SkipNeedsSeekableStream) {
    ForwardOnlyBuf forward(record_of(testing::floats({1, 2}, {2}, Device::CPU)));
    std::istream in(&forward);
    EXPECT_EQ(thrown_text([&] { skip_serialized_tensor(in); }), "Failed to skip serialized tensor payload");
}

TEST(TensorSerialization, BytesAfterRecordAreLeftInStream) {
    const std::string record = record_of(testing::floats({5}, {1}, Device::CPU)) + "tail";
    std::istringstream in(record, std::ios::binary);
    Tensor loaded;
    in >> loaded;
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "tail");
}

TEST(TensorSerialization, PageableIfLargeReaderUsesPinnedForSmallPayloads) {
    std::istringstream in(record_of(testing::floats({1, 2}, {2}, Device::CPU)), std::ios::binary);
    Tensor loaded;
    read_serialized_tensor_pageable_if_large(in, loaded);
    EXPECT_EQ(values_of<float>(loaded), (std::vector<float>{1, 2}));
    EXPECT_EQ(memory_type_of(loaded), cuda::MemoryType::Host);

    std::istringstream pageable_in(record_of(testing::floats({3}, {1}, Device::CPU)), std::ios::binary);
    read_serialized_tensor(pageable_in, loaded, false);
    EXPECT_EQ(values_of<float>(loaded), std::vector<float>{3});
    EXPECT_EQ(memory_type_of(loaded), cuda::MemoryType::Unregistered);
}

TEST(TensorSerialization, SpanReaderWithOrdinaryStreamGivesCpuTensor) {
    std::istringstream in(record_of(testing::floats({1, 2, 3}, {3}, Device::CUDA)), std::ios::binary);
    Tensor loaded;
    read_serialized_tensor_device_from_span_or_host(in, loaded, nullptr);
    EXPECT_EQ(loaded.device(), Device::CPU);
    EXPECT_EQ(values_of<float>(loaded), (std::vector<float>{1, 2, 3}));
}

TEST(TensorSerialization, SpanReaderUploadsToCudaOnTheGivenStream) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    {
        const std::string bytes = record_of(testing::tensor_of<std::int32_t>({7, 8, 9, 10}, {2, 2}, Device::CPU,
                                                                              DataType::Int32)) +
                                  record_of(testing::floats({0.5f}, {1}, Device::CPU));
        ByteSpanStreambuf buffer(bytes_of(bytes));
        std::istream in(&buffer);
        Tensor first;
        read_serialized_tensor_device_from_span_or_host(in, first, stream);
        EXPECT_EQ(first.device(), Device::CUDA);
        EXPECT_EQ(first.dtype(), DataType::Int32);
        EXPECT_EQ(first.stream(), stream);
        EXPECT_EQ(values_of<std::int32_t>(first), (std::vector<std::int32_t>{7, 8, 9, 10}));

        Tensor second;
        read_serialized_tensor_device_from_span_or_host(in, second, stream);
        EXPECT_EQ(values_of<float>(second), std::vector<float>{0.5f});
        EXPECT_TRUE(buffer.remaining().empty());
        EXPECT_EQ(buffer.remaining().data(), nullptr);
    }
    ASSERT_EQ(cuda::stream_synchronize(stream), cuda::Status::Success);
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

TEST(TensorSerialization, SpanReaderRefusesShortSpan) {
    const std::string record = record_of(testing::floats({1, 2, 3}, {3}, Device::CPU));
    const std::string shorter = record.substr(0, record.size() - 1);
    ByteSpanStreambuf buffer(bytes_of(shorter));
    std::istream in(&buffer);
    Tensor out;
    EXPECT_EQ(thrown_text([&] { read_serialized_tensor_device_from_span_or_host(in, out, nullptr); }),
              "Truncated serialized tensor payload");
    EXPECT_FALSE(out.is_valid());
}

TEST(TensorSerialization, ByteSpanStreambufSeeksWithinItsBytes) {
    const std::string text = "0123456789";
    ByteSpanStreambuf buffer(bytes_of(text));
    std::istream in(&buffer);
    in.seekg(4);
    EXPECT_EQ(buffer.remaining().size(), 6u);
    EXPECT_EQ(static_cast<char>(buffer.remaining()[0]), '4');
    in.seekg(-2, std::ios_base::end);
    EXPECT_EQ(in.get(), '8');
    in.seekg(11);
    EXPECT_TRUE(in.fail());
    in.clear();
    EXPECT_EQ(in.tellg(), std::streampos(9));
    in.seekg(-10, std::ios_base::cur);
    EXPECT_TRUE(in.fail());
    in.clear();
    in.seekg(std::numeric_limits<std::streamoff>::min(), std::ios_base::end);
    EXPECT_TRUE(in.fail());
    in.clear();
    in.seekg(std::numeric_limits<std::streamoff>::max(), std::ios_base::end);
    EXPECT_TRUE(in.fail());
    in.clear();
    EXPECT_EQ(in.tellg(), std::streampos(9));
}

TEST(TensorSerialization, ReadExactAndRemainingChecks) {
    std::istringstream in("abcdef");
    char buffer[8] = {};
    EXPECT_EQ(thrown_text([&] { read_exact(in, buffer, std::uint64_t{1} << 63, "tensor payload"); }),
              "Serialized tensor payload exceeds stream limits");
    EXPECT_NO_THROW(read_exact(in, buffer, 0, "tensor payload"));
    EXPECT_NO_THROW(require_remaining_bytes(in, 6, "tensor payload"));
    EXPECT_EQ(in.tellg(), std::streampos(0));
    EXPECT_EQ(thrown_text([&] { require_remaining_bytes(in, 7, "block"); }), "Truncated serialized block");
    read_exact(in, buffer, 4, "tensor payload");
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(thrown_text([&] { read_exact(in, buffer, 3, "tensor payload"); }),
              "Truncated serialized tensor payload");

    // A stream that cannot tell its position passes the check; the read then finds the end.
    ForwardOnlyBuf forward("xy");
    std::istream forward_in(&forward);
    EXPECT_NO_THROW(require_remaining_bytes(forward_in, 100, "tensor payload"));
    EXPECT_TRUE(forward_in.good());
}

TEST(TensorSerialization, TimingGoesToTheCurrentRecordOnly) {
    TensorLoadTiming outer;
    TensorLoadTiming inner;
    EXPECT_EQ(serialization_detail::current_tensor_load_timing(), nullptr);
    {
        const TensorLoadTimingScope outer_scope(outer);
        {
            const TensorLoadTimingScope inner_scope(inner);
            EXPECT_EQ(serialization_detail::current_tensor_load_timing(), &inner);
            std::istringstream in(record_of(testing::floats({1, 2}, {2}, Device::CPU)), std::ios::binary);
            Tensor loaded;
            in >> loaded;
        }
        EXPECT_EQ(serialization_detail::current_tensor_load_timing(), &outer);
    }
    EXPECT_EQ(serialization_detail::current_tensor_load_timing(), nullptr);
    EXPECT_GE(inner.allocate_ms, 0.0);
    EXPECT_GE(inner.read_ms, 0.0);
    EXPECT_EQ(outer.allocate_ms, 0.0);
    EXPECT_EQ(outer.read_ms, 0.0);
}

// --- descriptors and sinks -------------------------------------------------------------------

TEST(TensorSerialization, DescriptorPayloadBytes) {
    TensorSerializationDescriptor descriptor;
    descriptor.shape = TensorShape({3, 5});
    descriptor.dtype = DataType::Float16;
    EXPECT_EQ(descriptor.payload_bytes(), 30u);
    descriptor.dtype = DataType::UInt32;
    EXPECT_EQ(descriptor.payload_bytes(), 60u);

    descriptor.dtype = static_cast<DataType>(7);
    EXPECT_THROW((void)descriptor.payload_bytes(), std::overflow_error);
    EXPECT_EQ(thrown_text([&] { (void)descriptor.payload_bytes(); }), "Serialized tensor payload size overflows");

    descriptor.dtype = DataType::Int64;
    descriptor.shape = TensorShape({std::uint64_t{1} << 61, 2});
    EXPECT_EQ(thrown_text([&] { (void)descriptor.payload_bytes(); }), "Serialized tensor payload size overflows");
}

TEST(TensorSerialization, DescriptorMismatchFailsAfterHeaderAndDims) {
    const Tensor tensor = testing::floats({1, 2, 3, 4, 5, 6}, {2, 3}, Device::CPU);
    TensorSerializationDescriptor descriptor;
    descriptor.shape = TensorShape({3, 2});
    descriptor.dtype = DataType::Float32;
    std::ostringstream out(std::ios::binary);
    EXPECT_EQ(thrown_text([&] { serialize_tensor_with_descriptor(out, tensor, descriptor); }),
              "Serialized tensor descriptor does not match source");
    EXPECT_EQ(out.str(), header_bytes(0, 0, 2, 6, {3, 2}));

    descriptor.shape = tensor.shape();
    descriptor.dtype = DataType::Int32;
    std::ostringstream typed_out(std::ios::binary);
    EXPECT_EQ(thrown_text([&] { serialize_tensor_with_descriptor(typed_out, tensor, descriptor); }),
              "Serialized tensor descriptor does not match source");
}

TEST(TensorSerialization, AlternateEncodingNeedsASink) {
    const Tensor tensor = testing::floats({1, 2}, {2}, Device::CPU);
    TensorSerializationDescriptor descriptor;
    descriptor.shape = tensor.shape();
    descriptor.encoding = 1;
    std::ostringstream out(std::ios::binary);
    EXPECT_EQ(thrown_text([&] { serialize_tensor_with_descriptor(out, tensor, descriptor); }),
              "Alternate tensor encoding requires a serialization sink");
    EXPECT_EQ(out.str().size(), 24u + 8u);

    descriptor.encoding = 0;
    std::ostringstream alternate_out(std::ios::binary);
    EXPECT_EQ(thrown_text([&] { serialize_tensor_with_descriptor(alternate_out, tensor, descriptor, &tensor); }),
              "Alternate tensor encoding requires a serialization sink");
}

class RecordingSink : public TensorSerializationSink {
public:
    explicit RecordingSink(std::string marker, bool fail = false) : marker_(std::move(marker)), fail_(fail) {}

    void write_payload(std::ostream& out, const Tensor& source, const Tensor* alternate,
                       const TensorSerializationDescriptor& descriptor) override {
        ++calls;
        last_source_numel = source.numel();
        last_alternate = alternate;
        last_encoding = descriptor.encoding;
        last_rows = descriptor.encoded_rows;
        out.write(marker_.data(), static_cast<std::streamsize>(marker_.size()));
        if (fail_) {
            out.setstate(std::ios::failbit);
        }
    }

    int calls = 0;
    std::uint64_t last_source_numel = 0;
    const Tensor* last_alternate = nullptr;
    std::uint8_t last_encoding = 0;
    std::uint64_t last_rows = 0;

private:
    std::string marker_;
    bool fail_;
};

TEST(TensorSerialization, SinkWritesPayloadAfterDescriptorHeader) {
    const Tensor tensor = testing::floats({1, 2, 3, 4}, {4}, Device::CPU);
    const Tensor alternate = testing::floats({9}, {1}, Device::CPU);
    RecordingSink sink("SH");
    TensorSerializationDescriptor descriptor;
    descriptor.shape = TensorShape({2, 8});
    descriptor.dtype = DataType::UInt8;
    descriptor.device = Device::CUDA;
    descriptor.encoding = 2;
    descriptor.encoded_rows = 11;

    std::ostringstream out(std::ios::binary);
    {
        const TensorSerializationSinkScope scope(&sink);
        serialize_tensor_with_descriptor(out, tensor, descriptor, &alternate);
    }
    EXPECT_EQ(out.str(), header_bytes(4, 1, 2, 16, {2, 8}) + "SH");
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.last_source_numel, 4u);
    EXPECT_EQ(sink.last_alternate, &alternate);
    EXPECT_EQ(sink.last_encoding, 2);
    EXPECT_EQ(sink.last_rows, 11u);
}

TEST(TensorSerialization, SinkLeavingStreamFailedIsReported) {
    RecordingSink sink("x", true);
    const TensorSerializationSinkScope scope(&sink);
    std::ostringstream out(std::ios::binary);
    EXPECT_EQ(thrown_text([&] { out << testing::floats({1}, {1}, Device::CPU); }),
              "Failed to write tensor through snapshot sink");
}

TEST(TensorSerialization, SinkScopesNestAndArePerThread) {
    RecordingSink outer("o");
    RecordingSink inner("i");
    EXPECT_EQ(current_tensor_serialization_sink(), nullptr);
    {
        const TensorSerializationSinkScope outer_scope(&outer);
        {
            const TensorSerializationSinkScope inner_scope(&inner);
            EXPECT_EQ(current_tensor_serialization_sink(), &inner);
            TensorSerializationSink* seen_elsewhere = &inner;
            std::thread([&] { seen_elsewhere = current_tensor_serialization_sink(); }).join();
            EXPECT_EQ(seen_elsewhere, nullptr);
            {
                const TensorSerializationSinkScope suspended(nullptr);
                std::ostringstream out(std::ios::binary);
                out << testing::floats({1}, {1}, Device::CPU);
                EXPECT_EQ(out.str().size(), 24u + 8u + 4u);
            }
        }
        EXPECT_EQ(current_tensor_serialization_sink(), &outer);
    }
    EXPECT_EQ(current_tensor_serialization_sink(), nullptr);
    EXPECT_EQ(outer.calls, 0);
    EXPECT_EQ(inner.calls, 0);
}

// --- files -------------------------------------------------------------------------------------

TEST(TensorSerialization, SaveAndLoadFile) {
    const TempDir dir;
    const std::string path = dir.file("values.tensor");
    const Tensor source = testing::tensor_of<std::uint32_t>({1, 0xFFFFFFFFu, 7}, {3}, Device::CPU, DataType::UInt32);
    save_tensor(source, path);
    EXPECT_EQ(file_contents(path), record_of(source));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"values.tensor"});

    const Tensor loaded = load_tensor(path);
    EXPECT_EQ(loaded.dtype(), DataType::UInt32);
    EXPECT_EQ(values_of<std::uint32_t>(loaded), (std::vector<std::uint32_t>{1, 0xFFFFFFFFu, 7}));

    // Saving again replaces the file whole.
    save_tensor(testing::floats({2}, {1}, Device::CPU), path);
    EXPECT_EQ(values_of<float>(load_tensor(path)), std::vector<float>{2});
}

TEST(TensorSerialization, FailedSaveKeepsPreviousFile) {
    const TempDir dir;
    const std::string path = dir.file("kept.tensor");
    const Tensor source = testing::floats({1, 2}, {2}, Device::CPU);
    save_tensor(source, path);
    const std::string before = file_contents(path);

    EXPECT_EQ(thrown_text([&] { save_tensor(Tensor(), path); }), "Cannot serialize invalid tensor");
    EXPECT_EQ(file_contents(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.tensor"});
}

// Runs a save in a forked child under a restriction the test process must not keep; the
// child reports what the save threw on stderr and exits 0 only if it threw.
void save_in_restricted_child(const Tensor& tensor, const std::string& path, void (*restrict_child)()) {
    restrict_child();
    const std::string error = thrown_text([&] { save_tensor(tensor, path); });
    std::fputs(("save failed: " + error + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(error.empty() ? 1 : 0);
}

TEST(TensorSerialization, SaveFailingMidPayloadKeepsPreviousFile) {
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's directory
    const TempDir dir;
    const std::string path = dir.file("kept.tensor");
    save_tensor(testing::floats({1, 2}, {2}, Device::CPU), path);
    const std::string before = file_contents(path);

    // Files may not grow past 64 KiB in the child, so the payload write fails part-way.
    const Tensor large = Tensor::zeros({1 << 18}, Device::CPU, DataType::Float32);
    EXPECT_EXIT(save_in_restricted_child(large, path,
                                         [] {
                                             std::signal(SIGXFSZ, SIG_IGN);
                                             rlimit limit{};
                                             ::getrlimit(RLIMIT_FSIZE, &limit);
                                             limit.rlim_cur = 64 << 10;
                                             ::setrlimit(RLIMIT_FSIZE, &limit);
                                         }),
                ::testing::ExitedWithCode(0), "save failed: Failed to write tensor");
    EXPECT_EQ(file_contents(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.tensor"});
}

TEST(TensorSerialization, SaveIntoUnwritableDirectoryKeepsPreviousFile) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const TempDir dir;
    const std::string path = dir.file("kept.tensor");
    save_tensor(testing::floats({1, 2}, {2}, Device::CPU), path);
    const std::string before = file_contents(path);

    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                                 std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    // Permission bits do not bind root, so a root child drops to the unprivileged "nobody".
    EXPECT_EXIT(save_in_restricted_child(testing::floats({3}, {1}, Device::CPU), path,
                                         [] {
                                             if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                                                 std::fputs("could not drop root\n", stderr);
                                                 std::_Exit(2);
                                             }
                                         }),
                ::testing::ExitedWithCode(0), "save failed: Failed to open file: ");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    EXPECT_EQ(file_contents(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.tensor"});
}

TEST(TensorSerialization, SaveThatCannotReplaceTheTargetLeavesNoTemporary) {
    const TempDir dir;
    // A directory with content cannot be replaced by a file; the record is complete by then.
    const std::string path = dir.file("occupied");
    std::filesystem::create_directories(path);
    { std::ofstream(path + "/inside") << "x"; }
    const std::string error = thrown_text([&] { save_tensor(testing::floats({1, 2}, {2}, Device::CPU), path); });
    EXPECT_EQ(error.rfind("Failed to write file: " + path + " (", 0), 0u) << error;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"occupied"});
    EXPECT_EQ(file_contents(path + "/inside"), "x");
}

TEST(TensorSerialization, FileRoundTripAcrossReadBufferSizes) {
    const TempDir dir;
    // Records smaller than, around and far above the reader's page-sized buffer and its
    // parallel read pieces; with its 32-byte header a record of 1016 elements fills the
    // first page exactly.
    const std::vector<std::uint64_t> counts = {1, 1000, 1015, 1016, 1017, 5000, 300000, 1 << 20};
    for (const std::uint64_t count : counts) {
        SCOPED_TRACE(count);
        std::vector<std::int32_t> values(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            values[i] = static_cast<std::int32_t>(i * 7919 + count);
        }
        const Tensor source = testing::ints(values, {count});
        const std::string path = dir.file("values.tensor");
        save_tensor(source, path);
        EXPECT_EQ(file_contents(path), record_of(source));
        EXPECT_EQ(values_of<std::int32_t>(load_tensor(path)), values);

        // Bytes after the record are ignored.
        { std::ofstream(path, std::ios::binary | std::ios::app) << record_of(testing::floats({9}, {1})); }
        EXPECT_EQ(values_of<std::int32_t>(load_tensor(path)), values);

        std::ifstream in(path, std::ios::binary);
        Tensor streamed;
        in >> streamed;
        EXPECT_EQ(values_of<std::int32_t>(streamed), values);
    }
}

TEST(TensorSerialization, LoadOfTruncatedLargeFileFailsBeforeReading) {
    const TempDir dir;
    const std::string path = dir.file("cut.tensor");
    save_tensor(Tensor::zeros({1 << 20}, Device::CPU, DataType::Float32), path);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    EXPECT_EQ(thrown_text([&] { (void)load_tensor(path); }), "Truncated serialized tensor payload");
}

TEST(TensorSerialization, SaveWithASinkWritesTheSinkPayload) {
    const TempDir dir;
    const std::string path = dir.file("sink.tensor");
    RecordingSink sink(std::string(100000, 's'));
    {
        const TensorSerializationSinkScope scope(&sink);
        save_tensor(testing::floats({1, 2, 3}, {3}, Device::CPU), path);
    }
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(file_contents(path), header_bytes(0, 0, 1, 3, {3}) + std::string(100000, 's'));
}

TEST(TensorSerialization, FileOpenFailures) {
    const TempDir directory;
    const std::string directory_path = directory.file("");
    EXPECT_EQ(thrown_text([&] { (void)load_tensor(directory_path); }), "Failed to open file: " + directory_path);

    const TempDir dir;
    const std::string missing_dir = dir.file("no/such/dir/x.tensor");
    EXPECT_EQ(thrown_text([&] { save_tensor(testing::floats({1}, {1}, Device::CPU), missing_dir); }),
              "Failed to open file: " + missing_dir);
    const std::string missing = dir.file("missing.tensor");
    EXPECT_EQ(thrown_text([&] { (void)load_tensor(missing); }), "Failed to open file: " + missing);

    const std::string not_utf8 = dir.file("bad\xFF\xFEname.tensor");
    EXPECT_EQ(thrown_text([&] { save_tensor(testing::floats({1}, {1}, Device::CPU), not_utf8); }),
              "Failed to open file: " + not_utf8);
    EXPECT_EQ(thrown_text([&] { (void)load_tensor(not_utf8); }), "Failed to open file: " + not_utf8);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(TensorSerialization, Utf8PathsWork) {
    const TempDir dir;
    const std::string path = dir.file("gr\xC3\xB6\xC3\x9F" "e.tensor");
    save_tensor(testing::floats({4}, {1}, Device::CPU), path);
    EXPECT_EQ(values_of<float>(load_tensor(path)), std::vector<float>{4});
}

TEST(TensorSerialization, LoadOfTruncatedFileFails) {
    const TempDir dir;
    const std::string path = dir.file("short.tensor");
    {
        std::ofstream out(path, std::ios::binary);
        out << "TSNV";
    }
    EXPECT_EQ(thrown_text([&] { (void)load_tensor(path); }), "Truncated serialized tensor header");
}

} // namespace
} // namespace vnh::core
