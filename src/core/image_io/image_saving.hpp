#pragma once

// Saving tensors and plain 8-bit buffers as JPEG, PNG or TIFF files, the format chosen by
// the path's extension in any letter case (".jpg", ".jpeg", ".png", ".tif", ".tiff").
//
// Every tensor path goes through one form, the prepared image: rank 3 [height, width,
// channels], UInt8, on the CPU, contiguous, 1 to 4 channels. Float images in [0, 1] are
// stored as floor(clamp(v, 0, 1) * 255 + 0.5); a rank-4 tensor is taken as a batch of one
// and a rank-3 tensor whose first dimension is at most 4 as channels-first.
//
// The tensor functions throw std::runtime_error; the buffer functions return false.
// Files are replaced atomically (see image_writers.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/export.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// JPEG quality of every save that does not take one.
inline constexpr int DEFAULT_JPEG_QUALITY = 95;
// PNG compression level of the tensor saves and save_img_data.
inline constexpr int DEFAULT_PNG_COMPRESSION = 6;

// A float image as its 8-bit prepared form, then written (JPEG quality 95).
VNH_CORE_API void save_image(const std::filesystem::path& path, Tensor image,
                             const std::optional<std::string>& comment = std::nullopt);

// Several images joined left to right (`horizontal`) or top to bottom, with white
// separators `separator_width` wide between them; the sides not joined must agree.
VNH_CORE_API void save_image(const std::filesystem::path& path, const std::vector<Tensor>& images, bool horizontal,
                             int separator_width, const std::optional<std::string>& comment = std::nullopt);

// An image whose values are bytes already: no scaling, values converted to UInt8 as they
// are. A rank-3 tensor is taken as channels-first only when its first dimension is at
// most 4 and its last greater than 4.
VNH_CORE_API void save_image_u8(const std::filesystem::path& path, Tensor image, int quality,
                                const std::optional<std::string>& comment = std::nullopt);

// (data, width, height, channels) as the 8-bit loaders return it; false for bad input,
// an unsupported extension or channel count, or a failed write. Never throws for bad input.
[[nodiscard]] VNH_CORE_API bool save_img_data(const std::filesystem::path& path,
                                              const std::tuple<unsigned char*, int, int, int>& image);

// A raw buffer as PNG with the caller's bit depth (8, or 16 little-endian) and compression.
[[nodiscard]] VNH_CORE_API bool save_png(const std::filesystem::path& path, const void* data, int width, int height,
                                         int channels, int bit_depth, int compression_level);

// ---- steps shared with the background saver -------------------------------------------

// The prepared image of a float image (see above). A tensor the preparation cannot shape
// (invalid, rank 2, rank 5 and more) comes back unshaped and is refused when written.
[[nodiscard]] VNH_CORE_API Tensor prepare_image_u8(Tensor image);

// The prepared images joined into one; throws "No images provided" for an empty list.
[[nodiscard]] VNH_CORE_API Tensor combine_images(const std::vector<Tensor>& images, bool horizontal,
                                                 int separator_width);

// Writes a prepared image; throws for any other form, an unknown extension or a failed write.
VNH_CORE_API void write_prepared_image(const std::filesystem::path& path, const Tensor& image, int quality,
                                       const std::optional<std::string>& comment);

} // namespace vnh::core
