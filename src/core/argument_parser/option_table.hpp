#pragma once

// The training command line as one table. Every option of the training parser is one row;
// the parser registration, the help text, the range checks and the deferred apply step
// are all driven from these rows, so adding an option means adding one row (and, when its
// value needs more than a plain store, one case in the code that handles Act::Special).
//
// Rows come in registration order. Besides options, a row can open a titled help group,
// insert a separator group (" "), attach a note group to the open group, register the
// hidden completion option or the six level-of-detail export options, or switch the
// following options to the parser's own level (outside any group).

#include <cstdint>
#include <span>
#include <string_view>

#include "core/export.hpp"

namespace vnh::core::args {

enum class Kind : std::uint8_t {
    Switch,
    Counter,
    Int,
    Unsigned,
    Int64,
    UInt64,
    Float,
    String,
    OptionalString, // may be given bare; then holds "" and counts as given
    IntList,
    StringList,
    MapInt,      // keyword -> int (key table chosen by the option's long name)
    MapString,   // keyword -> itself
    MapDensify,  // keyword -> DensifyErrorMap
    MapMask,     // keyword -> MaskMode
    Help,
};

// The record a row's value lands in.
enum class To : std::uint8_t { None, Opt, Dataset, Loading, Server, Train, DepthReg, DepthSeed };

// Which notion of "given" decides whether the value is applied: Matched = the parser
// matched it; CmdLine = the long form is on the raw command line (or, for an option
// with a short name, the parser matched it, which covers -i5 and -o./out).
enum class Given : std::uint8_t { Matched, CmdLine };

// What the apply step does with a given option: store its value, set its switch to
// true or false, leave it to the code that handles it by name (Special), parse it as a
// composite text (Composite), or nothing (options that the checks consume).
enum class Act : std::uint8_t { None, Store, True, False, Special, Composite };

enum class RowType : std::uint8_t { Option, Group, Separator, Note, Completion, ExportTuning, ParserLevel };

// Marker for help texts taken from the property registry (optimization_cli_help).
inline constexpr std::string_view kGenerated = "\x01generated";

struct OptionRow {
    RowType type = RowType::Option;
    Kind kind = Kind::Switch;
    std::string_view short_name{}; // one letter or empty
    std::string_view long_name{};  // without dashes
    std::string_view alias{};      // second long name or empty
    std::string_view value_name{};
    std::string_view help{}; // literal, kGenerated, or a group title
    To to = To::None;
    std::string_view field{}; // member name in the record `to`
    Given given = Given::Matched;
    Act act = Act::None;

    [[nodiscard]] constexpr bool is_option() const noexcept { return type == RowType::Option; }
    [[nodiscard]] constexpr bool is_switch() const noexcept { return kind == Kind::Switch; }
};

// Every row in registration order.
[[nodiscard]] VNH_CORE_API std::span<const OptionRow> option_rows() noexcept;

// Number of option objects the parser registers (the rows of kind Option, the six
// level-of-detail options and the completion option).
[[nodiscard]] VNH_CORE_API int registered_option_count() noexcept;

} // namespace vnh::core::args
