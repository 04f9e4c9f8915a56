#include "core/tensor/tensor_serialization.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Payloads move in one block: throughput should track a plain memcpy of the payload.
void BM_WriteHostRecord(benchmark::State& state) {
    const Tensor tensor = filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU);
    for (auto _ : state) {
        std::ostringstream out(std::ios::binary);
        out << tensor;
        benchmark::DoNotOptimize(out.tellp());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(tensor.bytes()));
}
BENCHMARK(BM_WriteHostRecord)->Arg(1 << 10)->Arg(1 << 20)->Arg(1 << 24);

void BM_ReadHostRecord(benchmark::State& state) {
    const std::string record = record_of(filled(static_cast<std::uint64_t>(state.range(0)), Device::CPU));
    for (auto _ : state) {
        std::istringstream in(record, std::ios::binary);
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

} // namespace

BENCHMARK_MAIN();
