#pragma once

// The vocabulary of the parameter field tables. Each record has exactly one table, an
// X-macro list in declaration order whose rows read
//
//     X(type, name, default, json_key_rule, traits)             (every record)
//     X(type, name, default, json_key_rule, traits, property)   (OptimizationParameters)
//
// From it come the members and their defaults (the record header expands the list into
// declarations), the JSON reading and writing (json_fields.hpp), the optimisation
// property group (the property column) and whatever later operations need per field
// (the traits column: step scaling, the carry of command-line-only settings, the version
// rules of the depth front keys). A new per-field rule is a new FieldTraits member plus a
// named constant; only the rows it concerns change.
//
// Record headers expand their tables into members; record_tables.hpp holds the visitors.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace vnh::core::param::table {

// How a field appears in its record's JSON object.
enum class JsonKey : std::uint8_t {
    None,           // no key: set by the command line or by code only
    Registered,     // the optimisation property group writes and reads it
    Always,         // written always, read when present
    Required,       // written always, must be present when read
    WhenNotDefault, // written only when it differs from the default record, read when present
    ReadOnly,       // never written, read when present
};

// How step scaling treats a field; None for fields that count actual iterations or are
// no step counts.
enum class StepRule : std::uint8_t {
    None,
    Plain,                     // round(value x factor) as a signed 32-bit result
    KeepZeroAtLeastOne,        // 0 stays 0, else at least 1
    UnsignedSaturating,        // 32-bit unsigned value, overflow saturates
    UnsignedSaturatingKeepZero,
    UnsignedSaturatingAtLeastOne,
    Proximal,                  // the proximal controller rule (double precision, clamped)
    AuditStart,                // negative counts as 0; a negative result becomes -1
    AuditStartWhenPositive,    // scaled only when positive
    StepList,                  // each element scaled, zeros dropped, sorted, unique
};

// Which "front_semantics_version" of a "q9_depth_reg" object lets a key be read.
enum class FrontSemantics : std::uint8_t {
    Any,
    FromV2,       // the gradient front keys; version 1 maps them to the legacy fields
    FromV3,       // the proximal controller keys
    FromV3Strict, // proximal step counts: integers in [0, 4294967295] only
};

struct FieldTraits {
    StepRule step = StepRule::None;
    bool cli_carry = false; // copied from the command-line record into a reloaded one
    FrontSemantics front = FrontSemantics::Any;

    friend constexpr FieldTraits operator|(FieldTraits a, FieldTraits b) noexcept {
        return FieldTraits{b.step != StepRule::None ? b.step : a.step, a.cli_carry || b.cli_carry,
                           b.front != FrontSemantics::Any ? b.front : a.front};
    }
};

inline constexpr FieldTraits kNone{};
inline constexpr FieldTraits kPlain{.step = StepRule::Plain};
inline constexpr FieldTraits kKeepZeroMin1{.step = StepRule::KeepZeroAtLeastOne};
inline constexpr FieldTraits kUSat{.step = StepRule::UnsignedSaturating};
inline constexpr FieldTraits kUSatKeepZero{.step = StepRule::UnsignedSaturatingKeepZero};
inline constexpr FieldTraits kUSatMin1{.step = StepRule::UnsignedSaturatingAtLeastOne};
inline constexpr FieldTraits kAuditStart{.step = StepRule::AuditStart};
inline constexpr FieldTraits kAuditStartPositive{.step = StepRule::AuditStartWhenPositive};
inline constexpr FieldTraits kStepList{.step = StepRule::StepList};
inline constexpr FieldTraits kCarry{.cli_carry = true};
inline constexpr FieldTraits kFrontV2{.front = FrontSemantics::FromV2};
inline constexpr FieldTraits kFrontV3{.front = FrontSemantics::FromV3};
inline constexpr FieldTraits kFrontV3Strict{.step = StepRule::Proximal, .front = FrontSemantics::FromV3Strict};

// Which strategies a property is meaningful for.
enum class Applies : std::uint8_t { All, Ktvl, Mcmc, IgsPlus };

struct EnumOptionSpec {
    std::string_view name; // serialised form
    std::string_view label_key;
    std::int32_t value;
    std::string_view label; // display text
};

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The property column. order 0 means the field is no registered property. Bounds of
// Float properties are taken to single precision before they are stored, as the group
// builder does; a missing step keeps the builder's own.
struct PropSpec {
    int order = 0;               // registration position, 1-based
    const char* id = nullptr;    // property id when it is not the field name (the field name is then the JSON key)
    const char* name = "";
    const char* description = "";
    std::optional<double> min{};
    std::optional<double> max{};
    std::optional<double> step{};
    std::optional<std::int32_t> precision{};
    std::uint32_t flags = 0;
    bool required = false;
    Applies applies = Applies::All;
    const char* label_key = nullptr;
    const char* tooltip_key = nullptr;
    std::span<const EnumOptionSpec> options{};
};

inline constexpr PropSpec kNoProp{};

// The property column of a row, or none for rows without one.
constexpr PropSpec prop_of() noexcept { return kNoProp; }
constexpr PropSpec prop_of(const PropSpec& spec) noexcept { return spec; }

// One row as the visitors hand it out. The JSON rule and the traits are part of the
// type, so a visitor can branch on them with `if constexpr` and only the branches a
// field can take need to compile for its type.
template <typename Record, typename T, JsonKey Key, FieldTraits Traits>
struct Field {
    using record_type = Record;
    using value_type = T;
    static constexpr JsonKey key = Key;
    static constexpr FieldTraits traits = Traits;
    std::string_view name;
    T Record::*member;
    PropSpec prop;
};

// Visits every row of a record's table in declaration order, f(Field<...>) per row.
// Specialised next to each table.
template <typename Record>
struct FieldTable;

template <typename Record, typename F>
constexpr void for_each_field(F&& f) {
    FieldTable<Record>::visit(f);
}

} // namespace vnh::core::param::table

// Expands a table into member declarations with their defaults.
#define VNH_PARAM_DECLARE_MEMBER(type, name, init, ...) type name = init;

// Expands a table into one call of `f` per row, inside a FieldTable specialisation of
// namespace table whose `Record` names the record type.
#define VNH_PARAM_VISIT_ROW(type, name, init, key, traits, ...) \
    f(Field<Record, type, JsonKey::key, (traits)>{#name, &Record::name, prop_of(__VA_ARGS__)});
