#pragma once

// Visitors over the field tables of every parameter record:
//
//     table::for_each_field<OptimizationParameters>([&](const auto& field) {
//         using F = std::remove_cvref_t<decltype(field)>;
//         if constexpr (F::traits.cli_carry) { target.*field.member = source.*field.member; }
//     });
//
// Rows come in declaration order; `field.name` is the member name (and JSON key),
// `field.member` the member pointer, `field.prop` the property column.

#include "core/parameters/field_table.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::param::table {

#define VNH_PARAM_FIELD_TABLE(RecordType, FIELDS)      \
    template <>                                        \
    struct FieldTable<RecordType> {                    \
        template <typename F>                          \
        static constexpr void visit(F& f) {            \
            using Record = RecordType;                 \
            FIELDS(VNH_PARAM_VISIT_ROW)                \
        }                                              \
    };

VNH_PARAM_FIELD_TABLE(Q9DepthRegParams, VNH_Q9_DEPTH_REG_FIELDS)
VNH_PARAM_FIELD_TABLE(Q9DepthSeedParams, VNH_Q9_DEPTH_SEED_FIELDS)
VNH_PARAM_FIELD_TABLE(OptimizationParameters, VNH_OPTIMIZATION_FIELDS)
VNH_PARAM_FIELD_TABLE(LoadingParams, VNH_LOADING_PARAMS_FIELDS)
VNH_PARAM_FIELD_TABLE(DatasetConfig, VNH_DATASET_CONFIG_FIELDS)
VNH_PARAM_FIELD_TABLE(ServerConfig, VNH_SERVER_CONFIG_FIELDS)
VNH_PARAM_FIELD_TABLE(RenderPathConfig, VNH_RENDER_PATH_CONFIG_FIELDS)
VNH_PARAM_FIELD_TABLE(SsogLodSettings, VNH_SSOG_LOD_SETTINGS_FIELDS)
VNH_PARAM_FIELD_TABLE(TrainingParameters, VNH_TRAINING_PARAMETERS_FIELDS)

#undef VNH_PARAM_FIELD_TABLE

// Rows of a record, counted at compile time.
template <typename Record>
constexpr int field_count() {
    int count = 0;
    for_each_field<Record>([&](const auto&) { ++count; });
    return count;
}

} // namespace vnh::core::param::table
