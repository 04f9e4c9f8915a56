#pragma once

// Structured error values: vnh::Error (a one-pointer handle to a shared, reference-counted
// payload), vnh::Result<T>, and vnh::Exception for unwinding. Building an error never fails:
// when no memory can be had, a preallocated immortal error stands in.

#include "core/contract.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vnh {

enum class ErrorCode : std::uint16_t {
    Cancelled = 0,
    InvalidArgument = 1,
    BoundsViolation = 2,
    FailedPrecondition = 3,
    NotFound = 4,
    PermissionDenied = 5,
    AlreadyExists = 6,
    ResourceExhausted = 7,
    DeadlineExceeded = 8,
    Unavailable = 9,
    DataLoss = 10,
    Unsupported = 11,
    DeviceLost = 12,
    Internal = 13,
    ContractViolation = 14,
};

enum class ErrorDomain : std::uint16_t {
    Core = 0,
    Tensor = 1,
    IO = 2,
    Training = 3,
    Rendering = 4,
    Vulkan = 5,
    CUDA = 6,
    Python = 7,
    MCP = 8,
    TCP = 9,
    Preprocess = 10,
    Sequencer = 11,
    App = 12,
};

enum class Severity : std::uint8_t { Info = 0, Warning = 1, Error = 2, Fatal = 3 };

enum class Retryability : std::uint8_t { NotRetryable = 0, Retryable = 1, RetryableWithBackoff = 2 };

// Names printed by every formatter of errors; values outside the tables give "Unknown".
[[nodiscard]] VNH_CORE_API std::string_view to_string(ErrorCode code) noexcept;
[[nodiscard]] VNH_CORE_API std::string_view to_string(ErrorDomain domain) noexcept;
[[nodiscard]] VNH_CORE_API std::string_view to_string(Severity severity) noexcept;
[[nodiscard]] VNH_CORE_API std::string_view to_string(Retryability retryability) noexcept;

// Byte limits of the texts an error holds.
inline constexpr std::size_t kErrorMessageMaxBytes = 4096;
inline constexpr std::size_t kDeveloperTextMaxBytes = 32768;
inline constexpr std::size_t kMaxFieldsPerFrame = 16;
inline constexpr std::size_t kMaxErrorFrames = 17;
inline constexpr std::size_t kMaxSuppressedErrors = 8;

// Cuts `text` to at most `limit` bytes without ending inside a UTF-8 character.
[[nodiscard]] VNH_CORE_API std::string truncate_utf8_safe(std::string text, std::uint64_t limit);

// Identity of one user-level operation; 0 means none.
class VNH_CORE_API OperationId {
public:
    OperationId() noexcept = default;

    // Next id of the process-wide counter: 1, 2, 3, ...; never 0.
    [[nodiscard]] static OperationId generate() noexcept;

    [[nodiscard]] std::uint64_t value() const noexcept { return value_; }
    [[nodiscard]] bool has_value() const noexcept { return value_ != 0; }

    friend bool operator==(OperationId, OperationId) noexcept = default;

private:
    explicit OperationId(std::uint64_t value) noexcept : value_(value) {}

    std::uint64_t value_ = 0;
};

// Tagged value of a context field: none, bool, signed, unsigned, double, string.
using FieldValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct FieldEntry {
    std::string key{};
    FieldValue value{};
};

// Ordered key/value list of one context frame; holds at most 16 entries.
class VNH_CORE_API SmallFields {
public:
    using Entry = FieldEntry;

    SmallFields() noexcept = default;

    SmallFields& add(std::string_view key, std::string_view value);
    SmallFields& add(std::string_view key, std::string value);
    SmallFields& add(std::string_view key, const char* value);
    SmallFields& add(std::string_view key, std::int64_t value);
    SmallFields& add(std::string_view key, std::uint64_t value);
    SmallFields& add(std::string_view key, double value);
    SmallFields& add(std::string_view key, bool value);

    // Other integer types pick the signed or unsigned slot.
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> &&
             !std::same_as<T, std::uint64_t>) SmallFields& add(std::string_view key, T value) {
        if constexpr (std::is_signed_v<T>) {
            return add(key, static_cast<std::int64_t>(value));
        } else {
            return add(key, static_cast<std::uint64_t>(value));
        }
    }
    SmallFields& add(std::string_view key, float value) { return add(key, static_cast<double>(value)); }

    [[nodiscard]] std::span<const FieldEntry> entries() const noexcept { return entries_; }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    // True once an entry was refused because 16 were already held.
    [[nodiscard]] bool dropped() const noexcept { return dropped_; }
    [[nodiscard]] bool overflowed() const noexcept { return dropped_; }

private:
    SmallFields& add_entry(std::string_view key, FieldValue value);

    std::vector<FieldEntry> entries_;
    bool dropped_ = false;
};

struct ErrorFrame {
    std::string message{};
    core::SourceSite site{};
    SmallFields fields{};
};

// The error of an underlying platform interface (CUDA, Vulkan, the operating system).
struct NativeError {
    ErrorDomain domain = ErrorDomain::Core;
    std::int64_t code = 0;
    std::string message{};
};

struct ErrorPayload;
struct ErrorInit;
class Error;

// Never fails: on memory exhaustion the immortal out-of-memory error is returned.
[[nodiscard]] VNH_CORE_API Error make_error(ErrorInit init) noexcept;
// Test hook: a handle to the immortal internal (true) or out-of-memory (false) error.
[[nodiscard]] VNH_CORE_API Error make_immortal_error_for_testing(bool internal) noexcept;

// One-pointer handle to a shared error payload. The empty handle (what a moved-from error
// and a successful Result<void> hold) is not an error: its accessors end the process.
class VNH_CORE_API Error {
public:
    Error(const Error& other) noexcept;
    Error(Error&& other) noexcept : payload_(std::exchange(other.payload_, nullptr)) {}
    Error& operator=(const Error& other) noexcept;
    Error& operator=(Error&& other) noexcept;
    ~Error();

    [[nodiscard]] ErrorCode code() const noexcept;
    [[nodiscard]] ErrorDomain domain() const noexcept;
    [[nodiscard]] Severity severity() const noexcept;
    [[nodiscard]] Retryability retryability() const noexcept;
    [[nodiscard]] OperationId operation_id() const noexcept;
    [[nodiscard]] std::string_view user_message() const noexcept;
    [[nodiscard]] std::string_view detail() const noexcept;
    [[nodiscard]] const std::optional<NativeError>& native() const noexcept;
    // Oldest first: the site where the error was made comes first.
    [[nodiscard]] std::span<const ErrorFrame> frames() const noexcept;
    [[nodiscard]] std::span<const Error> suppressed() const noexcept;
    // Allowed on the empty handle (false there).
    [[nodiscard]] bool is_immortal() const noexcept;

    // Appends a context frame (copy-on-write when shared). Dropped silently on an immortal
    // error, past 17 frames, or when memory runs out.
    Error&& with_context(std::string message, core::SourceSite site, SmallFields fields = {}) && noexcept;
    // Keeps another error as suppressed (at most 8), with the same rules as with_context.
    Error&& with_suppressed(Error other) && noexcept;

private:
    template <class T>
    friend class Result;
    friend class Exception;
    friend Error make_error(ErrorInit init) noexcept;
    friend Error make_immortal_error_for_testing(bool internal) noexcept;

    Error() noexcept : payload_(nullptr) {}
    explicit Error(ErrorPayload* payload) noexcept : payload_(payload) {}

    [[nodiscard]] bool has_payload() const noexcept { return payload_ != nullptr; }
    // Makes the payload exclusively owned by this handle; false if memory ran out.
    bool make_unique_payload() noexcept;

    ErrorPayload* payload_;
};

struct ErrorPayload {
    std::atomic<std::uint32_t> ref_count{1};
    ErrorCode code = ErrorCode::Internal;
    ErrorDomain domain = ErrorDomain::Core;
    Severity severity = Severity::Error;
    Retryability retryability = Retryability::NotRetryable;
    OperationId operation_id{};
    std::string user_message{};
    std::string detail{};
    std::optional<NativeError> native{};
    std::vector<ErrorFrame> frames;
    std::vector<Error> suppressed;
};

struct ErrorInit {
    ErrorCode code = ErrorCode::Internal;
    ErrorDomain domain = ErrorDomain::Core;
    Severity severity = Severity::Error;
    Retryability retryability = Retryability::NotRetryable;
    OperationId operation_id{};
    std::string user_message{};
    std::string detail{};
    core::SourceSite site{};
    SmallFields fields{};
    std::optional<NativeError> native{};
};

struct LegacyErrorContext {
    ErrorCode code = ErrorCode::Internal;
    ErrorDomain domain = ErrorDomain::Core;
    std::string context{};
    core::SourceSite site{};
    OperationId operation_id{};
};

[[nodiscard]] VNH_CORE_API Error make_legacy_error(std::string message, LegacyErrorContext context) noexcept;
[[nodiscard]] VNH_CORE_API Error from_std_error_code(std::error_code ec, ErrorCode code, ErrorDomain domain,
                                                     std::string message, core::SourceSite site) noexcept;

// Multi-line developer text, at most 32768 bytes.
[[nodiscard]] VNH_CORE_API std::string format_for_developer(const Error& error);

// Test hooks.
VNH_CORE_API void force_next_error_allocation_to_fail_for_testing(bool fail) noexcept;

namespace detail {
// A Result or Exception built from an empty handle would read as success; it carries this instead.
[[nodiscard]] VNH_CORE_API Error substitute_for_empty_error() noexcept;
[[noreturn]] VNH_CORE_API void result_error_on_value(const core::SourceSite& site);
[[noreturn]] VNH_CORE_API void throw_result_error(const Error& error);
} // namespace detail

// Carries an Error through unwinding; what() is the developer text, formatted on first use.
class VNH_CORE_API Exception : public std::exception {
public:
    // An empty handle would leave nothing to describe; it is replaced by the internal error.
    explicit Exception(Error error) noexcept : error_(std::move(error)) {
        if (!error_.has_payload()) {
            error_ = detail::substitute_for_empty_error();
        }
    }
    // Copies share the error and take the text already formatted, if any. A moved-from
    // exception holds the empty error; its what() is the text it had, or a fixed note.
    Exception(const Exception& other) noexcept;
    Exception(Exception&& other) noexcept;
    Exception& operator=(const Exception& other) noexcept;
    Exception& operator=(Exception&& other) noexcept;
    ~Exception() override;

    [[nodiscard]] const char* what() const noexcept override;
    [[nodiscard]] const Error& error() const noexcept { return error_; }

private:
    Error error_;
    mutable std::mutex text_mutex_;
    mutable std::string text_;
    mutable bool text_formatted_ = false;
};

// A value of T or an Error.
template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T>, "Result holds values");
    static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is ambiguous");

public:
    using value_type = T;

    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
        Result(U&& value)
    noexcept(std::is_nothrow_constructible_v<T, U&&>) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args) : storage_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    Result(Error error) noexcept : storage_(std::in_place_index<1>, non_empty(std::move(error))) {}

    [[nodiscard]] bool has_value() const noexcept { return storage_.index() == 0; }
    [[nodiscard]] bool ok() const noexcept { return has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    // Reading the value of a failed result throws vnh::Exception with its error.
    [[nodiscard]] T& value() & {
        if (!has_value()) {
            detail::throw_result_error(*std::get_if<1>(&storage_));
        }
        return *std::get_if<0>(&storage_);
    }
    [[nodiscard]] const T& value() const& {
        if (!has_value()) {
            detail::throw_result_error(*std::get_if<1>(&storage_));
        }
        return *std::get_if<0>(&storage_);
    }
    [[nodiscard]] T&& value() && {
        if (!has_value()) {
            detail::throw_result_error(*std::get_if<1>(&storage_));
        }
        return std::move(*std::get_if<0>(&storage_));
    }

    [[nodiscard]] T& operator*() & { return value(); }
    [[nodiscard]] const T& operator*() const& { return value(); }
    [[nodiscard]] T&& operator*() && { return std::move(*this).value(); }
    [[nodiscard]] T* operator->() { return &value(); }
    [[nodiscard]] const T* operator->() const { return &value(); }

    template <class U>
    [[nodiscard]] T value_or(U&& fallback) const& {
        return has_value() ? *std::get_if<0>(&storage_) : static_cast<T>(std::forward<U>(fallback));
    }

    // Reading the error of a successful result is a contract violation (reported, thrown).
    [[nodiscard]] const Error& error(const std::source_location& location = std::source_location::current()) const& {
        if (has_value()) {
            detail::result_error_on_value(core::SourceSite::from(location));
        }
        return *std::get_if<1>(&storage_);
    }
    [[nodiscard]] Error error(const std::source_location& location = std::source_location::current()) && {
        if (has_value()) {
            detail::result_error_on_value(core::SourceSite::from(location));
        }
        return std::move(*std::get_if<1>(&storage_));
    }

private:
    static Error non_empty(Error error) noexcept {
        if (!error.has_payload()) {
            return detail::substitute_for_empty_error();
        }
        return error;
    }

    std::variant<T, Error> storage_;
};

// Success, or an Error. The empty handle means success.
template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() noexcept = default;
    Result(Error error) noexcept : error_(std::move(error)) {
        if (!error_.has_payload()) {
            error_ = detail::substitute_for_empty_error();
        }
    }

    [[nodiscard]] static Result success() noexcept { return Result(); }

    [[nodiscard]] bool has_value() const noexcept { return !error_.has_payload(); }
    [[nodiscard]] bool ok() const noexcept { return !error_.has_payload(); }
    explicit operator bool() const noexcept { return !error_.has_payload(); }

    // Throws vnh::Exception with the error when the result failed.
    void value() const {
        if (error_.has_payload()) {
            detail::throw_result_error(error_);
        }
    }

    [[nodiscard]] const Error& error(const std::source_location& location = std::source_location::current()) const& {
        if (!error_.has_payload()) {
            detail::result_error_on_value(core::SourceSite::from(location));
        }
        return error_;
    }
    [[nodiscard]] Error error(const std::source_location& location = std::source_location::current()) && {
        if (!error_.has_payload()) {
            detail::result_error_on_value(core::SourceSite::from(location));
        }
        return std::move(error_);
    }

private:
    Error error_;
};

} // namespace vnh

namespace vnh::core {

struct AllocationFailure;

// The error of a failed device or host allocation.
[[nodiscard]] VNH_CORE_API Error to_error(const AllocationFailure& failure, SourceSite site) noexcept;

} // namespace vnh::core
