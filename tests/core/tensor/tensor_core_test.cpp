#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/log_capture.hpp"
#include "core/cuda/memory_pool.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using ::testing::StartsWith;
using namespace testing;

TEST(TensorLifecycleTest, DefaultTensorIsInvalidAndEmpty) {
    const Tensor tensor;
    EXPECT_FALSE(tensor.is_valid());
    EXPECT_TRUE(tensor.is_empty());
    EXPECT_EQ(tensor.numel(), 0u);
    EXPECT_EQ(tensor.ndim(), 0u);
    EXPECT_EQ(tensor.shape().elements(), 1u);
    EXPECT_EQ(tensor.bytes(), 0u);
    EXPECT_EQ(tensor.capacity(), 0u);
    EXPECT_TRUE(tensor.is_contiguous());
    EXPECT_EQ(tensor.device(), Device::CPU);
    EXPECT_EQ(tensor.dtype(), DataType::Float32);
    EXPECT_EQ(tensor.debug_id(), 0u);
    EXPECT_FALSE(tensor.is_view());
    EXPECT_FALSE(tensor.owns_memory());
    EXPECT_EQ(tensor.stream(), nullptr);
    EXPECT_EQ(tensor.name(), "");
}

TEST(TensorLifecycleTest, TensorOverForeignMemory) {
    const Tensor empty_view(nullptr, TensorShape{0}, Device::CPU, DataType::Float32);
    EXPECT_TRUE(empty_view.is_valid());
    EXPECT_TRUE(empty_view.is_view());
    EXPECT_FALSE(empty_view.owns_memory());
    EXPECT_EQ(empty_view.numel(), 0u);
    EXPECT_NE(empty_view.debug_id(), 0u);

    float storage[6] = {};
    const Tensor view(storage, TensorShape{2, 3}, Device::CPU, DataType::Float32);
    EXPECT_EQ(view.strides(), (RankedDims{3, 1}));
    EXPECT_TRUE(view.is_contiguous());
    EXPECT_EQ(view.storage_offset(), 0u);
}

struct ConstructorFailure {
    Device device;
    DataType dtype;
    bool null_data;
    const char* condition;
    const char* message;
};

TEST(TensorLifecycleTest, ConstructorContracts) {
    float storage[3] = {};
    const ConstructorFailure cases[] = {
        {static_cast<Device>(2), DataType::Float32, false, "is_supported_device(device_)",
         "Tensor constructor received an invalid device"},
        {Device::CPU, static_cast<DataType>(7), false, "is_supported_dtype(dtype_)",
         "Tensor constructor received an invalid dtype"},
        {Device::CPU, DataType::Float32, true, "data_ != nullptr || shape_.elements() == 0",
         "Tensor constructor received null storage for a non-empty tensor"},
    };
    for (const ConstructorFailure& c : cases) {
        EXPECT_THAT(thrown_text([&] {
                        (void)Tensor(c.null_data ? nullptr : storage, TensorShape{3}, c.device, c.dtype);
                    }),
                    StartsWith(contract_prefix(c.condition, c.message)));
    }
}

TEST(TensorLifecycleTest, CopiesShareStateButNotIds) {
    float storage[4] = {};
    Tensor a(storage, TensorShape{4}, Device::CPU, DataType::Float32);
    Tensor b(a);
    b.set_name("weights");
    EXPECT_EQ(a.name(), "weights");
    b.track();
    EXPECT_TRUE(a.is_tracked());
    EXPECT_NE(a.debug_id(), b.debug_id());
    EXPECT_TRUE(a.shares_storage_with(b));

    // A default tensor has no state: naming its copy names the copy alone.
    const Tensor blank;
    Tensor named(blank);
    named.set_name("copy");
    EXPECT_EQ(blank.name(), "");
    EXPECT_EQ(named.name(), "copy");
}

TEST(TensorLifecycleTest, MoveLeavesTheSourceEmpty) {
    Tensor source = Tensor::empty(TensorShape{2, 2}, Device::CPU, DataType::Int32, false);
    const std::uint64_t id = source.debug_id();
    Tensor target(std::move(source));
    EXPECT_FALSE(source.is_valid()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.ndim(), 0u);
    EXPECT_EQ(source.debug_id(), 0u);
    EXPECT_EQ(source.dtype(), DataType::Int32); // device and dtype stay behind
    EXPECT_EQ(target.debug_id(), id);
    EXPECT_TRUE(target.owns_memory());

    Tensor assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.debug_id(), id);
    EXPECT_FALSE(target.is_valid()); // NOLINT(bugprone-use-after-move)
}

TEST(TensorLifecycleTest, AssignmentIntoSameShapeViewWritesThrough) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        Tensor base = floats({0, 0, 0, 0, 0, 0}, TensorShape{2, 3}, device);
        Tensor view = TensorInternals::create_view(base, TensorShape{2, 3});
        ASSERT_TRUE(view.is_view());
        const Tensor values = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device);
        view = values;
        EXPECT_EQ(values_of<float>(base), (std::vector<float>{1, 2, 3, 4, 5, 6}));
        EXPECT_FALSE(view.shares_storage_with(values));

        view = floats({6, 5, 4, 3, 2, 1}, TensorShape{2, 3}, device); // move assignment
        EXPECT_EQ(values_of<float>(base), (std::vector<float>{6, 5, 4, 3, 2, 1}));

        const Tensor other_shape = floats({9, 9, 9, 9, 9, 9}, TensorShape{3, 2}, device);
        view = other_shape;
        EXPECT_EQ(view.shape(), (TensorShape{3, 2}));
        EXPECT_TRUE(view.shares_storage_with(other_shape));
        EXPECT_EQ(values_of<float>(base), (std::vector<float>{6, 5, 4, 3, 2, 1}));
    }
}

TEST(TensorLifecycleTest, ViewsMadeBeforeAReallocationAreStale) {
    Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{3, 2});
    const Tensor before = TensorInternals::create_view(base, TensorShape{6});
    const Tensor copy_before(before);
    base.reserve(8);
    EXPECT_EQ(base.capacity(), 8u);
    EXPECT_EQ(base.logical_size(), 3u);
    EXPECT_EQ(values_of<float>(base), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    const std::string stale = "Attempted to access a stale tensor view after storage reallocation";
    EXPECT_EQ(thrown_text([&] { (void)before.data_ptr(); }), stale);
    EXPECT_EQ(thrown_text([&] { (void)copy_before.data_ptr(); }), stale);

    const Tensor after = TensorInternals::create_view(base, TensorShape{6});
    const Tensor copy_after(after);
    EXPECT_NO_THROW((void)after.data_ptr());
    EXPECT_NO_THROW((void)copy_after.data_ptr());

    base.reserve(5); // fits: no reallocation
    EXPECT_NO_THROW((void)after.data_ptr());
}

TEST(TensorLifecycleTest, SharedStorage) {
    const Tensor base = floats({1, 2, 3, 4}, TensorShape{4});
    const Tensor view = TensorInternals::create_offset_view(base, TensorShape{2}, RankedDims{1}, 2);
    EXPECT_TRUE(base.shares_storage_with(view));
    EXPECT_TRUE(view.shares_storage_with(base));
    EXPECT_FALSE(base.shares_storage_with(floats({1, 2, 3, 4}, TensorShape{4})));

    float storage[4] = {};
    const Tensor first(storage, TensorShape{4}, Device::CPU, DataType::Float32);
    const Tensor second(storage, TensorShape{4}, Device::CPU, DataType::Float32);
    EXPECT_FALSE(first.shares_storage_with(second));
}

TEST(TensorLifecycleTest, SizesStridesAndRows) {
    const Tensor matrix = Tensor::empty(TensorShape{5, 2}, Device::CPU, DataType::Float32, false);
    EXPECT_EQ(matrix.logical_size(), 5u);
    EXPECT_EQ(matrix.size(1), 2u);
    EXPECT_EQ(matrix.stride(0), 2u);
    EXPECT_EQ(thrown_text([&] { (void)matrix.size(2); }), "Dimension 2 out of range for rank 2");
    EXPECT_THROW((void)matrix.size(2), std::out_of_range);
    EXPECT_THAT(thrown_text([&] { (void)matrix.stride(2); }),
                StartsWith(contract_prefix("dim < strides_.size()", "stride dimension is out of range")));

    const Tensor scalar = Tensor::empty(TensorShape{}, Device::CPU, DataType::Float32, false);
    EXPECT_EQ(scalar.logical_size(), 0u);

    const Tensor invalid;
    EXPECT_THAT(thrown_text([&] { (void)invalid.size(0); }),
                StartsWith(contract_prefix("is_valid()", "size() called on an invalid tensor")));
    EXPECT_THAT(thrown_text([&] { (void)invalid.stride(0); }),
                StartsWith(contract_prefix("is_valid()", "stride() called on an invalid tensor")));
}

TEST(TensorLifecycleTest, ByteSizes) {
    EXPECT_EQ(Tensor::empty(TensorShape{2, 3}, Device::CPU, DataType::Float16, false).bytes(), 12u);
    EXPECT_EQ(Tensor::empty(TensorShape{5}, Device::CUDA, DataType::Int64).bytes(), 40u);
    EXPECT_EQ(Tensor::empty(TensorShape{0, 4}, Device::CUDA, DataType::Int64).bytes(), 0u);
}

TEST(TensorLifecycleTest, ExportableProvenanceAndExternalKind) {
    Tensor tensor = Tensor::empty(TensorShape{2}, Device::CPU, DataType::Float32, false);
    EXPECT_FALSE(tensor.has_exportable_provenance());
    auto control = std::make_shared<int>(7);
    tensor.set_exportable_provenance(control, 3, 11);
    const Tensor copy(tensor);
    EXPECT_TRUE(copy.has_exportable_provenance());
    EXPECT_EQ(copy.exportable_control(), control);
    EXPECT_EQ(copy.exportable_region(), 3u);
    EXPECT_EQ(copy.exportable_bound_generation(), 11u);
    EXPECT_FALSE(copy.is_external_storage());
    EXPECT_EQ(copy.external_storage_kind(), "");
}

TEST(TensorLifecycleTest, ConcurrentViewsOfOneTensorShareOneStorageMeta) {
    for (int round = 0; round < 200; ++round) {
        Tensor base = Tensor::empty(TensorShape{16}, Device::CPU, DataType::Float32, false);
        TensorInternals::reset_storage_meta_for_testing(base);
        const Tensor& shared = base;
        std::barrier start(2);
        Tensor views[2];
        std::thread workers[2];
        for (int i = 0; i < 2; ++i) {
            workers[i] = std::thread([&, i] {
                start.arrive_and_wait();
                views[i] = TensorInternals::create_view(shared, TensorShape{4, 4});
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        ASSERT_NE(TensorInternals::storage_meta(base), nullptr);
        EXPECT_EQ(TensorInternals::storage_meta(views[0]), TensorInternals::storage_meta(base));
        EXPECT_EQ(TensorInternals::storage_meta(views[1]), TensorInternals::storage_meta(base));
    }
}

TEST(TensorLifecycleTest, ProfilingLogsLifecycleAndNumbersViews) {
    testing::LogCapture log;
    const Tensor base = Tensor::empty(TensorShape{2, 2}, Device::CPU, DataType::Float32, false);
    EXPECT_EQ(TensorInternals::create_strided_view(base, TensorShape{2, 2}, RankedDims{1, 2}).debug_id(), 0u);

    Tensor::enable_profiling(true);
    float storage[2] = {};
    const Tensor foreign(storage, TensorShape{2}, Device::CPU, DataType::Float32);
    const Tensor copy(base);
    const Tensor strided = TensorInternals::create_strided_view(base, TensorShape{2, 2}, RankedDims{1, 2});
    Tensor::enable_profiling(false);

    EXPECT_NE(strided.debug_id(), 0u);
    EXPECT_EQ(log.matching(fmt::format("Created tensor #{} (non-owning view): shape=[2], device=cpu, dtype=float32",
                                       foreign.debug_id()))
                  .size(),
              1u);
    EXPECT_EQ(log.matching(fmt::format("Shallow copy: tensor #{} from #{}: shape=[2, 2], device=cpu, dtype=float32, "
                                       "refcount=2",
                                       copy.debug_id(), base.debug_id()))
                  .size(),
              1u);
}

// --- view factories -------------------------------------------------------------------------

TEST(TensorViewTest, ViewOfContiguousTensorSharesStorage) {
    Tensor base = floats({0, 1, 2, 3, 4, 5, 6, 7}, TensorShape{8});
    const Tensor tail = TensorInternals::create_offset_view(base, TensorShape{4}, RankedDims{1}, 4);
    Tensor view = TensorInternals::create_view(tail, TensorShape{2, 2});
    EXPECT_TRUE(view.is_view());
    EXPECT_TRUE(view.is_contiguous());
    EXPECT_EQ(view.storage_offset(), 4u);
    EXPECT_EQ(view.strides(), (RankedDims{2, 1}));
    EXPECT_EQ(view.storage_ptr(), base.storage_ptr());
    view.ptr<float>()[3] = 70.0f;
    EXPECT_EQ(values_of<float>(base)[7], 70.0f);
}

TEST(TensorViewTest, ViewOfNonContiguousTensorIsADenseCopy) {
    const Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3});
    const Tensor transposed = TensorInternals::create_strided_view(base, TensorShape{3, 2}, RankedDims{1, 3});
    EXPECT_FALSE(transposed.is_contiguous());
    Tensor flat = TensorInternals::create_view(transposed, TensorShape{6});
    EXPECT_EQ(values_of<float>(flat), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    flat.ptr<float>()[0] = -1.0f;
    EXPECT_EQ(values_of<float>(base)[0], 1.0f);
    EXPECT_FALSE(flat.shares_storage_with(base));
}

TEST(TensorViewTest, ViewsOfDeferredTensorsStayDeferred) {
    int runs = 0;
    const Tensor deferred = TensorInternals::make_deferred_expr_tensor(TensorShape{2, 3}, Device::CPU,
                                                                       DataType::Float32, [&runs] {
                                                                           ++runs;
                                                                           return floats({1, 2, 3, 4, 5, 6},
                                                                                         TensorShape{2, 3});
                                                                       });
    ASSERT_TRUE(deferred.is_deferred());
    ASSERT_TRUE(deferred.is_valid());

    const Tensor flat = TensorInternals::create_view(deferred, TensorShape{6});
    EXPECT_TRUE(flat.is_deferred());
    EXPECT_TRUE(deferred.is_deferred());
    EXPECT_EQ(runs, 0);

    const Tensor same = TensorInternals::create_strided_view(deferred, TensorShape{2, 3}, RankedDims{3, 1});
    EXPECT_TRUE(same.is_deferred());

    EXPECT_EQ(values_of<float>(flat), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(flat.is_deferred());

    const Tensor permuted = TensorInternals::create_strided_view(deferred, TensorShape{2, 3}, RankedDims{1, 2});
    EXPECT_FALSE(deferred.is_deferred()); // materialised in place
    EXPECT_FALSE(permuted.is_deferred());
    EXPECT_EQ(runs, 1);
}

struct ContiguityCase {
    TensorShape shape;
    RankedDims strides;
    bool contiguous;
};

TEST(TensorViewTest, StridedViewContiguity) {
    const Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{6});
    const ContiguityCase cases[] = {
        {TensorShape{2, 3}, RankedDims{3, 1}, true},
        {TensorShape{2, 3}, RankedDims{1, 2}, false},
        {TensorShape{3, 2}, RankedDims{2, 1}, true},
        {TensorShape{1, 6}, RankedDims{0, 1}, false},
        {TensorShape{1, 6}, RankedDims{6, 1}, true},
    };
    for (const ContiguityCase& c : cases) {
        const Tensor view = TensorInternals::create_strided_view(base, c.shape, c.strides);
        EXPECT_EQ(view.is_contiguous(), c.contiguous) << c.shape.str();
        EXPECT_TRUE(view.is_view());
        EXPECT_EQ(view.debug_id(), 0u);
    }
}

TEST(TensorViewTest, StridedViewContracts) {
    const Tensor base = floats({1, 2, 3, 4, 5, 6, 7, 8}, TensorShape{8});
    EXPECT_THAT(thrown_text([&] {
                    (void)TensorInternals::create_strided_view(base, TensorShape{2, 3}, RankedDims{3, 1});
                }),
                StartsWith(contract_prefix("new_shape.elements() == numel()",
                                           "metadata-only view must preserve the logical element count")));
    EXPECT_THAT(thrown_text([&] {
                    (void)TensorInternals::create_strided_view(base, TensorShape{2, 4}, RankedDims{1});
                }),
                StartsWith(contract_prefix("new_strides.size() == new_shape.rank()",
                                           "strided view shape and stride ranks must match")));
}

TEST(TensorViewTest, BroadcastViews) {
    const Tensor row = floats({1, 2, 3}, TensorShape{3});
    const Tensor grid = TensorInternals::create_broadcast_view(row, TensorShape{4, 3}, {0, 1});
    EXPECT_TRUE(grid.is_valid());
    EXPECT_FALSE(grid.is_contiguous());
    EXPECT_EQ(grid.numel(), 12u);
    EXPECT_TRUE(grid.has_zero_stride());
    EXPECT_EQ(values_of<float>(grid), (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));

    EXPECT_THAT(thrown_text([] { (void)TensorInternals::create_broadcast_view(Tensor{}, TensorShape{2}, {0}); }),
                StartsWith(contract_prefix("is_valid()", "broadcast view requires a valid source tensor")));
    EXPECT_THAT(thrown_text([&] { (void)TensorInternals::create_broadcast_view(row, TensorShape{2, 3}, {1}); }),
                StartsWith(contract_prefix("new_strides.size() == target_shape.rank()",
                                           "broadcast view shape and stride ranks must match")));
}

TEST(TensorViewTest, ContiguousReadUsesTheScratchOnlyWhenNeeded) {
    const Tensor base = floats({1, 2, 3, 4}, TensorShape{2, 2});
    Tensor scratch;
    EXPECT_EQ(&TensorInternals::contiguous_read(base, scratch), &base);
    EXPECT_FALSE(scratch.is_valid());

    const Tensor transposed = TensorInternals::create_strided_view(base, TensorShape{2, 2}, RankedDims{1, 2});
    const Tensor& dense = TensorInternals::contiguous_read(transposed, scratch);
    EXPECT_EQ(&dense, &scratch);
    EXPECT_EQ(values_of<float>(dense), (std::vector<float>{1, 3, 2, 4}));
}

TEST(TensorViewTest, DeviceMoves) {
    const Tensor host = floats({1, 2}, TensorShape{2});
    const Tensor copy = host.cpu();
    EXPECT_NE(copy.storage_ptr(), host.storage_ptr());
    EXPECT_EQ(values_of<float>(copy), (std::vector<float>{1, 2}));

    const Tensor device = host.cuda();
    EXPECT_EQ(device.device(), Device::CUDA);
    EXPECT_EQ(values_of<float>(device), (std::vector<float>{1, 2}));

    const Tensor other_device = floats({3, 4}, TensorShape{2}, Device::CUDA);
    EXPECT_TRUE(TensorInternals::ensure_same_device(device, other_device).shares_storage_with(other_device));
    const Tensor moved = TensorInternals::ensure_same_device(device, host);
    EXPECT_EQ(moved.device(), Device::CUDA);
    EXPECT_FALSE(moved.shares_storage_with(host));
    EXPECT_EQ(values_of<float>(moved), (std::vector<float>{1, 2}));

    Tensor target = Tensor::empty(TensorShape{2}, Device::CUDA, DataType::Float32);
    target.copy_(host);
    EXPECT_EQ(values_of<float>(target), (std::vector<float>{1, 2}));
}

TEST(TensorViewTest, EmptyLikeTakesShapeAndHomeStream) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    {
        Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, Device::CUDA);
        TensorInternals::state(base)->stream = stream;
        const Tensor transposed = TensorInternals::create_strided_view(base, TensorShape{3, 2}, RankedDims{1, 3});
        const Tensor like = Tensor::empty_like(transposed);
        EXPECT_TRUE(like.is_contiguous());
        EXPECT_EQ(like.shape(), (TensorShape{3, 2}));
        EXPECT_EQ(like.stream(), stream);
        EXPECT_FALSE(like.is_view());
        EXPECT_TRUE(like.owns_memory());
    }
    EXPECT_THAT(thrown_text([] { (void)Tensor::empty_like(Tensor{}); }),
                StartsWith(contract_prefix("tensor.is_valid()",
                                           "empty_like: invalid tensor (template=Tensor(invalid))")));
    CudaMemoryPool::instance().release_stream(stream);
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

// --- deferred tensors ---------------------------------------------------------------------

TEST(TensorDeferredTest, EmptyMaterializerIsRefused) {
    EXPECT_EQ(thrown_text([] {
                  (void)TensorInternals::make_deferred_expr_tensor(TensorShape{1}, Device::CPU, DataType::Float32, {});
              }),
              "make_deferred_expr_tensor: materializer is empty");
}

TEST(TensorDeferredTest, CopiesShareOneMaterialisation) {
    int runs = 0;
    const Tensor first = TensorInternals::make_deferred_expr_tensor(TensorShape{2}, Device::CUDA, DataType::Float32,
                                                                    [&runs] {
                                                                        ++runs;
                                                                        return floats({4, 5}, TensorShape{2},
                                                                                      Device::CUDA);
                                                                    });
    const Tensor second(first);
    EXPECT_EQ(first.numel(), 2u);
    EXPECT_EQ(first.strides(), (RankedDims{1}));
    EXPECT_NE(first.lazy_expr_id(), 0u); // deferred nodes are always recorded
    ASSERT_TRUE(first.lazy_expr_info().has_value());
    EXPECT_EQ(first.lazy_expr_info()->op, "deferred_expr");
    const Tensor ordinary = floats({1}, TensorShape{1});
    EXPECT_EQ(ordinary.lazy_expr_id(), 0u);
    EXPECT_FALSE(ordinary.lazy_expr_info().has_value());
    (void)first.data_ptr();
    (void)second.data_ptr();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(first.shares_storage_with(second));
    EXPECT_NE(first.debug_id(), second.debug_id());
}

TEST(TensorDeferredTest, FailedMaterialisationLeavesTheTensorDeferred) {
    int runs = 0;
    const Tensor deferred = TensorInternals::make_deferred_expr_tensor(TensorShape{1}, Device::CPU, DataType::Float32,
                                                                       [&runs] {
                                                                           ++runs;
                                                                           return Tensor{};
                                                                       });
    const std::string failure = contract_prefix("materialized.is_valid()",
                                                "Deferred tensor materializer returned invalid tensor");
    EXPECT_THAT(thrown_text([&] { (void)deferred.data_ptr(); }), StartsWith(failure));
    EXPECT_TRUE(deferred.is_deferred());
    EXPECT_THAT(thrown_text([&] { (void)deferred.data_ptr(); }), StartsWith(failure));
    EXPECT_EQ(runs, 2);
}

TEST(TensorDeferredTest, MaterializerReadingItsOwnResultIsRefused) {
    auto self = std::make_shared<Tensor>();
    *self = TensorInternals::make_deferred_expr_tensor(TensorShape{1}, Device::CPU, DataType::Float32,
                                                       [cell = std::weak_ptr<Tensor>(self)] {
                                                           const Tensor me = *cell.lock();
                                                           (void)me.data_ptr();
                                                           return me;
                                                       });
    EXPECT_EQ(thrown_text([&] { (void)self->data_ptr(); }), "Recursive deferred tensor materialization detected");
    EXPECT_TRUE(self->is_deferred());
}

} // namespace
} // namespace vnh::core
