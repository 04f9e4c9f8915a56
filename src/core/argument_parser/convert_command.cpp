// The convert subcommand and the output-format names.

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/argument_parser/parse_stages.hpp"
#include "core/path_text.hpp"

namespace vnh::core::args {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidFormat = "Invalid format '{}'. Use: ply, sog, ssog, spz, html, usd, usda, usdc, rad";

constexpr const char* kConvertEpilog =
    "\n"
    "EXAMPLES:\n"
    "  Varnholt-Studio convert input.ply output.spz --sh-degree 0\n"
    "  Varnholt-Studio convert input.ply output.spz --spz-version 3\n"
    "  Varnholt-Studio convert input.ply -f html\n"
    "  Varnholt-Studio convert ./splats/ -f sog --sh-degree 2\n"
    "  Varnholt-Studio convert project.varn output.ply\n"
    "\n"
    "SUPPORTED FORMATS:\n"
    "  Input:  .ply, .sog, .ssog, lod-meta.json, .spz, .usd, .usda, .usdc, .usdz, .resume (checkpoint), .varn (project)\n"
    "  Output: .ply, .sog, .ssog, .spz, .usd, .usda, .usdc, .html, .rad\n"
    "  SPZ:    --spz-version 4 (default, zstd) or 3 (legacy gzip)\n"
    "  Metadata: --no-provenance strips identifying metadata; a minimal build stamp is always embedded\n"
    "\n";

// "AxB" with two non-zero unsigned 32-bit counts.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_tiles(std::string_view text) {
    const auto x = text.find_first_of("xX");
    if (x == std::string_view::npos || x == 0 || x + 1 == text.size()) {
        return std::nullopt;
    }
    const auto count = [](std::string_view digits) -> std::optional<std::uint32_t> {
        if (digits.empty()) { return std::nullopt; }
        for (const char c : digits) {
            if (c < '0' || c > '9') { return std::nullopt; }
        }
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0) { return std::nullopt; }
        return value;
    };
    const auto a = count(text.substr(0, x));
    const auto b = count(text.substr(x + 1));
    if (!a || !b) {
        return std::nullopt;
    }
    return std::pair{*a, *b};
}

} // namespace

std::optional<OutputFormat> parse_output_format(std::string_view text) {
    return export_format_from_text(text);
}

std::expected<std::vector<OutputFormat>, std::string> parse_output_format_list(std::string_view text) {
    std::vector<OutputFormat> formats;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (piece.empty()) {
            continue;
        }
        const auto first = piece.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            const auto last = piece.find_last_not_of(" \t");
            piece = piece.substr(first, last - first + 1);
        }
        const auto format = parse_output_format(piece);
        if (!format) {
            return std::unexpected(fmt::format(kInvalidFormat, piece));
        }
        if (std::ranges::find(formats, *format) == formats.end()) {
            formats.push_back(*format);
        }
    }
    if (formats.empty()) {
        return std::unexpected("No output formats specified");
    }
    return formats;
}

std::expected<Mode, std::string> parse_convert_args(int argc, const char* const* argv) {
    ::args::ArgumentParser parser("Varnholt Studio - Convert splat files between formats\n", kConvertEpilog);
    ::args::Positional<std::string> input(parser, "input", "Input file or directory");
    ::args::Positional<std::string> output_positional(parser, "output", "Output file (optional)");
    ::args::HelpFlag help(parser, "help", "Display help menu", {'h', "help"});
    ::args::ValueFlag<std::string> output(parser, "path", "Output file or SSOG directory", {'o', "output"}, "");
    ::args::ValueFlag<int> sh_degree(parser, "degree", "SH degree [0-3], -1 to keep original (default: -1)",
                                     {"sh-degree"}, 0);
    ::args::ValueFlag<std::string> format(parser, "format",
                                          "Output format: ply, sog, ssog, spz, html, usd, usda, usdc, rad",
                                          {'f', "format"}, "");
    ::args::ValueFlag<int> spz_version(parser, "version", "SPZ container version: 3 (legacy gzip) or 4 (zstd, default)",
                                       {"spz-version"}, 0);
    ::args::Flag no_provenance(parser, "no-provenance",
                               "Strip identifying metadata (export id, timestamps, training info) from outputs; a "
                               "minimal build stamp is always embedded",
                               {"no-provenance"});
    ExportTuningFlags tuning(parser);
    LogLevelFlag log_level(parser);
    ::args::ValueFlag<std::string> tiles(parser, "AxB",
                                         "Replicate a PLY source across an AxB ground-plane grid (RAD output only)",
                                         {"tiles"}, "");
    ::args::ValueFlag<std::string> lod_builder(
        parser, "builder",
        "PLY->RAD LOD tree builder: bhatt (default) or octree (hybrid: octree fine levels + similarity-ordered bhatt "
        "top, much faster)",
        {"lod-builder"}, "");
    ::args::Flag stream(parser, "stream", "RAD output: streamable Spark-compatible chunks (default)", {"stream"});
    ::args::Flag none_stream(parser, "none-stream", "RAD output: native Varnholt chunks", {"none-stream"});
    ::args::Flag overwrite(parser, "overwrite", "Overwrite existing files without prompting", {'y', "overwrite"});
    ::args::Flag flip_yz(parser, "q9_flip_yz", "Negate Y and Z (180\u00b0 around X) when exporting PLY",
                         {"export-ply-flip-yz"});

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    parser.Prog(std::string(argc > 0 && argv[0] != nullptr ? argv[0] : "") + " convert");
    try {
        parser.ParseArgs(arguments.begin() + 1, arguments.end());
    } catch (const ::args::Help&) {
        print_help(parser.Help());
        return HelpMode{};
    } catch (const ::args::Error& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (!input) {
        return std::unexpected("Missing input path");
    }
    log_level.apply();
    ConvertParameters params;
    params.input_path = utf8_to_path(::args::get(input));
    params.sh_degree = sh_degree ? ::args::get(sh_degree) : -1;
    params.spz_version = spz_version ? ::args::get(spz_version) : 4;
    params.embed_provenance = !no_provenance;
    std::error_code error;
    const bool found = fs::exists(params.input_path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("Cannot inspect input", params.input_path, error);
    }
    if (!found) {
        return std::unexpected(fmt::format("Input not found: {}", path_to_utf8(params.input_path)));
    }
    if (params.sh_degree < -1 || params.sh_degree > 3) {
        return std::unexpected("SH degree must be -1 (keep) or 0-3");
    }
    if (params.spz_version != 3 && params.spz_version != 4) {
        return std::unexpected("--spz-version must be 3 or 4");
    }
    if (output_positional && output) {
        return std::unexpected("Specify output either positionally or with --output");
    }
    if (output) {
        params.output_path = utf8_to_path(::args::get(output));
    } else if (output_positional) {
        params.output_path = utf8_to_path(::args::get(output_positional));
    }
    if (!tuning.apply(params)) {
        return std::unexpected("Invalid SSOG LOD options");
    }
    params.overwrite = overwrite;
    params.flip_yz = flip_yz;
    if (format) {
        const auto parsed = parse_output_format(::args::get(format));
        if (!parsed) {
            return std::unexpected(fmt::format(kInvalidFormat, ::args::get(format)));
        }
        params.format = *parsed;
    } else if (!params.output_path.empty()) {
        const std::string extension = params.output_path.extension().string();
        const auto parsed = extension.empty() ? std::nullopt : parse_output_format(extension);
        if (!parsed) {
            return std::unexpected(fmt::format("Unknown extension '{}'. Use --format", extension));
        }
        params.format = *parsed;
    }
    if (tiles) {
        const auto parsed = parse_tiles(::args::get(tiles));
        if (!parsed) {
            return std::unexpected(fmt::format("Invalid --tiles '{}'. Use AxB, e.g. 3x2", ::args::get(tiles)));
        }
        if (params.format != OutputFormat::Rad) {
            return std::unexpected("--tiles requires RAD output (--format rad)");
        }
        params.tiles_x = static_cast<std::int32_t>(parsed->first);
        params.tiles_y = static_cast<std::int32_t>(parsed->second);
    }
    if (lod_builder) {
        const std::string builder = ::args::get(lod_builder);
        const auto parsed = param::rad_lod_builder_from_text(builder);
        if (!parsed) {
            return std::unexpected(fmt::format("Invalid --lod-builder '{}'. Use: bhatt, octree", builder));
        }
        params.lod_builder = *parsed;
        if (params.format != OutputFormat::Rad) {
            return std::unexpected("--lod-builder requires RAD output (--format rad)");
        }
    }
    if (stream && none_stream) {
        return std::unexpected("--stream and --none-stream are mutually exclusive");
    }
    if ((stream || none_stream) && params.format != OutputFormat::Rad) {
        return std::unexpected("--stream/--none-stream require RAD output (--format rad)");
    }
    params.rad_chunk_layout = none_stream ? RadChunkLayout::Native : RadChunkLayout::Streamable;
    return ConvertMode{params};
}

// The mesh-to-splat and preprocess command lines are not part of this build yet.
std::expected<Mode, std::string> parse_mesh2splat_args(int, const char* const*) {
    return std::unexpected("The mesh2splat subcommand is not available in this build");
}
std::expected<Mode, std::string> parse_preprocess_args(int, const char* const*) {
    return std::unexpected("The preprocess subcommand is not available in this build");
}

} // namespace vnh::core::args
