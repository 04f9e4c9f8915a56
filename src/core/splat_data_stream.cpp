// The binary stream form of a splat model, embedded in checkpoints, project files and
// frame caches. Little-endian, no padding, no length prefix:
//
//   "PSNV"  uint32 version (4; 3 lacks the frozen ranges)  int32 active degree
//   int32 max degree  float32 scene scale
//   tensor records: means [N,3], sh0 [N,1,3], scaling [N,3], rotation [N,4], opacity [N,1],
//                   then shN in canonical form [N,K,3] when the max degree is above 0
//   uint8 deleted flag       [mask record Bool/UInt8 [N]]
//   uint8 densification flag [state record Float32 [N] or [S,N], S >= 2]
//   uint8 frozen flag        [uint64 M, then M x (uint64 start, uint64 count)]
//
// The writer refuses a model the reader would refuse (Float16 attributes are widened to
// Float32 first), so a written stream always reads back. The reader never sizes anything
// from a count before the bytes behind it are known to exist: on streams that cannot tell
// how much is left, each record's shape is checked against the model before its payload
// is read, and payloads and frozen ranges are read in bounded pieces.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/splat_data.hpp"
#include "core/tensor/tensor_serialization.hpp"

namespace vnh::core {

namespace {

using Clock = std::chrono::steady_clock;
namespace sd = serialization_detail;

constexpr std::array<char, 4> kMagic{'P', 'S', 'N', 'V'};
constexpr std::uint32_t kWriteVersion = 4;
constexpr std::uint64_t kMaxGaussians = 2147483647ULL;
constexpr std::uint64_t kMaxFrozenRanges = 4294967295ULL;
constexpr std::uint64_t kFrozenRangeBytes = 16;
// Frozen ranges are read this many at a time.
constexpr std::uint64_t kFrozenBatch = 4096;
// Payloads of streams other than one memory block move in pieces of this size.
constexpr std::uint64_t kPayloadChunkBytes = std::uint64_t{16} << 20;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

template <class T>
void write_value(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <class T>
T read_value(std::istream& in, const char* label) {
    T value{};
    sd::read_exact(in, &value, sizeof(T), label);
    return value;
}

// ---- the fixed header -------------------------------------------------------------------

struct StreamHeader {
    std::uint32_t version = 0;
    std::int32_t active_degree = 0;
    std::int32_t max_degree = 0;
    float scene_scale = 0.0f;
};

void check_degrees(std::int32_t active, std::int32_t max) {
    if (static_cast<std::uint32_t>(max) > 3 || active < 0 || active > max) {
        throw std::runtime_error("Invalid SplatData: unsupported SH degree range");
    }
}

void check_scene_scale(float scale) {
    if (!std::isfinite(scale) || !(scale > 0.0f)) {
        throw std::runtime_error("Invalid SplatData: scene scale must be finite and positive");
    }
}

StreamHeader read_stream_header(std::istream& in) {
    std::array<char, 4> magic{};
    sd::read_exact(in, magic.data(), magic.size(), "SplatData magic");
    StreamHeader header;
    header.version = read_value<std::uint32_t>(in, "SplatData version");
    if (magic != kMagic) {
        throw std::runtime_error("Invalid SplatData: wrong magic");
    }
    if (header.version != 3 && header.version != 4) {
        throw std::runtime_error("Unsupported SplatData version: " + std::to_string(header.version));
    }
    header.active_degree = read_value<std::int32_t>(in, "SplatData active SH degree");
    header.max_degree = read_value<std::int32_t>(in, "SplatData maximum SH degree");
    header.scene_scale = read_value<float>(in, "SplatData scene scale");
    check_degrees(header.active_degree, header.max_degree);
    check_scene_scale(header.scene_scale);
    return header;
}

bool read_flag(std::istream& in, const char* label, const char* invalid_message) {
    const auto flag = read_value<std::uint8_t>(in, label);
    if (flag > 1) {
        throw std::runtime_error(invalid_message);
    }
    return flag == 1;
}

bool read_deleted_flag(std::istream& in) {
    return read_flag(in, "SplatData deleted flag", "Invalid SplatData: deleted flag must be boolean");
}

bool read_densification_flag(std::istream& in) {
    return read_flag(in, "SplatData densification flag", "Invalid SplatData: densification flag must be boolean");
}

bool read_frozen_flag(std::istream& in) {
    return read_flag(in, "SplatData frozen-ranges flag", "Invalid SplatData: frozen-ranges flag must be boolean");
}

std::uint64_t read_frozen_count(std::istream& in) {
    const auto count = read_value<std::uint64_t>(in, "SplatData frozen-range count");
    if (count == 0) {
        throw std::runtime_error("Invalid SplatData: frozen-range count must be positive");
    }
    if (count > kMaxFrozenRanges) {
        throw std::runtime_error("Invalid SplatData: frozen-range count exceeds supported range");
    }
    sd::require_remaining_bytes(in, count * kFrozenRangeBytes, "SplatData frozen ranges");
    return count;
}

// `gaussians`, when known, caps the count: more non-empty, disjoint ranges than rows cannot fit.
std::vector<SplatData::FrozenRange> read_frozen_ranges(std::istream& in, std::optional<std::uint64_t> gaussians) {
    const std::uint64_t count = read_frozen_count(in);
    if (gaussians.has_value() && count > *gaussians) {
        throw std::runtime_error("Invalid SplatData: frozen-range count exceeds supported range");
    }
    std::vector<SplatData::FrozenRange> ranges;
    std::vector<std::uint64_t> batch(2 * std::min(count, kFrozenBatch));
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t take = std::min(kFrozenBatch, count - done);
        const auto bytes = static_cast<std::streamsize>(take * kFrozenRangeBytes);
        in.read(reinterpret_cast<char*>(batch.data()), bytes);
        if (in.gcount() != bytes) {
            // Name the field the stream ended in.
            const bool in_start = static_cast<std::uint64_t>(in.gcount()) % kFrozenRangeBytes < 8;
            throw std::runtime_error(in_start ? "Truncated serialized SplatData frozen-range start"
                                              : "Truncated serialized SplatData frozen-range count");
        }
        for (std::uint64_t i = 0; i < take; ++i) {
            ranges.push_back({batch[2 * i], batch[2 * i + 1]});
        }
        done += take;
    }
    return ranges;
}

// ---- shapes the reader accepts ----------------------------------------------------------

std::string attribute_message(const char* name, const TensorShape& expected) {
    return fmt::format("Invalid SplatData: {} must have dtype {} and shape {}", name, dtype_name(DataType::Float32),
                       expected.str());
}

// Returns N.
std::uint64_t check_means(DataType dtype, const TensorShape& shape) {
    if (dtype != DataType::Float32 || shape.rank() != 2 || shape[1] != 3) {
        throw std::runtime_error("Invalid SplatData: means must be float32 [N,3]");
    }
    if (shape[0] > kMaxGaussians) {
        throw std::runtime_error("Invalid SplatData: Gaussian count exceeds supported range");
    }
    return shape[0];
}

void check_attribute(const char* name, DataType dtype, const TensorShape& shape, const TensorShape& expected) {
    if (dtype != DataType::Float32 || !(shape == expected)) {
        throw std::runtime_error(attribute_message(name, expected));
    }
}

void check_deleted_mask(DataType dtype, const TensorShape& shape, std::uint64_t n) {
    if ((dtype != DataType::UInt8 && dtype != DataType::Bool) || shape.rank() != 1 || shape[0] != n) {
        throw std::runtime_error("Invalid SplatData: deleted mask must be bool/uint8 [N]");
    }
}

void check_densification(DataType dtype, const TensorShape& shape, std::uint64_t n) {
    const bool fits = dtype == DataType::Float32 &&
                      ((shape.rank() == 1 && (shape[0] == 0 || shape[0] == n)) ||
                       (shape.rank() == 2 && shape[0] >= 2 && shape[1] == n));
    if (!fits) {
        throw std::runtime_error("Invalid SplatData: densification state has incompatible schema");
    }
}

// The record shapes of the five attributes and shN, in stream order, for N rows.
struct AttributeSpec {
    const char* name;
    TensorShape shape;
};

std::array<AttributeSpec, 4> non_position_attributes(std::uint64_t n) {
    return {{{"sh0", TensorShape{n, 1, 3}},
             {"scaling", TensorShape{n, 3}},
             {"rotation", TensorShape{n, 4}},
             {"opacity", TensorShape{n, 1}}}};
}

TensorShape shN_shape(std::uint64_t n, std::uint32_t rest) {
    return TensorShape{n, rest, 3};
}

// ---- reading records --------------------------------------------------------------------

// Bytes left after the read position, when the stream can tell.
std::optional<std::uint64_t> remaining_bytes(std::istream& in) {
    const std::istream::pos_type unknown = std::istream::pos_type(std::istream::off_type(-1));
    const std::istream::pos_type start = in.tellg();
    if (start == unknown) {
        in.clear(in.rdstate() & ~std::ios_base::failbit);
        return std::nullopt;
    }
    in.seekg(0, std::ios_base::end);
    const std::istream::pos_type end = in.fail() ? unknown : in.tellg();
    in.clear();
    in.seekg(start);
    if (in.fail() || end == unknown || end < start) {
        in.clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(std::streamoff(end) - std::streamoff(start));
}

void add_timing(double sd::TensorLoadTiming::*field, Clock::time_point since) {
    if (sd::TensorLoadTiming* timing = sd::current_tensor_load_timing(); timing != nullptr) {
        timing->*field += ms_between(since, Clock::now());
    }
}

// One payload of a stream of unknown length, in the pieces it was read in. Memory follows the
// bytes that actually arrive, whatever the header claimed.
struct PayloadPieces {
    std::vector<std::unique_ptr<std::byte[]>> parts;
    std::uint64_t bytes = 0;

    [[nodiscard]] std::uint64_t part_bytes(std::size_t index) const {
        return std::min(bytes - index * kPayloadChunkBytes, kPayloadChunkBytes);
    }
};

PayloadPieces read_payload_in_pieces(std::istream& in, const sd::ParsedTensorHeader& header) {
    const auto read_start = Clock::now();
    PayloadPieces pieces;
    pieces.bytes = header.payload_bytes;
    for (std::uint64_t left = header.payload_bytes; left != 0;) {
        const std::uint64_t take = std::min(left, kPayloadChunkBytes);
        pieces.parts.push_back(std::make_unique_for_overwrite<std::byte[]>(take));
        sd::read_exact(in, pieces.parts.back().get(), take, "tensor payload");
        left -= take;
    }
    add_timing(&sd::TensorLoadTiming::read_ms, read_start);
    return pieces;
}

Tensor pieces_to_host(const PayloadPieces& pieces, const sd::ParsedTensorHeader& header) {
    const auto allocate_start = Clock::now();
    const bool pinned = header.payload_bytes < kTensorRecordPinnedLimit;
    Tensor loaded = Tensor::empty(header.shape, Device::CPU, header.dtype, pinned);
    add_timing(&sd::TensorLoadTiming::allocate_ms, allocate_start);
    auto* destination = static_cast<std::byte*>(loaded.data_ptr());
    for (std::size_t i = 0; i < pieces.parts.size(); ++i) {
        std::memcpy(destination + i * kPayloadChunkBytes, pieces.parts[i].get(), pieces.part_bytes(i));
    }
    return loaded;
}

void checked_upload_call(const char* call_text, cuda::Stream upload, const sd::ParsedTensorHeader& header,
                         const std::function<cuda::Status()>& call) {
    const auto checked = detail::run_checked_cuda_call(call_text, upload, VNH_SOURCE_SITE(), call);
    if (!checked.ok()) {
        report_cuda_check_failure(checked.completion, checked.state, call_text,
                                  fmt::format("while uploading serialized tensor payload shape={} dtype={} to CUDA",
                                              header.shape.str(), dtype_name(header.dtype)),
                                  VNH_SOURCE_SITE());
    }
}

// The pieces are all there, so the device tensor can be sized from the header now.
Tensor pieces_to_device(const PayloadPieces& pieces, const sd::ParsedTensorHeader& header, cuda::Stream upload) {
    const auto allocate_start = Clock::now();
    Tensor loaded = Tensor::empty(header.shape, Device::CUDA, header.dtype);
    loaded.set_stream(upload);
    add_timing(&sd::TensorLoadTiming::allocate_ms, allocate_start);
    if (pieces.bytes == 0) {
        return loaded;
    }
    const auto read_start = Clock::now();
    auto* destination = static_cast<std::byte*>(loaded.data_ptr());
    for (std::size_t i = 0; i < pieces.parts.size(); ++i) {
        checked_upload_call(
            "cudaMemcpyAsync(loaded.data_ptr() + offset, piece, bytes, cudaMemcpyHostToDevice, upload_stream)", upload,
            header, [&] {
                return cuda::memcpy_async(destination + i * kPayloadChunkBytes, pieces.parts[i].get(),
                                          pieces.part_bytes(i), cuda::MemcpyKind::HostToDevice, upload);
            });
    }
    // The pieces are freed on return.
    checked_upload_call("cudaStreamSynchronize(upload_stream)", upload, header,
                        [&] { return cuda::stream_synchronize(upload); });
    loaded.record_stream(upload);
    add_timing(&sd::TensorLoadTiming::read_ms, read_start);
    return loaded;
}

// A seekable stream's payload straight into a device tensor, through one reusable pinned band;
// the record reader has already checked that the payload is there.
Tensor upload_payload_in_bands(std::istream& in, const sd::ParsedTensorHeader& header, cuda::Stream upload,
                               Tensor& band) {
    const auto allocate_start = Clock::now();
    Tensor loaded = Tensor::empty(header.shape, Device::CUDA, header.dtype);
    loaded.set_stream(upload);
    add_timing(&sd::TensorLoadTiming::allocate_ms, allocate_start);
    if (header.payload_bytes == 0) {
        return loaded;
    }

    const auto read_start = Clock::now();
    const std::uint64_t band_bytes = std::min(header.payload_bytes, kPayloadChunkBytes);
    if (band.bytes() < band_bytes) {
        band = Tensor::empty(TensorShape{band_bytes}, Device::CPU, DataType::UInt8, true);
    }
    auto* staging = static_cast<std::byte*>(band.data_ptr());
    auto* destination = static_cast<std::byte*>(loaded.data_ptr());
    for (std::uint64_t offset = 0; offset < header.payload_bytes; offset += kPayloadChunkBytes) {
        const std::uint64_t take = std::min(header.payload_bytes - offset, kPayloadChunkBytes);
        sd::read_exact(in, staging, take, "tensor payload");
        checked_upload_call(
            "cudaMemcpyAsync(loaded.data_ptr() + offset, staging, take, cudaMemcpyHostToDevice, upload_stream)", upload,
            header, [&] {
                return cuda::memcpy_async(destination + offset, staging, take, cuda::MemcpyKind::HostToDevice, upload);
            });
        // The band is refilled next; its copy must have landed.
        checked_upload_call("cudaStreamSynchronize(upload_stream)", upload, header,
                            [&] { return cuda::stream_synchronize(upload); });
    }
    loaded.record_stream(upload);
    add_timing(&sd::TensorLoadTiming::read_ms, read_start);
    return loaded;
}

// How the records of one stream are read:
//  - one block of memory: payloads go from the block straight to the device;
//  - a stream that knows its length: the record reader verifies each payload is there before
//    anything is allocated, then payloads go to the device through a pinned band;
//  - any other stream: each record must pass `check` on its header first, and its payload is
//    read in pieces, so memory follows the bytes that actually arrive.
class RecordReader {
public:
    RecordReader(std::istream& in, cuda::Stream upload) : in_(in), upload_(upload), source_(classify(in)) {}

    // A record that may go straight to the device.
    template <class Check>
    Tensor device_or_host(const Check& check) {
        switch (source_) {
        case Source::MemoryBlock: {
            Tensor loaded;
            sd::read_serialized_tensor_device_from_span_or_host(in_, loaded, upload_);
            return loaded;
        }
        case Source::Seekable:
            return upload_payload_in_bands(in_, sd::read_tensor_header(in_), upload_, band_);
        case Source::Unknown:
            break;
        }
        const sd::ParsedTensorHeader header = checked_header(check);
        return pieces_to_device(read_payload_in_pieces(in_, header), header, upload_);
    }

    // A record read into host memory.
    template <class Check>
    Tensor host(const Check& check) {
        if (source_ != Source::Unknown) {
            Tensor loaded;
            in_ >> loaded;
            return loaded;
        }
        const sd::ParsedTensorHeader header = checked_header(check);
        return pieces_to_host(read_payload_in_pieces(in_, header), header);
    }

private:
    enum class Source { MemoryBlock, Seekable, Unknown };

    static Source classify(std::istream& in) {
        if (dynamic_cast<ContiguousStreambuf*>(in.rdbuf()) != nullptr) {
            return Source::MemoryBlock;
        }
        return remaining_bytes(in).has_value() ? Source::Seekable : Source::Unknown;
    }

    // Records of unknown-length streams must fit the model before their payload is read.
    template <class Check>
    sd::ParsedTensorHeader checked_header(const Check& check) {
        sd::ParsedTensorHeader header = sd::read_tensor_header(in_);
        check(header.dtype, header.shape);
        return header;
    }

    std::istream& in_;
    cuda::Stream upload_;
    Source source_;
    Tensor band_;
};

// ---- materialising on the device ----------------------------------------------------------

Tensor allocate_with(const SplatData::TensorAllocator& allocator, const TensorShape& shape, std::uint64_t capacity,
                     DataType dtype, const char* name) {
    Tensor tensor = allocator(shape, capacity, dtype, name);
    tensor.set_name(name);
    return tensor;
}

void upload_host_bytes(Tensor& destination, const Tensor& host, const char* name, cuda::Stream upload) {
    constexpr const char* call_text =
        "cudaMemcpyAsync(dst.data_ptr(), host.data_ptr(), host.bytes(), cudaMemcpyHostToDevice, upload_stream)";
    void* target = destination.data_ptr();
    const void* source = host.data_ptr();
    const std::size_t bytes = host.bytes();
    const auto call = detail::run_checked_cuda_call(call_text, upload, VNH_SOURCE_SITE(), [&] {
        return cuda::memcpy_async(target, source, bytes, cuda::MemcpyKind::HostToDevice, upload);
    });
    if (!call.ok()) {
        report_cuda_check_failure(call.completion, call.state, call_text,
                                  fmt::format("while uploading tensor '{}' shape={} dtype={} to CUDA", name,
                                              host.shape().str(), dtype_name(host.dtype())),
                                  VNH_SOURCE_SITE());
    }
    destination.record_stream(upload);
}

// Host sources stay in `staging` until the upload stream has been synchronised.
Tensor materialise(Tensor source, const char* name, const SplatData::TensorAllocator& allocator,
                   cuda::Stream upload, std::vector<Tensor>& staging) {
    if (source.device() == Device::CUDA) {
        Tensor dense = source.contiguous();
        if (!allocator) {
            dense.set_name(name);
            return dense;
        }
        Tensor destination = allocate_with(allocator, dense.shape(), dense.capacity(), DataType::Float32, name);
        dense.sync_to_stream(destination.stream());
        destination.copy_from(dense);
        return destination;
    }
    staging.push_back(source);
    Tensor host = source.contiguous();
    if (!host.shares_storage_with(source)) {
        staging.push_back(host);
    }
    if (!allocator) {
        Tensor device = host.to(Device::CUDA, upload).contiguous();
        device.set_name(name);
        return device;
    }
    Tensor destination = allocate_with(allocator, host.shape(), host.capacity(), DataType::Float32, name);
    if (host.numel() != 0) {
        if (destination.device() == Device::CUDA && destination.dtype() == host.dtype() &&
            destination.is_contiguous()) {
            upload_host_bytes(destination, host, name, upload);
        } else {
            destination.copy_from(host);
        }
    }
    return destination;
}

Tensor to_device(const Tensor& tensor, cuda::Stream upload) {
    Tensor on_device = tensor.device() == Device::CUDA ? tensor : tensor.to(Device::CUDA, upload);
    return on_device.contiguous();
}

// A host Bool mask holding the non-zero bytes of `mask`; empty when none is set.
Tensor normalised_mask(const Tensor& mask) {
    const Tensor host = (mask.device() == Device::CPU ? mask : mask.to(Device::CPU)).contiguous();
    const std::uint64_t n = host.numel();
    if (n == 0) {
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(host.data_ptr());
    if (std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; })) {
        return {};
    }
    Tensor result = Tensor::empty(TensorShape{n}, Device::CPU, DataType::Bool, true);
    auto* out = static_cast<std::uint8_t*>(result.data_ptr());
    std::transform(bytes, bytes + n, out, [](std::uint8_t b) { return static_cast<std::uint8_t>(b != 0); });
    return result;
}

// Replaces the handle; plain assignment would write through into a view of the same shape.
void rebind(Tensor& member, Tensor value) {
    member = Tensor{};
    member = std::move(value);
}

// ---- writing ------------------------------------------------------------------------------

// Rows of canonical SH decoded per band: whole 256-row cells, a few MiB of floats.
constexpr std::uint64_t kShBandRows = 16384;
// Native payloads leave the device in pieces of this size.
constexpr std::uint64_t kCopyBandBytes = std::uint64_t{8} << 20;

// Bytes [offset, offset + bytes) of a contiguous tensor into host memory. Device sources are
// ordered after their pending work once, by the caller.
void copy_to_host(const Tensor& dense, std::uint64_t offset, std::uint64_t bytes, void* destination) {
    const auto* source = static_cast<const std::byte*>(dense.data_ptr()) + offset;
    if (dense.device() == Device::CPU) {
        std::memcpy(destination, source, bytes);
        return;
    }
    detail::checked_cuda("cudaMemcpy(host_band, payload + offset, bytes, cudaMemcpyDeviceToHost)",
                         "while writing SplatData payload", nullptr, VNH_SOURCE_SITE(), [&] {
                             return cuda::memcpy(destination, source, bytes, cuda::MemcpyKind::DeviceToHost);
                         });
}

// Writes payloads when no outer sink is installed, through reusable host bands: device
// tensors are copied out piece by piece, and the SH storage is decoded to canonical rows band
// by band, so no payload is ever materialised whole on the host. The bytes are those of the
// plain writer and of shN_canonical_cpu.
class BandedPayloadWriter final : public TensorSerializationSink {
public:
    explicit BandedPayloadWriter(const SplatData& model) : model_(model) {}

    void write_payload(std::ostream& out, const Tensor& source, const Tensor* alternate,
                       const TensorSerializationDescriptor& descriptor) override {
        if (descriptor.encoding == 0) {
            write_native(out, source, descriptor);
        } else {
            write_canonical_shN(out, source, alternate, descriptor);
        }
    }

private:
    std::byte* band(std::uint64_t bytes) {
        if (staging_.bytes() < bytes) {
            staging_ = Tensor::empty(TensorShape{bytes}, Device::CPU, DataType::UInt8, true);
        }
        return static_cast<std::byte*>(staging_.data_ptr());
    }

    float* decoded_band(std::uint64_t floats) {
        if (decoded_.numel() < floats) {
            decoded_ = Tensor::empty(TensorShape{floats}, Device::CPU, DataType::Float32, true);
        }
        return static_cast<float*>(decoded_.data_ptr());
    }

    static void put(std::ostream& out, const void* data, std::uint64_t bytes) {
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    }

    void write_native(std::ostream& out, const Tensor& source, const TensorSerializationDescriptor& descriptor) {
        const Tensor dense = source.contiguous();
        if (dense.dtype() != descriptor.dtype || !(dense.shape() == descriptor.shape)) {
            throw std::runtime_error("Serialized tensor descriptor does not match source");
        }
        const std::uint64_t total = dense.bytes();
        if (total == 0) {
            return;
        }
        if (dense.device() == Device::CPU) {
            put(out, dense.data_ptr(), total);
            return;
        }
        dense.sync_to_stream(nullptr);
        std::byte* host = band(std::min(total, kCopyBandBytes));
        for (std::uint64_t offset = 0; offset < total; offset += kCopyBandBytes) {
            const std::uint64_t take = std::min(total - offset, kCopyBandBytes);
            copy_to_host(dense, offset, take, host);
            put(out, host, take);
        }
    }

    void write_canonical_shN(std::ostream& out, const Tensor& storage, const Tensor* bounds,
                             const TensorSerializationDescriptor& descriptor) {
        const std::uint64_t n = descriptor.encoded_rows;
        const std::uint64_t rest = descriptor.stored_coefficients;
        const bool q16 = bounds != nullptr && bounds->is_valid() && bounds->numel() != 0;
        const bool half_storage = storage.dtype() == DataType::Float16;
        const bool usable = storage.dtype() == DataType::Float32 ||
                            (half_storage && !q16) ||
                            (half_storage && q16 && storage.numel() >= q16_elements(n, rest) &&
                             bounds->dtype() == DataType::Float32 && bounds->numel() >= 2 * sh_value_cells(n));
        if (!usable || storage.numel() == 0) {
            // Unusual storage: the model's own host decode says what it holds (or why not).
            const Tensor canonical = model_.shN_canonical_cpu();
            put(out, canonical.contiguous().data_ptr(), canonical.bytes());
            return;
        }

        const Tensor dense = storage.contiguous();
        dense.sync_to_stream(nullptr);
        std::vector<float> host_bounds;
        if (q16) {
            const Tensor b = bounds->contiguous();
            b.sync_to_stream(nullptr);
            host_bounds.resize(2 * sh_value_cells(n));
            copy_to_host(b, 0, host_bounds.size() * sizeof(float), host_bounds.data());
        }

        const std::uint64_t floats = rest * 3;
        // Elements of storage per block of 32 rows.
        const std::uint64_t block_elements = q16 ? floats * 32 : swizzled_shN_quads(rest) * 128;
        const std::uint64_t element_bytes = dtype_size(dense.dtype());
        const std::uint64_t stored = dense.numel();
        const std::uint64_t band_rows = std::min(n, kShBandRows);
        std::byte* slice = band((band_rows + 31) / 32 * block_elements * element_bytes);
        float* decoded = decoded_band(band_rows * floats);

        for (std::uint64_t first = 0; first < n; first += kShBandRows) {
            const std::uint64_t rows = std::min(n - first, kShBandRows);
            const std::uint64_t begin = first / 32 * block_elements;
            const std::uint64_t wanted = (rows + 31) / 32 * block_elements;
            const std::uint64_t available = begin < stored ? std::min(wanted, stored - begin) : 0;
            if (available != 0) {
                copy_to_host(dense, begin * element_bytes, available * element_bytes, slice);
            }
            decode_band(slice, available, decoded, first, rows, rest, q16, half_storage, host_bounds);
            put(out, decoded, rows * floats * sizeof(float));
        }
    }

    // Canonical rows [first, first + rows) from a host copy of their storage slice; elements
    // beyond what the storage holds read 0, as in the host decoders.
    static void decode_band(const std::byte* slice, std::uint64_t available, float* decoded, std::uint64_t first,
                            std::uint64_t rows, std::uint64_t rest, bool q16, bool half_storage,
                            const std::vector<float>& bounds) {
        const std::uint64_t floats = rest * 3;
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, 256),
                          [&](const tbb::blocked_range<std::uint64_t>& range) {
                              for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                                  float* row = decoded + i * floats;
                                  if (q16) {
                                      const auto* codes = reinterpret_cast<const std::uint16_t*>(slice);
                                      const std::uint64_t cell = (first + i) / sh_value_cell_rows;
                                      const float lo = bounds[2 * cell];
                                      const float hi = bounds[2 * cell + 1];
                                      for (std::uint64_t j = 0; j < floats; ++j) {
                                          const std::uint64_t e = sh_value_quant::code_index(i, j, floats);
                                          row[j] = e < available ? q16_decode_host(codes[e], lo, hi) : 0.0f;
                                      }
                                  } else if (half_storage) {
                                      const auto* halves = reinterpret_cast<const half*>(slice);
                                      for (std::uint64_t j = 0; j < floats; ++j) {
                                          const std::uint64_t e = swizzled_shN_index(i, j, rest);
                                          row[j] = e < available ? static_cast<float>(halves[e]) : 0.0f;
                                      }
                                  } else {
                                      const auto* values = reinterpret_cast<const float*>(slice);
                                      for (std::uint64_t j = 0; j < floats; ++j) {
                                          const std::uint64_t e = swizzled_shN_index(i, j, rest);
                                          row[j] = e < available ? values[e] : 0.0f;
                                      }
                                  }
                              }
                          });
    }

    const SplatData& model_;
    Tensor staging_;
    Tensor decoded_;
};

// The tensor as the stream stores it: Float16 widened to Float32.
Tensor as_float32(const Tensor& tensor) {
    return tensor.dtype() == DataType::Float16 ? tensor.to(DataType::Float32) : tensor;
}

void check_writable_attribute(const char* name, const Tensor& tensor, const TensorShape& expected) {
    const bool float_type = tensor.dtype() == DataType::Float32 || tensor.dtype() == DataType::Float16;
    if (!tensor.is_valid() || !float_type || !(tensor.shape() == expected)) {
        throw std::runtime_error(attribute_message(name, expected));
    }
}

} // namespace

void SplatData::serialize(std::ostream& out) const {
    const std::uint64_t n = means_.is_valid() && means_.ndim() >= 1 ? means_.size(0) : 0;
    validate_frozen_ranges(frozen_ranges_, n);

    // Everything the reader would refuse is refused here, before the first byte.
    check_degrees(active_sh_degree_, max_sh_degree_);
    check_scene_scale(scene_scale_);
    if (!means_.is_valid() ||
        (means_.dtype() != DataType::Float32 && means_.dtype() != DataType::Float16) || means_.ndim() != 2 ||
        means_.size(1) != 3) {
        throw std::runtime_error("Invalid SplatData: means must be float32 [N,3]");
    }
    if (n > kMaxGaussians) {
        throw std::runtime_error("Invalid SplatData: Gaussian count exceeds supported range");
    }
    const auto specs = non_position_attributes(n);
    const std::array<const Tensor*, 4> attributes{&sh0_, &scaling_raw_, &rotation_raw_, &opacity_raw_};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        check_writable_attribute(specs[i].name, *attributes[i], specs[i].shape);
    }
    const std::uint32_t rest = sh_rest_count(max_sh_degree_);
    if (max_sh_degree_ > 0 && !shN_.is_valid()) {
        throw std::runtime_error("shN tensor must be valid when max_sh_degree > 0");
    }
    if (deleted_.is_valid()) {
        check_deleted_mask(deleted_.dtype(), deleted_.shape(), n);
    }
    if (densification_info_.is_valid()) {
        check_densification(densification_info_.dtype(), densification_info_.shape(), n);
    }

    // Without an outer sink, payloads go out through bounded host bands.
    const bool outer_sink = current_tensor_serialization_sink() != nullptr;
    BandedPayloadWriter banded(*this);
    const TensorSerializationSinkScope banded_scope(outer_sink ? current_tensor_serialization_sink() : &banded);

    out.write(kMagic.data(), kMagic.size());
    write_value(out, kWriteVersion);
    write_value(out, active_sh_degree_);
    write_value(out, max_sh_degree_);
    write_value(out, scene_scale_);

    out << as_float32(means_);
    for (const Tensor* attribute : attributes) {
        out << as_float32(*attribute);
    }

    if (max_sh_degree_ > 0) {
        // The sink (the caller's or the banded writer) turns the storage into canonical rows.
        const bool quantized = shN_value_quantized();
        TensorSerializationDescriptor descriptor;
        descriptor.shape = shN_shape(n, rest);
        descriptor.dtype = DataType::Float32;
        descriptor.device = Device::CPU;
        descriptor.encoding = quantized ? 2 : 1;
        descriptor.encoded_rows = n;
        descriptor.encoded_coefficients = rest;
        descriptor.stored_coefficients = rest;
        serialize_tensor_with_descriptor(out, shN_, descriptor, quantized ? &shN_value_bounds_ : nullptr);
    }

    const auto has_deleted = static_cast<std::uint8_t>(deleted_.is_valid());
    write_value(out, has_deleted);
    if (has_deleted != 0) {
        out << deleted_;
    }
    const auto has_densification = static_cast<std::uint8_t>(densification_info_.is_valid());
    write_value(out, has_densification);
    if (has_densification != 0) {
        out << densification_info_;
    }
    const auto has_frozen = static_cast<std::uint8_t>(!frozen_ranges_.empty());
    write_value(out, has_frozen);
    if (has_frozen != 0) {
        write_value(out, static_cast<std::uint64_t>(frozen_ranges_.size()));
        std::vector<std::uint64_t> words;
        words.reserve(2 * frozen_ranges_.size());
        for (const FrozenRange& range : frozen_ranges_) {
            words.push_back(range.start);
            words.push_back(range.count);
        }
        out.write(reinterpret_cast<const char*>(words.data()),
                  static_cast<std::streamsize>(words.size() * sizeof(std::uint64_t)));
    }
    if (out.fail()) {
        throw std::runtime_error("Failed to write SplatData");
    }

    VNH_LOG_DEBUG("Serialized SplatData: {} Gaussians, SH {}/{}", n, active_sh_degree_, max_sh_degree_);
}

void SplatData::deserialize(std::istream& in, TensorAllocator allocator) {
    const auto start = Clock::now();
    const StreamHeader header = read_stream_header(in);
    const auto header_done = Clock::now();

    const cuda::Stream upload = getCurrentCUDAStream();
    const std::uint32_t rest = sh_rest_count(header.max_degree);
    RecordReader records(in, upload);

    // Records of unknown-length streams are checked against N as soon as their header is in.
    std::uint64_t n = 0;
    Tensor means;
    std::array<Tensor, 4> attributes;
    Tensor shN_record;
    sd::TensorLoadTiming timing;
    {
        const sd::TensorLoadTimingScope timing_scope(timing);
        means = records.device_or_host(
            [&](DataType dtype, const TensorShape& shape) { n = check_means(dtype, shape); });
        const auto specs = non_position_attributes(n);
        for (std::size_t i = 0; i < specs.size(); ++i) {
            attributes[i] = records.device_or_host([&](DataType dtype, const TensorShape& shape) {
                check_attribute(specs[i].name, dtype, shape, specs[i].shape);
            });
        }
        if (header.max_degree > 0) {
            shN_record = records.device_or_host([&](DataType dtype, const TensorShape& shape) {
                check_attribute("shN", dtype, shape, shN_shape(n, rest));
            });
        }
    }
    const auto tensors_done = Clock::now();

    // N is known here only when means has the right form; the frozen-range cap needs it.
    const std::optional<std::uint64_t> known_n =
        means.ndim() == 2 && means.size(0) <= kMaxGaussians ? std::optional<std::uint64_t>(means.size(0))
                                                            : std::nullopt;
    const std::uint64_t mask_n = known_n.value_or(0);

    const bool has_deleted = read_deleted_flag(in);
    Tensor deleted_record;
    if (has_deleted) {
        deleted_record = records.host([&](DataType dtype, const TensorShape& shape) {
            check_deleted_mask(dtype, shape, mask_n);
        });
    }
    const bool has_densification = read_densification_flag(in);
    Tensor densification_record;
    if (has_densification) {
        densification_record = records.host([&](DataType dtype, const TensorShape& shape) {
            check_densification(dtype, shape, mask_n);
        });
    }
    std::vector<FrozenRange> frozen;
    if (header.version >= 4 && read_frozen_flag(in)) {
        frozen = read_frozen_ranges(in, known_n);
    }

    n = check_means(means.dtype(), means.shape());
    const auto specs = non_position_attributes(n);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        check_attribute(specs[i].name, attributes[i].dtype(), attributes[i].shape(), specs[i].shape);
    }
    if (header.max_degree > 0) {
        check_attribute("shN", shN_record.dtype(), shN_record.shape(), shN_shape(n, rest));
    }
    if (has_deleted) {
        check_deleted_mask(deleted_record.dtype(), deleted_record.shape(), n);
    }
    if (has_densification) {
        check_densification(densification_record.dtype(), densification_record.shape(), n);
    }
    validate_frozen_ranges(frozen, n);
    const auto validated = Clock::now();

    std::vector<Tensor> staging;
    Tensor new_means = materialise(std::move(means), "SplatData.means", allocator, upload, staging);
    std::array<Tensor, 4> new_attributes;
    constexpr std::array<const char*, 4> kNames{"SplatData.sh0", "SplatData.scaling", "SplatData.rotation",
                                                "SplatData.opacity"};
    for (std::size_t i = 0; i < new_attributes.size(); ++i) {
        new_attributes[i] = materialise(std::move(attributes[i]), kNames[i], allocator, upload, staging);
    }

    const std::uint64_t capacity = std::max(n, new_means.capacity());
    Tensor new_shN = allocate_swizzled_shN(n, capacity, rest, allocator, "SplatData.shN");
    Tensor canonical;
    std::uint32_t written = 0;
    if (header.max_degree > 0 && shN_record.numel() != 0 && n > 0 && rest > 0) {
        if (shN_record.device() != Device::CUDA) {
            staging.push_back(shN_record);
        }
        canonical = to_device(shN_record, upload);
        written = std::min(rest, canonical_shN_rest_count(canonical));
    }

    Tensor new_deleted;
    if (has_deleted) {
        Tensor host_mask = normalised_mask(deleted_record);
        if (host_mask.is_valid()) {
            staging.push_back(host_mask);
            new_deleted = to_device(host_mask, upload);
        }
    }
    Tensor new_densification;
    if (has_densification && densification_record.numel() != 0) {
        if (densification_record.device() != Device::CUDA) {
            staging.push_back(densification_record);
        }
        new_densification = to_device(densification_record, upload);
    }

    detail::checked_cuda("cudaStreamSynchronize(upload_stream)", "while completing SplatData GPU upload", upload,
                         VNH_SOURCE_SITE(), [&] { return cuda::stream_synchronize(upload); });
    if (written > 0) {
        write_canonical_into_swizzled_shN(canonical, new_shN, n, written, rest);
    }
    const auto uploaded = Clock::now();
    staging.clear();

    tensor_allocator_ = std::move(allocator);
    rebind(means_, std::move(new_means));
    rebind(sh0_, std::move(new_attributes[0]));
    rebind(scaling_raw_, std::move(new_attributes[1]));
    rebind(rotation_raw_, std::move(new_attributes[2]));
    rebind(opacity_raw_, std::move(new_attributes[3]));
    rebind(shN_, std::move(new_shN));
    rebind(deleted_, std::move(new_deleted));
    rebind(densification_info_, std::move(new_densification));
    frozen_ranges_ = std::move(frozen);
    max_sh_degree_ = header.max_degree;
    active_sh_degree_ = header.active_degree;
    scene_scale_ = header.scene_scale;

    VNH_LOG_DEBUG("Splat deserialize stages: gaussians={} header={:.3f} ms tensor_alloc={:.3f} ms "
                  "tensor_read={:.3f} ms flags={:.3f} ms gpu_upload={:.3f} ms total={:.3f} ms",
                  n, ms_between(start, header_done), timing.allocate_ms, timing.read_ms,
                  ms_between(tensors_done, validated), ms_between(validated, uploaded), ms_between(start, uploaded));
    VNH_LOG_DEBUG("Deserialized SplatData: {} Gaussians, SH {}/{}", means_.size(0), active_sh_degree_,
                  max_sh_degree_);
}

void SplatData::skip_serialized(std::istream& in) {
    const auto start = Clock::now();
    const StreamHeader header = read_stream_header(in);
    const int records = header.max_degree > 0 ? 6 : 5;
    for (int i = 0; i < records; ++i) {
        sd::skip_serialized_tensor(in);
    }
    if (read_deleted_flag(in)) {
        sd::skip_serialized_tensor(in);
    }
    if (read_densification_flag(in)) {
        sd::skip_serialized_tensor(in);
    }
    if (header.version >= 4 && read_frozen_flag(in)) {
        const std::uint64_t count = read_frozen_count(in);
        in.seekg(static_cast<std::streamoff>(count * kFrozenRangeBytes), std::ios_base::cur);
        if (in.fail()) {
            throw std::runtime_error("Failed to skip SplatData frozen ranges");
        }
    }
    VNH_LOG_DEBUG("Splat skip-serialized stages: sh={}/{} total={:.3f} ms", header.active_degree, header.max_degree,
                  ms_between(start, Clock::now()));
}

} // namespace vnh::core
