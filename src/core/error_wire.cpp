#include "core/error_wire.hpp"

#include <array>
#include <cstdint>

namespace vnh::core {

namespace {

constexpr std::array<std::string_view, 15> kDefaultMessages = {
    "Operation cancelled",
    "Invalid argument",
    "Index out of bounds",
    "Operation not allowed in the current state",
    "Not found",
    "Permission denied",
    "Already exists",
    "Out of resources",
    "Operation timed out",
    "Service or device unavailable",
    "Data corrupt or truncated",
    "Not supported",
    "GPU device lost",
    "Internal error",
    "Internal contract violation",
};

// Looked for in this order; the first occurrence of a key wins.
constexpr std::array<std::string_view, 7> kWhitelistedKeys = {
    "path", "command", "parameter", "format", "iteration", "requested_bytes", "available_bytes",
};

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_whitelisted(std::string_view key) noexcept {
    for (std::string_view allowed : kWhitelistedKeys) {
        if (key == allowed) {
            return true;
        }
    }
    return false;
}

// Only the file name of a path is ever sent: the text after the last slash or backslash,
// and after a drive name such as "C:".
std::string_view last_path_component(std::string_view path) noexcept {
    const auto separator = path.find_last_of("/\\");
    if (separator != std::string_view::npos) {
        return path.substr(separator + 1);
    }
    const bool has_drive = path.size() >= 2 && path[1] == ':' &&
                           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return has_drive ? path.substr(2) : path;
}

std::string repaired_and_cut(std::string_view text, std::size_t limit) {
    return truncate_utf8_safe(repair_utf8(text), limit);
}

nlohmann::json build_details(const Error& error) {
    nlohmann::json details = nlohmann::json::object();
    for (const ErrorFrame& frame : error.frames()) {
        for (const FieldEntry& entry : frame.fields.entries()) {
            if (!is_whitelisted(entry.key) || details.contains(entry.key)) {
                continue;
            }
            const FieldValue& value = entry.value;
            if (entry.key == "path") {
                if (const auto* text = std::get_if<std::string>(&value)) {
                    details[entry.key] = repair_utf8(last_path_component(*text));
                }
                continue;
            }
            switch (value.index()) {
            case 1:
                details[entry.key] = std::get<bool>(value);
                break;
            case 2:
                details[entry.key] = std::get<std::int64_t>(value);
                break;
            case 3:
                details[entry.key] = std::get<std::uint64_t>(value);
                break;
            case 4:
                details[entry.key] = std::get<double>(value);
                break;
            case 5:
                details[entry.key] = repaired_and_cut(std::get<std::string>(value), kWireDetailMaxBytes);
                break;
            default:
                break; // none: nothing to send
            }
        }
    }
    if (const auto& native = error.native()) {
        details["native_name"] = repaired_and_cut(native->message, kWireDetailMaxBytes);
        details["native_code"] = native->code;
    }
    return details;
}

std::size_t serialised_size(const nlohmann::json& envelope) {
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

} // namespace

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80U) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        std::uint32_t minimum = 0;
        if ((lead & 0xE0U) == 0xC0U) {
            length = 2;
            scalar = lead & 0x1FU;
            minimum = 0x80;
        } else if ((lead & 0xF0U) == 0xE0U) {
            length = 3;
            scalar = lead & 0x0FU;
            minimum = 0x800;
        } else if ((lead & 0xF8U) == 0xF0U) {
            length = 4;
            scalar = lead & 0x07U;
            minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0U) != 0x80U) {
                valid = false;
            } else {
                scalar = (scalar << 6U) | (next & 0x3FU);
            }
        }
        valid = valid && scalar >= minimum && scalar <= 0x10FFFF && !(scalar >= 0xD800 && scalar <= 0xDFFF);
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += kReplacementCharacter;
            ++i;
        }
    }
    return out;
}

std::string_view default_wire_message(ErrorCode code) noexcept {
    const auto index = static_cast<std::size_t>(code);
    return index < kDefaultMessages.size() ? kDefaultMessages[index] : std::string_view("Internal error");
}

WireError to_wire_error(const Error& error) {
    WireError wire;
    wire.code = std::string(to_string(error.code()));
    wire.domain = std::string(to_string(error.domain()));
    const std::string_view user_message = error.user_message();
    wire.message = user_message.empty() ? std::string(default_wire_message(error.code()))
                                        : repaired_and_cut(user_message, kErrorMessageMaxBytes);
    wire.operation_id = error.operation_id();
    wire.retryable = error.retryability() != Retryability::NotRetryable;
    return wire;
}

void to_json(nlohmann::json& out, const WireError& wire) {
    out = nlohmann::json::object();
    out["code"] = wire.code;
    out["domain"] = wire.domain;
    out["message"] = wire.message;
    out["operation_id"] = wire.operation_id.value();
    out["retryable"] = wire.retryable;
}

nlohmann::json to_wire_envelope(const Error& error) {
    nlohmann::json envelope;
    to_json(envelope, to_wire_error(error));
    nlohmann::json details = build_details(error);
    if (!details.empty()) {
        envelope["details"] = std::move(details);
    }
    if (serialised_size(envelope) > kWireEnvelopeMaxBytes) {
        envelope.erase("details");
        if (serialised_size(envelope) > kWireEnvelopeMaxBytes) {
            envelope["message"] = truncate_utf8_safe(envelope["message"].get<std::string>(), 1024);
        }
    }
    return envelope;
}

} // namespace vnh::core
