// JPEG and PNG decoding of a 4000 x 3000 photograph-like image, next to the Debian
// command-line decoders (djpeg, pngtopnm) run on the same files in the same process run.
// The fixtures are written once with cjpeg and pnmtopng from a generated PPM.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/image_io/image_codecs.hpp"
#include "core/image_io/image_loader.hpp"

extern char** environ;

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// Runs a program with stdout sent to `stdout_path`; true when it exits with 0.
bool run(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Fixtures {
    std::filesystem::path dir;
    std::filesystem::path jpeg;
    std::filesystem::path png;
    std::string error;

    Fixtures() {
        dir = std::filesystem::temp_directory_path() / ("vnh-image-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto ppm = dir / "photo.ppm";
        jpeg = dir / "photo.jpg";
        png = dir / "photo.png";
        {
            // Smooth shading, a few hard edges and fine grain, like a photograph.
            std::ofstream out(ppm, std::ios::binary);
            out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
            std::vector<unsigned char> row(static_cast<std::size_t>(kWidth) * 3);
            std::uint32_t state = 1;
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    state = state * 1664525u + 1013904223u;
                    const int grain = static_cast<int>((state >> 24) % 13) - 6;
                    const double shade = 0.5 + 0.5 * std::sin(x * 0.004) * std::cos(y * 0.003);
                    const bool band = ((x / 250) + (y / 300)) % 3 == 0;
                    const int base = static_cast<int>(shade * 200.0) + (band ? 40 : 0);
                    row[x * 3 + 0] = static_cast<unsigned char>(std::clamp(base + grain, 0, 255));
                    row[x * 3 + 1] = static_cast<unsigned char>(std::clamp(base * 3 / 4 + grain + (x % 97), 0, 255));
                    row[x * 3 + 2] = static_cast<unsigned char>(std::clamp(255 - base + grain, 0, 255));
                }
                out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
            }
        }
        if (!run({"cjpeg", "-quality", "90", "-outfile", jpeg.string(), ppm.string()})) {
            error = "cjpeg failed (libjpeg-turbo-progs)";
        } else if (!run({"pnmtopng", ppm.string()}, png.string())) {
            error = "pnmtopng failed (netpbm)";
        }
        std::filesystem::remove(ppm);
    }
    ~Fixtures() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const Fixtures& fixtures() {
    static const Fixtures instance;
    return instance;
}

bool ready(benchmark::State& state) {
    if (!fixtures().error.empty()) {
        state.SkipWithError(fixtures().error.c_str());
        return false;
    }
    return true;
}

void decode_into_rgb(benchmark::State& state, const std::filesystem::path& path, int max_side) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        vnh::core::DecodeTarget target;
        target.max_side = max_side;
        vnh::core::ImageLayout layout;
        std::string error;
        if (!vnh::core::decode_image_file_into(path, target, layout, error)) {
            state.SkipWithError(error.c_str());
        }
        benchmark::DoNotOptimize(target.buffer);
        std::free(target.buffer);
    }
}

// The same decode into one buffer reused across iterations: the decode without the cost
// of faulting in a fresh 36 MB block.
void decode_into_warm_buffer(benchmark::State& state, const std::filesystem::path& path) {
    if (!ready(state)) {
        return;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kWidth) * kHeight * 3, 0);
    for (auto _ : state) {
        vnh::core::DecodeTarget target;
        target.buffer = buffer.data();
        vnh::core::ImageLayout layout;
        std::string error;
        if (!vnh::core::decode_image_file_into(path, target, layout, error)) {
            state.SkipWithError(error.c_str());
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

void run_tool(benchmark::State& state, const std::vector<std::string>& argv) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        if (!run(argv)) {
            state.SkipWithError(("failed: " + argv[0]).c_str());
        }
    }
}

void load(benchmark::State& state, const std::filesystem::path& path, int resize_factor, int max_width) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        auto [pixels, width, height, channels] = vnh::core::load_image(path, resize_factor, max_width);
        benchmark::DoNotOptimize(pixels);
        vnh::core::free_image(pixels);
    }
}

// --- JPEG, full size ---
void BM_JpegDecodeFull(benchmark::State& state) { decode_into_rgb(state, fixtures().jpeg, 0); }
void BM_JpegDecodeFullWarmBuffer(benchmark::State& state) { decode_into_warm_buffer(state, fixtures().jpeg); }
void BM_JpegLoadImageFull(benchmark::State& state) { load(state, fixtures().jpeg, 1, 0); }
void BM_JpegDjpegFull(benchmark::State& state) {
    run_tool(state, {"djpeg", "-outfile", "/dev/null", fixtures().jpeg.string()});
}

// --- JPEG, reduced size (1000 x 750) ---
void BM_JpegDecodeQuarter(benchmark::State& state) { decode_into_rgb(state, fixtures().jpeg, 1000); }
void BM_JpegThumbnail1000(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        auto [pixels, width, height, channels] = vnh::core::load_image_thumbnail(fixtures().jpeg, 1000, nullptr);
        benchmark::DoNotOptimize(pixels);
        vnh::core::free_image(pixels);
    }
}
void BM_JpegLoadImageFactor4(benchmark::State& state) { load(state, fixtures().jpeg, 4, 0); }
void BM_JpegLoadImageMaxWidth1000(benchmark::State& state) { load(state, fixtures().jpeg, -1, 1000); }
void BM_JpegDjpegQuarter(benchmark::State& state) {
    run_tool(state, {"djpeg", "-scale", "1/4", "-outfile", "/dev/null", fixtures().jpeg.string()});
}

// --- PNG ---
void BM_PngDecode(benchmark::State& state) { decode_into_rgb(state, fixtures().png, 0); }
void BM_PngLoadImage(benchmark::State& state) { load(state, fixtures().png, 1, 0); }
void BM_PngPngtopnm(benchmark::State& state) { run_tool(state, {"pngtopnm", fixtures().png.string()}); }

} // namespace

// The machine is shared: report the fastest of several repetitions next to the mean.
double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
#define IMAGE_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest)

IMAGE_BENCH(BM_JpegDecodeFull);
IMAGE_BENCH(BM_JpegDecodeFullWarmBuffer);
IMAGE_BENCH(BM_JpegLoadImageFull);
IMAGE_BENCH(BM_JpegDjpegFull);
IMAGE_BENCH(BM_JpegDecodeQuarter);
IMAGE_BENCH(BM_JpegThumbnail1000);
IMAGE_BENCH(BM_JpegLoadImageFactor4);
IMAGE_BENCH(BM_JpegLoadImageMaxWidth1000);
IMAGE_BENCH(BM_JpegDjpegQuarter);
IMAGE_BENCH(BM_PngDecode);
IMAGE_BENCH(BM_PngLoadImage);
IMAGE_BENCH(BM_PngPngtopnm);

BENCHMARK_MAIN();
