#include "core/provenance_stamp.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/build_info.hpp"
#include "core/utc_timestamp.hpp"

namespace vnh::core {

namespace {

void draw_system_words(std::span<std::uint32_t, 4> words) {
    auto* bytes = reinterpret_cast<std::byte*>(words.data());
    std::size_t filled = 0;
    while (filled < words.size_bytes()) {
        const ssize_t got = ::getrandom(bytes + filled, words.size_bytes() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom failed while drawing an export id");
        }
        filled += static_cast<std::size_t>(got);
    }
}

nlohmann::ordered_json stamp_object(const ProvenanceStamp& stamp, bool with_identifiers) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["varnholt_provenance"] = 1;
    if (!stamp.export_id.empty()) {
        object["export_id"] = stamp.export_id;
    }
    if (with_identifiers) {
        const auto identifier = [&](const char* key, const std::string& value) {
            if (is_hex_id(value)) {
                object[key] = value;
            }
        };
        identifier("project", stamp.project);
        identifier("commit", stamp.commit);
        identifier("node", stamp.node);
        identifier("dataset", stamp.dataset);
    }
    if (stamp.iteration >= 0) {
        object["iteration"] = stamp.iteration;
    }
    const auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            object[key] = value;
        }
    };
    text("strategy", stamp.strategy);
    text("app_version", stamp.app_version);
    text("build_commit", stamp.build_commit);
    text("exported_at", stamp.exported_at);
    return object;
}

} // namespace

ProvenanceStamp make_minimal_provenance_stamp() {
    ProvenanceStamp stamp;
    stamp.app_version = VNH_BUILD_VERSION;
    stamp.build_commit = VNH_BUILD_COMMIT;
    return stamp;
}

ProvenanceStamp make_provenance_stamp() {
    ProvenanceStamp stamp = make_minimal_provenance_stamp();
    stamp.export_id = generate_export_id();
    stamp.exported_at = current_utc_timestamp();
    return stamp;
}

std::string provenance_to_json(const ProvenanceStamp& stamp) {
    std::string full = stamp_object(stamp, true).dump();
    if (full.size() <= provenance_json_limit) {
        return full;
    }
    return stamp_object(stamp, false).dump();
}

std::string generate_export_id() { return generate_export_id(draw_system_words); }

std::string generate_export_id(const RandomWordSource& draw) {
    std::array<std::uint32_t, 4> words{};
    draw(words);
    static constexpr char digits[] = "0123456789abcdef";
    std::string id(36, '-');
    // 32 nibbles from the words, most significant first; two are overwritten below.
    std::size_t nibble = 0;
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            continue;
        }
        const std::uint32_t word = words[nibble / 8];
        const unsigned shift = 28u - 4u * static_cast<unsigned>(nibble % 8);
        id[pos] = digits[(word >> shift) & 0xFu];
        ++nibble;
    }
    id[14] = '4';
    // RFC 4122 variant: 10xx, the two low bits stay random.
    const std::uint32_t variant_bits = (words[2] >> 28) & 0x3u;
    id[19] = digits[0x8u | variant_bits];
    return id;
}

std::string current_utc_timestamp() { return utc_timestamp_iso8601(); }

bool is_hex_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') {
            return false;
        }
    }
    return true;
}

} // namespace vnh::core
