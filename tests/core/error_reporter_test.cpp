#include "core/error_reporter.hpp"

#include "core/logger/crash_diagnostic.hpp"
#include "core/logger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vnh::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr SourceSite kSite{"src/io/colmap_reader.cpp", "Result<Model> read_colmap(std::istream&)", 88};

struct LoggedLine {
    LogLevel level;
    std::string text;
};

// Initialises the process logger under a private temporary root and collects every
// emitted message; restores the logger without sinks afterwards.
class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_failure_report_dedup_for_testing();
        std::string pattern = (std::filesystem::temp_directory_path() / "vnh-error-reporter-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        set_crash_log_path(root_ / "crash.log");
        Logger& logger = Logger::get();
        logger.init(LogLevel::Info, "", "", false, root_.string());
        handler_id_ = logger.add_log_handler([this](LogLevel level, const SourceSite&, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(text)});
        });
    }

    void TearDown() override {
        Logger& logger = Logger::get();
        logger.remove_log_handler(handler_id_);
        logger.set_level(LogLevel::Info);
        logger.reset_for_testing();
        set_crash_log_path({});
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::vector<LoggedLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::vector<LoggedLine> reports() {
        std::vector<LoggedLine> out;
        for (const LoggedLine& line : lines()) {
            if (line.text.starts_with("========== VNH FAILURE REPORT") ||
                line.text.starts_with("VNH failure repeated")) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::string crash_log() const {
        std::ifstream in(root_ / "crash.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path root_;

private:
    std::uint32_t handler_id_ = 0;
    std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

Error make_test_error(ErrorCode code, Severity severity, std::string user_message = "Camera file unreadable",
                      std::string detail = "cameras.bin: short read") {
    ErrorInit init;
    init.code = code;
    init.domain = ErrorDomain::IO;
    init.severity = severity;
    init.user_message = std::move(user_message);
    init.detail = std::move(detail);
    init.site = kSite;
    return make_error(std::move(init));
}

// ---- formatting ------------------------------------------------------------------------------

TEST(FormatFailureReport, OnlyTheFixedLinesWhenEverythingIsEmpty) {
    FailureReport report;
    report.family = "IO";
    report.site = kSite;
    EXPECT_EQ(format_failure_report(report, ""),
              "========== VNH FAILURE REPORT ==========\n"
              "Family: IO\n"
              "Detection site: src/io/colmap_reader.cpp:88 (Result<Model> read_colmap(std::istream&))\n"
              "Host stack trace:\n"
              "  <not captured>\n"
              "========================================");
}

TEST(FormatFailureReport, EveryFieldInOrder) {
    FailureReport report;
    report.family = "tensor contract violation";
    report.error = "ContractViolation";
    report.contract = "VNH boundary contract";
    report.failed_expression = "rank == 2";
    report.context = "matmul needs matrices";
    report.details = "  extra=1\n";
    report.site = kSite;
    EXPECT_EQ(format_failure_report(report, "  #0 frame\n"),
              "========== VNH FAILURE REPORT ==========\n"
              "Family: tensor contract violation\n"
              "Error: ContractViolation\n"
              "Contract: VNH boundary contract\n"
              "Failed expression: rank == 2\n"
              "Detection site: src/io/colmap_reader.cpp:88 (Result<Model> read_colmap(std::istream&))\n"
              "Context: matmul needs matrices\n"
              "  extra=1\n"
              "Host stack trace:\n"
              "  #0 frame\n"
              "========================================");
}

TEST(FormatFailureReport, ShortFormsFillTheSameRecord) {
    EXPECT_EQ(format_contract_failure_report("VNH boundary contract", "x > 0", "", kSite, ""),
              "========== VNH FAILURE REPORT ==========\n"
              "Family: tensor contract violation\n"
              "Contract: VNH boundary contract\n"
              "Failed expression: x > 0\n"
              "Detection site: src/io/colmap_reader.cpp:88 (Result<Model> read_colmap(std::istream&))\n"
              "Host stack trace:\n"
              "  <not captured>\n"
              "========================================");
    EXPECT_THAT(format_failure_report("CUDA", "", "", "while syncing", kSite, ""),
                HasSubstr("Family: CUDA\nDetection site: "));
}

void first_sections(std::ostream& out, FailureReportSectionPosition position, const FailureReport&) {
    out << (position == FailureReportSectionPosition::BeforeStackTrace ? "old before\n" : "old after\n");
}

void sections(std::ostream& out, FailureReportSectionPosition position, const FailureReport& report) {
    out << (position == FailureReportSectionPosition::BeforeStackTrace ? "Section before: " : "Section after: ")
        << report.family << '\n';
}

TEST(FormatFailureReport, SectionProvidersOfTheFamilyAroundTheStack) {
    register_failure_report_section_provider("section-family", &first_sections);
    register_failure_report_section_provider("section-family", &sections);
    FailureReport report;
    report.family = "section-family";
    report.site = kSite;
    EXPECT_THAT(format_failure_report(report, ""), HasSubstr("Section before: section-family\n"
                                                             "Host stack trace:\n"
                                                             "  <not captured>\n"
                                                             "Section after: section-family\n"
                                                             "========================================"));
    report.family = "other-family";
    EXPECT_THAT(format_failure_report(report, ""), ::testing::Not(HasSubstr("Section")));
}

TEST(CaptureHostStacktrace, NumbersTheFrames) {
    const std::string stack = capture_host_stacktrace(0);
    EXPECT_THAT(stack, StartsWith("  #0 "));
    EXPECT_THAT(stack, HasSubstr("\n  #1 "));
    EXPECT_EQ(stack.back(), '\n');
    EXPECT_EQ(capture_host_stacktrace(100000), "  <unavailable>\n");
}

// ---- dedup -----------------------------------------------------------------------------------

TEST(FailureReportDedup, FullAtOneHundredAndOneHundredNinetyNine) {
    reset_failure_report_dedup_for_testing();
    std::vector<std::uint64_t> emitted;
    for (std::uint64_t i = 1; i <= 200; ++i) {
        std::uint64_t count = 0;
        if (decide_failure_report_for_testing("dedup-key", 7, "a.cpp:1", count)) {
            emitted.push_back(count);
        }
        EXPECT_EQ(count, i);
    }
    EXPECT_EQ(emitted, (std::vector<std::uint64_t>{1, 100, 199}));
}

TEST(FailureReportDedup, KeyCodeAndSiteEachSeparateFailures) {
    reset_failure_report_dedup_for_testing();
    std::uint64_t count = 0;
    EXPECT_TRUE(decide_failure_report_for_testing("k", 1, "s", count));
    EXPECT_FALSE(decide_failure_report_for_testing("k", 1, "s", count));
    EXPECT_EQ(count, 2U);
    EXPECT_TRUE(decide_failure_report_for_testing("k", 2, "s", count));
    EXPECT_TRUE(decide_failure_report_for_testing("k2", 1, "s", count));
    EXPECT_TRUE(decide_failure_report_for_testing("k", 1, "s2", count));
    EXPECT_EQ(count, 1U);
}

TEST(FailureReportDedup, SixtyFiveFailuresEvictTheLeastRecentlyUsed) {
    reset_failure_report_dedup_for_testing();
    std::uint64_t count = 0;
    for (int i = 0; i < 65; ++i) {
        EXPECT_TRUE(decide_failure_report_for_testing("failure-" + std::to_string(i), 0, "s", count));
    }
    EXPECT_TRUE(decide_failure_report_for_testing("failure-0", 0, "s", count));
    EXPECT_EQ(count, 1U);
    // failure-1 was pushed out by failure-0's return; failure-64 is still known.
    EXPECT_FALSE(decide_failure_report_for_testing("failure-64", 0, "s", count));
    EXPECT_EQ(count, 2U);
    EXPECT_TRUE(decide_failure_report_for_testing("failure-1", 0, "s", count));
    EXPECT_EQ(count, 1U);
}

TEST(FailureReportDedup, ReusingAFailureKeepsItAtTheFront) {
    reset_failure_report_dedup_for_testing();
    std::uint64_t count = 0;
    for (int i = 0; i < 64; ++i) {
        (void)decide_failure_report_for_testing("failure-" + std::to_string(i), 0, "s", count);
    }
    (void)decide_failure_report_for_testing("failure-0", 0, "s", count);
    (void)decide_failure_report_for_testing("failure-new", 0, "s", count);
    EXPECT_FALSE(decide_failure_report_for_testing("failure-0", 0, "s", count));
    EXPECT_EQ(count, 3U);
}

// ---- emit ------------------------------------------------------------------------------------

using EmitFailureReport = LoggerFixture;

TEST_F(EmitFailureReport, RepeatsAreOneLineExceptAtOneHundredAndOneHundredNinetyNine) {
    FailureReport report;
    report.family = "Repeated";
    report.context = "same failure";
    report.site = kSite;
    for (int i = 0; i < 200; ++i) {
        emit_failure_report(report, FailureReportSeverity::Error);
    }
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 200U);
    for (std::size_t i = 0; i < logged.size(); ++i) {
        const std::uint64_t occurrence = i + 1;
        EXPECT_EQ(logged[i].level, LogLevel::Error);
        if (occurrence == 1 || occurrence == 100 || occurrence == 199) {
            EXPECT_THAT(logged[i].text, StartsWith("========== VNH FAILURE REPORT ==========\nFamily: Repeated\n"))
                << occurrence;
        } else {
            EXPECT_EQ(logged[i].text, "VNH failure repeated x" + std::to_string(occurrence) + " (same as above)");
        }
    }
    // Only the first occurrence reaches the crash diagnostic file.
    EXPECT_EQ(crash_log(), logged[0].text + "\n");
}

TEST_F(EmitFailureReport, EmptyDedupKeyFallsBackToTheFamily) {
    FailureReport by_family;
    by_family.family = "Shared family";
    by_family.site = kSite;
    FailureReport by_key = by_family;
    by_key.dedup_key = "Shared family";
    emit_failure_report(by_family, FailureReportSeverity::Error);
    emit_failure_report(by_key, FailureReportSeverity::Critical);
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_EQ(logged[1].text, "VNH failure repeated x2 (same as above)");
    EXPECT_EQ(logged[1].level, LogLevel::Critical);
}

TEST_F(EmitFailureReport, CapturesTheStackOnlyWhenAsked) {
    FailureReport report;
    report.family = "Stacked";
    report.site = kSite;
    report.capture_stack = true;
    emit_failure_report(report, FailureReportSeverity::Error);
    report.family = "Unstacked";
    report.capture_stack = false;
    emit_failure_report(report, FailureReportSeverity::Error);
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_THAT(logged[0].text, HasSubstr("Host stack trace:\n  #0 "));
    EXPECT_THAT(logged[1].text, HasSubstr("Host stack trace:\n  <not captured>\n"));
}

// ---- reporter --------------------------------------------------------------------------------

TEST(ErrorReporterWithoutLogger, WritesOnlyTheStandardErrorFallback) {
    Logger::get().reset_for_testing();
    const Error error = make_test_error(ErrorCode::InvalidArgument, Severity::Error);
    ::testing::internal::CaptureStderr();
    ErrorReporter::get().report(error, ReportChannel::OwnerLog);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "varnholt: ErrorReporter stderr fallback (logger not initialized)\n" + format_for_developer(error) +
                       "\n");
}

using ErrorReporterTest = LoggerFixture;

TEST_F(ErrorReporterTest, OwnerLogWritesTheReportToTheLogOnly) {
    const Error error = make_test_error(ErrorCode::InvalidArgument, Severity::Error);
    ::testing::internal::CaptureStderr();
    ErrorReporter::get().report(error, ReportChannel::OwnerLog);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const auto logged = reports();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].level, LogLevel::Error);
    const std::string& text = logged[0].text;
    EXPECT_THAT(text,
                StartsWith("========== VNH FAILURE REPORT ==========\n"
                           "Family: IO\n"
                           "Error: InvalidArgument\n"
                           "Detection site: src/io/colmap_reader.cpp:88 (Result<Model> read_colmap(std::istream&))\n"
                           "Context: Camera file unreadable\n"
                           "  thread_id=0x"));
    EXPECT_THAT(text, HasSubstr("\n  channel=OwnerLog\n" + format_for_developer(error) +
                                "Host stack trace:\n  <not captured>\n========================================"));
}

TEST_F(ErrorReporterTest, ProcessBoundaryAlsoWritesTheFallback) {
    const Error error = make_test_error(ErrorCode::Unavailable, Severity::Error);
    ::testing::internal::CaptureStderr();
    ErrorReporter::get().report(error, ReportChannel::ProcessBoundary);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "varnholt: ErrorReporter stderr fallback (process boundary)\n" + format_for_developer(error) + "\n");
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_THAT(logged[0].text, HasSubstr("\n  channel=ProcessBoundary\n"));
}

TEST_F(ErrorReporterTest, LevelFollowsSeverity) {
    struct Case {
        Severity severity;
        LogLevel level;
    };
    const std::vector<Case> cases = {
        {Severity::Info, LogLevel::Error},
        {Severity::Warning, LogLevel::Error},
        {Severity::Error, LogLevel::Error},
        {Severity::Fatal, LogLevel::Critical},
    };
    for (const Case& c : cases) {
        reset_failure_report_dedup_for_testing();
        ErrorReporter::get().report(make_test_error(ErrorCode::DataLoss, c.severity));
    }
    const auto logged = reports();
    ASSERT_EQ(logged.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(logged[i].level, cases[i].level) << i;
    }
}

TEST_F(ErrorReporterTest, NothingIsLoggedBelowTheLoggerThreshold) {
    Logger::get().set_level(LogLevel::Critical);
    ErrorReporter::get().report(make_test_error(ErrorCode::DataLoss, Severity::Warning));
    EXPECT_TRUE(reports().empty());
    ErrorReporter::get().report(make_test_error(ErrorCode::DataLoss, Severity::Fatal));
    EXPECT_EQ(reports().size(), 1U);
}

TEST_F(ErrorReporterTest, ContextIsTheDetailWhenTheUserMessageIsEmpty) {
    ErrorReporter::get().report(make_test_error(ErrorCode::DataLoss, Severity::Error, "", "only for developers"));
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_THAT(logged[0].text, HasSubstr("\nContext: only for developers\n"));
}

TEST_F(ErrorReporterTest, AnImmortalErrorIsReportedAtTheReportersOwnSite) {
    ErrorReporter::get().report(make_immortal_error_for_testing(false));
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].level, LogLevel::Critical);
    EXPECT_THAT(logged[0].text, HasSubstr("Family: Core\nError: ResourceExhausted\nDetection site: "));
    EXPECT_THAT(logged[0].text, HasSubstr("src/core/error_reporter.cpp:"));
    EXPECT_THAT(logged[0].text, HasSubstr("Context: Out of memory\n"));
}

TEST_F(ErrorReporterTest, SameErrorReportedTwiceIsARepeat) {
    const Error error = make_test_error(ErrorCode::NotFound, Severity::Error);
    ErrorReporter::get().report(error);
    ErrorReporter::get().report(error);
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_EQ(logged[1].text, "VNH failure repeated x2 (same as above)");
}

TEST_F(ErrorReporterTest, StackCaptureByCode) {
    struct Case {
        ErrorCode code;
        bool at_info;
        bool at_debug;
    };
    const std::vector<Case> cases = {
        {ErrorCode::DeviceLost, true, true},          {ErrorCode::Internal, true, true},
        {ErrorCode::ContractViolation, true, true},   {ErrorCode::Cancelled, false, true},
        {ErrorCode::NotFound, false, true},           {ErrorCode::InvalidArgument, false, false},
        {ErrorCode::ResourceExhausted, false, false}, {ErrorCode::DataLoss, false, false},
    };
    for (const Case& c : cases) {
        Logger::get().set_level(LogLevel::Info);
        EXPECT_EQ(should_capture_stack_for_testing(c.code), c.at_info) << to_string(c.code);
        Logger::get().set_level(LogLevel::Debug);
        EXPECT_EQ(should_capture_stack_for_testing(c.code), c.at_debug) << to_string(c.code);
    }
}

TEST_F(ErrorReporterTest, ARecursiveReportGoesToStandardErrorOnly) {
    const Error inner = make_test_error(ErrorCode::Internal, Severity::Error, "inner failure");
    bool reported_inside = false;
    const auto id = Logger::get().add_log_handler([&](LogLevel, const SourceSite&, std::string_view text) {
        if (!reported_inside && text.starts_with("========== VNH FAILURE REPORT")) {
            reported_inside = true;
            ErrorReporter::get().report(inner);
        }
    });
    ::testing::internal::CaptureStderr();
    ErrorReporter::get().report(make_test_error(ErrorCode::DataLoss, Severity::Error, "outer failure"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    Logger::get().remove_log_handler(id);

    EXPECT_TRUE(reported_inside);
    EXPECT_EQ(err, "varnholt: ErrorReporter stderr fallback (recursive report suppressed)\n" +
                       format_for_developer(inner) + "\n");
    EXPECT_EQ(reports().size(), 1U);
}

TEST(ErrorFingerprint, IdentifiesSiteNativeCodeLastContextCodeAndDomain) {
    const Error base = make_test_error(ErrorCode::DataLoss, Severity::Error);
    const std::uint64_t fingerprint = error_fingerprint(base);
    EXPECT_NE(fingerprint, 0U);
    EXPECT_EQ(error_fingerprint(Error(base)), fingerprint);
    // The texts are not part of the identity.
    EXPECT_EQ(error_fingerprint(make_test_error(ErrorCode::DataLoss, Severity::Fatal, "other", "other")), fingerprint);

    ErrorInit with_native;
    with_native.code = ErrorCode::DataLoss;
    with_native.domain = ErrorDomain::IO;
    with_native.site = kSite;
    with_native.native = NativeError{ErrorDomain::IO, 5, "EIO"};

    const std::vector<Error> different = {
        make_test_error(ErrorCode::NotFound, Severity::Error),
        Error(base).with_context("reading points", kSite),
        make_error(std::move(with_native)),
        make_error(ErrorInit{.code = ErrorCode::DataLoss, .domain = ErrorDomain::Training, .site = kSite}),
        make_error(ErrorInit{.code = ErrorCode::DataLoss,
                             .domain = ErrorDomain::IO,
                             .site = SourceSite{"src/io/colmap_reader.cpp", "", 89}}),
    };
    for (const Error& error : different) {
        EXPECT_NE(error_fingerprint(error), fingerprint) << format_for_developer(error);
    }
    EXPECT_NE(error_fingerprint(make_immortal_error_for_testing(false)),
              error_fingerprint(make_immortal_error_for_testing(true)));
}

// ---- contract assertion ----------------------------------------------------------------------

using AssertionFailed = LoggerFixture;

TEST_F(AssertionFailed, ReportsAndThrowsTheContractText) {
    const SourceSite site{"src/core/tensor/tensor.cpp", "Tensor Tensor::matmul(const Tensor&) const", 120};
    try {
        detail::assertion_failed("VNH boundary contract", "rank() == 2", "matmul needs matrices", site);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "VNH boundary contract failed: rank() == 2 \xE2\x80\x94 matmul needs matrices "
                                   "(src/core/tensor/tensor.cpp:120)");
    }
    const auto logged = reports();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].level, LogLevel::Error);
    EXPECT_THAT(logged[0].text, StartsWith("========== VNH FAILURE REPORT ==========\n"
                                           "Family: tensor contract violation\n"
                                           "Contract: VNH boundary contract\n"
                                           "Failed expression: rank() == 2\n"
                                           "Detection site: src/core/tensor/tensor.cpp:120 "
                                           "(Tensor Tensor::matmul(const Tensor&) const)\n"
                                           "Context: matmul needs matrices\n"
                                           "Host stack trace:\n  #0 "));
}

TEST_F(AssertionFailed, EmptyMessageLeavesOutTheDash) {
    const SourceSite site{"src/a.cpp", "f()", 3};
    EXPECT_THROW(
        {
            try {
                detail::assertion_failed("VNH boundary contract", "ok", "", site);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "VNH boundary contract failed: ok (src/a.cpp:3)");
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
} // namespace vnh::core
