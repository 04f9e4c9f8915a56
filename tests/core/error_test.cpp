#include "core/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vnh {
namespace {

using ::testing::HasSubstr;

constexpr core::SourceSite kMadeAt{"src/io/ply_reader.cpp", "vnh::Result<Scene> load_ply(std::string_view)", 42};
constexpr core::SourceSite kContextAt{"src/app/loader.cpp", "void Loader::run()", 7};

Error basic_error(ErrorCode code = ErrorCode::InvalidArgument, std::string user_message = "Bad input",
                  std::string detail = "header truncated") {
    ErrorInit init;
    init.code = code;
    init.domain = ErrorDomain::IO;
    init.severity = Severity::Warning;
    init.retryability = Retryability::Retryable;
    init.user_message = std::move(user_message);
    init.detail = std::move(detail);
    init.site = kMadeAt;
    return make_error(std::move(init));
}

Error error_with_fields(SmallFields fields) {
    ErrorInit init;
    init.site = kMadeAt;
    init.fields = std::move(fields);
    return make_error(std::move(init));
}

TEST(ErrorNames, CodesDomainsSeveritiesAndRetryabilities) {
    struct Case {
        std::string_view actual;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {to_string(ErrorCode::Cancelled), "Cancelled"},
        {to_string(ErrorCode::InvalidArgument), "InvalidArgument"},
        {to_string(ErrorCode::BoundsViolation), "BoundsViolation"},
        {to_string(ErrorCode::FailedPrecondition), "FailedPrecondition"},
        {to_string(ErrorCode::NotFound), "NotFound"},
        {to_string(ErrorCode::PermissionDenied), "PermissionDenied"},
        {to_string(ErrorCode::AlreadyExists), "AlreadyExists"},
        {to_string(ErrorCode::ResourceExhausted), "ResourceExhausted"},
        {to_string(ErrorCode::DeadlineExceeded), "DeadlineExceeded"},
        {to_string(ErrorCode::Unavailable), "Unavailable"},
        {to_string(ErrorCode::DataLoss), "DataLoss"},
        {to_string(ErrorCode::Unsupported), "Unsupported"},
        {to_string(ErrorCode::DeviceLost), "DeviceLost"},
        {to_string(ErrorCode::Internal), "Internal"},
        {to_string(ErrorCode::ContractViolation), "ContractViolation"},
        {to_string(static_cast<ErrorCode>(15)), "Unknown"},
        {to_string(ErrorDomain::Core), "Core"},
        {to_string(ErrorDomain::Tensor), "Tensor"},
        {to_string(ErrorDomain::IO), "IO"},
        {to_string(ErrorDomain::Training), "Training"},
        {to_string(ErrorDomain::Rendering), "Rendering"},
        {to_string(ErrorDomain::Vulkan), "Vulkan"},
        {to_string(ErrorDomain::CUDA), "CUDA"},
        {to_string(ErrorDomain::Python), "Python"},
        {to_string(ErrorDomain::MCP), "MCP"},
        {to_string(ErrorDomain::TCP), "TCP"},
        {to_string(ErrorDomain::Preprocess), "Preprocess"},
        {to_string(ErrorDomain::Sequencer), "Sequencer"},
        {to_string(ErrorDomain::App), "App"},
        {to_string(static_cast<ErrorDomain>(13)), "Unknown"},
        {to_string(Severity::Info), "Info"},
        {to_string(Severity::Warning), "Warning"},
        {to_string(Severity::Error), "Error"},
        {to_string(Severity::Fatal), "Fatal"},
        {to_string(static_cast<Severity>(4)), "Unknown"},
        {to_string(Retryability::NotRetryable), "NotRetryable"},
        {to_string(Retryability::Retryable), "Retryable"},
        {to_string(Retryability::RetryableWithBackoff), "RetryableWithBackoff"},
        {to_string(static_cast<Retryability>(3)), "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(TruncateUtf8Safe, CutsOnCharacterBoundaries) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string e_acute = "\xC3\xA9";
    const std::string smile = "\xF0\x9F\x98\x80";
    struct Case {
        std::string name;
        std::string input;
        std::size_t limit;
        std::size_t expected_size;
    };
    const std::vector<Case> cases = {
        {"exactly at the limit stays whole", std::string(4096, 'a'), 4096, 4096},
        {"one ASCII byte over", std::string(4097, 'a'), 4096, 4096},
        {"three-byte character over bytes 4094-4096", std::string(4094, 'a') + euro, 4096, 4094},
        {"two-byte character over bytes 4095-4096", std::string(4095, 'a') + e_acute, 4096, 4095},
        {"character starting at byte 4096", std::string(4096, 'a') + e_acute, 4096, 4096},
        {"four-byte character over bytes 4093-4096", std::string(4093, 'a') + smile + "z", 4096, 4093},
        {"three-byte character ending at byte 4095", std::string(4093, 'a') + euro + "z", 4096, 4096},
        {"only continuation bytes", std::string(5000, '\x80'), 4096, 0},
        {"short text under the limit", "h" + e_acute + "llo", 64, 6},
        {"small limit inside a character", "h" + e_acute + "llo", 2, 1},
    };
    for (const Case& c : cases) {
        const std::string out = truncate_utf8_safe(c.input, c.limit);
        EXPECT_EQ(out.size(), c.expected_size) << c.name;
        EXPECT_EQ(out, c.input.substr(0, c.expected_size)) << c.name;
    }
}

TEST(MakeError, CopiesClassificationAndRecordsTheFirstFrame) {
    const OperationId op = OperationId::generate();
    ErrorInit init;
    init.code = ErrorCode::NotFound;
    init.domain = ErrorDomain::Training;
    init.severity = Severity::Fatal;
    init.retryability = Retryability::RetryableWithBackoff;
    init.operation_id = op;
    init.user_message = "Checkpoint missing";
    init.detail = "no file at iteration 7000";
    init.site = kMadeAt;
    init.fields.add("iteration", std::int64_t{7000});
    init.native = NativeError{ErrorDomain::Core, -2, "ENOENT"};

    const Error error = make_error(std::move(init));
    EXPECT_EQ(error.code(), ErrorCode::NotFound);
    EXPECT_EQ(error.domain(), ErrorDomain::Training);
    EXPECT_EQ(error.severity(), Severity::Fatal);
    EXPECT_EQ(error.retryability(), Retryability::RetryableWithBackoff);
    EXPECT_EQ(error.operation_id(), op);
    EXPECT_EQ(error.user_message(), "Checkpoint missing");
    EXPECT_EQ(error.detail(), "no file at iteration 7000");
    ASSERT_TRUE(error.native().has_value());
    EXPECT_EQ(error.native()->code, -2);
    EXPECT_EQ(error.native()->message, "ENOENT");
    ASSERT_EQ(error.frames().size(), 1U);
    EXPECT_EQ(error.frames()[0].message, "");
    EXPECT_STREQ(error.frames()[0].site.file, kMadeAt.file);
    EXPECT_EQ(error.frames()[0].site.line, 42U);
    ASSERT_EQ(error.frames()[0].fields.size(), 1U);
    EXPECT_EQ(error.frames()[0].fields.entries()[0].key, "iteration");
    EXPECT_TRUE(error.suppressed().empty());
    EXPECT_FALSE(error.is_immortal());
}

TEST(MakeError, CutsEveryTextAt4096Bytes) {
    const std::string euro = "\xE2\x82\xAC";
    ErrorInit init;
    init.user_message = std::string(4094, 'u') + euro;
    init.detail = std::string(5000, 'd');
    init.native = NativeError{ErrorDomain::CUDA, 2, std::string(4095, 'n') + euro};
    Error error = make_error(std::move(init));
    error = std::move(error).with_context(std::string(4096, 'c') + "X", kContextAt);

    EXPECT_EQ(error.user_message().size(), 4094U);
    EXPECT_EQ(error.detail().size(), 4096U);
    EXPECT_EQ(error.native()->message.size(), 4095U);
    EXPECT_EQ(error.frames()[1].message.size(), 4096U);
}

TEST(SmallFields, KeepsSixteenEntriesAndFlagsTheRest) {
    SmallFields fields;
    for (int i = 0; i < 16; ++i) {
        fields.add("k" + std::to_string(i), std::int64_t{i});
    }
    EXPECT_FALSE(fields.dropped());
    fields.add("k16", std::int64_t{16});
    EXPECT_EQ(fields.size(), 16U);
    EXPECT_TRUE(fields.dropped());

    const Error error = error_with_fields(fields);
    EXPECT_THAT(format_for_developer(error),
                HasSubstr("    k15=15\n    (additional fields dropped: over the per-frame cap)\n"));
}

TEST(SmallFields, StoresEachValueKindAndCutsLongStrings) {
    SmallFields fields;
    fields.add("view", std::string_view("v"))
        .add("owned", std::string(5000, 's'))
        .add("literal", "text")
        .add("signed", -3)
        .add("unsigned", std::uint64_t{18446744073709551615ULL})
        .add("real", 0.1)
        .add("flag", false);
    const auto entries = fields.entries();
    ASSERT_EQ(entries.size(), 7U);
    EXPECT_EQ(std::get<std::string>(entries[0].value), "v");
    EXPECT_EQ(std::get<std::string>(entries[1].value).size(), 4096U);
    // A string literal must not decay into the boolean slot.
    EXPECT_EQ(std::get<std::string>(entries[2].value), "text");
    EXPECT_EQ(std::get<std::int64_t>(entries[3].value), -3);
    EXPECT_EQ(std::get<std::uint64_t>(entries[4].value), 18446744073709551615ULL);
    EXPECT_EQ(std::get<double>(entries[5].value), 0.1);
    EXPECT_EQ(std::get<bool>(entries[6].value), false);
}

TEST(ErrorContext, SeventeenFramesAtMost) {
    Error error = basic_error();
    for (int i = 0; i < 16; ++i) {
        error = std::move(error).with_context("context " + std::to_string(i), kContextAt);
    }
    ASSERT_EQ(error.frames().size(), 17U);
    error = std::move(error).with_context("one too many", kContextAt);
    ASSERT_EQ(error.frames().size(), 17U);
    EXPECT_EQ(error.frames().back().message, "context 15");
    EXPECT_EQ(error.frames().front().message, "");
}

TEST(ErrorSuppressed, EightAtMost) {
    Error error = basic_error();
    for (int i = 0; i < 9; ++i) {
        error = std::move(error).with_suppressed(basic_error(ErrorCode::Internal, "s" + std::to_string(i)));
    }
    ASSERT_EQ(error.suppressed().size(), 8U);
    EXPECT_EQ(error.suppressed()[7].user_message(), "s7");
    EXPECT_THAT(format_for_developer(error), HasSubstr("  suppressed: 8 error(s)\n"));
}

TEST(ErrorSuppressed, AnEmptyHandleIsNotKept) {
    Error other = basic_error();
    Error taken = std::move(other);
    Error error = std::move(taken).with_suppressed(std::move(other));
    EXPECT_TRUE(error.suppressed().empty());
}

TEST(ErrorCopyOnWrite, CopiesShareUntilOneIsExtended) {
    const Error original = basic_error();
    Error copy = original;
    copy = std::move(copy).with_context("added to the copy", kContextAt, SmallFields{}.add("step", 2));
    copy = std::move(copy).with_suppressed(basic_error(ErrorCode::Cancelled));

    EXPECT_EQ(original.frames().size(), 1U);
    EXPECT_TRUE(original.suppressed().empty());
    ASSERT_EQ(copy.frames().size(), 2U);
    EXPECT_EQ(copy.frames()[1].message, "added to the copy");
    EXPECT_EQ(copy.suppressed().size(), 1U);
    EXPECT_EQ(copy.user_message(), original.user_message());
}

TEST(ErrorCopyOnWrite, SharedSuppressedErrorsStayShared) {
    Error first = std::move(basic_error()).with_suppressed(basic_error(ErrorCode::DataLoss, "inner"));
    const Error keep = first;
    first = std::move(first).with_context("outer", kContextAt);
    ASSERT_EQ(first.suppressed().size(), 1U);
    ASSERT_EQ(keep.suppressed().size(), 1U);
    EXPECT_EQ(first.suppressed()[0].user_message().data(), keep.suppressed()[0].user_message().data());
}

TEST(ErrorCopyOnWrite, ThreadsExtendTheirOwnCopiesOfOneError) {
    const Error shared = basic_error();
    std::vector<std::thread> threads;
    std::vector<std::size_t> frame_counts(8);
    for (std::size_t t = 0; t < frame_counts.size(); ++t) {
        threads.emplace_back([&shared, &frame_counts, t] {
            for (int i = 0; i < 200; ++i) {
                Error mine = shared;
                mine = std::move(mine).with_context("thread context", kContextAt);
                frame_counts[t] = mine.frames().size();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.frames().size(), 1U);
    for (const std::size_t count : frame_counts) {
        EXPECT_EQ(count, 2U);
    }
}

TEST(ErrorHandle, MoveLeavesTheEmptyHandle) {
    Error source = basic_error();
    const Error target = std::move(source);
    EXPECT_FALSE(source.is_immortal());
    EXPECT_EQ(target.code(), ErrorCode::InvalidArgument);

    Error assigned = basic_error(ErrorCode::DataLoss);
    Error from = basic_error(ErrorCode::Unsupported);
    assigned = std::move(from);
    EXPECT_EQ(assigned.code(), ErrorCode::Unsupported);
    EXPECT_FALSE(from.is_immortal());
}

TEST(ErrorHandle, SelfAssignmentKeepsThePayload) {
    Error error = basic_error();
    Error& alias = error;
    error = alias;
    error = std::move(alias);
    EXPECT_EQ(error.code(), ErrorCode::InvalidArgument);
}

TEST(ErrorHandleDeathTest, EveryAccessorOfTheEmptyHandleEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string name;
        std::function<void(const Error&)> read;
    };
    const std::vector<Case> cases = {
        {"code", [](const Error& e) { (void)e.code(); }},
        {"domain", [](const Error& e) { (void)e.domain(); }},
        {"severity", [](const Error& e) { (void)e.severity(); }},
        {"retryability", [](const Error& e) { (void)e.retryability(); }},
        {"operation_id", [](const Error& e) { (void)e.operation_id(); }},
        {"user_message", [](const Error& e) { (void)e.user_message(); }},
        {"detail", [](const Error& e) { (void)e.detail(); }},
        {"native", [](const Error& e) { (void)e.native(); }},
        {"frames", [](const Error& e) { (void)e.frames(); }},
        {"suppressed", [](const Error& e) { (void)e.suppressed(); }},
    };
    for (const Case& c : cases) {
        Error source = basic_error();
        const Error moved = std::move(source);
        const std::string pattern = "VNH boundary contract failed: payload_ != nullptr .* vnh::Error::" + c.name +
                                    "\\(\\) called on an empty \\(success\\) handle \\(.*src/core/error";
        EXPECT_DEATH(c.read(source), pattern) << c.name;
    }
}

TEST(ImmortalErrors, HoldTheirFixedValues) {
    struct Case {
        bool internal;
        ErrorCode code;
        std::string_view user_message;
        std::string_view detail;
    };
    const std::vector<Case> cases = {
        {false, ErrorCode::ResourceExhausted, "Out of memory", "diag alloc OOM"},
        {true, ErrorCode::Internal, "Unknown error", "internal fault"},
    };
    for (const Case& c : cases) {
        Error error = make_immortal_error_for_testing(c.internal);
        EXPECT_TRUE(error.is_immortal());
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.domain(), ErrorDomain::Core);
        EXPECT_EQ(error.severity(), Severity::Fatal);
        EXPECT_EQ(error.retryability(), Retryability::NotRetryable);
        EXPECT_EQ(error.operation_id().value(), 0U);
        EXPECT_EQ(error.user_message(), c.user_message);
        EXPECT_EQ(error.detail(), c.detail);
        EXPECT_FALSE(error.native().has_value());

        error = std::move(error).with_context("ignored", kContextAt);
        error = std::move(error).with_suppressed(basic_error());
        EXPECT_TRUE(error.is_immortal());
        EXPECT_TRUE(error.frames().empty());
        EXPECT_TRUE(error.suppressed().empty());
    }
}

TEST(ImmortalErrors, CopiesAndDestructionLeaveThemAlone) {
    for (int i = 0; i < 3; ++i) {
        const Error a = make_immortal_error_for_testing(false);
        Error b = a;
        b = make_immortal_error_for_testing(true);
        EXPECT_TRUE(b.is_immortal());
    }
    EXPECT_EQ(make_immortal_error_for_testing(false).user_message(), "Out of memory");
}

TEST(MakeError, ForcedAllocationFailureGivesTheOutOfMemoryErrorOnce) {
    force_next_error_allocation_to_fail_for_testing(true);
    const Error failed = basic_error();
    EXPECT_TRUE(failed.is_immortal());
    EXPECT_EQ(failed.code(), ErrorCode::ResourceExhausted);
    EXPECT_EQ(failed.detail(), "diag alloc OOM");

    const Error next = basic_error();
    EXPECT_FALSE(next.is_immortal());
    EXPECT_EQ(next.code(), ErrorCode::InvalidArgument);
}

TEST(OperationIdTest, DefaultIsZeroAndGeneratedIdsIncrease) {
    EXPECT_EQ(OperationId().value(), 0U);
    std::uint64_t previous = 0;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t value = OperationId::generate().value();
        EXPECT_GT(value, previous);
        previous = value;
    }
}

TEST(OperationIdDeathTest, AFreshProcessHandsOutOneTwoThree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool ok = OperationId::generate().value() == 1 && OperationId::generate().value() == 2 &&
                            OperationId::generate().value() == 3;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FormatForDeveloper, PrintsEveryPieceInOrder) {
    const OperationId op = OperationId::generate();
    ErrorInit init;
    init.code = ErrorCode::DataLoss;
    init.domain = ErrorDomain::IO;
    init.severity = Severity::Warning;
    init.retryability = Retryability::Retryable;
    init.operation_id = op;
    init.user_message = "The scene file is damaged";
    init.detail = "vertex block truncated";
    init.site = kMadeAt;
    init.fields.add("path", "/data/scene.ply").add("vertices", std::uint64_t{4});
    init.native = NativeError{ErrorDomain::IO, -5, "EIO"};
    Error error = make_error(std::move(init));
    error = std::move(error).with_context("loading scene", kContextAt, SmallFields{}.add("retry", true));
    error = std::move(error).with_suppressed(basic_error());

    const std::string expected = "vnh::Error[DataLoss/IO] severity=Warning retryability=Retryable\n"
                                 "  operation_id=" +
                                 std::to_string(op.value()) +
                                 "\n"
                                 "  native: IO/-5 \"EIO\"\n"
                                 "  user_message: The scene file is damaged\n"
                                 "  detail: vertex block truncated\n"
                                 "  frame[0] src/io/ply_reader.cpp:42 vnh::Result<Scene> load_ply(std::string_view)\n"
                                 "    path=/data/scene.ply\n"
                                 "    vertices=4\n"
                                 "  frame[1] src/app/loader.cpp:7 void Loader::run() \xE2\x80\x94 loading scene\n"
                                 "    retry=true\n"
                                 "  suppressed: 1 error(s)\n";
    EXPECT_EQ(format_for_developer(error), expected);
}

TEST(FormatForDeveloper, OmitsEmptyOptionalLines) {
    ErrorInit init;
    init.code = ErrorCode::Cancelled;
    init.severity = Severity::Info;
    init.site = kMadeAt;
    EXPECT_EQ(format_for_developer(make_error(std::move(init))),
              "vnh::Error[Cancelled/Core] severity=Info retryability=NotRetryable\n"
              "  frame[0] src/io/ply_reader.cpp:42 vnh::Result<Scene> load_ply(std::string_view)\n");
}

TEST(FormatForDeveloper, PrintsFieldValues) {
    struct Case {
        SmallFields fields;
        std::string line;
    };
    std::vector<Case> cases;
    cases.push_back({SmallFields{}.add("b", true), "    b=true\n"});
    cases.push_back({SmallFields{}.add("b", false), "    b=false\n"});
    cases.push_back({SmallFields{}.add("i", std::int64_t{-9223372036854775807LL - 1}), "    i=-9223372036854775808\n"});
    cases.push_back({SmallFields{}.add("u", std::uint64_t{18446744073709551615ULL}), "    u=18446744073709551615\n"});
    cases.push_back({SmallFields{}.add("d", 0.1), "    d=0.1\n"});
    cases.push_back({SmallFields{}.add("d", 1.0 / 3.0), "    d=0.3333333333333333\n"});
    cases.push_back({SmallFields{}.add("d", -2.5), "    d=-2.5\n"});
    cases.push_back({SmallFields{}.add("d", 1e300), "    d=1e+300\n"});
    cases.push_back({SmallFields{}.add("s", "a b"), "    s=a b\n"});
    for (Case& c : cases) {
        const Error error = error_with_fields(std::move(c.fields));
        EXPECT_THAT(format_for_developer(error), HasSubstr(c.line));
    }
}

TEST(FormatForDeveloper, CutsTheWholeTextAt32768Bytes) {
    Error error = basic_error(ErrorCode::Internal, std::string(4096, 'u'), std::string(4096, 'd'));
    for (int i = 0; i < 16; ++i) {
        error = std::move(error).with_context(std::string(4096, 'c'), kContextAt);
    }
    EXPECT_EQ(format_for_developer(error).size(), 32768U);
}

TEST(FromStdErrorCode, CarriesTheNativeCodeAndTheMessageAsContext) {
    const std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
    const Error error =
        from_std_error_code(ec, ErrorCode::NotFound, ErrorDomain::IO, "opening cameras.bin", kContextAt);
    EXPECT_EQ(error.code(), ErrorCode::NotFound);
    EXPECT_EQ(error.domain(), ErrorDomain::IO);
    EXPECT_EQ(error.severity(), Severity::Error);
    EXPECT_EQ(error.retryability(), Retryability::NotRetryable);
    EXPECT_EQ(error.user_message(), ec.message());
    EXPECT_EQ(error.detail(), ec.message());
    ASSERT_TRUE(error.native().has_value());
    EXPECT_EQ(error.native()->domain, ErrorDomain::IO);
    EXPECT_EQ(error.native()->code, ENOENT);
    EXPECT_EQ(error.native()->message, "generic: " + ec.message());
    ASSERT_EQ(error.frames().size(), 2U);
    EXPECT_EQ(error.frames()[0].message, "");
    EXPECT_EQ(error.frames()[1].message, "opening cameras.bin");
}

TEST(MakeLegacyError, UsesTheMessageForBothTextsAndTheContextAsFrame) {
    const OperationId op = OperationId::generate();
    const Error error = make_legacy_error(
        "Export failed", LegacyErrorContext{ErrorCode::Unavailable, ErrorDomain::App, "exporting PLY", kContextAt, op});
    EXPECT_EQ(error.code(), ErrorCode::Unavailable);
    EXPECT_EQ(error.domain(), ErrorDomain::App);
    EXPECT_EQ(error.severity(), Severity::Error);
    EXPECT_EQ(error.operation_id(), op);
    EXPECT_EQ(error.user_message(), "Export failed");
    EXPECT_EQ(error.detail(), "Export failed");
    EXPECT_FALSE(error.native().has_value());
    ASSERT_EQ(error.frames().size(), 2U);
    EXPECT_EQ(error.frames()[1].message, "exporting PLY");
}

TEST(ExceptionTest, WhatIsTheDeveloperTextAndStaysStable) {
    const Exception exception(basic_error());
    const char* first = exception.what();
    EXPECT_EQ(std::string(first), format_for_developer(exception.error()));
    EXPECT_EQ(exception.what(), first);

    const Exception copy = exception;
    EXPECT_STREQ(copy.what(), first);
    EXPECT_EQ(copy.error().code(), ErrorCode::InvalidArgument);
}

TEST(ExceptionTest, AnEmptyErrorBecomesTheInternalError) {
    Error source = basic_error();
    const Error moved = std::move(source);
    const Exception exception(std::move(source));
    EXPECT_TRUE(exception.error().is_immortal());
    EXPECT_THAT(exception.what(), HasSubstr("vnh::Error[Internal/Core]"));
}

TEST(ResultTest, HoldsAValueOrAnError) {
    Result<std::string> good = std::string("scene");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "scene");
    EXPECT_EQ(good->size(), 5U);

    Result<std::string> bad = basic_error(ErrorCode::NotFound);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(bad.value_or("fallback"), "fallback");

    good = bad;
    EXPECT_FALSE(good.has_value());
    bad = Result<std::string>(std::string("restored"));
    EXPECT_EQ(bad.value(), "restored");
    Result<std::string> moved = std::move(bad);
    EXPECT_EQ(moved.value(), "restored");
}

TEST(ResultTest, ReadingTheValueOfAFailureThrowsTheError) {
    const Result<int> bad = basic_error(ErrorCode::DataLoss);
    try {
        (void)bad.value();
        FAIL() << "no exception";
    } catch (const Exception& exception) {
        EXPECT_EQ(exception.error().code(), ErrorCode::DataLoss);
    }
}

TEST(ResultTest, ReadingTheErrorOfASuccessIsAContractFailure) {
    const Result<int> good = 3;
    EXPECT_THROW((void)good.error(), std::runtime_error);
    const Result<void> ok;
    try {
        (void)ok.error();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("VNH boundary contract failed: !has_value() \xE2\x80\x94 "
                                            "vnh::Result::error() called on a successful result ("));
    }
}

TEST(ResultTest, VoidResultIsSuccessOrOneError) {
    const Result<void> ok = Result<void>::success();
    EXPECT_TRUE(ok.has_value());
    EXPECT_NO_THROW(ok.value());

    const Result<void> failed = basic_error(ErrorCode::PermissionDenied);
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), ErrorCode::PermissionDenied);
    EXPECT_THROW(failed.value(), Exception);
}

TEST(ResultTest, AnEmptyErrorNeverReadsAsSuccess) {
    Error source = basic_error();
    const Error moved = std::move(source);
    const Result<void> from_empty = std::move(source);
    EXPECT_FALSE(from_empty.has_value());
    EXPECT_TRUE(from_empty.error().is_immortal());
    EXPECT_EQ(from_empty.error().code(), ErrorCode::Internal);

    Error again = basic_error();
    const Error keep = std::move(again);
    const Result<int> typed = std::move(again);
    EXPECT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().code(), ErrorCode::Internal);
}

} // namespace
} // namespace vnh
