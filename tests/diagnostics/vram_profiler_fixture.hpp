#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/vram_profiler.hpp"

namespace vnh::diagnostics::test {

inline constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// A clock the tests move by hand; starts well away from 0, which the profiler reads
// as "no iteration yet".
inline std::atomic<std::int64_t> g_fake_now_ns{1'000'000'000};

inline std::int64_t fake_clock() noexcept { return g_fake_now_ns.load(); }

inline void advance_ms(double ms) { g_fake_now_ns += static_cast<std::int64_t>(ms * 1'000'000.0); }

// Leaves the process-wide profiler off and reset, with the real clock, before and
// after each test, so tests run in one program do not see each other's records.
class VramProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        VramProfiler::setClockForTesting(nullptr);
        profiler().setEnabled(false);
    }

    void TearDown() override {
        VramProfiler::setClockForTesting(nullptr);
        profiler().setEnabled(false);
    }

    static VramProfiler& profiler() { return VramProfiler::instance(); }

    static void useFakeClock() { VramProfiler::setClockForTesting(&fake_clock); }

    static std::uint64_t generation() { return profiler().snapshot().generation; }
};

inline const VramLabelRecord* find_label(const VramProfilerSnapshot& snap, std::string_view scope,
                                         std::string_view label, VramLabelKind kind = VramLabelKind::Tracked) {
    const auto it = std::find_if(snap.labels.begin(), snap.labels.end(), [&](const VramLabelRecord& record) {
        return record.scope == scope && record.label == label && record.kind == kind;
    });
    return it == snap.labels.end() ? nullptr : &*it;
}

inline const VramScopeRecord* find_scope(const VramProfilerSnapshot& snap, std::string_view path) {
    const auto it = std::find_if(snap.scopes.begin(), snap.scopes.end(),
                                 [&](const VramScopeRecord& record) { return record.path == path; });
    return it == snap.scopes.end() ? nullptr : &*it;
}

// A distinct fake device address per test value; the profiler never dereferences it.
inline const void* fake_ptr(std::uintptr_t n) { return reinterpret_cast<const void*>(0x10000 + n * 0x100); }

} // namespace vnh::diagnostics::test
