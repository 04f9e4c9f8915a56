#include "core/argument_parser/cli_options.hpp"

#include <cstdio>
#include <stdexcept>

#include "core/argument_parser/optimization_cli.hpp"
#include "core/argument_parser/runtime_layout.hpp"
#include "core/logger/environment.hpp"
#include "core/logger/logger.hpp"
#include "core/parameters/optimization_parameters.hpp"
#include "core/parameters/optimization_properties.hpp"

namespace vnh::core::args {
namespace {

constexpr const char* kDescription =
    "Varnholt Studio: High-performance CUDA implementation of 3D Gaussian Splatting algorithm.\n";

constexpr const char* kEpilog = "\n"
                                "SUBCOMMANDS:\n"
                                "convert -- Convert between .ply, .sog, .ssog, .spz, .usd/.usda/.usdc, .html\n"
                                "mesh2splat -- Convert a mesh file to Gaussian splats\n"
                                "preprocess -- Generate depth and/or normal maps for an image dataset\n"
                                "plugin -- Manage plugins (create, check, list)\n"
                                "\n"
                                "Run '<subcommand> --help' for details.\n"
                                "\n"
                                "EXAMPLES:\n"
                                "varnholt-studio -d ./data -o ./output\n"
                                "varnholt-studio --headless -d ./data -o ./output --export ply\n"
                                "varnholt-studio -v session.varn\n"
                                "varnholt-studio --headless --resume session.varn\n"
                                "varnholt-studio -d ./data -o ./output --save-project-at-iter 7000\n"
                                "varnholt-studio --resume checkpoint.resume\n"
                                "varnholt-studio --render-camera-path path.json --render-load model.ply "
                                "--render-output out.mp4\n"
                                "varnholt-studio -v model.ply\n"
                                "varnholt-studio convert in.ply out.spz\n"
                                "varnholt-studio mesh2splat model.obj -o model_splat.ply\n"
                                "varnholt-studio preprocess ./data/scene --mode both\n"
                                "varnholt-studio plugin create my_plugin\n"
                                "\n"
                                "ENVIRONMENT:\n"
                                "VNH_LOG_LEVEL -- Set log level (trace/debug/info/perf/warn/error)\n";

::args::Matcher matcher_of(const OptionRow& row) {
    std::vector<char> shorts;
    if (!row.short_name.empty()) {
        shorts.push_back(row.short_name.front());
    }
    std::vector<std::string> longs{std::string(row.long_name)};
    if (!row.alias.empty()) {
        longs.emplace_back(row.alias);
    }
    return ::args::Matcher(shorts, longs);
}

const std::unordered_map<std::string, int>& resize_keys() {
    static const std::unordered_map<std::string, int> keys{{"auto", -1}, {"1", 1}, {"2", 2}, {"4", 4}, {"8", 8}};
    return keys;
}

const std::unordered_map<std::string, std::string>& word_keys(std::string_view long_name) {
    static const std::unordered_map<std::string, std::string> centralize{
        {"off", "off"}, {"by_pointcloud", "by_pointcloud"}, {"by_cameras", "by_cameras"}};
    static const std::unordered_map<std::string, std::string> cache_mode{{"build", "build"}, {"consume", "consume"}};
    if (long_name == "centralize") {
        return centralize;
    }
    if (long_name == "q9-run-cache-mode") {
        return cache_mode;
    }
    throw std::logic_error("No keyword table for --" + std::string(long_name));
}

std::unique_ptr<::args::Base> make_option(::args::Group& group, const OptionRow& row) {
    const std::string name(row.value_name);
    const std::string help = row.help == kGenerated ? optimization_cli_help("--" + std::string(row.long_name))
                                                    : std::string(row.help);
    switch (row.kind) {
    case Kind::Switch:
        return std::make_unique<::args::Flag>(group, name, help, matcher_of(row));
    case Kind::Counter:
        return std::make_unique<::args::CounterFlag>(group, name, help, matcher_of(row), 0);
    case Kind::Int:
        return std::make_unique<::args::ValueFlag<int>>(group, name, help, matcher_of(row), 0);
    case Kind::Unsigned:
        return std::make_unique<::args::ValueFlag<unsigned>>(group, name, help, matcher_of(row), 0U);
    case Kind::Int64:
        return std::make_unique<::args::ValueFlag<long long>>(group, name, help, matcher_of(row), 0LL);
    case Kind::UInt64:
        return std::make_unique<::args::ValueFlag<unsigned long long>>(group, name, help, matcher_of(row), 0ULL);
    case Kind::Float:
        return std::make_unique<::args::ValueFlag<float>>(group, name, help, matcher_of(row), 0.0f);
    case Kind::String:
        return std::make_unique<::args::ValueFlag<std::string>>(group, name, help, matcher_of(row), "");
    case Kind::OptionalString:
        return std::make_unique<::args::ImplicitValueFlag<std::string>>(group, name, help, matcher_of(row), "", "");
    case Kind::IntList:
        return std::make_unique<::args::ValueFlagList<int>>(group, name, help, matcher_of(row));
    case Kind::StringList:
        return std::make_unique<::args::ValueFlagList<std::string>>(group, name, help, matcher_of(row));
    case Kind::MapInt:
        return std::make_unique<::args::MapFlag<std::string, int>>(group, name, help, matcher_of(row), resize_keys(),
                                                                   0);
    case Kind::MapString:
        return std::make_unique<::args::MapFlag<std::string, std::string>>(group, name, help, matcher_of(row),
                                                                           word_keys(row.long_name), "");
    case Kind::MapDensify: {
        static const std::unordered_map<std::string, param::DensifyErrorMap> keys{
            {"ssim", param::DensifyErrorMap::Ssim}, {"ssim_cs", param::DensifyErrorMap::SsimCs}};
        return std::make_unique<::args::MapFlag<std::string, param::DensifyErrorMap>>(
            group, name, help, matcher_of(row), keys, param::DensifyErrorMap::Ssim);
    }
    case Kind::MapMask: {
        static const std::unordered_map<std::string, param::MaskMode> keys{
            {"none", param::MaskMode::None},
            {"segment", param::MaskMode::Segment},
            {"ignore", param::MaskMode::Ignore},
            {"segment_and_ignore", param::MaskMode::SegmentAndIgnore},
            {"alpha_consistent", param::MaskMode::AlphaConsistent}};
        return std::make_unique<::args::MapFlag<std::string, param::MaskMode>>(group, name, help, matcher_of(row),
                                                                               keys, param::MaskMode::None);
    }
    case Kind::Help:
        return std::make_unique<::args::HelpFlag>(group, name, help, matcher_of(row));
    }
    throw std::logic_error("Unhandled option kind of --" + std::string(row.long_name));
}

// The library's accessors are not const; the objects are ours and only read here.
template <typename Flag>
Flag& as(const ::args::Base& object, std::string_view long_name) {
    auto* flag = dynamic_cast<Flag*>(const_cast<::args::Base*>(&object));
    if (flag == nullptr) {
        throw std::logic_error("Option --" + std::string(long_name) + " read as another kind");
    }
    return *flag;
}

} // namespace

ExportTuningFlags::ExportTuningFlags(::args::Group& group)
    : sog_iterations_(group, "iterations", "SOG k-means iterations (default: 10)", {"sog-iterations"}, 0),
      lod_levels_(group, "value", "LOD levels including finest [1-8] (default: 4)", {"lod-levels"}, 0),
      lod_chunk_count_(group, "value", "Target unit size in K gaussians (default: 512)", {"lod-chunk-count"}, 0),
      lod_chunk_min_(group, "value", "Minimum extent split size in K gaussians (default: 8)", {"lod-chunk-min"}, 0),
      lod_ratio_(group, "value", "LOD keep ratio (default: 0.5)", {"lod-ratio"}, 0.0f),
      lod_chunk_extent_(group, "value", "Leaf extent in world units (default: 16)", {"lod-chunk-extent"}, 0.0f) {}

param::SsogLodOverrides ExportTuningFlags::given() const {
    const auto value = [](auto& flag) {
        return flag.Matched() ? std::optional{::args::get(flag)} : std::nullopt;
    };
    return param::SsogLodOverrides{
        .sog_iterations = value(sog_iterations_),
        .lod_levels = value(lod_levels_),
        .lod_ratio = value(lod_ratio_),
        .lod_chunk_count = value(lod_chunk_count_),
        .lod_chunk_extent = value(lod_chunk_extent_),
        .lod_chunk_min = value(lod_chunk_min_),
    };
}

LogLevelFlag::LogLevelFlag(::args::Group& group)
    : level_(group, "level", "Log level (trace, debug, info, perf, warn, error, critical, off)", {"log-level"}, "") {}

void LogLevelFlag::apply() const {
    if (level_.Matched()) {
        Logger::get().init(log_level_from_text(::args::get(level_)));
    } else if (const auto env = environment::value("VNH_LOG_LEVEL")) {
        Logger::get().init(log_level_from_text(*env));
    }
}

TrainingOptions::TrainingOptions() : parser_(kDescription, kEpilog) {
    param::ensure_optimization_properties_registered();
    parser_.helpParams.width = 240;
    ::args::Group* open = nullptr;
    ::args::Group* target = nullptr;
    for (const OptionRow& row : option_rows()) {
        switch (row.type) {
        case RowType::Group:
        case RowType::Separator:
            groups_.push_back(std::make_unique<::args::Group>(parser_, std::string(row.help),
                                                              ::args::Group::Validators::DontCare));
            open = groups_.back().get();
            target = open;
            break;
        case RowType::Note:
            groups_.push_back(std::make_unique<::args::Group>(*open, std::string(row.help),
                                                              ::args::Group::Validators::DontCare));
            break;
        case RowType::Completion:
            completion_ = std::make_unique<::args::CompletionFlag>(parser_, ::args::Matcher{"complete"});
            break;
        case RowType::ExportTuning:
            export_tuning_ = std::make_unique<ExportTuningFlags>(*target);
            break;
        case RowType::ParserLevel:
            target = &parser_;
            break;
        case RowType::Option:
            by_name_.emplace(row.long_name, entries_.size());
            entries_.push_back(Entry{&row, make_option(*target, row)});
            break;
        }
    }
}

TrainingOptions::~TrainingOptions() = default;

const TrainingOptions::Entry& TrainingOptions::entry(std::string_view long_name) const {
    const auto found = by_name_.find(long_name);
    if (found == by_name_.end()) {
        throw std::logic_error("No option --" + std::string(long_name));
    }
    return entries_[found->second];
}

const OptionRow& TrainingOptions::row(std::string_view long_name) const { return *entry(long_name).row; }

bool TrainingOptions::matched(std::string_view long_name) const {
    return dynamic_cast<const ::args::FlagBase&>(*entry(long_name).object).Matched();
}

OptionValue TrainingOptions::value(std::string_view long_name) const { return value(row(long_name)); }

OptionValue TrainingOptions::value(const OptionRow& row) const {
    const ::args::Base& object = *entry(row.long_name).object;
    const auto name = row.long_name;
    switch (row.kind) {
    case Kind::Switch:
        return as<::args::Flag>(object, name).Matched();
    case Kind::Counter:
        return as<::args::CounterFlag>(object, name).Get();
    case Kind::Int:
        return as<::args::ValueFlag<int>>(object, name).Get();
    case Kind::Unsigned:
        return as<::args::ValueFlag<unsigned>>(object, name).Get();
    case Kind::Int64:
        return as<::args::ValueFlag<long long>>(object, name).Get();
    case Kind::UInt64:
        return as<::args::ValueFlag<unsigned long long>>(object, name).Get();
    case Kind::Float:
        return as<::args::ValueFlag<float>>(object, name).Get();
    case Kind::String:
    case Kind::OptionalString:
        return as<::args::ValueFlag<std::string>>(object, name).Get();
    case Kind::IntList:
        return as<::args::ValueFlagList<int>>(object, name).Get();
    case Kind::StringList:
        return as<::args::ValueFlagList<std::string>>(object, name).Get();
    case Kind::MapInt:
        return as<::args::MapFlag<std::string, int>>(object, name).Get();
    case Kind::MapString:
        return as<::args::MapFlag<std::string, std::string>>(object, name).Get();
    case Kind::MapDensify:
        return static_cast<int>(as<::args::MapFlag<std::string, param::DensifyErrorMap>>(object, name).Get());
    case Kind::MapMask:
        return static_cast<int>(as<::args::MapFlag<std::string, param::MaskMode>>(object, name).Get());
    case Kind::Help:
        return as<::args::HelpFlag>(object, name).Matched();
    }
    return std::monostate{};
}

std::string TrainingOptions::text(std::string_view long_name) const {
    auto v = value(long_name);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string{};
}
int TrainingOptions::integer(std::string_view long_name) const {
    auto v = value(long_name);
    if (const auto* i = std::get_if<int>(&v)) { return *i; }
    if (const auto* u = std::get_if<unsigned>(&v)) { return static_cast<int>(*u); }
    return 0;
}
float TrainingOptions::real(std::string_view long_name) const {
    auto v = value(long_name);
    return std::holds_alternative<float>(v) ? std::get<float>(v) : 0.0f;
}
long long TrainingOptions::int64(std::string_view long_name) const {
    auto v = value(long_name);
    return std::holds_alternative<long long>(v) ? std::get<long long>(v) : 0;
}
int TrainingOptions::count(std::string_view long_name) const { return integer(long_name); }
std::vector<std::string> TrainingOptions::texts(std::string_view long_name) const {
    auto v = value(long_name);
    return std::holds_alternative<std::vector<std::string>>(v) ? std::get<std::vector<std::string>>(v)
                                                               : std::vector<std::string>{};
}
std::vector<int> TrainingOptions::integers(std::string_view long_name) const {
    auto v = value(long_name);
    return std::holds_alternative<std::vector<int>>(v) ? std::get<std::vector<int>>(v) : std::vector<int>{};
}

void print_help(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace vnh::core::args
