#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/tensor/tensor.hpp"
#include "core/tensor_trace.hpp"
#include "log_capture.hpp"

namespace vnh::core::debug {
namespace {

using Record = TensorOpTracer::OpRecord;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFloatMax = std::numeric_limits<float>::max();

// The tracer is one object for the process: every test starts and ends with it off and empty.
class TensorTraceTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        EXPECT_TRUE(open_records_are_closed());
        reset();
    }

    static TensorOpTracer& tracer() { return TensorOpTracer::instance(); }
    static const std::vector<Record>& history() { return tracer().get_history(); }

    static void reset() {
        tracer().set_enabled(false);
        tracer().clear_history();
    }

    // Pops nothing when the stack is empty; a leftover open record would land in the history.
    static bool open_records_are_closed() {
        const std::size_t before = history().size();
        tracer().pop();
        return history().size() == before;
    }

    static Tensor cpu_floats(std::vector<float> values, TensorShape shape) {
        return Tensor::from_vector(values, std::move(shape), Device::CPU);
    }
};

TEST_F(TensorTraceTest, OffByDefaultAndUntrackedRecordsNothing) {
    EXPECT_FALSE(tracer().is_enabled());
    const Tensor t = cpu_floats({1, 2, 3, 4, 5, 6}, TensorShape({2, 3}));
    const Tensor copy = t.clone();
    const Tensor sum = t.reduce(ReduceOp::Sum);
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(tracer().should_trace(t));
}

TEST_F(TensorTraceTest, EnabledCloneRecordsAndPops) {
    const Tensor t = cpu_floats({1, 2, 3, 4, 5, 6}, TensorShape({2, 3}));
    tracer().set_enabled(true);
    const Tensor copy = t.clone();
    tracer().set_enabled(false);
    ASSERT_EQ(history().size(), 1u);
    const Record& r = history()[0];
    EXPECT_EQ(r.op_name, "clone");
    EXPECT_EQ(r.input_shapes, "[2, 3]");
    EXPECT_EQ(r.output_shape, "[2, 3]");
    EXPECT_EQ(r.tensor_name, "");
    EXPECT_EQ(r.file, "tensor_dense_copy.cpp");
    EXPECT_GT(r.line, 0);
    EXPECT_EQ(r.depth, 0u);
    EXPECT_GE(r.duration_ms, 0.0f);
}

TEST_F(TensorTraceTest, TransfersRecordTheirDirection) {
    const Tensor host = cpu_floats({1, 2, 3, 4}, TensorShape({4}));
    tracer().set_enabled(true);
    const Tensor device = host.to(Device::CUDA);
    const Tensor back = device.to(Device::CPU);
    tracer().set_enabled(false);
    ASSERT_EQ(history().size(), 2u);
    EXPECT_EQ(history()[0].op_name, "to_cuda");
    EXPECT_EQ(history()[0].output_shape, "[4]");
    EXPECT_EQ(history()[0].file, "tensor_transfer.cpp");
    EXPECT_EQ(history()[1].op_name, "to_cpu");
    EXPECT_EQ(history()[1].output_shape, "[4]");
    EXPECT_EQ(back.to_vector(), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(TensorTraceTest, SameDeviceTransferNestsItsCloneInside) {
    const Tensor host = cpu_floats({1, 2}, TensorShape({2}));
    tracer().set_enabled(true);
    const Tensor copy = host.to(Device::CPU);
    tracer().set_enabled(false);
    ASSERT_EQ(history().size(), 2u);
    // The inner record closes first.
    EXPECT_EQ(history()[0].op_name, "clone");
    EXPECT_EQ(history()[0].depth, 1u);
    EXPECT_EQ(history()[1].op_name, "to_cpu");
    EXPECT_EQ(history()[1].depth, 0u);
}

TEST_F(TensorTraceTest, TrackedTensorIsTracedWhileTracerIsOff) {
    Tensor t = cpu_floats({1, 2, 3}, TensorShape({3}));
    t.set_name("weights").set_tracked(true);
    const Tensor other = cpu_floats({4, 5, 6}, TensorShape({3}));
    EXPECT_TRUE(tracer().should_trace(t));
    EXPECT_TRUE(tracer().should_trace(other, t));
    EXPECT_FALSE(tracer().should_trace(other));
    const Tensor copy = t.clone();
    const Tensor untouched = other.clone();
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].op_name, "clone");
    EXPECT_EQ(history()[0].tensor_name, "weights");
}

TEST_F(TensorTraceTest, MatmulRecordsBothOperands) {
    const Tensor a = cpu_floats({1, 2, 3, 4, 5, 6}, TensorShape({2, 3}));
    const Tensor b = cpu_floats({1, 0, 0, 1, 1, 1}, TensorShape({3, 2}));
    tracer().set_enabled(true);
    const Tensor c = a.matmul(b);
    tracer().set_enabled(false);
    ASSERT_FALSE(history().empty());
    const Record& r = history().back();
    EXPECT_EQ(r.op_name, "matmul");
    EXPECT_EQ(r.input_shapes, "[2, 3], [3, 2]");
    EXPECT_EQ(r.output_shape, "[2, 2]");
    EXPECT_EQ(r.depth, 0u);
}

struct ReductionCase {
    ReduceOp op;
    std::vector<int> axes;
    const char* name;
    const char* output;
};

TEST_F(TensorTraceTest, ReductionsRecordTheirOperationName) {
    const std::vector<ReductionCase> cases = {
        {ReduceOp::Sum, {}, "sum", "[]"},
        {ReduceOp::Mean, {1}, "mean", "[2]"},
        {ReduceOp::Max, {0}, "max", "[3]"},
        {ReduceOp::Min, {}, "min", "[]"},
        {ReduceOp::Prod, {1}, "prod", "[2]"},
    };
    for (Device device : {Device::CPU, Device::CUDA}) {
        const Tensor t = Tensor::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6}, TensorShape({2, 3}), device);
        for (const ReductionCase& c : cases) {
            SCOPED_TRACE(c.name);
            tracer().clear_history();
            tracer().set_enabled(true);
            const Tensor out = t.reduce(c.op, ReduceArgs{c.axes, false, true});
            tracer().set_enabled(false);
            ASSERT_FALSE(history().empty());
            const Record& outer = history().back();
            EXPECT_EQ(outer.op_name, c.name);
            EXPECT_EQ(outer.input_shapes, "[2, 3]");
            EXPECT_EQ(outer.output_shape, c.output);
            EXPECT_EQ(outer.depth, 0u);
            EXPECT_EQ(outer.file, "tensor_reduce.cpp");
        }
    }
}

TEST_F(TensorTraceTest, ExceptionsStillPopTheRecord) {
    const Tensor invalid;
    tracer().set_enabled(true);
    EXPECT_THROW((void)invalid.clone(), std::runtime_error);
    EXPECT_THROW((void)invalid.to(Device::CUDA), std::runtime_error);
    EXPECT_THROW((void)invalid.reduce(ReduceOp::Sum), std::runtime_error);
    tracer().set_enabled(false);
    ASSERT_EQ(history().size(), 3u);
    const char* names[] = {"clone", "to_cuda", "sum"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(history()[i].op_name, names[i]);
        EXPECT_EQ(history()[i].output_shape, "") << "closed without a result";
        EXPECT_EQ(history()[i].depth, 0u);
    }
}

TEST_F(TensorTraceTest, PushedRecordIsPoppedAfterTracerIsSwitchedOff) {
    const Tensor t = cpu_floats({1, 2}, TensorShape({2}));
    tracer().set_enabled(true);
    {
        TensorOpTraceScope scope("custom", t, SourceSite{"src/x.cpp", "f", 7});
        EXPECT_TRUE(scope.active());
        tracer().set_enabled(false);
    }
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].op_name, "custom");
}

TEST_F(TensorTraceTest, DirectPushFormsFollowTheirEntryTests) {
    const SourceSite site{"a/b.cpp", "f", 3};
    tracer().push("shape_only", TensorShape({2}), site);
    tracer().push("two_shapes", TensorShape({2}), TensorShape({}), site);
    tracer().pop();
    EXPECT_TRUE(history().empty()) << "shape forms record only while enabled";

    tracer().set_enabled(true);
    tracer().push("two_shapes", TensorShape({2, 2}), TensorShape({}), site);
    tracer().pop(TensorShape({4}));
    tracer().set_enabled(false);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].input_shapes, "[2, 2], []");
    EXPECT_EQ(history()[0].output_shape, "[4]");
    EXPECT_EQ(history()[0].tensor_name, "");
    EXPECT_EQ(history()[0].file, "b.cpp");
    EXPECT_EQ(history()[0].line, 3);
}

TEST_F(TensorTraceTest, TwoOperandPushTakesTheTrackedOperandsName) {
    Tensor a = cpu_floats({1}, TensorShape({1}));
    a.set_name("left");
    Tensor b = cpu_floats({1, 2}, TensorShape({2}));
    b.set_name("right").set_tracked(true);
    tracer().push("matmul", a, b, SourceSite{"m.cpp", "f", 1});
    tracer().pop();
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].tensor_name, "right");
    EXPECT_EQ(history()[0].input_shapes, "[1], [2]");

    a.set_tracked(true);
    tracer().push("matmul", a, b, SourceSite{"m.cpp", "f", 1});
    tracer().pop();
    ASSERT_EQ(history().size(), 2u);
    EXPECT_EQ(history()[1].tensor_name, "left");
}

TEST_F(TensorTraceTest, SourceFileKeepsTheTextAfterTheLastSeparator) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"src/core/a.cpp", "a.cpp"},
        {"C:/work/src\\core\\b.cpp", "b.cpp"},
        {"plain.cpp", "plain.cpp"},
        {"ends/in/", ""},
        {"", ""},
    };
    tracer().set_enabled(true);
    for (const auto& [path, expected] : cases) {
        tracer().push("op", TensorShape({1}), SourceSite{path, "f", 1});
        tracer().pop();
        ASSERT_FALSE(history().empty());
        EXPECT_EQ(history().back().file, expected) << path;
    }
}

TEST_F(TensorTraceTest, PopWithoutOpenRecordChangesNothing) {
    tracer().pop();
    tracer().pop(TensorShape({3}));
    EXPECT_TRUE(history().empty());
}

TEST_F(TensorTraceTest, ClearHistoryKeepsOpenRecords) {
    tracer().set_enabled(true);
    tracer().push("outer", TensorShape({1}), SourceSite{});
    tracer().push("done", TensorShape({1}), SourceSite{});
    tracer().pop();
    tracer().clear_history();
    EXPECT_TRUE(history().empty());
    tracer().pop();
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].op_name, "outer");
}

TEST_F(TensorTraceTest, PrintHistoryLogsTheLastRecordsOldestFirst) {
    vnh::core::testing::LogCapture log;
    tracer().set_enabled(true);
    tracer().push("first", TensorShape({2}), SourceSite{"x/one.cpp", "f", 11});
    tracer().pop(TensorShape({2}));
    tracer().push("second", TensorShape({}), SourceSite{"", "f", 0});
    tracer().pop();
    Tensor named = cpu_floats({1}, TensorShape({1}));
    named.set_name("w");
    tracer().push("third", named, SourceSite{"two.cpp", "f", 5});
    tracer().pop(TensorShape({1}));
    tracer().set_enabled(false);

    tracer().print_history(0);
    EXPECT_EQ(log.matching("=== Tensor Op History (last 0) ===").size(), 1u);
    EXPECT_TRUE(log.starting_with("  first(").empty());

    tracer().print_history(100);
    EXPECT_EQ(log.matching("=== Tensor Op History (last 3) ===").size(), 1u);
    const auto lines = log.starting_with("  ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, LogLevel::Debug);
    EXPECT_TRUE(lines[0].text.starts_with("  first([2]) -> [2] ["));
    EXPECT_TRUE(lines[0].text.ends_with("ms] @ one.cpp:11")) << lines[0].text;
    EXPECT_TRUE(lines[1].text.starts_with("  second([]) ->  ["));
    EXPECT_TRUE(lines[1].text.ends_with("ms]")) << lines[1].text;
    EXPECT_TRUE(lines[2].text.ends_with("ms] [w] @ two.cpp:5")) << lines[2].text;

    tracer().print_history(1);
    EXPECT_EQ(log.matching("=== Tensor Op History (last 1) ===").size(), 1u);
    EXPECT_EQ(log.starting_with("  third(").size(), 2u);
}

TEST_F(TensorTraceTest, PrintStackIndentsByDepth) {
    vnh::core::testing::LogCapture log;
    tracer().set_enabled(true);
    tracer().push("outer", TensorShape({2}), SourceSite{"o.cpp", "f", 1});
    tracer().push("inner", TensorShape({2}), TensorShape({3}), SourceSite{"", "f", 2});
    tracer().print_stack();
    tracer().pop();
    tracer().pop();
    EXPECT_EQ(log.matching("=== Tensor Op Stack (2 ops) ===").size(), 1u);
    EXPECT_EQ(log.matching("outer([2]) @ o.cpp:1").size(), 1u);
    EXPECT_EQ(log.matching("  inner([2], [3])").size(), 1u);
}

TEST_F(TensorTraceTest, ConcurrentTracedOperationsAllCloseExactlyOnce) {
    constexpr int kThreads = 8;
    constexpr int kOps = 200;
    tracer().set_enabled(true);
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([w] {
            const Tensor t = Tensor::from_vector(std::vector<float>{1, 2, 3}, TensorShape({3}),
                                                 w % 2 == 0 ? Device::CPU : Device::CUDA);
            for (int i = 0; i < kOps; ++i) {
                const Tensor copy = t.clone();
                const Tensor s = t.reduce(ReduceOp::Sum);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    tracer().set_enabled(false);
    std::size_t clones = 0;
    std::size_t sums = 0;
    for (const Record& r : history()) {
        clones += r.op_name == "clone" ? 1 : 0;
        sums += r.op_name == "sum" ? 1 : 0;
    }
    EXPECT_GE(clones, static_cast<std::size_t>(kThreads * kOps));
    EXPECT_EQ(sums, static_cast<std::size_t>(kThreads * kOps));
}

// --- diagnostics ------------------------------------------------------------------------------

TEST(TensorDiagnosticsTest, StatsOfInt32KeepShapeButNoValues) {
    const Tensor t = Tensor::from_vector(std::vector<int>{1, 2, 3, 4}, TensorShape({2, 2}), Device::CPU);
    const TensorStats s = get_tensor_stats(t);
    EXPECT_EQ(s.min, 0.0f);
    EXPECT_EQ(s.max, 0.0f);
    EXPECT_EQ(s.mean, 0.0f);
    EXPECT_EQ(s.std, 0.0f);
    EXPECT_EQ(s.numel, 4u);
    EXPECT_EQ(s.shape.str(), "[2, 2]");
    EXPECT_EQ(s.dtype, DataType::Int32);
    EXPECT_FALSE(s.is_cuda);
}

TEST(TensorDiagnosticsTest, StatsCountNonFiniteValuesInTheDivisor) {
    for (Device device : {Device::CPU, Device::CUDA}) {
        const Tensor t = Tensor::from_vector(std::vector<float>{1.0f, kNaN, 3.0f}, TensorShape({3}), device);
        const TensorStats s = get_tensor_stats(t);
        EXPECT_EQ(s.min, 1.0f);
        EXPECT_EQ(s.max, 3.0f);
        EXPECT_FLOAT_EQ(s.mean, 4.0f / 3.0f);
        EXPECT_EQ(s.is_cuda, device == Device::CUDA);
        const double expected_var = 10.0 / 3.0 - static_cast<double>(s.mean * s.mean);
        EXPECT_NEAR(s.std, std::sqrt(expected_var), 1e-6);
    }
}

TEST(TensorDiagnosticsTest, StatsText) {
    const Tensor t = Tensor::from_vector(std::vector<float>{2.0f, 2.0f}, TensorShape({2}), Device::CUDA);
    EXPECT_EQ(get_tensor_stats(t).to_string(),
              "shape=[2], dtype=float32, device=cuda, min=2.0000, max=2.0000, mean=2.0000, std=0.0000");
    const TensorStats invalid = get_tensor_stats(Tensor{});
    EXPECT_EQ(invalid.numel, 0u);
}

TEST(TensorDiagnosticsTest, DiffReportsShapeAndTypeMismatches) {
    const Tensor a = Tensor::zeros(TensorShape({2, 3}), Device::CPU);
    const Tensor b = Tensor::zeros(TensorShape({3, 2}), Device::CPU);
    const TensorDiff shapes = diff_tensors(a, b, 0.1f);
    EXPECT_FALSE(shapes.shape_match);
    EXPECT_EQ(shapes.to_string(), "shape mismatch");
    EXPECT_EQ(shapes.total, 6u);
    const Tensor i = Tensor::zeros(TensorShape({2, 3}), Device::CPU, DataType::Int32);
    const TensorDiff types = diff_tensors(a, i, 0.1f);
    EXPECT_TRUE(types.shape_match);
    EXPECT_FALSE(types.dtype_match);
    EXPECT_EQ(types.to_string(), "dtype mismatch");
}

TEST(TensorDiagnosticsTest, DiffOfTwoVectors) {
    const Tensor a = Tensor::from_vector(std::vector<float>{1.0f, 2.0f}, TensorShape({2}), Device::CPU);
    const Tensor b = Tensor::from_vector(std::vector<float>{1.0f, 2.5f}, TensorShape({2}), Device::CUDA);
    const Tensor b_host = b.to(Device::CPU);
    const TensorDiff d = diff_tensors(a, b_host, 0.1f);
    EXPECT_EQ(d.max_diff, 0.5f);
    EXPECT_EQ(d.max_rel_diff, 0.25f);
    EXPECT_EQ(d.diff_count, 1u);
    EXPECT_EQ(d.total, 2u);
    EXPECT_EQ(d.mean_diff, 0.25f);
    EXPECT_EQ(d.to_string(), "max_diff=5.000000e-01, mean_diff=2.500000e-01, diff_count=1/2");
    // A difference equal to the tolerance is not counted.
    EXPECT_EQ(diff_tensors(a, b_host, 0.5f).diff_count, 0u);
}

TEST(TensorDiagnosticsTest, ValidationOfEmptyAndNonFiniteTensors) {
    const TensorValidation empty = validate_tensor_cpu(Tensor::zeros(TensorShape({0}), Device::CPU));
    EXPECT_FALSE(empty.has_nan);
    EXPECT_EQ(empty.to_string(), "valid (min=0.000000, max=0.000000, mean=0.000000)");

    const Tensor nans = Tensor::from_vector(std::vector<float>{kNaN, kNaN}, TensorShape({2}), Device::CPU);
    const TensorValidation v = validate_tensor_cpu(nans);
    EXPECT_TRUE(v.has_nan);
    EXPECT_EQ(v.nan_count, 2u);
    EXPECT_EQ(v.min, kFloatMax);
    EXPECT_EQ(v.max, -kFloatMax);
    EXPECT_EQ(v.mean, 0.0f);
    EXPECT_EQ(v.to_string(), fmt::format("INVALID (nan=2, inf=0, min={:.6f}, max={:.6f})", kFloatMax, -kFloatMax));
}

TEST(TensorDiagnosticsTest, ValidationCountsAndMeansFiniteValues) {
    for (Device device : {Device::CPU, Device::CUDA}) {
        const Tensor t =
            Tensor::from_vector(std::vector<float>{1.0f, kInf, -kInf, kNaN, 3.0f}, TensorShape({5}), device);
        const TensorValidation v = device == Device::CUDA ? validate_tensor_gpu(t) : validate_tensor_cpu(t);
        EXPECT_TRUE(v.has_nan);
        EXPECT_TRUE(v.has_inf);
        EXPECT_EQ(v.nan_count, 1u);
        EXPECT_EQ(v.inf_count, 2u);
        EXPECT_EQ(v.min, 1.0f);
        EXPECT_EQ(v.max, 3.0f);
        EXPECT_EQ(v.mean, 2.0f);
    }
}

TEST(TensorDiagnosticsTest, DevicePassAgreesWithHostPassOnALargeTensor) {
    std::vector<float> values(100003);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i % 97) - 40.0f;
    }
    values[5] = kNaN;
    values[70000] = kInf;
    values[99999] = kNaN;
    const Tensor host = Tensor::from_vector(values, TensorShape({values.size()}), Device::CPU);
    const TensorValidation expected = validate_tensor_cpu(host);
    const TensorValidation got = validate_tensor_gpu(host.to(Device::CUDA));
    EXPECT_EQ(got.nan_count, 2u);
    EXPECT_EQ(got.inf_count, 1u);
    EXPECT_EQ(got.min, expected.min);
    EXPECT_EQ(got.max, expected.max);
    EXPECT_NEAR(got.mean, expected.mean, 1e-3);
}

TEST(TensorDiagnosticsTest, HostPassesReadAViewsOwnElements) {
    const Tensor t = Tensor::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6}, TensorShape({2, 3}), Device::CPU);
    const Tensor column = t.slice(1, 0, 1);
    const TensorStats s = get_tensor_stats(column);
    EXPECT_EQ(s.min, 1.0f);
    EXPECT_EQ(s.max, 4.0f);
    EXPECT_EQ(validate_tensor_cpu(column).mean, 2.5f);
    const Tensor expected = Tensor::from_vector(std::vector<float>{1, 4}, TensorShape({2, 1}), Device::CPU);
    EXPECT_EQ(diff_tensors(column, expected, 0.0f).diff_count, 0u);
}

TEST(TensorDiagnosticsTest, DevicePassReadsAViewsOwnElements) {
    // Column 0 of a [2, 3] tensor: 1 and 4, not the first two stored values.
    const Tensor t = Tensor::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6}, TensorShape({2, 3}), Device::CUDA);
    const TensorValidation v = validate_tensor_gpu(t.slice(1, 0, 1));
    EXPECT_EQ(v.min, 1.0f);
    EXPECT_EQ(v.max, 4.0f);
    EXPECT_EQ(v.mean, 2.5f);
}

} // namespace
} // namespace vnh::core::debug
