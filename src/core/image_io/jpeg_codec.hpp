#pragma once

// JPEG through libjpeg (version-62 interface), and the error record that the JPEG
// reader and writer share.
//
// libjpeg reports errors by calling `jpeg_error_exit`, which longjmps back to the
// setjmp in `JpegErrorRecord::jump`. A longjmp that skips a live object with a
// destructor is undefined behaviour, so every function that calls setjmp is a plain
// stage: its locals are trivially destructible, it calls only libjpeg (and code that
// returns before libjpeg can jump), and it reports the jump by returning false. Vectors,
// strings and RAII owners live in the stage's caller, which never sees a jump.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <jpeglib.h>

#include "core/image_io/image_codecs.hpp"

namespace vnh::core {

struct JpegErrorRecord {
    jpeg_error_mgr manager;         // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];  // the library's longest message, NUL-terminated
};

// Formats the library's current message into the record and longjmps to `jump`.
[[noreturn]] void jpeg_error_exit(j_common_ptr info) noexcept;

// The library's standard manager with its error exit replaced; returns the manager to
// store in the compressor's or decompressor's `err`. Warnings keep the default handling.
jpeg_error_mgr* init_jpeg_error_record(JpegErrorRecord& record) noexcept;

// "<base>" or "<base>: <library message>" when the record holds one.
[[nodiscard]] std::string jpeg_failure_text(std::string_view base, const JpegErrorRecord& record);

[[nodiscard]] bool decode_jpeg_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out,
                                      std::string& error);
[[nodiscard]] bool decode_jpeg_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                                         std::string& error);
[[nodiscard]] bool decode_jpeg_memory_into(const std::uint8_t* data, std::size_t size, DecodeTarget& target,
                                           ImageLayout& out, std::string& error);
[[nodiscard]] bool probe_jpeg_file(const std::filesystem::path& path, ImageLayout& out, std::string& error);
[[nodiscard]] bool probe_jpeg_memory(const std::uint8_t* data, std::size_t size, ImageLayout& out,
                                     std::string& error);

} // namespace vnh::core
