#pragma once

// The binary record that carries one tensor through a byte stream: stand-alone tensor
// files, checkpoint states written with `<<`/`>>`, and the splat model's stream.
//
// Record layout (integers little-endian, no padding beyond what the offsets show):
//   0  uint32  magic 0x564E5354 (the bytes "TSNV" in file order)
//   4  uint32  version, 1
//   8  uint8   DataType code
//   9  uint8   Device code of the tensor when written
//   10 uint16  rank, 0 to 8
//   12 4 bytes zero
//   16 uint64  element count
//   24 rank x uint64 dims, outermost first
//   then the elements row-major, each in its in-memory form (Float16 as binary16 bits,
//   Bool as one byte), or whatever the current serialisation sink writes instead.
//
// Writers and readers work on streams; the path forms are thin wrappers. Readers check
// the header, the dims and the bytes left in the stream before they allocate anything.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

inline constexpr std::uint32_t kTensorRecordMagic = 0x564E5354;
inline constexpr std::uint32_t kTensorRecordVersion = 1;
inline constexpr std::uint64_t kTensorRecordHeaderBytes = 24;
// Readers refuse payloads above 64 GiB before allocating.
inline constexpr std::uint64_t kTensorRecordPayloadBudget = 68719476736ULL;
// Payloads below this go to pinned host memory in the pageable-if-large readers.
inline constexpr std::uint64_t kTensorRecordPinnedLimit = 268435456ULL;

// What the writer is asked to write. The header and dims come from here, not from the
// tensor; the native payload must match them.
struct VNH_CORE_API TensorSerializationDescriptor {
    TensorShape shape{};
    DataType dtype = DataType::Float32;
    Device device = Device::CPU;
    // 0: the native payload. Other values name layouts only a sink can write.
    std::uint8_t encoding = 0;
    // Parameters of an alternate encoding, handed to the sink unchanged.
    std::uint64_t encoded_rows = 0;
    std::uint32_t encoded_coefficients = 0;
    std::uint32_t stored_coefficients = 0;

    // numel x element size; std::overflow_error "Serialized tensor payload size overflows"
    // for an unknown dtype code or a product beyond 64 bits.
    [[nodiscard]] std::uint64_t payload_bytes() const;
};

// Writes (or only accounts for) the payload part of a record in place of the native
// payload while it is the thread's current sink. It must not leave the stream failed.
class VNH_CORE_API TensorSerializationSink {
public:
    TensorSerializationSink() = default;
    TensorSerializationSink(const TensorSerializationSink&) = default;
    TensorSerializationSink& operator=(const TensorSerializationSink&) = default;
    virtual ~TensorSerializationSink();

    virtual void write_payload(std::ostream& out, const Tensor& source, const Tensor* alternate,
                               const TensorSerializationDescriptor& descriptor) = 0;
};

// Makes a sink (or none, for null) the calling thread's current sink for its lifetime.
class VNH_CORE_API TensorSerializationSinkScope {
public:
    explicit TensorSerializationSinkScope(TensorSerializationSink* sink) noexcept;
    ~TensorSerializationSinkScope();
    TensorSerializationSinkScope(const TensorSerializationSinkScope&) = delete;
    TensorSerializationSinkScope& operator=(const TensorSerializationSinkScope&) = delete;

private:
    TensorSerializationSink* previous_;
};

// The calling thread's current sink, or null.
[[nodiscard]] VNH_CORE_API TensorSerializationSink* current_tensor_serialization_sink() noexcept;

// A stream buffer over one in-memory block; readers take a payload straight from it
// instead of copying it through the stream.
class VNH_CORE_API ContiguousStreambuf : public std::streambuf {
public:
    ContiguousStreambuf() = default;
    ContiguousStreambuf(const ContiguousStreambuf&) = default;
    ContiguousStreambuf& operator=(const ContiguousStreambuf&) = default;
    ~ContiguousStreambuf() override;

    // The bytes not yet consumed; an empty span with a null pointer when none are left.
    [[nodiscard]] virtual std::span<const std::byte> remaining() const = 0;
};

// Read-only contiguous stream buffer over bytes the caller keeps alive; seekable, so
// readers check the length of a record before they allocate.
class VNH_CORE_API ByteSpanStreambuf final : public ContiguousStreambuf {
public:
    explicit ByteSpanStreambuf(std::span<const std::byte> bytes) noexcept;

    [[nodiscard]] std::span<const std::byte> remaining() const override;

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    std::streamsize showmanyc() override;
};

// One record to `path` (UTF-8). The bytes go to a temporary sibling that reaches the disk
// and then replaces the file, so a failed save leaves any previous file as it was and no
// sibling behind. std::runtime_error "Failed to open file: <path>" when the sibling cannot
// be created, "Failed to write file: <path>..." when it cannot be flushed, synced or put in
// place; errors of the record writer (`<<`) pass through.
VNH_CORE_API void save_tensor(const Tensor& tensor, const std::string& path);
// One record from `path` (UTF-8) into pinned host memory; bytes after it are ignored.
// The payload is read in parallel pieces straight into the tensor.
[[nodiscard]] VNH_CORE_API Tensor load_tensor(const std::string& path);

// One record made from the tensor itself (native payload).
VNH_CORE_API std::ostream& operator<<(std::ostream& out, const Tensor& tensor);
// One record into a CPU tensor in pinned memory; `tensor` changes only on success.
VNH_CORE_API std::istream& operator>>(std::istream& in, Tensor& tensor);

// Header and dims from `descriptor`, then the current sink's payload or, without a sink,
// the native payload (which requires encoding 0 and no alternate tensor).
VNH_CORE_API void serialize_tensor_with_descriptor(std::ostream& out, const Tensor& tensor,
                                                   const TensorSerializationDescriptor& descriptor,
                                                   const Tensor* alternate = nullptr);

namespace serialization_detail {

// Milliseconds spent creating receiving tensors and reading or uploading payloads.
struct TensorLoadTiming {
    double allocate_ms = 0.0;
    double read_ms = 0.0;
};

// Makes `timing` the calling thread's current timing record for its lifetime.
class VNH_CORE_API TensorLoadTimingScope {
public:
    explicit TensorLoadTimingScope(TensorLoadTiming& timing) noexcept;
    ~TensorLoadTimingScope();
    TensorLoadTimingScope(const TensorLoadTimingScope&) = delete;
    TensorLoadTimingScope& operator=(const TensorLoadTimingScope&) = delete;

private:
    TensorLoadTiming* previous_;
};

[[nodiscard]] VNH_CORE_API TensorLoadTiming* current_tensor_load_timing() noexcept;

// The validated header of a record; the device byte is checked but not kept, since where
// a record is loaded is the reader's choice.
struct ParsedTensorHeader {
    DataType dtype = DataType::Float32;
    TensorShape shape{};
    std::uint64_t payload_bytes = 0;
};

// Reads and validates the header and dims and checks that the payload is still there.
[[nodiscard]] VNH_CORE_API ParsedTensorHeader read_tensor_header(std::istream& in);

// Reads one record into a new CPU tensor and move-assigns it to `out` on success.
VNH_CORE_API void read_serialized_tensor(std::istream& in, Tensor& out, bool use_pinned);
// As read_serialized_tensor, pinned only for payloads below 256 MiB.
VNH_CORE_API void read_serialized_tensor_pageable_if_large(std::istream& in, Tensor& out);
// Uploads the payload to a CUDA tensor on `stream` straight from the buffer when the
// stream's buffer is a ContiguousStreambuf; otherwise reads into a CPU tensor as
// read_serialized_tensor_pageable_if_large does.
VNH_CORE_API void read_serialized_tensor_device_from_span_or_host(std::istream& in, Tensor& out,
                                                                  cuda::Stream stream);
// Validates the header and dims and moves past the payload.
VNH_CORE_API void skip_serialized_tensor(std::istream& in);

// Exactly `bytes` bytes; "Truncated serialized <what>" when the stream ends first.
VNH_CORE_API void read_exact(std::istream& in, void* destination, std::uint64_t bytes, const std::string& what);
// "Truncated serialized <what>" when a seekable stream holds fewer than `bytes` more
// bytes; streams that cannot tell pass.
VNH_CORE_API void require_remaining_bytes(std::istream& in, std::uint64_t bytes, const std::string& what);

} // namespace serialization_detail

} // namespace vnh::core
