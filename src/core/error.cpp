#include "core/error.hpp"

#include "core/cuda/allocation_failure.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <iterator>

namespace vnh {

namespace {

constexpr std::array<std::string_view, 15> kCodeNames = {
    "Cancelled",        "InvalidArgument", "BoundsViolation",   "FailedPrecondition", "NotFound",
    "PermissionDenied", "AlreadyExists",   "ResourceExhausted", "DeadlineExceeded",   "Unavailable",
    "DataLoss",         "Unsupported",     "DeviceLost",        "Internal",           "ContractViolation",
};

constexpr std::array<std::string_view, 13> kDomainNames = {
    "Core",   "Tensor", "IO",  "Training",   "Rendering", "Vulkan", "CUDA",
    "Python", "MCP",    "TCP", "Preprocess", "Sequencer", "App",
};

constexpr std::array<std::string_view, 4> kSeverityNames = {"Info", "Warning", "Error", "Fatal"};

constexpr std::array<std::string_view, 3> kRetryabilityNames = {"NotRetryable", "Retryable", "RetryableWithBackoff"};

template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::size_t index) noexcept {
    return index < N ? names[index] : std::string_view("Unknown");
}

std::atomic<bool> g_fail_next_error_allocation{false};
std::atomic<std::uint64_t> g_operation_counter{0};

// The immortal payloads live in static storage and are never destroyed, so handles held by
// other static objects stay valid all the way through process exit. Their short texts fit the
// small-string buffer: creating them allocates nothing.
alignas(ErrorPayload) std::byte g_immortal_oom_storage[sizeof(ErrorPayload)];
alignas(ErrorPayload) std::byte g_immortal_internal_storage[sizeof(ErrorPayload)];

ErrorPayload* construct_immortal(std::byte* storage, ErrorCode code, const char* user_message,
                                 const char* detail) noexcept {
    auto* payload = std::construct_at(reinterpret_cast<ErrorPayload*>(storage));
    payload->code = code;
    payload->domain = ErrorDomain::Core;
    payload->severity = Severity::Fatal;
    payload->retryability = Retryability::NotRetryable;
    payload->user_message = user_message;
    payload->detail = detail;
    return payload;
}

ErrorPayload* immortal_oom() noexcept {
    static ErrorPayload* const payload =
        construct_immortal(g_immortal_oom_storage, ErrorCode::ResourceExhausted, "Out of memory", "diag alloc OOM");
    return payload;
}

ErrorPayload* immortal_internal() noexcept {
    static ErrorPayload* const payload =
        construct_immortal(g_immortal_internal_storage, ErrorCode::Internal, "Unknown error", "internal fault");
    return payload;
}

bool is_immortal_payload(const ErrorPayload* payload) noexcept {
    return payload == reinterpret_cast<const ErrorPayload*>(g_immortal_oom_storage) ||
           payload == reinterpret_cast<const ErrorPayload*>(g_immortal_internal_storage);
}

void retain(ErrorPayload* payload) noexcept {
    if (payload != nullptr && !is_immortal_payload(payload)) {
        payload->ref_count.fetch_add(1, std::memory_order_relaxed);
    }
}

void release(ErrorPayload* payload) noexcept {
    if (payload == nullptr || is_immortal_payload(payload)) {
        return;
    }
    if (payload->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::unique_ptr<ErrorPayload> owned(payload);
    }
}

[[noreturn]] void empty_handle_violation(const char* message, const std::source_location& location) {
    core::detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "payload_ != nullptr", message,
                                   core::SourceSite::from(location));
}

void append_field_value(std::string& out, const FieldValue& value) {
    auto inserter = std::back_inserter(out);
    switch (value.index()) {
    case 0:
        out += "null";
        break;
    case 1:
        out += std::get<bool>(value) ? "true" : "false";
        break;
    case 2:
        fmt::format_to(inserter, "{}", std::get<std::int64_t>(value));
        break;
    case 3:
        fmt::format_to(inserter, "{}", std::get<std::uint64_t>(value));
        break;
    case 4:
        // fmt's default form of a double is the shortest text that reads back exactly.
        fmt::format_to(inserter, "{}", std::get<double>(value));
        break;
    default:
        out += std::get<std::string>(value);
        break;
    }
}

const char* text_or_empty(const char* text) noexcept {
    return text != nullptr ? text : "";
}

} // namespace

std::string_view to_string(ErrorCode code) noexcept {
    return name_of(kCodeNames, static_cast<std::size_t>(code));
}

std::string_view to_string(ErrorDomain domain) noexcept {
    return name_of(kDomainNames, static_cast<std::size_t>(domain));
}

std::string_view to_string(Severity severity) noexcept {
    return name_of(kSeverityNames, static_cast<std::size_t>(severity));
}

std::string_view to_string(Retryability retryability) noexcept {
    return name_of(kRetryabilityNames, static_cast<std::size_t>(retryability));
}

std::string truncate_utf8_safe(std::string text, std::uint64_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    auto n = static_cast<std::size_t>(limit);
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0U) == 0x80U) {
        --n;
    }
    text.resize(n);
    return text;
}

OperationId OperationId::generate() noexcept {
    return OperationId(g_operation_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// ---- SmallFields ---------------------------------------------------------------------------

SmallFields& SmallFields::add(std::string_view key, std::string_view value) {
    return add_entry(key, FieldValue(std::in_place_type<std::string>,
                                     truncate_utf8_safe(std::string(value), kErrorMessageMaxBytes)));
}

SmallFields& SmallFields::add(std::string_view key, std::string value) {
    return add_entry(
        key, FieldValue(std::in_place_type<std::string>, truncate_utf8_safe(std::move(value), kErrorMessageMaxBytes)));
}

SmallFields& SmallFields::add(std::string_view key, const char* value) {
    return add(key, std::string_view(text_or_empty(value)));
}

SmallFields& SmallFields::add(std::string_view key, std::int64_t value) {
    return add_entry(key, FieldValue(std::in_place_type<std::int64_t>, value));
}

SmallFields& SmallFields::add(std::string_view key, std::uint64_t value) {
    return add_entry(key, FieldValue(std::in_place_type<std::uint64_t>, value));
}

SmallFields& SmallFields::add(std::string_view key, double value) {
    return add_entry(key, FieldValue(std::in_place_type<double>, value));
}

SmallFields& SmallFields::add(std::string_view key, bool value) {
    return add_entry(key, FieldValue(std::in_place_type<bool>, value));
}

SmallFields& SmallFields::add_entry(std::string_view key, FieldValue value) {
    if (entries_.size() >= kMaxFieldsPerFrame) {
        dropped_ = true;
        return *this;
    }
    entries_.push_back(FieldEntry{std::string(key), std::move(value)});
    return *this;
}

// ---- Error ---------------------------------------------------------------------------------

Error::Error(const Error& other) noexcept : payload_(other.payload_) {
    retain(payload_);
}

Error& Error::operator=(const Error& other) noexcept {
    if (this != &other && payload_ != other.payload_) {
        retain(other.payload_);
        release(std::exchange(payload_, other.payload_));
    }
    return *this;
}

Error& Error::operator=(Error&& other) noexcept {
    if (this != &other) {
        release(std::exchange(payload_, std::exchange(other.payload_, nullptr)));
    }
    return *this;
}

Error::~Error() {
    release(payload_);
}

ErrorCode Error::code() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::code() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->code;
}

ErrorDomain Error::domain() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::domain() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->domain;
}

Severity Error::severity() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::severity() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->severity;
}

Retryability Error::retryability() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::retryability() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->retryability;
}

OperationId Error::operation_id() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::operation_id() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->operation_id;
}

std::string_view Error::user_message() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::user_message() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->user_message;
}

std::string_view Error::detail() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::detail() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->detail;
}

const std::optional<NativeError>& Error::native() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::native() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->native;
}

std::span<const ErrorFrame> Error::frames() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::frames() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->frames;
}

std::span<const Error> Error::suppressed() const noexcept {
    if (payload_ == nullptr) {
        empty_handle_violation("vnh::Error::suppressed() called on an empty (success) handle",
                               std::source_location::current());
    }
    return payload_->suppressed;
}

bool Error::is_immortal() const noexcept {
    return is_immortal_payload(payload_);
}

bool Error::make_unique_payload() noexcept {
    if (payload_->ref_count.load(std::memory_order_acquire) == 1) {
        return true;
    }
    try {
        auto copy = std::make_unique<ErrorPayload>();
        copy->code = payload_->code;
        copy->domain = payload_->domain;
        copy->severity = payload_->severity;
        copy->retryability = payload_->retryability;
        copy->operation_id = payload_->operation_id;
        copy->user_message = payload_->user_message;
        copy->detail = payload_->detail;
        copy->native = payload_->native;
        copy->frames = payload_->frames;
        copy->suppressed = payload_->suppressed;
        release(std::exchange(payload_, copy.release()));
        return true;
    } catch (...) {
        return false;
    }
}

Error&& Error::with_context(std::string message, core::SourceSite site, SmallFields fields) && noexcept {
    if (payload_ == nullptr || is_immortal() || payload_->frames.size() >= kMaxErrorFrames) {
        return std::move(*this);
    }
    try {
        ErrorFrame frame{truncate_utf8_safe(std::move(message), kErrorMessageMaxBytes), site, std::move(fields)};
        if (make_unique_payload()) {
            payload_->frames.push_back(std::move(frame));
        }
    } catch (...) {
        // Out of memory: the context is dropped, the error stays as it was.
    }
    return std::move(*this);
}

Error&& Error::with_suppressed(Error other) && noexcept {
    // An empty handle is not an error; keeping it would hand readers a handle they may not read.
    if (payload_ == nullptr || is_immortal() || other.payload_ == nullptr ||
        payload_->suppressed.size() >= kMaxSuppressedErrors) {
        return std::move(*this);
    }
    try {
        if (make_unique_payload()) {
            payload_->suppressed.push_back(std::move(other));
        }
    } catch (...) {
        // Out of memory: the other error is released.
    }
    return std::move(*this);
}

// ---- Factories -----------------------------------------------------------------------------

Error make_error(ErrorInit init) noexcept {
    if (g_fail_next_error_allocation.load(std::memory_order_relaxed) &&
        g_fail_next_error_allocation.exchange(false, std::memory_order_acq_rel)) {
        return Error(immortal_oom());
    }
    try {
        auto payload = std::make_unique<ErrorPayload>();
        payload->code = init.code;
        payload->domain = init.domain;
        payload->severity = init.severity;
        payload->retryability = init.retryability;
        payload->operation_id = init.operation_id;
        payload->user_message = truncate_utf8_safe(std::move(init.user_message), kErrorMessageMaxBytes);
        payload->detail = truncate_utf8_safe(std::move(init.detail), kErrorMessageMaxBytes);
        if (init.native) {
            payload->native = NativeError{init.native->domain, init.native->code,
                                          truncate_utf8_safe(std::move(init.native->message), kErrorMessageMaxBytes)};
        }
        payload->frames.reserve(1);
        payload->frames.push_back(ErrorFrame{std::string(), init.site, std::move(init.fields)});
        return Error(payload.release());
    } catch (...) {
        return Error(immortal_oom());
    }
}

Error make_legacy_error(std::string message, LegacyErrorContext context) noexcept {
    try {
        ErrorInit init;
        init.code = context.code;
        init.domain = context.domain;
        init.severity = Severity::Error;
        init.retryability = Retryability::NotRetryable;
        init.operation_id = context.operation_id;
        init.user_message = message;
        init.detail = std::move(message);
        init.site = context.site;
        return make_error(std::move(init)).with_context(std::move(context.context), context.site);
    } catch (...) {
        return make_immortal_error_for_testing(false);
    }
}

Error from_std_error_code(std::error_code ec, ErrorCode code, ErrorDomain domain, std::string message,
                          core::SourceSite site) noexcept {
    try {
        std::string text = ec.message();
        ErrorInit init;
        init.code = code;
        init.domain = domain;
        init.severity = Severity::Error;
        init.retryability = Retryability::NotRetryable;
        init.user_message = text;
        init.site = site;
        init.native = NativeError{domain, static_cast<std::int64_t>(ec.value()),
                                  fmt::format("{}: {}", ec.category().name(), text)};
        init.detail = std::move(text);
        return make_error(std::move(init)).with_context(std::move(message), site);
    } catch (...) {
        return make_immortal_error_for_testing(false);
    }
}

std::string format_for_developer(const Error& error) {
    std::string out;
    auto inserter = std::back_inserter(out);
    fmt::format_to(inserter, "vnh::Error[{}/{}] severity={} retryability={}\n", to_string(error.code()),
                   to_string(error.domain()), to_string(error.severity()), to_string(error.retryability()));
    if (error.operation_id().value() != 0) {
        fmt::format_to(inserter, "  operation_id={}\n", error.operation_id().value());
    }
    if (const auto& native = error.native()) {
        fmt::format_to(inserter, "  native: {}/{} \"{}\"\n", to_string(native->domain), native->code, native->message);
    }
    if (!error.user_message().empty()) {
        fmt::format_to(inserter, "  user_message: {}\n", error.user_message());
    }
    if (!error.detail().empty()) {
        fmt::format_to(inserter, "  detail: {}\n", error.detail());
    }
    std::size_t index = 0;
    for (const ErrorFrame& frame : error.frames()) {
        fmt::format_to(inserter, "  frame[{}] {}:{} {}", index++, text_or_empty(frame.site.file), frame.site.line,
                       text_or_empty(frame.site.function));
        if (!frame.message.empty()) {
            out += " \xE2\x80\x94 ";
            out += frame.message;
        }
        out += '\n';
        for (const FieldEntry& entry : frame.fields.entries()) {
            out += "    ";
            out += entry.key;
            out += '=';
            append_field_value(out, entry.value);
            out += '\n';
        }
        if (frame.fields.dropped()) {
            out += "    (additional fields dropped: over the per-frame cap)\n";
        }
    }
    if (!error.suppressed().empty()) {
        fmt::format_to(inserter, "  suppressed: {} error(s)\n", error.suppressed().size());
    }
    return truncate_utf8_safe(std::move(out), kDeveloperTextMaxBytes);
}

void force_next_error_allocation_to_fail_for_testing(bool fail) noexcept {
    g_fail_next_error_allocation.store(fail, std::memory_order_release);
}

Error make_immortal_error_for_testing(bool internal) noexcept {
    return Error(internal ? immortal_internal() : immortal_oom());
}

// ---- Exception and Result support ----------------------------------------------------------

// Takes the formatted text of `source` when it has one; a copy that runs out of memory
// stays unformatted and formats its own text when asked.
static void copy_exception_text(std::string& text, bool& formatted, const std::string& source_text,
                                bool source_formatted) noexcept {
    try {
        text = source_text;
        formatted = source_formatted;
    } catch (...) {
        text.clear();
        formatted = false;
    }
}

Exception::Exception(const Exception& other) noexcept : std::exception(other), error_(other.error_) {
    std::lock_guard other_lock(other.text_mutex_);
    copy_exception_text(text_, text_formatted_, other.text_, other.text_formatted_);
}

Exception::Exception(Exception&& other) noexcept : std::exception(other) {
    std::lock_guard other_lock(other.text_mutex_);
    error_ = std::move(other.error_);
    text_ = std::move(other.text_);
    other.text_.clear();
    text_formatted_ = other.text_formatted_;
}

Exception& Exception::operator=(const Exception& other) noexcept {
    if (this != &other) {
        std::exception::operator=(other);
        std::scoped_lock lock(text_mutex_, other.text_mutex_);
        error_ = other.error_;
        copy_exception_text(text_, text_formatted_, other.text_, other.text_formatted_);
    }
    return *this;
}

Exception& Exception::operator=(Exception&& other) noexcept {
    if (this != &other) {
        std::exception::operator=(other);
        std::scoped_lock lock(text_mutex_, other.text_mutex_);
        error_ = std::move(other.error_);
        text_ = std::move(other.text_);
        other.text_.clear();
        text_formatted_ = other.text_formatted_;
    }
    return *this;
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
    std::lock_guard lock(text_mutex_);
    if (text_formatted_) {
        return text_.c_str();
    }
    // Only a moved-from exception holds the empty error, which has nothing to format.
    if (!error_.has_payload()) {
        return "vnh::Exception (moved from)";
    }
    try {
        text_ = format_for_developer(error_);
        text_formatted_ = true;
        return text_.c_str();
    } catch (...) {
        return "vnh::Exception (formatting failed)";
    }
}

namespace detail {

Error substitute_for_empty_error() noexcept {
    return make_immortal_error_for_testing(true);
}

void result_error_on_value(const core::SourceSite& site) {
    core::detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "!has_value()",
                                   "vnh::Result::error() called on a successful result", site);
}

void throw_result_error(const Error& error) {
    throw Exception(error);
}

} // namespace detail

} // namespace vnh

namespace vnh::core {

Error to_error(const AllocationFailure& failure, SourceSite site) noexcept {
    try {
        ErrorDomain domain = ErrorDomain::Core;
        switch (failure.domain) {
        case MemoryDomain::CudaDevice:
        case MemoryDomain::CudaVmm:
            domain = ErrorDomain::CUDA;
            break;
        case MemoryDomain::VulkanDevice:
            domain = ErrorDomain::Vulkan;
            break;
        default:
            break;
        }
        SmallFields fields;
        fields.add("memory_domain", to_string(failure.domain));
        fields.add("requested_bytes", failure.requested_bytes);
        if (failure.alignment != 0) {
            fields.add("alignment", failure.alignment);
        }
        fields.add("device", static_cast<std::int64_t>(failure.device));
        if (failure.stream != nullptr) {
            fields.add("stream", static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(failure.stream)));
        }
        if (failure.label != nullptr) {
            fields.add("label", failure.label);
        }

        ErrorInit init;
        init.code = ErrorCode::ResourceExhausted;
        init.domain = domain;
        init.severity = Severity::Error;
        init.retryability = Retryability::Retryable;
        init.user_message = "Out of memory";
        init.detail = fmt::format("allocation of {} bytes failed", failure.requested_bytes);
        init.site = site;
        init.fields = std::move(fields);
        if (failure.native_status != 0) {
            init.native = NativeError{domain, failure.native_status, "native allocation status"};
        }
        return make_error(std::move(init))
            .with_context(failure.operation != nullptr ? failure.operation : "allocate", site);
    } catch (...) {
        return make_immortal_error_for_testing(false);
    }
}

} // namespace vnh::core
