// Copies, moves and accessors of the small value types the core library shares with
// every program that links it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/device_fault.hpp"
#include "core/error.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/cuda/allocation_failure.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_storage.hpp"

namespace vnh {
namespace {

constexpr core::SourceSite kSite{"src/io/ply_reader.cpp", "void read()", 12};

Error sample_error() {
    ErrorInit init;
    init.code = ErrorCode::InvalidArgument;
    init.domain = ErrorDomain::IO;
    init.user_message = "bad header";
    init.site = kSite;
    return make_error(std::move(init));
}

SmallFields full_fields() {
    SmallFields fields;
    for (int i = 0; i < 16; ++i) {
        fields.add("key" + std::to_string(i), static_cast<std::int64_t>(i));
    }
    fields.add("one too many", true);
    return fields;
}

TEST(ValueTypes, OperationIdDefaultsToNone) {
    const OperationId none;
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(none.value(), 0u);
    const OperationId first = OperationId::generate();
    const OperationId second = OperationId::generate();
    EXPECT_TRUE(first.has_value());
    EXPECT_GE(first.value(), 1u);
    EXPECT_EQ(second.value(), first.value() + 1);
    OperationId assigned;
    assigned = second;
    EXPECT_EQ(assigned, second);
}

TEST(ValueTypes, SmallFieldsCopyKeepsEntriesAndOverflow) {
    const SmallFields source = full_fields();
    ASSERT_TRUE(source.overflowed());
    ASSERT_EQ(source.size(), 16u);

    const SmallFields copy = source;
    EXPECT_TRUE(copy.overflowed());
    ASSERT_EQ(copy.entries().size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(copy.entries()[i].key, source.entries()[i].key);
        EXPECT_EQ(copy.entries()[i].value, source.entries()[i].value);
    }

    SmallFields moved_from = source;
    const SmallFields target = std::move(moved_from);
    EXPECT_EQ(target.size(), 16u);
    EXPECT_TRUE(target.overflowed());
    EXPECT_TRUE(moved_from.empty());
    EXPECT_TRUE(moved_from.overflowed());
}

TEST(ValueTypes, SmallFieldsSelfAssignmentChangesNothing) {
    SmallFields fields = full_fields();
    const SmallFields& same = fields;
    fields = same;
    EXPECT_EQ(fields.size(), 16u);
    EXPECT_TRUE(fields.overflowed());
    EXPECT_EQ(fields.entries()[3].key, "key3");
}

TEST(ValueTypes, SmallFieldsEntriesKeepTheirAlternative) {
    SmallFields fields;
    fields.add("text", std::string("value")).add("flag", false).add("size", std::uint64_t{7}).add("ratio", 0.5);
    const SmallFields copy = fields;
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_EQ(std::get<std::string>(copy.entries()[0].value), "value");
    EXPECT_EQ(copy.entries()[1].value.index(), 1u);
    EXPECT_EQ(copy.entries()[2].value.index(), 3u);
    EXPECT_EQ(copy.entries()[3].value.index(), 4u);

    const SmallFields::Entry empty_entry;
    const SmallFields::Entry copied_entry = empty_entry;
    EXPECT_EQ(copied_entry.value.index(), 0u);
}

TEST(ValueTypes, ExceptionCopyAfterWhatHasTheSameText) {
    const Exception original(sample_error());
    const std::string text = original.what();
    ASSERT_FALSE(text.empty());
    const Exception copy = original;
    EXPECT_EQ(copy.what(), text);
    Exception assigned(sample_error());
    assigned = original;
    EXPECT_EQ(assigned.what(), text);
}

TEST(ValueTypes, MovedFromExceptionHoldsTheEmptyError) {
    Exception unformatted(sample_error());
    const Exception target(std::move(unformatted));
    EXPECT_EQ(target.error().code(), ErrorCode::InvalidArgument);
    // The empty error has nothing to format; what() must still answer.
    EXPECT_STREQ(unformatted.what(), "vnh::Exception (moved from)");
    EXPECT_FALSE(unformatted.error().is_immortal());

    Exception formatted(sample_error());
    const std::string text = formatted.what();
    Exception assigned(sample_error());
    assigned = std::move(formatted);
    EXPECT_EQ(assigned.what(), text);
    EXPECT_STREQ(formatted.what(), "");
}

TEST(ValueTypes, TensorErrorWithoutTensor) {
    core::TensorError error("shape mismatch", nullptr);
    EXPECT_TRUE(error.tensor_info().empty());
    const core::TensorError copy = error;
    EXPECT_STREQ(copy.what(), "shape mismatch");
    EXPECT_TRUE(copy.tensor_info().empty());
    const core::TensorError moved = std::move(error);
    EXPECT_STREQ(moved.what(), "shape mismatch");
    EXPECT_STREQ(error.what(), "shape mismatch");
}

TEST(ValueTypes, MemoryAllocationErrorCarriesItsFailure) {
    core::AllocationFailure failure;
    failure.domain = core::MemoryDomain::CudaDevice;
    failure.requested_bytes = 1024;
    const core::MemoryAllocationError error(failure);
    EXPECT_EQ(error.domain(), core::MemoryDomain::CudaDevice);
    EXPECT_EQ(error.failure().requested_bytes, 1024u);
}

TEST(ValueTypes, SourceSiteFromFileLineFunction) {
    constexpr core::SourceSite site("src/a.cpp", 17u, "void f()");
    EXPECT_STREQ(site.file, "src/a.cpp");
    EXPECT_STREQ(site.function, "void f()");
    EXPECT_EQ(site.line, 17u);
    constexpr core::SourceSite empty;
    EXPECT_STREQ(empty.file, "");
    EXPECT_EQ(empty.line, 0u);
}

TEST(ValueTypes, MemoryInfoOfTheCpu) {
    const core::MemoryInfo cpu = core::MemoryInfo::cpu();
    const core::MemoryInfo fresh;
    for (const core::MemoryInfo& info : {cpu, fresh}) {
        EXPECT_EQ(info.free_bytes, 0u);
        EXPECT_EQ(info.total_bytes, 0u);
        EXPECT_EQ(info.allocated_bytes, 0u);
        EXPECT_EQ(info.device_id, -1);
    }
}

TEST(ValueTypes, MemoryPoolHooksChangeNothing) {
    core::CudaMemoryPool& pool = core::live_cuda_memory_pool();
    const auto before = pool.counters();
    const std::size_t live = pool.live_allocation_count();
    pool.set_iteration(42);
    int marker = 0;
    pool.record_tensor(&marker, {2, 3}, 24, "tensor.label");
    const auto after = pool.counters();
    EXPECT_EQ(pool.live_allocation_count(), live);
    EXPECT_EQ(after.async_allocs, before.async_allocs);
    EXPECT_EQ(after.bucket_allocs, before.bucket_allocs);
    EXPECT_EQ(after.slab_allocs, before.slab_allocs);
    EXPECT_EQ(after.direct_allocs, before.direct_allocs);
    EXPECT_FALSE(pool.find_allocation(&marker).has_value());
}

TEST(ValueTypes, OptionalStreamGuardEngagedTwiceRestoresTheFirstStream) {
    cuda::Stream first = nullptr;
    cuda::Stream second = nullptr;
    ASSERT_EQ(cuda::stream_create(&first), cuda::Status::Success);
    ASSERT_EQ(cuda::stream_create(&second), cuda::Status::Success);
    const cuda::Stream before = core::getCurrentCUDAStream();
    {
        core::OptionalCudaStreamGuard guard;
        guard.engage(first);
        EXPECT_EQ(core::getCurrentCUDAStream(), first);
        guard.engage(second);
        EXPECT_EQ(core::getCurrentCUDAStream(), second);
    }
    EXPECT_EQ(core::getCurrentCUDAStream(), before);
    {
        const core::CudaStreamGuard plain(first);
        EXPECT_EQ(core::getCurrentCUDAStream(), first);
        EXPECT_EQ(plain.saved_stream(), before);
    }
    EXPECT_EQ(core::getCurrentCUDAStream(), before);
    EXPECT_EQ(cuda::stream_destroy(first), cuda::Status::Success);
    EXPECT_EQ(cuda::stream_destroy(second), cuda::Status::Success);
}

// --- CUDA diagnostic records ------------------------------------------------------------

TEST(ValueTypes, DefaultCheckStateIsUnsampled) {
    const core::CudaCheckState state;
    EXPECT_FALSE(state.pre_call_sampled);
    EXPECT_EQ(state.pre_call_peek_error, cuda::Status::Success);
    EXPECT_EQ(state.pre_call_sync_error, cuda::Status::Success);
    EXPECT_EQ(state.stream, nullptr);

    const core::CudaCheckCompletion completion = core::complete_cuda_check(cuda::Status::Success, state);
    EXPECT_EQ(completion.status, cuda::Status::Success);
    EXPECT_EQ(completion.post_sync_error, cuda::Status::Success);
    EXPECT_EQ(completion.post_peek_error, cuda::Status::Success);
}

TEST(ValueTypes, BreadcrumbsAndTickets) {
    core::clear_cuda_breadcrumbs_for_testing();
    const core::CudaAwaitTicket ticket = core::cuda_record_range(nullptr, "range");
    EXPECT_EQ(ticket.sequence, 0u);
    EXPECT_STREQ(ticket.tag, "range");

    const std::uint64_t sequence = core::record_cuda_breadcrumb("tensor.bucket.evict", "src/a.cpp", 3, nullptr);
    const auto crumbs = core::cuda_breadcrumbs_most_recent_first();
    ASSERT_FALSE(crumbs.empty());
    core::CudaBreadcrumb copy;
    copy = crumbs.front();
    EXPECT_EQ(copy.sequence, sequence);
    EXPECT_EQ(copy.args[0], 0u);
    EXPECT_EQ(copy.args[1], 0u);
    EXPECT_EQ(copy.args[2], 0u);
}

TEST(ValueTypes, MovedFromDiagnosticModesKeepBitsAndFlags) {
    core::ParsedDiagnosticModes parsed = core::parse_diagnostic_modes("cuda-sync, bogus", "1");
    ASSERT_TRUE(parsed.has_unknown_tokens);
    const std::uint32_t mask = parsed.mask;
    const core::ParsedDiagnosticModes target = std::move(parsed);
    EXPECT_EQ(target.unknown_tokens, "bogus");
    EXPECT_EQ(parsed.mask, mask);
    EXPECT_TRUE(parsed.has_unknown_tokens);
    EXPECT_TRUE(parsed.legacy_variable_seen);
    EXPECT_TRUE(parsed.unknown_tokens.empty());
}

TEST(ValueTypes, FaultSlotWithoutFaultIsAllZero) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    const core::DeviceFaultRecord record = core::device_fault_slot_consume(stream);
    EXPECT_EQ(record.fault_code, 0u);
    EXPECT_EQ(record.op_id, 0u);
    EXPECT_EQ(record.value, 0);
    EXPECT_EQ(record.bound, 0);
    EXPECT_EQ(record.thread_id, 0u);
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

} // namespace
} // namespace vnh
