#pragma once

// Context texts of failed CUDA calls in the memory code: a template whose "{}" holes are
// filled left to right. Signed integers print in decimal, unsigned sizes and counts in
// decimal, pointers and stream handles as "0x" plus lowercase hex without padding,
// texts verbatim. A count mismatch is a bug at the call site and throws
// std::invalid_argument.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/export.hpp"

namespace vnh::core {

class CudaDiagnosticArg {
public:
    enum class Kind : std::uint8_t { Signed, Unsigned, Pointer, Text };

    template <std::signed_integral T>
    CudaDiagnosticArg(T value) noexcept : kind_(Kind::Signed), signed_(value) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    CudaDiagnosticArg(T value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
    template <typename T>
        requires(!std::is_same_v<std::remove_cv_t<T>, char>)
    CudaDiagnosticArg(T* pointer) noexcept
        : kind_(Kind::Pointer), unsigned_(reinterpret_cast<std::uintptr_t>(pointer)) {}
    CudaDiagnosticArg(const char* text) noexcept : kind_(Kind::Text), text_(text ? text : "(null)") {}
    CudaDiagnosticArg(std::string_view text) noexcept : kind_(Kind::Text), text_(text) {}
    CudaDiagnosticArg(const std::string& text) noexcept : kind_(Kind::Text), text_(text) {}

    void append_to(std::string& out) const;

private:
    Kind kind_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    std::string_view text_;
};

VNH_CORE_API std::string format_cuda_diagnostic_list(std::string_view format,
                                                     std::initializer_list<CudaDiagnosticArg> args);

template <typename... Args>
std::string format_cuda_diagnostic(std::string_view format, const Args&... args) {
    return format_cuda_diagnostic_list(format, {CudaDiagnosticArg(args)...});
}

} // namespace vnh::core
