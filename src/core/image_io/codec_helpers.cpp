#include "core/image_io/codec_helpers.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/path_text.hpp"

namespace vnh::core {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

bool starts_with(ByteSpan bytes, const char* prefix, std::size_t length) noexcept {
    return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}

} // namespace

void* malloc_pixels(std::size_t bytes) noexcept {
    void* block = std::malloc(bytes);
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (block != nullptr && bytes >= 2 * kHugePage) {
        const auto begin = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
        if (last > first) {
            (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint only
        }
    }
    return block;
}

std::string lowercase_extension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension;
}

bool read_file_bytes(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    if (fseeko(file.get(), 0, SEEK_END) != 0) {
        error = "Could not read file " + path_to_utf8(path);
        return false;
    }
    const off_t size = ftello(file.get());
    if (size < 0 || fseeko(file.get(), 0, SEEK_SET) != 0) {
        error = "Could not read file " + path_to_utf8(path);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        error = "Could not read file " + path_to_utf8(path);
        return false;
    }
    return true;
}

bool read_file_head(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    bytes.resize(32);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (stream.bad()) {
        error = "Could not read file " + path_to_utf8(path);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    return true;
}

bool has_jpeg_signature(ByteSpan bytes) noexcept { return starts_with(bytes, "\xFF\xD8", 2); }

bool has_png_signature(ByteSpan bytes) noexcept { return starts_with(bytes, "\x89PNG\r\n\x1A\n", 8); }

bool has_webp_signature(ByteSpan bytes) noexcept {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
           std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

bool has_tiff_signature(ByteSpan bytes) noexcept {
    return starts_with(bytes, "II*\0", 4) || starts_with(bytes, "MM\0*", 4);
}

bool has_exr_signature(ByteSpan bytes) noexcept { return starts_with(bytes, "\x76\x2F\x31\x01", 4); }

bool has_radiance_signature(ByteSpan bytes) noexcept {
    return bytes.size() >= 10 && (starts_with(bytes, "#?RADIANCE", 10) || starts_with(bytes, "#?RGBE", 6));
}

bool has_bmp_signature(ByteSpan bytes) noexcept { return starts_with(bytes, "BM", 2); }

} // namespace vnh::core
