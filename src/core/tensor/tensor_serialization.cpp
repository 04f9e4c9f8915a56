#include "core/tensor/tensor_serialization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/cuda_error.hpp"
#include "core/error.hpp"
#include "core/tensor/index_dispatch.hpp"

namespace vnh::core {

// Payloads are the elements' in-memory bytes; the format is little-endian.
static_assert(std::endian::native == std::endian::little, "tensor records assume a little-endian host");

namespace {

thread_local TensorSerializationSink* t_current_sink = nullptr;
thread_local serialization_detail::TensorLoadTiming* t_current_timing = nullptr;

constexpr std::uint64_t kMaxStreamBytes = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
constexpr std::uint8_t kMaxRecordDataTypeCode = static_cast<std::uint8_t>(DataType::UInt32);

void put_u16(std::byte* at, std::uint16_t value) noexcept {
    for (int i = 0; i < 2; ++i) {
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
    }
}

void put_u32(std::byte* at, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
    }
}

void put_u64(std::byte* at, std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
    }
}

template <class T>
T get_le(const std::byte* at) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
    }
    return value;
}

// Element size for the codes a record may carry; 0 for any other.
std::uint64_t record_element_size(std::uint8_t code) noexcept {
    return code <= kMaxRecordDataTypeCode ? dtype_size(static_cast<DataType>(code)) : 0;
}

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) noexcept {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void add_allocate_ms(Clock::time_point since) noexcept {
    if (t_current_timing != nullptr) {
        t_current_timing->allocate_ms += elapsed_ms(since);
    }
}

void add_read_ms(Clock::time_point since) noexcept {
    if (t_current_timing != nullptr) {
        t_current_timing->read_ms += elapsed_ms(since);
    }
}

void skip_payload(std::istream& in, std::uint64_t bytes) {
    if (bytes == 0) {
        return;
    }
    if (bytes > kMaxStreamBytes) {
        throw std::runtime_error("Serialized tensor payload exceeds streamoff");
    }
    in.seekg(static_cast<std::streamoff>(bytes), std::ios_base::cur);
    if (in.fail()) {
        throw std::runtime_error("Failed to skip serialized tensor payload");
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes now, so that a late write error (reported by close) is not lost.
    [[nodiscard]] bool close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Payload blocks move between files and tensors in pieces of these sizes: reads run the
// pieces in parallel (the copies and the first touch of fresh tensor pages spread over
// the cores), writes start the disk on each piece while the next one is copied.
constexpr std::uint64_t kReadPieceBytes = std::uint64_t{1} << 19;
constexpr std::uint64_t kWritePieceBytes = std::uint64_t{4} << 20;
// Fresh host pages cost a fault each on first touch; payloads from this size up have
// their pages touched in parallel before a single-threaded stream read fills them.
constexpr std::uint64_t kPrefaultBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kPageBytes = 4096;

bool pread_all(int fd, char* destination, std::uint64_t bytes, std::uint64_t offset) noexcept {
    while (bytes != 0) {
        const std::size_t request = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kReadPieceBytes));
        const ssize_t got = ::pread(fd, destination, request, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        destination += got;
        offset += static_cast<std::uint64_t>(got);
        bytes -= static_cast<std::uint64_t>(got);
    }
    return true;
}

bool write_all(int fd, const char* source, std::uint64_t bytes) noexcept {
    while (bytes != 0) {
        const std::size_t request = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kWritePieceBytes));
        const ssize_t put = ::write(fd, source, request);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        source += put;
        bytes -= static_cast<std::uint64_t>(put);
    }
    return true;
}

// Reads `bytes` at `offset` straight into `destination`, large blocks in parallel pieces.
bool read_file_block(int fd, char* destination, std::uint64_t bytes, std::uint64_t offset) {
    const std::uint64_t pieces = (bytes + kReadPieceBytes - 1) / kReadPieceBytes;
    if (pieces < 2) {
        return pread_all(fd, destination, bytes, offset);
    }
    std::atomic<bool> complete{true};
    tensor_ops::for_each_host_index(
        pieces,
        [&](std::uint64_t piece) {
            const std::uint64_t start = piece * kReadPieceBytes;
            const std::uint64_t length = std::min(kReadPieceBytes, bytes - start);
            if (!pread_all(fd, destination + start, length, offset + start)) {
                complete.store(false, std::memory_order_relaxed);
            }
        },
        kReadPieceBytes);
    return complete.load(std::memory_order_relaxed);
}

// Touches one byte in each page of a fresh block, in parallel, so that the kernel's page
// faults do not serialise behind a single-threaded copy.
void touch_pages(void* data, std::uint64_t bytes) {
    auto* base = static_cast<volatile unsigned char*>(data);
    const std::uint64_t pages = (bytes + kPageBytes - 1) / kPageBytes;
    // A page fault costs about as much as a few hundred plain stores.
    tensor_ops::for_each_host_index(pages, [=](std::uint64_t page) { base[page * kPageBytes] = 0; }, 256);
}

// Input buffer over a file descriptor. Small reads (the header and dims) go through a
// page-sized buffer; a payload-sized read goes from the file straight into the caller's
// memory in parallel pieces. Seekable, so readers can check a record's length first.
class FileReadBuf final : public std::streambuf {
public:
    explicit FileReadBuf(int fd) noexcept : fd_(fd) { setg(buffer_.data(), buffer_.data(), buffer_.data()); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        ssize_t got = 0;
        do {
            got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(file_offset_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            setg(buffer_.data(), buffer_.data(), buffer_.data());
            return traits_type::eof();
        }
        file_offset_ += static_cast<std::uint64_t>(got);
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* destination, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            const std::streamsize buffered = egptr() - gptr();
            if (buffered > 0) {
                const std::streamsize take = std::min(buffered, count - done);
                std::memcpy(destination + done, gptr(), static_cast<std::size_t>(take));
                gbump(static_cast<int>(take));
                done += take;
                continue;
            }
            const auto rest = static_cast<std::uint64_t>(count - done);
            if (rest >= buffer_.size()) {
                if (!read_file_block(fd_, destination + done, rest, file_offset_)) {
                    return done;
                }
                file_offset_ += rest;
                return count;
            }
            if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
                break;
            }
        }
        return done;
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        const pos_type failed = pos_type(off_type(-1));
        if ((which & std::ios_base::in) == 0) {
            return failed;
        }
        const auto position = static_cast<off_type>(file_offset_) - (egptr() - gptr());
        off_type base = position;
        if (dir == std::ios_base::beg) {
            base = 0;
        } else if (dir == std::ios_base::end) {
            struct stat status {};
            if (::fstat(fd_, &status) != 0) {
                return failed;
            }
            base = static_cast<off_type>(status.st_size);
        } else if (offset == 0) {
            return pos_type(position); // tellg keeps the buffered bytes
        }
        if (offset < -base || offset > std::numeric_limits<off_type>::max() - base) {
            return failed;
        }
        const off_type target = base + offset;
        file_offset_ = static_cast<std::uint64_t>(target);
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        return pos_type(target);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    int fd_;
    std::uint64_t file_offset_ = 0; // the file position of egptr()
    std::array<char, kPageBytes> buffer_{};
};

// Output buffer over a new file. Small writes (header, dims, a sink's pieces) are
// gathered; a payload-sized write goes from the caller's memory straight to the file in
// pieces, and the disk is started on each piece so the final sync has little left to wait for.
class FileWriteBuf final : public std::streambuf {
public:
    explicit FileWriteBuf(int fd)
        : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kBufferBytes)) {
        setp(buffer_.get(), buffer_.get() + kBufferBytes);
    }

protected:
    int_type overflow(int_type ch) override {
        if (!flush_buffer()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* source, std::streamsize count) override {
        if (count < epptr() - pptr()) {
            std::memcpy(pptr(), source, static_cast<std::size_t>(count));
            pbump(static_cast<int>(count));
            return count;
        }
        if (!flush_buffer()) {
            return 0;
        }
        if (count < static_cast<std::streamsize>(kBufferBytes)) {
            std::memcpy(pptr(), source, static_cast<std::size_t>(count));
            pbump(static_cast<int>(count));
            return count;
        }
        auto rest = static_cast<std::uint64_t>(count);
        while (rest != 0) {
            const std::uint64_t piece = std::min(rest, kWritePieceBytes);
            if (!put(source, piece)) {
                return count - static_cast<std::streamsize>(rest);
            }
            source += piece;
            rest -= piece;
        }
        return count;
    }

    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    static constexpr std::uint64_t kBufferBytes = std::uint64_t{64} << 10;

    bool put(const char* source, std::uint64_t bytes) noexcept {
        if (!write_all(fd_, source, bytes)) {
            return false;
        }
        written_ += bytes;
        // Whole pages only, so no page under writeback is written again. A hint: a failure
        // here shows up in the sync that ends the save.
        const std::uint64_t complete = written_ / kPageBytes * kPageBytes;
        if (complete - started_ >= kWritePieceBytes) {
            (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(complete - started_),
                                    SYNC_FILE_RANGE_WRITE);
            started_ = complete;
        }
        return true;
    }

    bool flush_buffer() noexcept {
        const auto pending = static_cast<std::uint64_t>(pptr() - pbase());
        if (pending == 0) {
            return true;
        }
        const bool ok = put(pbase(), pending);
        setp(buffer_.get(), buffer_.get() + kBufferBytes);
        return ok;
    }

    int fd_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0; // bytes whose writeback has been started
    std::unique_ptr<char[]> buffer_;
};

// Reads the header into a new CPU tensor; `out` is replaced only once the payload is in.
void read_into_host(std::istream& in, Tensor& out, const serialization_detail::ParsedTensorHeader& parsed,
                    bool use_pinned) {
    const auto allocate_start = Clock::now();
    Tensor loaded = Tensor::empty(parsed.shape, Device::CPU, parsed.dtype, use_pinned);
    add_allocate_ms(allocate_start);

    const auto read_start = Clock::now();
    if (loaded.bytes() != 0) {
        void* destination = loaded.data_ptr();
        // A file buffer reads in parallel pieces that fault their own pages.
        if (loaded.bytes() >= kPrefaultBytes && dynamic_cast<FileReadBuf*>(in.rdbuf()) == nullptr) {
            touch_pages(destination, loaded.bytes());
        }
        serialization_detail::read_exact(in, destination, loaded.bytes(), "tensor payload");
    }
    add_read_ms(read_start);
    out = std::move(loaded);
}

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(const std::string& text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (bytes[i + k] & 0x3Fu);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Text that is not UTF-8 gives an empty path, which no file opens under.
std::filesystem::path path_from_utf8(const std::string& text) {
    if (!is_valid_utf8(text)) {
        return {};
    }
    return std::filesystem::path(text);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path sibling = target;
    sibling += fmt::format(".tmp-{}-{}", static_cast<long>(::getpid()),
                           counter.fetch_add(1, std::memory_order_relaxed));
    return sibling;
}

// Removes the temporary file unless the save completed.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!committed_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    void commit() noexcept { committed_ = true; }

private:
    std::filesystem::path path_;
    bool committed_ = false;
};

} // namespace

// --- descriptor, sinks and scopes --------------------------------------------------------

std::uint64_t TensorSerializationDescriptor::payload_bytes() const {
    const std::uint64_t element = record_element_size(static_cast<std::uint8_t>(dtype));
    const std::uint64_t count = shape.elements();
    if (element == 0 || (count != 0 && element > std::numeric_limits<std::uint64_t>::max() / count)) {
        throw std::overflow_error("Serialized tensor payload size overflows");
    }
    return count * element;
}

TensorSerializationSink::~TensorSerializationSink() = default;

TensorSerializationSinkScope::TensorSerializationSinkScope(TensorSerializationSink* sink) noexcept
    : previous_(t_current_sink) {
    t_current_sink = sink;
}

TensorSerializationSinkScope::~TensorSerializationSinkScope() {
    t_current_sink = previous_;
}

TensorSerializationSink* current_tensor_serialization_sink() noexcept {
    return t_current_sink;
}

// --- in-memory stream buffers ------------------------------------------------------------

ContiguousStreambuf::~ContiguousStreambuf() = default;

ByteSpanStreambuf::ByteSpanStreambuf(std::span<const std::byte> bytes) noexcept {
    // The get area is only read from: no put area, and putback of a different byte fails.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    setg(begin, begin, begin + bytes.size());
}

std::span<const std::byte> ByteSpanStreambuf::remaining() const {
    if (gptr() == nullptr || gptr() >= egptr()) {
        return {};
    }
    return {reinterpret_cast<const std::byte*>(gptr()), static_cast<std::size_t>(egptr() - gptr())};
}

ByteSpanStreambuf::pos_type ByteSpanStreambuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode which) {
    const pos_type failed = pos_type(off_type(-1));
    if ((which & std::ios_base::in) == 0) {
        return failed;
    }
    const off_type size = egptr() - eback();
    off_type base = 0;
    if (dir == std::ios_base::cur) {
        base = gptr() - eback();
    } else if (dir == std::ios_base::end) {
        base = size;
    }
    // Out-of-range targets fail without moving, including offsets that would overflow.
    if (offset < -base || offset > size - base) {
        return failed;
    }
    const off_type target = base + offset;
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

ByteSpanStreambuf::pos_type ByteSpanStreambuf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

std::streamsize ByteSpanStreambuf::showmanyc() {
    const std::streamsize left = egptr() - gptr();
    return left > 0 ? left : -1;
}

// --- writing -----------------------------------------------------------------------------

void serialize_tensor_with_descriptor(std::ostream& out, const Tensor& tensor,
                                      const TensorSerializationDescriptor& descriptor, const Tensor* alternate) {
    if (!tensor.is_valid()) {
        throw std::runtime_error("Cannot serialize invalid tensor");
    }

    const std::uint64_t rank = descriptor.shape.rank();
    std::array<std::byte, kTensorRecordHeaderBytes + 8 * MAX_TENSOR_RANK> header{};
    put_u32(header.data() + 0, kTensorRecordMagic);
    put_u32(header.data() + 4, kTensorRecordVersion);
    header[8] = static_cast<std::byte>(descriptor.dtype);
    header[9] = static_cast<std::byte>(descriptor.device);
    put_u16(header.data() + 10, static_cast<std::uint16_t>(rank & 0xFFFFu));
    put_u64(header.data() + 16, descriptor.shape.elements());
    for (std::uint64_t d = 0; d < rank; ++d) {
        put_u64(header.data() + kTensorRecordHeaderBytes + 8 * d, descriptor.shape.dims()[d]);
    }
    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(kTensorRecordHeaderBytes + 8 * rank));

    if (TensorSerializationSink* sink = t_current_sink; sink != nullptr) {
        sink->write_payload(out, tensor, alternate, descriptor);
        if (out.fail()) {
            throw std::runtime_error("Failed to write tensor through snapshot sink");
        }
        return;
    }
    if (descriptor.encoding != 0 || alternate != nullptr) {
        throw std::runtime_error("Alternate tensor encoding requires a serialization sink");
    }

    // A device tensor is read back once; a host tensor is written from its own storage.
    // Fresh handles throughout: assigning into a view would write through to its storage.
    const Tensor readback = tensor.device() == Device::CUDA ? tensor.to_pageable_host() : tensor;
    const Tensor host = readback.contiguous();
    if (host.dtype() != descriptor.dtype || !(host.shape() == descriptor.shape)) {
        throw std::runtime_error("Serialized tensor descriptor does not match source");
    }
    if (host.bytes() != 0) {
        out.write(static_cast<const char*>(host.data_ptr()), static_cast<std::streamsize>(host.bytes()));
    }
    if (out.fail()) {
        throw std::runtime_error("Failed to write tensor");
    }
}

std::ostream& operator<<(std::ostream& out, const Tensor& tensor) {
    TensorSerializationDescriptor descriptor;
    descriptor.shape = tensor.shape();
    descriptor.dtype = tensor.dtype();
    descriptor.device = tensor.device();
    serialize_tensor_with_descriptor(out, tensor, descriptor, nullptr);
    return out;
}

std::istream& operator>>(std::istream& in, Tensor& tensor) {
    serialization_detail::read_serialized_tensor(in, tensor, true);
    return in;
}

void save_tensor(const Tensor& tensor, const std::string& path) {
    const std::filesystem::path target = path_from_utf8(path);
    if (target.empty()) {
        throw std::runtime_error("Failed to open file: " + path);
    }
    const std::filesystem::path sibling = temporary_sibling(target);
    // O_EXCL: the sibling is ours alone, so removing it on failure cannot hit another file.
    FileDescriptor fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        throw std::runtime_error("Failed to open file: " + path);
    }
    TemporaryFile temporary(sibling);
    {
        FileWriteBuf buffer(fd.get());
        std::ostream out(&buffer);
        out << tensor;
        out.flush();
        if (out.fail()) {
            throw std::runtime_error("Failed to write file: " + path);
        }
    }
    // The record reaches the disk before it replaces the previous file.
    if (::fdatasync(fd.get()) != 0 || !fd.close()) {
        throw std::runtime_error("Failed to write file: " + path);
    }
    std::error_code error;
    std::filesystem::rename(temporary.path(), target, error);
    if (error) {
        throw std::runtime_error(fmt::format("Failed to write file: {} ({})", path, error.message()));
    }
    temporary.commit();
}

Tensor load_tensor(const std::string& path) {
    const std::filesystem::path source = path_from_utf8(path);
    const FileDescriptor fd(source.empty() ? -1 : ::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // A directory opens for reading but is no record file.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || S_ISDIR(status.st_mode)) {
        throw std::runtime_error("Failed to open file: " + path);
    }
    FileReadBuf buffer(fd.get());
    std::istream in(&buffer);
    Tensor tensor;
    in >> tensor;
    return tensor;
}

// --- reading -----------------------------------------------------------------------------

namespace serialization_detail {

TensorLoadTimingScope::TensorLoadTimingScope(TensorLoadTiming& timing) noexcept : previous_(t_current_timing) {
    t_current_timing = &timing;
}

TensorLoadTimingScope::~TensorLoadTimingScope() {
    t_current_timing = previous_;
}

TensorLoadTiming* current_tensor_load_timing() noexcept {
    return t_current_timing;
}

void read_exact(std::istream& in, void* destination, std::uint64_t bytes, const std::string& what) {
    if (bytes > kMaxStreamBytes) {
        throw std::runtime_error("Serialized " + what + " exceeds stream limits");
    }
    if (bytes == 0) {
        return;
    }
    in.read(static_cast<char*>(destination), static_cast<std::streamsize>(bytes));
    if (in.fail()) {
        throw std::runtime_error("Truncated serialized " + what);
    }
}

void require_remaining_bytes(std::istream& in, std::uint64_t bytes, const std::string& what) {
    const std::istream::pos_type unknown = std::istream::pos_type(std::istream::off_type(-1));
    const std::istream::pos_type start = in.tellg();
    if (start == unknown) {
        return;
    }
    in.seekg(0, std::ios_base::end);
    if (in.fail()) {
        in.clear();
        return;
    }
    const std::istream::pos_type end = in.tellg();
    in.clear();
    in.seekg(start);
    const bool back = !in.fail();
    if (back && end != unknown && end >= start &&
        static_cast<std::uint64_t>(std::streamoff(end) - std::streamoff(start)) >= bytes) {
        return;
    }
    throw std::runtime_error("Truncated serialized " + what);
}

ParsedTensorHeader read_tensor_header(std::istream& in) {
    std::array<std::byte, kTensorRecordHeaderBytes> header{};
    read_exact(in, header.data(), header.size(), "tensor header");

    if (get_le<std::uint32_t>(header.data() + 0) != kTensorRecordMagic) {
        throw std::runtime_error("Invalid tensor file: wrong magic number");
    }
    if (get_le<std::uint32_t>(header.data() + 4) != kTensorRecordVersion) {
        throw std::runtime_error("Unsupported tensor file version");
    }
    const auto dtype_code = static_cast<std::uint8_t>(header[8]);
    const auto device_code = static_cast<std::uint8_t>(header[9]);
    const auto rank = get_le<std::uint16_t>(header.data() + 10);
    const auto numel = get_le<std::uint64_t>(header.data() + 16);
    if (rank > MAX_TENSOR_RANK) {
        throw std::runtime_error("Invalid tensor file: rank exceeds supported maximum");
    }
    // UInt32 (code 6) is read like the other 4-byte types, so what the writer emits loads back.
    if (dtype_code > kMaxRecordDataTypeCode) {
        throw std::runtime_error("Invalid tensor file: unsupported dtype");
    }
    if (device_code > static_cast<std::uint8_t>(Device::CUDA)) {
        throw std::runtime_error("Invalid tensor file: unsupported device");
    }

    RankedDims dims;
    dims.rank = rank;
    std::uint64_t product = 1;
    for (std::uint16_t d = 0; d < rank; ++d) {
        std::array<std::byte, 8> word{};
        read_exact(in, word.data(), word.size(), "tensor dimension");
        const auto extent = get_le<std::uint64_t>(word.data());
        if (extent != 0 && product > std::numeric_limits<std::uint64_t>::max() / extent) {
            throw std::runtime_error("Invalid tensor file: shape element count overflows");
        }
        product *= extent;
        dims[d] = extent;
    }
    if (product != numel) {
        throw std::runtime_error("Shape elements mismatch");
    }

    const std::uint64_t element = record_element_size(dtype_code);
    if (numel != 0 && element > std::numeric_limits<std::uint64_t>::max() / numel) {
        throw std::runtime_error("Invalid tensor file: byte size overflows");
    }
    const std::uint64_t payload = numel * element;
    if (payload > kTensorRecordPayloadBudget) {
        throw std::runtime_error("Invalid tensor file: payload exceeds byte budget");
    }
    require_remaining_bytes(in, payload, "tensor payload");

    ParsedTensorHeader parsed;
    parsed.dtype = static_cast<DataType>(dtype_code);
    parsed.shape = TensorShape(dims);
    parsed.payload_bytes = payload;
    return parsed;
}

void read_serialized_tensor(std::istream& in, Tensor& out, bool use_pinned) {
    const ParsedTensorHeader parsed = read_tensor_header(in);
    read_into_host(in, out, parsed, use_pinned);
}

void read_serialized_tensor_pageable_if_large(std::istream& in, Tensor& out) {
    const ParsedTensorHeader parsed = read_tensor_header(in);
    read_into_host(in, out, parsed, parsed.payload_bytes < kTensorRecordPinnedLimit);
}

void read_serialized_tensor_device_from_span_or_host(std::istream& in, Tensor& out, cuda::Stream stream) {
    const ParsedTensorHeader parsed = read_tensor_header(in);
    auto* span_buffer = dynamic_cast<ContiguousStreambuf*>(in.rdbuf());
    if (span_buffer == nullptr) {
        read_into_host(in, out, parsed, parsed.payload_bytes < kTensorRecordPinnedLimit);
        return;
    }
    const std::span<const std::byte> remaining = span_buffer->remaining();
    if (remaining.size() < parsed.payload_bytes) {
        throw std::runtime_error("Truncated serialized tensor payload");
    }

    const auto allocate_start = Clock::now();
    Tensor loaded = Tensor::empty(parsed.shape, Device::CUDA, parsed.dtype, true);
    loaded.set_stream(stream);
    add_allocate_ms(allocate_start);

    const auto read_start = Clock::now();
    if (parsed.payload_bytes != 0) {
        constexpr const char* call_text =
            "cudaMemcpyAsync( loaded.data_ptr(), remaining.data(), static_cast<std::size_t>(parsed.payload_bytes), "
            "cudaMemcpyHostToDevice, stream)";
        void* destination = loaded.data_ptr();
        const auto call = detail::run_checked_cuda_call(call_text, stream, VNH_SOURCE_SITE(), [&] {
            return cuda::memcpy_async(destination, remaining.data(), static_cast<std::size_t>(parsed.payload_bytes),
                                      cuda::MemcpyKind::HostToDevice, stream);
        });
        if (!call.ok()) {
            report_cuda_check_failure(call.completion, call.state, call_text,
                                      fmt::format("while uploading serialized tensor payload shape={} dtype={} to CUDA",
                                                  parsed.shape.str(), dtype_name(parsed.dtype)),
                                      VNH_SOURCE_SITE());
        }
        // The block must not be reused before the copy queued on `stream` completes.
        loaded.record_stream(stream);
    }
    add_read_ms(read_start);

    skip_payload(in, parsed.payload_bytes);
    out = std::move(loaded);
}

void skip_serialized_tensor(std::istream& in) {
    const ParsedTensorHeader parsed = read_tensor_header(in);
    skip_payload(in, parsed.payload_bytes);
}

} // namespace serialization_detail

} // namespace vnh::core
