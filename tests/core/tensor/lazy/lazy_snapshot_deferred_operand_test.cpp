// Deferred work whose operand is itself deferred must compute from the operand's value as
// it was when the work was recorded, even when the operand is materialised and written in
// place before the work's result is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/lazy/lazy_test_steps.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using testing::host_floats;
using testing::ramp;

// Large enough for every element-wise result to be deferred (4096 bytes by default).
constexpr std::uint64_t kCount = 2048;

void reset_lazy_switches() {
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::nullopt);
    internal::lazy_executor_set_memory_planner_override_for_testing(std::nullopt);
    internal::lazy_executor_set_size_heuristic_override_for_testing(std::nullopt);
    internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
    internal::lazy_executor_clear_registry_for_testing();
    internal::lazy_executor_reset_diagnostics_for_testing();
}

std::uint32_t snapshot_count(const Tensor& tensor) {
    const std::shared_ptr<StorageMeta>& meta = TensorInternals::storage_meta(tensor);
    return meta == nullptr ? 0 : meta->snapshot_count.load();
}

// Builds the result from the input; the deferred operands it creates go to `operands`.
using Build = std::function<Tensor(const Tensor& x, std::vector<Tensor>& operands)>;

struct Scenario {
    std::string name;
    Build build;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"sin of deferred exp",
         [](const Tensor& x, std::vector<Tensor>& ops) {
             ops = {x.exp()};
             return ops[0].sin();
         }},
        {"neg of deferred exp",
         [](const Tensor& x, std::vector<Tensor>& ops) {
             ops = {x.exp()};
             return ops[0].neg();
         }},
        {"exp of deferred sin",
         [](const Tensor& x, std::vector<Tensor>& ops) {
             ops = {x.sin()};
             return ops[0].exp();
         }},
        {"deferred exp times input",
         [](const Tensor& x, std::vector<Tensor>& ops) {
             ops = {x.exp()};
             return ops[0].mul(x);
         }},
        {"input times deferred exp",
         [](const Tensor& x, std::vector<Tensor>& ops) {
             ops = {x.exp()};
             return x.mul(ops[0]);
         }},
        {"input minus deferred sin",
         [](const Tensor& x, std::vector<Tensor>& ops) {
             ops = {x.sin()};
             return x.sub(ops[0]);
         }},
        {"deferred exp plus deferred sin",
         [](const Tensor& x, std::vector<Tensor>& ops) {
             ops = {x.exp(), x.sin()};
             return ops[0].add(ops[1]);
         }},
    };
    return table;
}

enum class Write { Fill, Clamp };

const char* write_name(Write write) { return write == Write::Fill ? "fill" : "clamp"; }

void write_in_place(Tensor& tensor, Write write) {
    if (write == Write::Fill) {
        tensor.fill_(0.0f);
    } else {
        tensor.clamp_(0.25f, 0.5f);
    }
}

std::vector<float> written_values(std::vector<float> values, Write write) {
    for (float& v : values) {
        v = write == Write::Fill ? 0.0f : std::clamp(v, 0.25f, 0.5f);
    }
    return values;
}

using Param = std::tuple<Device, bool, Write>;

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    const auto [device, fusion, write] = info.param;
    return std::string(device == Device::CUDA ? "CUDA" : "CPU") + (fusion ? "_Fused_" : "_Unfused_") +
           write_name(write);
}

class DeferredOperandSnapshotTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        reset_lazy_switches();
        internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::get<1>(GetParam()));
    }
    void TearDown() override { reset_lazy_switches(); }
};

TEST_P(DeferredOperandSnapshotTest, ResultKeepsTheOperandValuesOfWhenItWasRecorded) {
    const auto [device, fusion, write] = GetParam();
    const Tensor x = ramp(kCount, device, -1.0f, 1.0f / 1024.0f);
    const std::vector<float> input = host_floats(x);

    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);

        // The same work read at once, with no write in between.
        std::vector<Tensor> reference_operands;
        const std::vector<float> expected = host_floats(scenario.build(x, reference_operands));
        std::vector<std::vector<float>> operand_values;
        for (const Tensor& operand : reference_operands) {
            operand_values.push_back(host_floats(operand));
        }

        std::vector<Tensor> operands;
        const Tensor result = scenario.build(x, operands);
        ASSERT_EQ(operands.size(), operand_values.size());
        for (const Tensor& operand : operands) {
            ASSERT_TRUE(operand.is_deferred());
        }
        for (Tensor& operand : operands) {
            write_in_place(operand, write);
        }

        EXPECT_EQ(host_floats(result), expected);
        for (std::size_t i = 0; i < operands.size(); ++i) {
            EXPECT_EQ(host_floats(operands[i]), written_values(operand_values[i], write));
        }
        EXPECT_EQ(host_floats(x), input);
    }
}

INSTANTIATE_TEST_SUITE_P(DevicesFusionWrites, DeferredOperandSnapshotTest,
                         ::testing::Combine(::testing::Values(Device::CPU, Device::CUDA), ::testing::Bool(),
                                            ::testing::Values(Write::Fill, Write::Clamp)),
                         param_name);

class DeferredSnapshotCellTest : public ::testing::TestWithParam<Device> {
protected:
    void SetUp() override { reset_lazy_switches(); }
    void TearDown() override { reset_lazy_switches(); }
};

// A deferred tensor whose materializer returns a ramp.
Tensor deferred_ramp(Device device, std::atomic<int>* calls = nullptr) {
    return TensorInternals::make_deferred_expr_tensor(TensorShape({8}), device, DataType::Float32, [device, calls] {
        if (calls != nullptr) {
            calls->fetch_add(1);
        }
        return ramp(8, device);
    });
}

TEST_P(DeferredSnapshotCellTest, CellTakenWhileDeferredIsRegisteredOnTheValueAndKeepsItThroughAWrite) {
    std::atomic<int> calls{0};
    Tensor deferred = deferred_ramp(GetParam(), &calls);
    const std::shared_ptr<Tensor> cell = TensorInternals::create_lazy_snapshot(deferred);
    EXPECT_EQ(TensorInternals::storage_meta(deferred), nullptr);

    TensorInternals::materialize_if_deferred(deferred);
    EXPECT_EQ(snapshot_count(deferred), 1U);

    deferred.fill_(7.0f);
    EXPECT_EQ(snapshot_count(deferred), 0U);
    EXPECT_FALSE(cell->is_deferred());
    EXPECT_FALSE(cell->shares_storage_with(deferred));
    EXPECT_EQ(host_floats(*cell), host_floats(ramp(8, Device::CPU)));
    EXPECT_EQ(host_floats(deferred), std::vector<float>(8, 7.0f));
    EXPECT_EQ(calls.load(), 1);
}

TEST_P(DeferredSnapshotCellTest, CellTakenThroughAStillDeferredCopyAfterMaterialisationIsProtected) {
    Tensor first = deferred_ramp(GetParam());
    const Tensor second = first; // shares the pending expression
    TensorInternals::materialize_if_deferred(first);
    ASSERT_TRUE(second.is_deferred());

    const std::shared_ptr<Tensor> cell = TensorInternals::create_lazy_snapshot(second);
    EXPECT_EQ(snapshot_count(first), 1U);

    first.clamp_(2.0f, 3.0f);
    EXPECT_EQ(host_floats(*cell), host_floats(ramp(8, Device::CPU)));
    EXPECT_EQ(host_floats(second), (std::vector<float>{2, 2, 2, 3, 3, 3, 3, 3}));
}

TEST_P(DeferredSnapshotCellTest, DroppedCellIsNeitherRegisteredNorCopied) {
    Tensor deferred = deferred_ramp(GetParam());
    (void)TensorInternals::create_lazy_snapshot(deferred);
    const std::shared_ptr<Tensor> kept = TensorInternals::create_lazy_snapshot(deferred);

    TensorInternals::materialize_if_deferred(deferred);
    EXPECT_EQ(snapshot_count(deferred), 1U);
    deferred.fill_(1.0f);
    EXPECT_EQ(host_floats(*kept), host_floats(ramp(8, Device::CPU)));
}

TEST_P(DeferredSnapshotCellTest, FailedMaterialisationKeepsThePendingCell) {
    std::atomic<int> calls{0};
    const Device device = GetParam();
    Tensor deferred = TensorInternals::make_deferred_expr_tensor(
        TensorShape({8}), device, DataType::Float32, [device, &calls] {
            return calls.fetch_add(1) == 0 ? Tensor{} : ramp(8, device);
        });
    const std::shared_ptr<Tensor> cell = TensorInternals::create_lazy_snapshot(deferred);

    EXPECT_ANY_THROW(TensorInternals::materialize_if_deferred(deferred));
    EXPECT_TRUE(deferred.is_deferred());

    TensorInternals::materialize_if_deferred(deferred);
    EXPECT_EQ(snapshot_count(deferred), 1U);
    deferred.fill_(0.0f);
    EXPECT_EQ(host_floats(*cell), host_floats(ramp(8, Device::CPU)));
    EXPECT_EQ(calls.load(), 2);
}

TEST_P(DeferredSnapshotCellTest, CellsTakenWhileAnotherThreadMaterialisesAreAllProtected) {
    constexpr int kThreads = 4;
    constexpr int kCellsPerThread = 64;
    Tensor deferred = deferred_ramp(GetParam());
    const std::vector<Tensor> copies(kThreads, deferred);
    std::vector<std::vector<std::shared_ptr<Tensor>>> cells(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&copies, &cells, t] {
            for (int k = 0; k < kCellsPerThread; ++k) {
                cells[t].push_back(TensorInternals::create_lazy_snapshot(copies[t]));
            }
        });
    }
    TensorInternals::materialize_if_deferred(deferred);
    for (std::thread& thread : threads) {
        thread.join();
    }

    deferred.fill_(9.0f);
    const std::vector<float> before = host_floats(ramp(8, Device::CPU));
    for (const auto& per_thread : cells) {
        for (const std::shared_ptr<Tensor>& cell : per_thread) {
            ASSERT_EQ(host_floats(*cell), before);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DeferredSnapshotCellTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const ::testing::TestParamInfo<Device>& info) {
                             return std::string(info.param == Device::CUDA ? "CUDA" : "CPU");
                         });

} // namespace
} // namespace vnh::core
