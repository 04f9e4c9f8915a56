#pragma once

// Internal to the command line: the args-library objects of one parse, built from the
// option table, and the small option records the subcommands share with it.

#include <args.hxx>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/argument_parser/option_table.hpp"
#include "core/argument_parser/subcommand_parameters.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::args {

// The six level-of-detail export options, registered into the group they are given.
class ExportTuningFlags {
public:
    explicit ExportTuningFlags(::args::Group& group);

    // The values of the flags that were given; absent ones stay empty.
    [[nodiscard]] param::SsogLodOverrides given() const;

    // Copies every given value into the target's level-of-detail settings, then reports
    // whether all six are valid. The copies stay made either way.
    template <typename Target>
    bool apply(Target& target) const {
        return param::apply_ssog_lod(given(), target);
    }

private:
    // mutable: the library's accessors are not const
    mutable ::args::ValueFlag<int> sog_iterations_;
    mutable ::args::ValueFlag<int> lod_levels_;
    mutable ::args::ValueFlag<int> lod_chunk_count_;
    mutable ::args::ValueFlag<int> lod_chunk_min_;
    mutable ::args::ValueFlag<float> lod_ratio_;
    mutable ::args::ValueFlag<float> lod_chunk_extent_;
};

// --log-level of the convert and mesh2splat subcommands.
class LogLevelFlag {
public:
    explicit LogLevelFlag(::args::Group& group);
    // The option's word when given, else VNH_LOG_LEVEL when set, sets the logger level.
    void apply() const;

private:
    mutable ::args::ValueFlag<std::string> level_;
};

using OptionValue = std::variant<std::monostate, bool, int, unsigned, long long, unsigned long long, float,
                                 std::string, std::vector<int>, std::vector<std::string>>;

// Every option object of the training parser, registered from the option table.
class TrainingOptions {
public:
    TrainingOptions();
    TrainingOptions(const TrainingOptions&) = delete;
    TrainingOptions& operator=(const TrainingOptions&) = delete;
    ~TrainingOptions();

    ::args::ArgumentParser& parser() noexcept { return parser_; }
    [[nodiscard]] std::string help() const { return parser_.Help(); }

    [[nodiscard]] const OptionRow& row(std::string_view long_name) const;
    [[nodiscard]] bool matched(std::string_view long_name) const;
    // The parsed value (or the registered default when not matched).
    [[nodiscard]] OptionValue value(std::string_view long_name) const;
    [[nodiscard]] OptionValue value(const OptionRow& row) const;
    // Typed shortcuts for options of that kind.
    [[nodiscard]] std::string text(std::string_view long_name) const;
    [[nodiscard]] int integer(std::string_view long_name) const;
    [[nodiscard]] float real(std::string_view long_name) const;
    [[nodiscard]] long long int64(std::string_view long_name) const;
    [[nodiscard]] int count(std::string_view long_name) const;
    [[nodiscard]] std::vector<std::string> texts(std::string_view long_name) const;
    [[nodiscard]] std::vector<int> integers(std::string_view long_name) const;
    [[nodiscard]] const ExportTuningFlags& export_tuning() const { return *export_tuning_; }

private:
    struct Entry {
        const OptionRow* row = nullptr;
        std::unique_ptr<::args::Base> object;
    };
    [[nodiscard]] const Entry& entry(std::string_view long_name) const;

    ::args::ArgumentParser parser_;
    std::vector<std::unique_ptr<::args::Group>> groups_;
    std::unique_ptr<::args::CompletionFlag> completion_;
    std::unique_ptr<ExportTuningFlags> export_tuning_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, std::size_t> by_name_;
};

// Writes a help text to standard output.
void print_help(const std::string& text);

} // namespace vnh::core::args
