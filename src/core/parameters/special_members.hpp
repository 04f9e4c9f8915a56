#pragma once

// Defines a parameter record's special members out of line, so every program and library
// shares one layout and one copy of the code. Use in a .cpp inside namespace vnh::core::param.
#define VNH_PARAM_SPECIAL_MEMBERS(Record)                          \
    Record::Record() = default;                                    \
    Record::Record(const Record&) = default;                       \
    Record::Record(Record&&) noexcept = default;                   \
    Record& Record::operator=(const Record&) = default;            \
    Record& Record::operator=(Record&&) noexcept = default;        \
    Record::~Record() = default;
