#include "core/device_fault.hpp"

#include <gtest/gtest.h>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"

namespace {

using namespace vnh;
using vnh::core::DeviceFaultRecord;
using vnh::cuda::Status;

constexpr core::SourceSite kSite{"src/tensor/masking.cpp", "void index_select()", 91};

class CudaDeviceFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::reset_cuda_diagnostics_for_testing();
        (void)cuda::get_last_error();
        ASSERT_EQ(cuda::stream_create(&stream), Status::Success);
    }
    void TearDown() override {
        core::reset_cuda_diagnostics_for_testing();
        (void)cuda::stream_destroy(stream);
        (void)cuda::get_last_error();
    }

    template <class T>
    static T field(const Error& error, std::string_view key) {
        for (const auto& entry : error.frames()[0].fields.entries()) {
            if (entry.key == key) {
                return std::get<T>(entry.value);
            }
        }
        ADD_FAILURE() << "no field " << key;
        return T{};
    }

    cuda::Stream stream = nullptr;
};

// What a checking kernel does when it finds an index out of range.
void launch_index_select(cuda::Stream stream, DeviceFaultRecord* record, std::uint32_t op_id, const std::int64_t* index,
                         std::size_t count, std::int64_t bound) {
    ASSERT_EQ(cuda::launch_elements(
                  count,
                  [=](std::size_t i) {
                      if (index[i] < 0 || index[i] >= bound) {
                          record->fault_code = 1;
                          record->op_id = op_id;
                          record->value = index[i];
                          record->bound = bound;
                          record->thread_id = i;
                      }
                  },
                  stream),
              Status::Success);
}

TEST_F(CudaDeviceFaultTest, LauncherSequenceTurnsAFaultIntoBoundsViolation) {
    std::vector<std::int64_t> host_index = {0, 3, 12, 5};
    void* index = nullptr;
    ASSERT_EQ(cuda::malloc(&index, host_index.size() * sizeof(std::int64_t)), Status::Success);
    ASSERT_EQ(cuda::memcpy(index, host_index.data(), host_index.size() * sizeof(std::int64_t),
                           cuda::MemcpyKind::HostToDevice),
              Status::Success);

    const auto run = [&](const char* tag) {
        ASSERT_EQ(core::device_fault_slot_enqueue_reset(stream), Status::Success);
        DeviceFaultRecord* record = nullptr;
        ASSERT_EQ(core::device_fault_slot_acquire(stream, &record), Status::Success);
        ASSERT_NE(record, nullptr);
        const auto op_id = static_cast<std::uint32_t>(core::current_cuda_breadcrumb_sequence());
        launch_index_select(stream, record, op_id, static_cast<const std::int64_t*>(index), host_index.size(), 10);
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.masking.index_select_u8");
        ASSERT_EQ(core::device_fault_slot_enqueue_harvest(stream), Status::Success);
        core::device_fault_await_and_consume_or_throw(stream, tag, kSite);
    };

    try {
        run("tensor.masking.index_select.assert");
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        const Error& error = exception.error();
        EXPECT_EQ(error.code(), ErrorCode::BoundsViolation);
        EXPECT_EQ(error.domain(), ErrorDomain::CUDA);
        EXPECT_FALSE(error.native().has_value());
        EXPECT_EQ(field<std::int64_t>(error, "value"), 12);
        EXPECT_EQ(field<std::int64_t>(error, "bound"), 10);
        EXPECT_EQ(field<std::uint64_t>(error, "thread_id"), 2u);
        EXPECT_EQ(error.detail().rfind("observed at device-fault safe point: tensor.masking.index_select.assert (code=1", 0),
                  0u);
    }

    // With valid indices the reset clears the old record and the safe point passes.
    host_index[2] = 9;
    ASSERT_EQ(cuda::memcpy(index, host_index.data(), host_index.size() * sizeof(std::int64_t),
                           cuda::MemcpyKind::HostToDevice),
              Status::Success);
    EXPECT_NO_THROW(run("tensor.masking.index_select.assert"));
    ASSERT_EQ(cuda::free(index), Status::Success);
}

TEST_F(CudaDeviceFaultTest, RecordErrorTextAndFields) {
    const DeviceFaultRecord record{3, 17, -1, 10, 0};
    const Error error = core::make_device_fault_error(record, "", kSite, stream);
    EXPECT_EQ(error.code(), ErrorCode::BoundsViolation);
    EXPECT_EQ(error.severity(), Severity::Error);
    EXPECT_EQ(error.retryability(), Retryability::NotRetryable);
    EXPECT_EQ(error.detail(), "observed at device-fault safe point: <untagged> (code=3, op_id=17)");
    const auto fields = error.frames()[0].fields.entries();
    ASSERT_EQ(fields.size(), 6u);
    const char* keys[] = {"op_id", "value", "bound", "thread_id", "stream", "fault_code"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(fields[i].key, keys[i]);
    }
    EXPECT_EQ(field<std::int64_t>(error, "op_id"), 17);
    EXPECT_EQ(field<std::int64_t>(error, "value"), -1);
    EXPECT_EQ(field<std::int64_t>(error, "bound"), 10);
    EXPECT_EQ(field<std::uint64_t>(error, "thread_id"), 0u);
    EXPECT_EQ(field<std::int64_t>(error, "fault_code"), 3);
    EXPECT_STREQ(error.frames()[0].site.file, kSite.file);
}

TEST_F(CudaDeviceFaultTest, ConsumeWithoutSlotOrFaultReturns) {
    const DeviceFaultRecord none = core::device_fault_slot_consume(stream);
    EXPECT_EQ(none.fault_code, 0u);
    EXPECT_EQ(none.value, 0);
    EXPECT_NO_THROW(core::device_fault_slot_consume_or_throw(stream, "t", kSite));
    // A fresh slot's staging is zero: no fault.
    ASSERT_EQ(core::device_fault_slot_enqueue_reset(stream), Status::Success);
    EXPECT_NO_THROW(core::device_fault_slot_consume_or_throw(stream, "t", kSite));
}

TEST_F(CudaDeviceFaultTest, AcquireArguments) {
    EXPECT_EQ(core::device_fault_slot_acquire(stream, nullptr), Status::InvalidValue);
    DeviceFaultRecord* first = nullptr;
    DeviceFaultRecord* again = nullptr;
    ASSERT_EQ(core::device_fault_slot_acquire(stream, &first), Status::Success);
    ASSERT_EQ(core::device_fault_slot_acquire(stream, &again), Status::Success);
    EXPECT_EQ(first, again);  // one slot per stream
    cuda::PointerAttributes attributes;
    ASSERT_EQ(cuda::pointer_get_attributes(&attributes, first), Status::Success);
    EXPECT_EQ(attributes.type, cuda::MemoryType::Device);
}

TEST_F(CudaDeviceFaultTest, RefusedStreamGetsNoSlot) {
    cuda::Stream dead = nullptr;
    ASSERT_EQ(cuda::stream_create(&dead), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(dead), Status::Success);
    const std::size_t in_use = cuda::testing::device_bytes_in_use();
    EXPECT_EQ(core::device_fault_slot_enqueue_reset(dead), Status::StreamCaptureUnsupported);
    EXPECT_EQ(core::device_fault_slot_enqueue_harvest(dead), Status::StreamCaptureUnsupported);
    EXPECT_EQ(cuda::testing::device_bytes_in_use(), in_use);
    (void)cuda::get_last_error();
}

TEST_F(CudaDeviceFaultTest, TeardownClosesTheRegistryOnce) {
    DeviceFaultRecord* record = nullptr;
    ASSERT_EQ(core::device_fault_slot_acquire(stream, &record), Status::Success);
    const std::size_t in_use = cuda::testing::device_bytes_in_use();
    core::device_fault_registry_teardown();
    EXPECT_LT(cuda::testing::device_bytes_in_use(), in_use);  // the slot was freed

    record = reinterpret_cast<DeviceFaultRecord*>(std::uintptr_t{0x1});
    EXPECT_EQ(core::device_fault_slot_acquire(stream, &record), Status::CudartUnloading);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(core::device_fault_slot_enqueue_reset(stream), Status::CudartUnloading);
    EXPECT_EQ(core::device_fault_slot_enqueue_harvest(stream), Status::CudartUnloading);
    EXPECT_EQ(core::device_fault_slot_consume(stream).fault_code, 0u);
    core::device_fault_registry_teardown();  // a second teardown does nothing

    core::reset_device_fault_registry_for_testing();
    EXPECT_EQ(core::device_fault_slot_acquire(stream, &record), Status::Success);
}

TEST_F(CudaDeviceFaultTest, UnavailableCudaSkipsTheHarvest) {
    (void)core::latch_cuda_unavailable(Status::NoDevice);
    try {
        core::device_fault_slot_consume_or_throw(stream, "", kSite);
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        const Error& error = exception.error();
        EXPECT_EQ(error.code(), ErrorCode::Unavailable);
        EXPECT_EQ(error.detail(), "device-fault harvest skipped: CUDA is unavailable in this process");
        const auto fields = error.frames()[0].fields.entries();
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0].key, "stream");
        EXPECT_EQ(fields[1].key, "operation_tag");
        EXPECT_EQ(std::get<std::string>(fields[1].value), "<untagged>");
    }
}

TEST_F(CudaDeviceFaultTest, GraphCaptureError) {
    try {
        core::throw_device_fault_graph_capture_error(stream, kSite);
        FAIL() << "expected a throw";
    } catch (const Exception& exception) {
        const Error& error = exception.error();
        EXPECT_EQ(error.code(), ErrorCode::Unsupported);
        EXPECT_EQ(error.domain(), ErrorDomain::CUDA);
        EXPECT_EQ(error.detail(),
                  "device-fault reset/harvest is unsupported under CUDA graph capture (no silent synchronize)");
        EXPECT_EQ(field<std::int64_t>(error, "stream"),
                  static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(stream)));
    }
}

TEST_F(CudaDeviceFaultTest, AwaitOnADeadStreamReportsAndThrows) {
    cuda::Stream dead = nullptr;
    ASSERT_EQ(cuda::stream_create(&dead), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(dead), Status::Success);
    try {
        core::device_fault_await_and_consume_or_throw(dead, "tensor.masking.index_select.assert", kSite);
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "CUDA call failed: device_fault_await_and_consume_or_throw at src/tensor/masking.cpp:91");
    }
}

TEST_F(CudaDeviceFaultTest, TrapFlagFollowsTheMode) {
    EXPECT_EQ(core::device_fault_trap_after_record_for_launch(),
              core::diagnostic_mode_enabled(core::DiagnosticMode::DeviceTrap));
}

TEST(ValidatedIndexToken, MatchesAllFourFields) {
    int storage = 0;
    constexpr std::uint64_t version = 7;
    const auto token = core::issue_validated_index_token(&storage, version, 0, 99);
    EXPECT_EQ(token.storage_identity(), &storage);
    EXPECT_EQ(token.mutation_version(), 7u);
    EXPECT_EQ(token.device_ordinal(), 0);
    EXPECT_EQ(token.producer_event_or_range(), 99u);
    EXPECT_TRUE(token.matches(&storage, 7, 0, 99));
    EXPECT_FALSE(token.matches(&storage, 8, 0, 99));
    EXPECT_FALSE(token.matches(&version, 7, 0, 99));
    EXPECT_FALSE(token.matches(&storage, 7, 1, 99));
    EXPECT_FALSE(token.matches(&storage, 7, 0, 98));
}

}  // namespace
