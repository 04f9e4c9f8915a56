#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/error.hpp"
#include "core/error_reporter.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_event_pool.hpp"

// The library stamp lets a program refuse to run against a splatcore built from other
// sources or settings. Both sides compute it from the same header at compile time, so a
// program and the library agree exactly when they were compiled with the same interface
// revision, compiler, standard-library ABI and type layouts.
extern "C" {
// The library's stamp: 64 lower-case hexadecimal characters, never null.
VNH_CORE_API const char* vnh_core_abi_stamp();
// True when candidate equals the library's stamp byte for byte; false for null.
VNH_CORE_API bool vnh_core_abi_matches(const char* candidate);
}

namespace vnh::core::abi {

// Bump whenever an exported signature or an exported type's layout changes in a way the
// size list below cannot see.
inline constexpr std::uint64_t kInterfaceRevision = 1;

// Compile-time SHA-256, enough to hash the stamp's descriptor.
class Sha256 {
public:
    constexpr void update(std::string_view bytes) {
        for (char c : bytes) {
            put(static_cast<std::uint8_t>(c));
        }
    }

    constexpr void update(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            put(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    constexpr std::array<std::uint8_t, 32> finish() {
        const std::uint64_t bit_length = length_ * 8;
        put(0x80);
        while (fill_ != 56) {
            put(0);
        }
        for (int i = 7; i >= 0; --i) {
            put(static_cast<std::uint8_t>(bit_length >> (8 * i)));
        }
        std::array<std::uint8_t, 32> digest{};
        for (std::size_t i = 0; i < 8; ++i) {
            for (std::size_t b = 0; b < 4; ++b) {
                digest[i * 4 + b] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * b));
            }
        }
        return digest;
    }

private:
    static constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    constexpr void put(std::uint8_t byte) {
        block_[fill_++] = byte;
        ++length_;
        if (fill_ == 64) {
            compress();
            fill_ = 0;
        }
    }

    constexpr void compress() {
        constexpr std::array<std::uint32_t, 64> k = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::array<std::uint32_t, 64> w{};
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
                   (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
        }
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = state_;
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const std::uint32_t t2 = s0 + maj;
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (std::size_t i = 0; i < 8; ++i) {
            state_[i] += v[i];
        }
    }

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t length_ = 0;
};

constexpr std::array<char, 65> to_hex_text(const std::array<std::uint8_t, 32>& digest) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::array<char, 65> text{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    text[64] = '\0';
    return text;
}

template <class T>
constexpr void add_layout(Sha256& hash, std::string_view name) {
    hash.update(name);
    hash.update(std::uint64_t{sizeof(T)});
    hash.update(std::uint64_t{alignof(T)});
}

// Everything that decides whether code compiled against these headers can share objects
// with the library: compiler, language and library ABI switches, and boundary layouts.
constexpr std::array<char, 65> compute_stamp() {
    Sha256 hash;
    hash.update("vnh-core-abi");
    hash.update(kInterfaceRevision);
    hash.update(__VERSION__);
    hash.update(static_cast<std::uint64_t>(__cplusplus));
    hash.update(static_cast<std::uint64_t>(__GXX_ABI_VERSION));
#ifdef _GLIBCXX_USE_CXX11_ABI
    hash.update(static_cast<std::uint64_t>(_GLIBCXX_USE_CXX11_ABI));
#endif
#ifdef _GLIBCXX_DEBUG
    hash.update("glibcxx-debug");
#endif
#ifdef _GLIBCXX_ASSERTIONS
    hash.update("glibcxx-assertions");
#endif
#ifdef __SANITIZE_ADDRESS__
    hash.update("asan");
#endif
#ifdef __SANITIZE_THREAD__
    hash.update("tsan");
#endif
    add_layout<void*>(hash, "pointer");
    add_layout<long double>(hash, "long double");
    add_layout<std::string>(hash, "std::string");
    add_layout<std::string_view>(hash, "std::string_view");
    add_layout<std::vector<int>>(hash, "std::vector");
    add_layout<std::optional<std::string>>(hash, "std::optional<std::string>");
    add_layout<std::function<void()>>(hash, "std::function");
    add_layout<std::shared_ptr<int>>(hash, "std::shared_ptr");
    add_layout<std::mutex>(hash, "std::mutex");
    add_layout<SourceSite>(hash, "SourceSite");
    add_layout<Error>(hash, "Error");
    add_layout<ErrorInit>(hash, "ErrorInit");
    add_layout<ErrorFrame>(hash, "ErrorFrame");
    add_layout<NativeError>(hash, "NativeError");
    add_layout<SmallFields>(hash, "SmallFields");
    add_layout<Exception>(hash, "Exception");
    add_layout<FailureReport>(hash, "FailureReport");
    add_layout<CudaCheckState>(hash, "CudaCheckState");
    add_layout<CudaCheckCompletion>(hash, "CudaCheckCompletion");
    add_layout<CudaBreadcrumb>(hash, "CudaBreadcrumb");
    add_layout<CudaAwaitTicket>(hash, "CudaAwaitTicket");
    add_layout<CudaFailureSeed>(hash, "CudaFailureSeed");
    add_layout<ParsedDiagnosticModes>(hash, "ParsedDiagnosticModes");
    add_layout<CudaEventPool::Stats>(hash, "CudaEventPool::Stats");
    add_layout<cuda::PointerAttributes>(hash, "cuda::PointerAttributes");
    add_layout<cuda::DeviceProp>(hash, "cuda::DeviceProp");
    add_layout<cuda::LaunchConfig>(hash, "cuda::LaunchConfig");
    return to_hex_text(hash.finish());
}

// The stamp as this translation unit sees it; programs pass it to vnh_core_abi_matches.
inline constexpr std::array<char, 65> kCompiledStamp = compute_stamp();

constexpr const char* compiled_stamp() { return kCompiledStamp.data(); }

}  // namespace vnh::core::abi
