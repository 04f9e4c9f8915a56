#include "core/cuda_diagnostics.hpp"

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda/runtime/launch.hpp"
#include "core/error.hpp"

namespace {

using namespace vnh;
using vnh::core::CudaBreadcrumb;
using vnh::core::DiagnosticMode;
using vnh::cuda::Status;

constexpr core::SourceSite kSite{"src/example/kernels.cpp", "void launch()", 7};

cuda::Stream fake_stream(std::uintptr_t bits) { return reinterpret_cast<cuda::Stream>(bits); }
const void* address(std::uintptr_t bits) { return reinterpret_cast<const void*>(bits); }

class CudaDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::reset_cuda_diagnostics_for_testing();
        core::clear_cuda_breadcrumbs_for_testing();
        (void)cuda::get_last_error();
    }
    void TearDown() override {
        core::reset_cuda_diagnostics_for_testing();
        core::clear_cuda_breadcrumbs_for_testing();
        (void)cuda::get_last_error();
    }
};

// ---- modes -----------------------------------------------------------------------------

TEST_F(CudaDiagnosticsTest, ParseModes) {
    using Opt = std::optional<std::string_view>;
    struct Case {
        Opt primary;
        Opt legacy;
        std::uint32_t mask;
        const char* unknown;  // null: none
        bool legacy_seen;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, nullptr, false},
        {"", std::nullopt, 0, nullptr, false},
        {" \t\r\n\v\f", std::nullopt, 0, nullptr, false},
        {"1", std::nullopt, 1, nullptr, false},
        {"TRUE", std::nullopt, 1, nullptr, false},
        {"  yes  ", std::nullopt, 1, nullptr, false},
        {"On", std::nullopt, 1, nullptr, false},
        {"0", std::nullopt, 0, nullptr, false},
        {"off", std::nullopt, 0, nullptr, false},
        {"No", std::nullopt, 0, nullptr, false},
        {"cuda-sync, Device-Trap", std::nullopt, 3, nullptr, false},
        {"vk-fatal", std::nullopt, 4, nullptr, false},
        {"CUDA-SYNC,device-trap,vk-fatal", std::nullopt, 7, nullptr, false},
        {"cuda-sync,,foo,bar", std::nullopt, 1, "foo, bar", false},
        {"  foo  , cuda-sync ", std::nullopt, 1, "foo", false},
        {"yes,device-trap", std::nullopt, 2, "yes", false},
        {",", std::nullopt, 0, nullptr, false},
        {std::nullopt, "1", 4, nullptr, true},
        {std::nullopt, "0", 0, nullptr, true},
        {std::nullopt, "maybe", 0, nullptr, true},
        {std::nullopt, "   ", 0, nullptr, false},
        {"device-trap", "true", 6, nullptr, true},
    };
    for (const Case& c : cases) {
        const auto parsed = core::parse_diagnostic_modes(c.primary, c.legacy);
        const std::string label = std::string(c.primary.value_or("<absent>")) + " / " +
                                  std::string(c.legacy.value_or("<absent>"));
        EXPECT_EQ(parsed.mask, c.mask) << label;
        EXPECT_EQ(parsed.has_unknown_tokens, c.unknown != nullptr) << label;
        EXPECT_EQ(parsed.unknown_tokens, c.unknown != nullptr ? c.unknown : "") << label;
        EXPECT_EQ(parsed.legacy_variable_seen, c.legacy_seen) << label;
    }
}

TEST_F(CudaDiagnosticsTest, ModeBits) {
    EXPECT_EQ(static_cast<std::uint32_t>(DiagnosticMode::CudaSync), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(DiagnosticMode::DeviceTrap), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(DiagnosticMode::VkFatal), 4u);
    // The test environment sets no mode: the cached mask is stable.
    EXPECT_EQ(core::diagnostic_modes(), core::diagnostic_modes());
    EXPECT_EQ(core::cuda_sync_debug_enabled(), core::diagnostic_mode_enabled(DiagnosticMode::CudaSync));
}

// ---- report sections -------------------------------------------------------------------

TEST_F(CudaDiagnosticsTest, SizeText) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {3221225472, "3 GiB"}, {1073741824, "1 GiB"},       {3072, "3 KiB"},   {1536, "1536 bytes"},
        {1048577, "1048577 bytes"}, {1048576, "1 MiB"},     {1, "1 byte"},     {0, "0 bytes"},
        {1610612736, "1536 MiB"},   {1024, "1 KiB"},        {1023, "1023 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::format_cuda_size_text(c.bytes), c.text) << c.bytes;
    }
}

const std::string kHint =
    "Hint: CUDA reports async errors at the next sync point. Set VNH_CUDA_SYNC_DEBUG=cuda-sync to synchronize "
    "after every op and pinpoint the true origin.\n";

TEST_F(CudaDiagnosticsTest, EmptyBreadcrumbSection) {
    EXPECT_EQ(core::format_cuda_breadcrumb_section({}),
              "CUDA breadcrumbs (most recent first):\n  <none>\n" + kHint);
}

TEST_F(CudaDiagnosticsTest, BreadcrumbLines) {
    const std::vector<CudaBreadcrumb> crumbs = {
        {12, "cudaMemcpyAsync(dst, src, n)", "copy.cpp", 88, fake_stream(0xbeef), 77, {0, 0, 0x20}},
        {11, nullptr, nullptr, 0, nullptr, 5, {0x10, 0, 0}},
        {10, "cudaFree(p)", "pool.cpp", 3, nullptr, 5, {0, 0, 0}},
    };
    EXPECT_EQ(core::format_cuda_breadcrumb_section(crumbs),
              "CUDA breadcrumbs (most recent first):\n"
              "  #12 cudaMemcpyAsync(dst, src, n) at copy.cpp:88 thread=77 stream=0xbeef args=0x0,0x0,0x20\n"
              "  #11 <untagged> at <unknown>:0 thread=5 stream=0x0 args=0x10\n"
              "  #10 cudaFree(p) at pool.cpp:3 thread=5 stream=0x0\n" +
                  kHint);
}

TEST_F(CudaDiagnosticsTest, AddressAnnotationsLiveAndDead) {
    core::register_cuda_address_range(address(0x10000), 4096, "pinned-staging");
    core::register_cuda_address_range(address(0x20000), 3u << 20, "exportable-splat-block");
    core::register_cuda_address_range(address(0x400000), 1536, "gone-soon");
    core::unregister_cuda_address_range(address(0x400000));

    const std::vector<CudaBreadcrumb> crumbs = {
        {3, "op", "a.cpp", 1, nullptr, 1, {0x10010, 0x20000, 0x400100}},
        {2, "op", "a.cpp", 1, nullptr, 1, {0x10010, 0x5, 0}},  // repeat and an unknown address
    };
    const std::string text = core::format_cuda_breadcrumb_section(crumbs);
    const std::regex dead(R"(  0x400100 → inside DEAD range 'gone-soon' \[0x400000 \+1536 bytes\], unmapped \d+ ms ago\n)");
    EXPECT_NE(text.find("Address annotations:\n"
                        "  0x10010 → inside LIVE range 'pinned-staging' [0x10000 +4 KiB]\n"
                        "  0x20000 → inside LIVE range 'exportable-splat-block' [0x20000 +3 MiB]\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::regex_search(text, dead)) << text;
    EXPECT_EQ(text.find("0x5 →"), std::string::npos);
    EXPECT_EQ(text.rfind(kHint), text.size() - kHint.size());
}

TEST_F(CudaDiagnosticsTest, AnnotationsOnlyFromTheEightNewestBreadcrumbs) {
    core::register_cuda_address_range(address(0x1000), 16, "old");
    std::vector<CudaBreadcrumb> crumbs(9);
    for (std::size_t i = 0; i < crumbs.size(); ++i) {
        crumbs[i].sequence = 9 - i;
    }
    crumbs[8].args[0] = 0x1004;  // ninth newest: not annotated
    EXPECT_EQ(core::format_cuda_breadcrumb_section(crumbs).find("Address annotations:"), std::string::npos);
    crumbs[7].args[2] = 0x1008;
    EXPECT_NE(core::format_cuda_breadcrumb_section(crumbs).find("  0x1008 → inside LIVE range 'old' [0x1000 +16 bytes]\n"),
              std::string::npos);
}

TEST_F(CudaDiagnosticsTest, RegisteringABaseAgainReplacesIt) {
    core::register_cuda_address_range(address(0x4000), 64, "first");
    core::register_cuda_address_range(address(0x4000), 2048, "second");
    core::register_cuda_address_range(nullptr, 64, "ignored");
    core::register_cuda_address_range(address(0x8000), 0, "ignored");
    const std::vector<CudaBreadcrumb> crumbs = {{1, "op", "a.cpp", 1, nullptr, 1, {0x4400, 0x8000, 0}}};
    const std::string text = core::format_cuda_breadcrumb_section(crumbs);
    EXPECT_NE(text.find("Address annotations:\n  0x4400 → inside LIVE range 'second' [0x4000 +2 KiB]\n" + kHint),
              std::string::npos)
        << text;

    // Unregistering an unknown or null base does nothing; one unregister moves it to DEAD.
    core::unregister_cuda_address_range(address(0x4400));
    core::unregister_cuda_address_range(nullptr);
    EXPECT_NE(core::format_cuda_breadcrumb_section(crumbs).find("LIVE range 'second'"), std::string::npos);
    core::unregister_cuda_address_range(address(0x4000));
    EXPECT_NE(core::format_cuda_breadcrumb_section(crumbs).find("DEAD range 'second'"), std::string::npos);
}

TEST_F(CudaDiagnosticsTest, UnmappedRingKeepsTheLastThirtyTwo) {
    for (std::uintptr_t i = 0; i < 33; ++i) {
        const std::uintptr_t base = 0x100000 + i * 0x1000;
        core::register_cuda_address_range(address(base), 0x1000, "block-" + std::to_string(i));
        core::unregister_cuda_address_range(address(base));
    }
    const std::vector<CudaBreadcrumb> crumbs = {{1, "op", "a.cpp", 1, nullptr, 1, {0x100010, 0x101010, 0x120010}}};
    const std::string text = core::format_cuda_breadcrumb_section(crumbs);
    EXPECT_EQ(text.find("'block-0'"), std::string::npos) << text;  // the oldest was overwritten
    EXPECT_NE(text.find("  0x101010 → inside DEAD range 'block-1' [0x101000 +4 KiB]"), std::string::npos) << text;
    EXPECT_NE(text.find("  0x120010 → inside DEAD range 'block-32' [0x120000 +4 KiB]"), std::string::npos) << text;
}

TEST_F(CudaDiagnosticsTest, NewestDeadRangeWins) {
    core::register_cuda_address_range(address(0x7000), 0x100, "older");
    core::unregister_cuda_address_range(address(0x7000));
    core::register_cuda_address_range(address(0x7000), 0x100, "newer");
    core::unregister_cuda_address_range(address(0x7000));
    const std::vector<CudaBreadcrumb> crumbs = {{1, "op", "a.cpp", 1, nullptr, 1, {0x7001, 0, 0}}};
    const std::string text = core::format_cuda_breadcrumb_section(crumbs);
    EXPECT_NE(text.find("DEAD range 'newer'"), std::string::npos) << text;
    EXPECT_EQ(text.find("'older'"), std::string::npos) << text;
}

TEST_F(CudaDiagnosticsTest, DeviceSection) {
    const std::string text = core::format_cuda_device_section();
    std::size_t free_bytes = 0;
    std::size_t total = 0;
    ASSERT_EQ(cuda::mem_get_info(&free_bytes, &total), Status::Success);
    const std::string head = "Thread: " + std::to_string(core::cuda_thread_tag()) +
                             "\nCUDA device: 0 / device count: 1\n";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find("total=" + std::to_string(total / 1048576) + " MiB\n"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_match(text.substr(head.size()),
                                 std::regex(R"(VRAM: free=\d+ MiB, used=\d+ MiB, total=\d+ MiB\n)")))
        << text;
}

// ---- launch checks and awaits ----------------------------------------------------------

Status launch_empty_grid() {
    return cuda::launch_index(cuda::LaunchConfig{cuda::Dim3{0}, cuda::Dim3{32}}, [](std::size_t) {});
}

std::int64_t field_int(const Error& error, std::string_view key) {
    for (const auto& field : error.frames()[0].fields.entries()) {
        if (field.key == key) {
            return std::get<std::int64_t>(field.value);
        }
    }
    ADD_FAILURE() << "no field " << key;
    return -1;
}

TEST_F(CudaDiagnosticsTest, LaunchCheckPassesAfterAGoodLaunch) {
    std::vector<int> out(64, 0);
    int* data = out.data();
    ASSERT_EQ(cuda::launch_index(cuda::config_for(64, 32), [data](std::size_t i) { data[i] = 1; }), Status::Success);
    EXPECT_NO_THROW(VNH_CUDA_LAUNCH_CHECK(nullptr, "test.fill"));
    EXPECT_EQ(core::current_cuda_breadcrumb_sequence(), 1u);
    EXPECT_STREQ(core::cuda_breadcrumbs_most_recent_first()[0].op, "test.fill");
}

TEST_F(CudaDiagnosticsTest, LaunchCheckAfterInvalidConfigurationThrows) {
    (void)core::record_cuda_breadcrumb("earlier", nullptr, 0, nullptr);
    ASSERT_EQ(launch_empty_grid(), Status::InvalidConfiguration);
    try {
        VNH_CUDA_LAUNCH_CHECK(nullptr, "test.empty_grid");
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        const Error& error = exception.error();
        EXPECT_EQ(error.code(), ErrorCode::InvalidArgument);
        EXPECT_EQ(error.domain(), ErrorDomain::CUDA);
        EXPECT_EQ(error.detail(), "kernel launch check failed: test.empty_grid");
        ASSERT_TRUE(error.native().has_value());
        EXPECT_EQ(error.native()->code, 9);
        EXPECT_EQ(error.native()->message, "cudaErrorInvalidConfiguration (9): invalid configuration argument");
        const auto fields = error.frames()[0].fields.entries();
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0].key, "stream");
        EXPECT_EQ(fields[1].key, "first_sequence");
        EXPECT_EQ(fields[2].key, "last_sequence");
        EXPECT_EQ(field_int(error, "first_sequence"), 1);  // first failure of this thread
        EXPECT_EQ(field_int(error, "last_sequence"), 2);
        EXPECT_TRUE(error.suppressed().empty());
    }
    // The check leaves the pending error for the next pre-call peek.
    EXPECT_EQ(cuda::peek_at_last_error(), Status::InvalidConfiguration);
}

TEST_F(CudaDiagnosticsTest, SecondLaunchFailureNamesItsRangeAndThePriorStatus) {
    ASSERT_EQ(launch_empty_grid(), Status::InvalidConfiguration);
    EXPECT_THROW(VNH_CUDA_LAUNCH_CHECK(nullptr, "test.first"), Exception);  // sequence 1
    (void)cuda::get_last_error();
    for (int i = 0; i < 3; ++i) {
        (void)core::record_cuda_breadcrumb("other", nullptr, 0, nullptr);  // 2..4
    }
    ASSERT_EQ(launch_empty_grid(), Status::InvalidConfiguration);
    try {
        VNH_CUDA_LAUNCH_CHECK(nullptr, "test.second");  // sequence 5
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        const Error& error = exception.error();
        EXPECT_EQ(field_int(error, "first_sequence"), 2);
        EXPECT_EQ(field_int(error, "last_sequence"), 5);
        ASSERT_EQ(error.suppressed().size(), 1u);
        const Error& note = error.suppressed()[0];
        EXPECT_EQ(note.detail(),
                  "a prior VNH_CUDA_LAUNCH_CHECK/VNH_CUDA_AWAIT already observed this native status; this site may "
                  "not be the true origin");
        EXPECT_EQ(note.code(), ErrorCode::InvalidArgument);
        ASSERT_TRUE(note.native().has_value());
        EXPECT_EQ(note.native()->code, 9);
    }
}

TEST_F(CudaDiagnosticsTest, LaunchRangeStartsAfterThePreviousFailureOfTheThread) {
    EXPECT_THROW(core::handle_cuda_launch_check_slow_path(Status::LaunchFailure, nullptr, "a", kSite, 40), Exception);
    try {
        core::handle_cuda_launch_check_slow_path(Status::LaunchFailure, nullptr, "b", kSite, 57);
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        EXPECT_EQ(field_int(exception.error(), "first_sequence"), 41);
        EXPECT_EQ(field_int(exception.error(), "last_sequence"), 57);
        EXPECT_EQ(exception.error().code(), ErrorCode::DeviceLost);
    }
    // Another thread starts its own range at 1.
    std::int64_t other_first = 0;
    std::jthread([&] {
        try {
            core::handle_cuda_launch_check_slow_path(Status::LaunchFailure, nullptr, nullptr, kSite, 60);
        } catch (const Exception& exception) {
            other_first = field_int(exception.error(), "first_sequence");
            EXPECT_EQ(exception.error().detail(), "kernel launch check failed: <untagged>");
        }
    }).join();
    EXPECT_EQ(other_first, 1);
    // A clean status returns.
    EXPECT_NO_THROW(core::handle_cuda_launch_check_slow_path(Status::Success, nullptr, "c", kSite, 61));
}

TEST_F(CudaDiagnosticsTest, AwaitFailureNamesTheSubmittedRange) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), Status::Success);
    (void)core::record_cuda_breadcrumb("before", nullptr, 0, nullptr);  // 1
    const core::CudaAwaitTicket ticket = core::cuda_record_range(stream, "test.batch");
    EXPECT_EQ(ticket.stream, stream);
    EXPECT_EQ(ticket.sequence, 1u);
    EXPECT_STREQ(ticket.tag, "test.batch");
    (void)core::record_cuda_breadcrumb("work", nullptr, 0, stream);  // 2

    EXPECT_NO_THROW(VNH_CUDA_AWAIT(ticket, "test.batch.await", cuda::stream_synchronize(stream)));  // 3
    ASSERT_EQ(cuda::stream_destroy(stream), Status::Success);
    try {
        VNH_CUDA_AWAIT(ticket, "test.batch.await", cuda::stream_synchronize(stream));  // 4
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        const Error& error = exception.error();
        EXPECT_EQ(error.detail(), "observed at await (submitted range [1, 4]): test.batch.await");
        EXPECT_EQ(error.code(), ErrorCode::InvalidArgument);
        EXPECT_EQ(field_int(error, "stream"), static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(stream)));
        EXPECT_EQ(field_int(error, "first_sequence"), 1);
        EXPECT_EQ(field_int(error, "last_sequence"), 4);
    }
}

// ---- pointer validation ----------------------------------------------------------------

TEST_F(CudaDiagnosticsTest, DevicePointerValidation) {
    void* device = nullptr;
    ASSERT_EQ(cuda::malloc(&device, 1024), Status::Success);
    EXPECT_NO_THROW(core::validate_cuda_device_pointer(device, "weights", kSite));
    EXPECT_NO_THROW(core::validate_cuda_device_pointer(static_cast<char*>(device) + 100, "weights", kSite));
    EXPECT_NO_THROW(core::validate_cuda_device_pointer_optional(nullptr, "bias", kSite));
    EXPECT_NO_THROW(core::validate_cuda_device_pointer_optional(device, "bias", kSite));
    ASSERT_EQ(cuda::free(device), Status::Success);
}

TEST_F(CudaDiagnosticsTest, NonDevicePointersAreRefused) {
    void* pinned = nullptr;
    ASSERT_EQ(cuda::host_alloc(&pinned, 256, cuda::host_alloc_default), Status::Success);
    int on_stack = 0;
    struct Case {
        const void* pointer;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "VNH boundary contract failed: pointer != nullptr — CUDA pointer 'weights' must not be null"},
        {&on_stack, "VNH boundary contract failed: attributes.type == cudaMemoryTypeDevice — CUDA pointer 'weights' "
                    "has memory type 0 instead of device type 2"},
        {pinned, "VNH boundary contract failed: attributes.type == cudaMemoryTypeDevice — CUDA pointer 'weights' "
                 "has memory type 1 instead of device type 2"},
    };
    for (const Case& c : cases) {
        try {
            core::validate_cuda_device_pointer(c.pointer, "weights", kSite);
            ADD_FAILURE() << "expected a throw for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message + " (src/example/kernels.cpp:7)");
        }
    }
    EXPECT_THROW(core::validate_cuda_device_pointer_optional(&on_stack, "bias", kSite), std::runtime_error);
    ASSERT_EQ(cuda::free_host(pinned), Status::Success);
}

}  // namespace
