#include "core/error_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vnh::core {
namespace {

constexpr SourceSite kSite{"src/io/exporter.cpp", "void export_scene()", 12};
constexpr SourceSite kOuterSite{"src/app/app.cpp", "void App::save()", 99};

struct Spec {
    ErrorCode code = ErrorCode::InvalidArgument;
    ErrorDomain domain = ErrorDomain::IO;
    Retryability retryability = Retryability::NotRetryable;
    std::string user_message{};
    SmallFields fields{};
    std::optional<NativeError> native{};
    OperationId operation_id{};
};

Error make(Spec spec) {
    ErrorInit init;
    init.code = spec.code;
    init.domain = spec.domain;
    init.retryability = spec.retryability;
    init.operation_id = spec.operation_id;
    init.user_message = std::move(spec.user_message);
    init.detail = "developer-only detail";
    init.site = kSite;
    init.fields = std::move(spec.fields);
    init.native = std::move(spec.native);
    return make_error(std::move(init));
}

TEST(WireError, DefaultMessagePerCodeWhenTheUserMessageIsEmpty) {
    struct Case {
        ErrorCode code;
        std::string_view message;
        std::string_view name;
    };
    const std::vector<Case> cases = {
        {ErrorCode::Cancelled, "Operation cancelled", "Cancelled"},
        {ErrorCode::InvalidArgument, "Invalid argument", "InvalidArgument"},
        {ErrorCode::BoundsViolation, "Index out of bounds", "BoundsViolation"},
        {ErrorCode::FailedPrecondition, "Operation not allowed in the current state", "FailedPrecondition"},
        {ErrorCode::NotFound, "Not found", "NotFound"},
        {ErrorCode::PermissionDenied, "Permission denied", "PermissionDenied"},
        {ErrorCode::AlreadyExists, "Already exists", "AlreadyExists"},
        {ErrorCode::ResourceExhausted, "Out of resources", "ResourceExhausted"},
        {ErrorCode::DeadlineExceeded, "Operation timed out", "DeadlineExceeded"},
        {ErrorCode::Unavailable, "Service or device unavailable", "Unavailable"},
        {ErrorCode::DataLoss, "Data corrupt or truncated", "DataLoss"},
        {ErrorCode::Unsupported, "Not supported", "Unsupported"},
        {ErrorCode::DeviceLost, "GPU device lost", "DeviceLost"},
        {ErrorCode::Internal, "Internal error", "Internal"},
        {ErrorCode::ContractViolation, "Internal contract violation", "ContractViolation"},
        {static_cast<ErrorCode>(99), "Internal error", "Unknown"},
    };
    for (const Case& c : cases) {
        const WireError wire = to_wire_error(make(Spec{.code = c.code}));
        EXPECT_EQ(wire.message, c.message);
        EXPECT_EQ(wire.code, c.name);
        EXPECT_EQ(wire.domain, "IO");
    }
}

TEST(WireError, NeverCarriesTheDetailText) {
    const WireError wire = to_wire_error(make(Spec{.user_message = "Could not write the file"}));
    EXPECT_EQ(wire.message, "Could not write the file");
}

TEST(WireError, RetryableUnlessNotRetryable) {
    struct Case {
        Retryability retryability;
        bool retryable;
    };
    for (const Case c : {Case{Retryability::NotRetryable, false}, Case{Retryability::Retryable, true},
                         Case{Retryability::RetryableWithBackoff, true}}) {
        EXPECT_EQ(to_wire_error(make(Spec{.retryability = c.retryability})).retryable, c.retryable);
    }
}

TEST(RepairUtf8, ReplacesInvalidBytesOneAtATime) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ascii", "plain", "plain"},
        {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation byte",
         "ab\x80"
         "cd",
         "ab" + fffd + "cd"},
        {"truncated sequence at the end", "ab\xE2\x82", "ab" + fffd + fffd},
        {"overlong two-byte form", "\xC0\xAF", fffd + fffd},
        {"overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"invalid lead byte",
         "\xFF"
         "a",
         fffd + "a"},
        {"lead byte followed by ascii",
         "\xC3"
         "a",
         fffd + "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repair_utf8(c.input), c.expected) << c.name;
    }
}

TEST(WireError, RepairsAndCutsTheUserMessage) {
    EXPECT_EQ(to_wire_error(make(Spec{.user_message = "bad\x80name"})).message, "bad\xEF\xBF\xBDname");
    EXPECT_EQ(to_wire_error(make(Spec{.user_message = std::string(5000, 'm')})).message.size(), 4096U);
}

TEST(WireJson, FiveKeysWithTheirTypes) {
    const OperationId op = OperationId::generate();
    WireError wire{"NotFound", "IO", "Not found", op, true};
    nlohmann::json json;
    to_json(json, wire);
    EXPECT_EQ(json.size(), 5U);
    EXPECT_EQ(json.at("code"), "NotFound");
    EXPECT_EQ(json.at("domain"), "IO");
    EXPECT_EQ(json.at("message"), "Not found");
    EXPECT_TRUE(json.at("operation_id").is_number_unsigned());
    EXPECT_EQ(json.at("operation_id").get<std::uint64_t>(), op.value());
    EXPECT_EQ(json.at("retryable"), true);
}

TEST(WireEnvelope, SerialisesKeysAlphabetically) {
    const Error error = make(Spec{
        .code = ErrorCode::NotFound, .user_message = "Missing", .fields = SmallFields{}.add("command", "scene.load")});
    EXPECT_EQ(to_wire_envelope(error).dump(),
              R"({"code":"NotFound","details":{"command":"scene.load"},"domain":"IO","message":"Missing",)"
              R"("operation_id":0,"retryable":false})");
}

TEST(WireEnvelope, NoDetailsKeyWithoutWhitelistedFieldsOrNativeError) {
    const Error error = make(Spec{.fields = SmallFields{}.add("label", "tensor.storage").add("secret", 1)});
    EXPECT_FALSE(to_wire_envelope(error).contains("details"));
}

TEST(WireEnvelope, PathKeepsOnlyTheFileNameAndTheFirstOccurrenceWins) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"(C:\Users\ana\scenes\garden.ply)", "garden.ply"},
        {"/home/ana/scenes/garden.ply", "garden.ply"},
        {"C:garden.ply", "garden.ply"},
        {"garden.ply", "garden.ply"},
        {"/home/ana/scenes/", ""},
    };
    for (const Case& c : cases) {
        Error error = make(Spec{.fields = SmallFields{}.add("path", c.path)});
        error = std::move(error).with_context("outer", kOuterSite, SmallFields{}.add("path", "/other/later.ply"));
        EXPECT_EQ(to_wire_envelope(error).at("details").at("path"), c.expected) << c.path;
    }
}

TEST(WireEnvelope, NonStringPathAndNoneValuesAreSkipped) {
    SmallFields first{};
    first.add("path", std::int64_t{3});
    Error error = make(Spec{.fields = std::move(first)});
    error = std::move(error).with_context("outer", kOuterSite, SmallFields{}.add("path", "/x/y/z.ply"));
    EXPECT_EQ(to_wire_envelope(error).at("details").at("path"), "z.ply");
}

TEST(WireEnvelope, WhitelistedValuesKeepTheirJsonTypes) {
    SmallFields fields{};
    fields.add("iteration", std::int64_t{-1})
        .add("requested_bytes", std::uint64_t{1073741824})
        .add("available_bytes", 2.5)
        .add("format", true)
        .add("parameter", std::string(300, 'p'))
        .add("label", "not sent");
    const nlohmann::json details = to_wire_envelope(make(Spec{.fields = std::move(fields)})).at("details");
    EXPECT_TRUE(details.at("iteration").is_number_integer());
    EXPECT_EQ(details.at("iteration").get<std::int64_t>(), -1);
    EXPECT_TRUE(details.at("requested_bytes").is_number_unsigned());
    EXPECT_EQ(details.at("requested_bytes").get<std::uint64_t>(), 1073741824U);
    EXPECT_EQ(details.at("available_bytes").get<double>(), 2.5);
    EXPECT_EQ(details.at("format"), true);
    EXPECT_EQ(details.at("parameter").get<std::string>().size(), 256U);
    EXPECT_FALSE(details.contains("label"));
}

TEST(WireEnvelope, NativeErrorAddsNameAndCode) {
    const Error error = make(Spec{.native = NativeError{ErrorDomain::CUDA, 2, "cudaErrorMemoryAllocation\xFF"}});
    const nlohmann::json details = to_wire_envelope(error).at("details");
    EXPECT_EQ(details.at("native_name"), "cudaErrorMemoryAllocation\xEF\xBF\xBD");
    EXPECT_TRUE(details.at("native_code").is_number_integer());
    EXPECT_EQ(details.at("native_code").get<std::int64_t>(), 2);
}

TEST(WireEnvelope, LongMessageStaysWithinTheBound) {
    const nlohmann::json envelope = to_wire_envelope(make(Spec{.user_message = std::string(5000, 'x')}));
    EXPECT_EQ(envelope.at("message").get<std::string>().size(), 4096U);
    EXPECT_LE(envelope.dump().size(), kWireEnvelopeMaxBytes);
}

TEST(WireEnvelope, OversizeDetailsAreDroppedFirst) {
    // Seven whitelisted strings of 256 bytes of control characters escape to 6 bytes each:
    // the details alone exceed the bound, the message does not.
    SmallFields fields{};
    for (const char* key :
         {"path", "command", "parameter", "format", "iteration", "requested_bytes", "available_bytes"}) {
        fields.add(key, std::string(256, '\x01'));
    }
    Error error = make(Spec{.user_message = std::string(4096, '\x01'), .fields = std::move(fields)});
    const nlohmann::json envelope = to_wire_envelope(error);
    EXPECT_FALSE(envelope.contains("details"));
    EXPECT_EQ(envelope.at("message").get<std::string>().size(), 4096U);
    EXPECT_LE(envelope.dump().size(), kWireEnvelopeMaxBytes);
}

} // namespace
} // namespace vnh::core
