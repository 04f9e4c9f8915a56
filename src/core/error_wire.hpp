#pragma once

// The one JSON form in which errors leave the process (MCP results, ZeroMQ replies): the
// classification by name, a safe bounded message, the operation id, a retryable flag and a
// few whitelisted details. Never frames, folders, developer text or stacks.

#include "core/error.hpp"
#include "core/export.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vnh::core {

struct WireError {
    std::string code{};
    std::string domain{};
    std::string message{};
    OperationId operation_id{};
    bool retryable = false;
};

// Serialised envelopes are cut back to this many bytes (details first, then the message).
inline constexpr std::size_t kWireEnvelopeMaxBytes = 32768;
inline constexpr std::size_t kWireDetailMaxBytes = 256;

// Replaces every byte that does not start a valid, shortest-form UTF-8 scalar with U+FFFD.
[[nodiscard]] VNH_CORE_API std::string repair_utf8(std::string_view text);

// Message shown when the error has no user message.
[[nodiscard]] VNH_CORE_API std::string_view default_wire_message(ErrorCode code) noexcept;

[[nodiscard]] VNH_CORE_API WireError to_wire_error(const Error& error);
// The five-key object: code, domain, message, operation_id, retryable.
VNH_CORE_API void to_json(nlohmann::json& out, const WireError& wire);
[[nodiscard]] VNH_CORE_API nlohmann::json to_wire_envelope(const Error& error);

} // namespace vnh::core
