#include "core/tensor/tensor_serialization.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>

namespace {

using vnh::core::Device;
using vnh::core::DataType;
using vnh::core::Tensor;

Tensor filled(std::uint64_t elements, Device device) {
    Tensor tensor = Tensor::empty({elements}, Device::CPU, DataType::Float32, false);
    std::memset(tensor.data_ptr(), 0x3F, tensor.bytes());
    return device == Device::CPU ? tensor : tensor.to(Device::CUDA);
}

std::string record_of(const Tensor& tensor) {
    std::ostringstream out(std::ios::binary);
    out << tensor;
    return out.str();
}

// One stream reused across iterations, so the figure is the writer's and not the string's
// growth: payloads move in one block and should track a plain memcpy.
void BM_WriteHostRecord(benchmark::State& state) {
    const Tensor tensor = filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU);
    std::ostringstream out(std::ios::binary);
    for (auto _ : state) {
        out.seekp(0);
        out << tensor;
        benchmark::DoNotOptimize(out.tellp());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(tensor.bytes()));
}
BENCHMARK(BM_WriteHostRecord)->Arg(1 << 10)->Arg(1 << 20)->Arg(1 << 24);

// The record is copied into the stream once; each iteration rewinds it.
void BM_ReadHostRecord(benchmark::State& state) {
    const std::string record = record_of(filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU));
    std::istringstream in(record, std::ios::binary);
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        Tensor loaded;
        in >> loaded;
        benchmark::DoNotOptimize(loaded.numel());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_ReadHostRecord)->Arg(1 << 10)->Arg(1 << 20)->Arg(1 << 24);

// The span reader uploads without a host staging copy.
void BM_UploadFromSpan(benchmark::State& state) {
    const std::string record = record_of(filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU));
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(record.data()), record.size());
    for (auto _ : state) {
        vnh::core::ByteSpanStreambuf buffer(bytes);
        std::istream in(&buffer);
        Tensor loaded;
        vnh::core::serialization_detail::read_serialized_tensor_device_from_span_or_host(in, loaded, nullptr);
        benchmark::DoNotOptimize(loaded.numel());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_UploadFromSpan)->Arg(1 << 10)->Arg(1 << 20)->Arg(1 << 24);

void BM_SkipRecord(benchmark::State& state) {
    const std::string record = record_of(filled(1 << 20, Device::CPU));
    for (auto _ : state) {
        std::istringstream in(record, std::ios::binary);
        vnh::core::serialization_detail::skip_serialized_tensor(in);
        benchmark::DoNotOptimize(in.tellg());
    }
}
BENCHMARK(BM_SkipRecord);

// Stand-alone files on /tmp. Real time: the save waits for the disk (the record is synced
// before it replaces anything).
std::filesystem::path bench_file(const std::string& name) {
    return std::filesystem::path("/tmp") /
           ("vnh_tensor_serialization_bench_" + std::to_string(::getpid()) + "_" + name);
}

// A new file each time. Deleting the previous one is left out of the figure: with online
// discard that is the filesystem's work and can cost more than the save itself.
void BM_SaveFile(benchmark::State& state) {
    const Tensor tensor = filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU);
    const std::filesystem::path paths[2] = {bench_file("save_a.tensor"), bench_file("save_b.tensor")};
    std::uint64_t round = 0;
    for (auto _ : state) {
        vnh::core::save_tensor(tensor, paths[round % 2].string());
        state.PauseTiming();
        ++round;
        std::filesystem::remove(paths[round % 2]);
        state.ResumeTiming();
    }
    std::filesystem::remove(paths[0]);
    std::filesystem::remove(paths[1]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(tensor.bytes()));
}
BENCHMARK(BM_SaveFile)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

// The same path each time, as a checkpoint loop does: includes the filesystem releasing the
// replaced file.
void BM_SaveFileReplacing(benchmark::State& state) {
    const Tensor tensor = filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU);
    const std::filesystem::path path = bench_file("replace.tensor");
    for (auto _ : state) {
        vnh::core::save_tensor(tensor, path.string());
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(tensor.bytes()));
}
BENCHMARK(BM_SaveFileReplacing)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

// From the page cache into a new pinned tensor.
void BM_LoadFile(benchmark::State& state) {
    const Tensor tensor = filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU);
    const std::filesystem::path path = bench_file("load.tensor");
    vnh::core::save_tensor(tensor, path.string());
    for (auto _ : state) {
        const Tensor loaded = vnh::core::load_tensor(path.string());
        benchmark::DoNotOptimize(loaded.numel());
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(tensor.bytes()));
}
BENCHMARK(BM_LoadFile)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
