// Thumbnail loading: the EXIF thumbnail of a JPEG, its size rule, and damaged or hostile
// EXIF blocks, which must fall back to the full image without harm.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/image_io/image_loader.hpp"
#include "core/image_io/image_test_support.hpp"

namespace vnh::core {
namespace {

using testing::Owned;
using testing::ScratchDir;

// Layout of the EXIF block written below (offsets within the TIFF block):
//   0 header, 8 first directory (one entry), 22 link to the second directory,
//   26 second directory (two LONG entries: thumbnail offset and length), 52 end link,
//   56 thumbnail bytes.
struct ExifFixture {
    bool big_endian = false;
    const char* byte_order = nullptr;         // overrides "II"/"MM"
    std::optional<std::uint32_t> first_directory;
    std::uint16_t first_count = 1;
    std::optional<std::uint32_t> second_directory;
    std::optional<std::uint16_t> second_count;
    std::uint16_t entry_type = 4;
    std::optional<std::uint32_t> thumbnail_offset;
    std::optional<std::uint32_t> thumbnail_length;
    bool break_thumbnail_signature = false;
    std::optional<std::uint16_t> segment_length;  // the APP1 length field
    bool truncate_tiff_block = false;
};

class ExifWriter {
public:
    explicit ExifWriter(bool big_endian) : big_endian_(big_endian) {}
    void u16(std::uint16_t v) {
        if (big_endian_) {
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        } else {
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        }
    }
    void u32(std::uint32_t v) {
        if (big_endian_) {
            u16(static_cast<std::uint16_t>(v >> 16));
            u16(static_cast<std::uint16_t>(v));
        } else {
            u16(static_cast<std::uint16_t>(v));
            u16(static_cast<std::uint16_t>(v >> 16));
        }
    }
    void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(1);
        u32(value);
    }
    std::vector<std::uint8_t> bytes;

private:
    bool big_endian_;
};

std::vector<std::uint8_t> with_exif_thumbnail(const std::vector<std::uint8_t>& jpeg, std::vector<std::uint8_t> thumbnail,
                                              const ExifFixture& fixture) {
    if (fixture.break_thumbnail_signature) {
        thumbnail[1] = 0x00;
    }
    ExifWriter tiff(fixture.big_endian);
    const char* order = fixture.byte_order != nullptr ? fixture.byte_order : (fixture.big_endian ? "MM" : "II");
    tiff.bytes.insert(tiff.bytes.end(), {static_cast<std::uint8_t>(order[0]), static_cast<std::uint8_t>(order[1])});
    tiff.u16(42);
    tiff.u32(fixture.first_directory.value_or(8));
    tiff.u16(fixture.first_count);
    tiff.entry(0x0112, 3, 1);  // orientation
    tiff.u32(fixture.second_directory.value_or(26));
    tiff.u16(fixture.second_count.value_or(2));
    tiff.entry(0x0201, fixture.entry_type, fixture.thumbnail_offset.value_or(56));
    tiff.entry(0x0202, fixture.entry_type, fixture.thumbnail_length.value_or(static_cast<std::uint32_t>(thumbnail.size())));
    tiff.u32(0);
    tiff.bytes.insert(tiff.bytes.end(), thumbnail.begin(), thumbnail.end());
    if (fixture.truncate_tiff_block) {
        tiff.bytes.resize(6);
    }

    std::vector<std::uint8_t> payload{'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.bytes.begin(), tiff.bytes.end());
    const auto length = fixture.segment_length.value_or(static_cast<std::uint16_t>(payload.size() + 2));
    std::vector<std::uint8_t> out{0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

class Thumbnails : public ::testing::Test {
protected:
    void SetUp() override {
        const auto main = dir / "main.jpg";
        ASSERT_EQ(testing::oracle_pattern(main, "JPEG", "RGB", 640, 480, {"quality=80"}), "");
        main_jpeg = testing::read_bytes(main);
        // A pure red thumbnail, easy to tell apart from the pattern.
        std::vector<std::uint8_t> red(160 * 120 * 3, 0);
        for (std::size_t i = 0; i < red.size(); i += 3) {
            red[i] = 255;
        }
        const auto thumb = dir / "thumb.jpg";
        ASSERT_EQ(testing::oracle_encode(dir, red, thumb, "JPEG", "RGB", 160, 120, {"quality=95"}), "");
        thumbnail = testing::read_bytes(thumb);
    }

    std::filesystem::path write(const std::string& name, const ExifFixture& fixture) {
        const auto path = dir / name;
        testing::write_bytes(path, with_exif_thumbnail(main_jpeg, thumbnail, fixture));
        return path;
    }

    ScratchDir dir;
    std::vector<std::uint8_t> main_jpeg;
    std::vector<std::uint8_t> thumbnail;
};

struct Loaded {
    Owned<unsigned char> pixels;
    int width = 0;
    int height = 0;
    int channels = 0;
};

Loaded thumbnail_of(const std::filesystem::path& path, int max_width, bool* used) {
    auto [pixels, width, height, channels] = load_image_thumbnail(path, max_width, used);
    return Loaded{Owned<unsigned char>(pixels), width, height, channels};
}

bool is_red(const unsigned char* rgb) { return rgb[0] > 240 && rgb[1] < 15 && rgb[2] < 15; }

TEST_F(Thumbnails, LargeEnoughExifThumbnailIsUsed) {
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "MM" : "II");
        ExifFixture fixture;
        fixture.big_endian = big_endian;
        const auto path = write(big_endian ? "mm.jpg" : "ii.JPG", fixture);
        bool used = false;
        const Loaded loaded = thumbnail_of(path, 128, &used);
        EXPECT_TRUE(used);
        EXPECT_EQ(loaded.width, 128);
        EXPECT_EQ(loaded.height, 96);
        EXPECT_EQ(loaded.channels, 3);
        EXPECT_TRUE(is_red(loaded.pixels.get() + (48 * 128 + 64) * 3));
    }
}

TEST_F(Thumbnails, SmallThumbnailFallsBackToAReducedDecode) {
    const auto path = write("small.jpg", ExifFixture{});
    bool used = true;
    const Loaded loaded = thumbnail_of(path, 256, &used);
    EXPECT_FALSE(used);
    // 640 x 480 decodes at 1/4 (160 x 120), which already fits 256.
    EXPECT_EQ(loaded.width, 160);
    EXPECT_EQ(loaded.height, 120);
    EXPECT_FALSE(is_red(loaded.pixels.get()));

    // The first of 1/1, 1/2, 1/4, 1/8 that fits: 640 / 2 = 320 misses 300, 1/4 fits.
    const Loaded bounded = thumbnail_of(dir / "main.jpg", 300, nullptr);
    EXPECT_EQ(bounded.width, 160);
    EXPECT_EQ(bounded.height, 120);
    const Loaded exact = thumbnail_of(dir / "main.jpg", 320, nullptr);
    EXPECT_EQ(exact.width, 320);
    EXPECT_EQ(exact.height, 240);
}

TEST_F(Thumbnails, PngNeverUsesAThumbnail) {
    const auto path = dir / "plain.png";
    ASSERT_EQ(testing::oracle_pattern(path, "PNG", "RGB", 200, 100), "");
    bool used = true;
    const Loaded loaded = thumbnail_of(path, 50, &used);
    EXPECT_FALSE(used);
    EXPECT_EQ(loaded.width, 50);
    EXPECT_EQ(loaded.height, 25);
}

TEST_F(Thumbnails, DamagedOrHostileExifFallsBackToTheFullImage) {
    struct Case {
        const char* name;
        ExifFixture fixture;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto&& edit) {
        ExifFixture fixture;
        edit(fixture);
        cases.push_back({name, fixture});
    };
    add("thumbnail without FF D8", [](ExifFixture& s) { s.break_thumbnail_signature = true; });
    add("unknown byte order", [](ExifFixture& s) { s.byte_order = "XY"; });
    add("first directory far outside", [](ExifFixture& s) { s.first_directory = 0xFFFFFFFFu; });
    add("first directory count runs outside", [](ExifFixture& s) { s.first_count = 0xFFFF; });
    add("no second directory", [](ExifFixture& s) { s.second_directory = 0; });
    add("second directory outside", [](ExifFixture& s) { s.second_directory = 0xFFFFFFF0u; });
    add("empty second directory", [](ExifFixture& s) { s.second_count = 0; });
    add("second directory entries run outside", [](ExifFixture& s) { s.second_count = 0x4000; });
    add("entries are not LONG", [](ExifFixture& s) { s.entry_type = 3; });
    add("zero length", [](ExifFixture& s) { s.thumbnail_length = 0; });
    // offset + length wraps to a small number in 32 bits.
    add("offset plus length wraps", [](ExifFixture& s) {
        s.thumbnail_offset = 0xFFFFFFF0u;
        s.thumbnail_length = 0x20;
    });
    add("length past the block", [](ExifFixture& s) { s.thumbnail_length = 0x7FFFFFFFu; });
    add("offset past the block", [](ExifFixture& s) { s.thumbnail_offset = 0x00100000u; });
    add("tiff block shorter than 8 bytes", [](ExifFixture& s) { s.truncate_tiff_block = true; });
    add("segment length below 2", [](ExifFixture& s) { s.segment_length = 1; });

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto path = write("hostile-" + std::to_string(i) + ".jpg", cases[i].fixture);
        bool used = true;
        try {
            // The full image at 1/8 scale: 640 / 4 = 160 misses 128.
            const Loaded loaded = thumbnail_of(path, 128, &used);
            EXPECT_EQ(loaded.width, 80);
            EXPECT_EQ(loaded.height, 60);
            EXPECT_FALSE(is_red(loaded.pixels.get()));
        } catch (const std::runtime_error& e) {
            // A segment that breaks the JPEG itself may make the full decode fail, cleanly.
            EXPECT_TRUE(std::string(e.what()).starts_with("Load failed: " + path.string())) << e.what();
        }
        EXPECT_FALSE(used);
    }
}

TEST_F(Thumbnails, SegmentRunningPastTheFileIsIgnored) {
    ExifFixture fixture;
    fixture.segment_length = 0xFFFF;  // longer than the whole file
    const auto path = write("long-segment.jpg", fixture);
    bool used = true;
    EXPECT_THROW((void)thumbnail_of(path, 128, &used), std::runtime_error);
    EXPECT_FALSE(used);
}

} // namespace
} // namespace vnh::core
