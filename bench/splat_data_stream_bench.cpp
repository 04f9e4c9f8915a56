// Stream write and read of a 1M-Gaussian degree-3 model (236 bytes per Gaussian on the
// stream). Figures are bytes of the stream per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/splat_data.hpp"
#include "core/tensor/tensor_serialization.hpp"

namespace {

using vnh::core::ByteSpanStreambuf;
using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::SplatData;
using vnh::core::Tensor;
using vnh::core::TensorShape;

constexpr std::uint64_t kGaussians = 1'000'000;

Tensor random_tensor(const TensorShape& shape, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(shape.elements());
    for (float& v : values) {
        v = dist(rng);
    }
    return Tensor::from_vector(values, shape, Device::CUDA);
}

// Swizzled float32 storage, as training keeps it with value quantisation off.
SplatData& model() {
    static SplatData instance = [] {
        vnh::core::sh_value_quant::set_enabled_for_testing(false);
        std::mt19937 rng(1);
        const std::uint64_t n = kGaussians;
        SplatData m(3, random_tensor(TensorShape{n, 3}, rng), random_tensor(TensorShape{n, 1, 3}, rng),
                    random_tensor(TensorShape{n, 15, 3}, rng), random_tensor(TensorShape{n, 3}, rng),
                    random_tensor(TensorShape{n, 4}, rng), random_tensor(TensorShape{n, 1}, rng), 1.0f);
        m.set_frozen_ranges({{0, 1000}});
        return m;
    }();
    return instance;
}

const std::string& stream_bytes() {
    static const std::string bytes = [] {
        std::ostringstream out(std::ios::binary);
        model().serialize(out);
        return out.str();
    }();
    return bytes;
}

// An output buffer sized once and rewound every iteration.
class MemoryOut : public std::streambuf {
public:
    explicit MemoryOut(std::size_t capacity) : bytes_(capacity) { rewind(); }
    void rewind() { setp(bytes_.data(), bytes_.data() + bytes_.size()); }
    [[nodiscard]] std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    std::vector<char> bytes_;
};

// Gives its bytes in 64 KiB pieces and cannot tell its position, like a pipe.
class PipeIn : public std::streambuf {
public:
    explicit PipeIn(const std::string& bytes) : bytes_(bytes) {}

protected:
    int_type underflow() override {
        if (position_ >= bytes_.size()) {
            return traits_type::eof();
        }
        const std::size_t take = std::min<std::size_t>(64 << 10, bytes_.size() - position_);
        char* begin = const_cast<char*>(bytes_.data()) + position_;
        position_ += take;
        setg(begin, begin, begin + take);
        return traits_type::to_int_type(*begin);
    }
    std::streamsize xsgetn(char* s, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            if (gptr() == egptr() && underflow() == traits_type::eof()) {
                break;
            }
            const std::streamsize take = std::min<std::streamsize>(count - done, egptr() - gptr());
            std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
            gbump(static_cast<int>(take));
            done += take;
        }
        return done;
    }

private:
    const std::string& bytes_;
    std::size_t position_ = 0;
};

void set_throughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream_bytes().size()));
}

void BM_SerializeToMemory(benchmark::State& state) {
    const SplatData& m = model();
    MemoryOut buffer(stream_bytes().size() + 4096);
    std::ostream out(&buffer);
    for (auto _ : state) {
        buffer.rewind();
        m.serialize(out);
        benchmark::DoNotOptimize(buffer.written());
    }
    set_throughput(state);
}
BENCHMARK(BM_SerializeToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fast path: payloads go from the memory block straight to the device.
void BM_DeserializeFromMemoryBlock(benchmark::State& state) {
    const std::string& bytes = stream_bytes();
    for (auto _ : state) {
        ByteSpanStreambuf buffer({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
        std::istream in(&buffer);
        SplatData loaded;
        loaded.deserialize(in);
        benchmark::DoNotOptimize(loaded.size());
    }
    set_throughput(state);
}
BENCHMARK(BM_DeserializeFromMemoryBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// A seekable stream: payloads through host staging.
void BM_DeserializeFromStringStream(benchmark::State& state) {
    std::istringstream in(stream_bytes(), std::ios::binary);
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        SplatData loaded;
        loaded.deserialize(in);
        benchmark::DoNotOptimize(loaded.size());
    }
    set_throughput(state);
}
BENCHMARK(BM_DeserializeFromStringStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stream of unknown length: records checked on their headers, payloads read in pieces.
void BM_DeserializeFromPipe(benchmark::State& state) {
    for (auto _ : state) {
        PipeIn pipe(stream_bytes());
        std::istream in(&pipe);
        SplatData loaded;
        loaded.deserialize(in);
        benchmark::DoNotOptimize(loaded.size());
    }
    set_throughput(state);
}
BENCHMARK(BM_DeserializeFromPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkipSerialized(benchmark::State& state) {
    std::istringstream in(stream_bytes(), std::ios::binary);
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        SplatData::skip_serialized(in);
        benchmark::DoNotOptimize(in.tellg());
    }
    set_throughput(state);
}
BENCHMARK(BM_SkipSerialized)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
