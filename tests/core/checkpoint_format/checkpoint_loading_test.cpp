// The checkpoint readers over files and streams whose bytes the tests lay out themselves:
// which errors come back as they are and which behind the reader's prefix, the checks on
// stored parameters in their order, and the model's agreement with the header.

#include "core/checkpoint_format/checkpoint_input.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "core/checkpoint_format/checkpoint_fixture.hpp"
#include "core/checkpoint_format/encrypted_stream.hpp"
#include "core/checkpoint_format/stream_key_fixture.hpp"
#include "core/parameters/checkpoint_params_json.hpp"
#include "core/tensor/tensor_serialization.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::make_model;
using testing::put_file_bytes;

std::string le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

std::string le64(std::uint64_t value) {
    return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

struct HeaderFields {
    std::string magic = "PKNV";
    std::uint32_t version = 3;
    std::int32_t iteration = 7000;
    std::uint32_t count = 5;
    std::uint32_t degree = 1;
    std::uint32_t flags = 0;
};

std::string header_bytes(const HeaderFields& h, std::uint64_t json_offset, std::uint64_t json_size) {
    return h.magic + le32(h.version) + le32(static_cast<std::uint32_t>(h.iteration)) + le32(h.count) +
           le32(h.degree) + le32(h.flags) + le64(json_offset) + le64(json_size);
}

std::string model_bytes(std::uint64_t rows, std::int32_t degree) {
    std::ostringstream out;
    make_model(rows, degree).serialize(out);
    return out.str();
}

// A plain checkpoint: header, strategy name, model, a state block, then the JSON.
std::string plain_checkpoint(const HeaderFields& h, const std::string& model, const std::string& json) {
    std::string body = le32(4) + "mcmc" + model + "STATE";
    const std::uint64_t json_offset = json.empty() ? 0 : 40 + body.size();
    return header_bytes(h, json_offset, json.size()) + body + json;
}

// A stream of plain checkpoint bytes and their count, as a container would hand it out.
struct ByteStream {
    explicit ByteStream(std::string bytes) : size(bytes.size()), in(std::move(bytes)) {}
    std::uint64_t size;
    std::istringstream in;
};

// The parameter JSON of default parameters with the top-level members of `extra` put in.
std::string params_with(std::string_view extra) {
    auto document = nlohmann::json::parse(write_checkpoint_params_json(param::TrainingParameters{}));
    document.update(nlohmann::json::parse(extra));
    return document.dump();
}

// The optimisation parameters of the defaults alone, with the members of `extra` put in.
std::string optimization_with(std::string_view extra) {
    auto document = nlohmann::json::parse(write_checkpoint_params_json(param::TrainingParameters{}))["optimization"];
    document.update(nlohmann::json::parse(extra));
    return document.dump();
}

std::expected<param::TrainingParameters, std::string> params_from(const std::string& json) {
    ByteStream stream(plain_checkpoint({}, model_bytes(5, 1), json));
    return load_checkpoint_params(stream.in, stream.size);
}

class CheckpointLoadingTest : public testing::StreamKeyTest {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = dir_.file(name);
        put_file_bytes(path, bytes);
        return path;
    }

    // An encrypted checkpoint whose header, name, JSON and model are laid out here.
    std::filesystem::path encrypted(const std::string& name, const HeaderFields& h, const std::string& model,
                                    const std::string& json) {
        const std::string payload = "PRNV" + le32(1) + header_bytes(h, 0, 0) + le32(4) + le64(json.size()) +
                                    "mcmc" + json + model + "STATE";
        const auto path = dir_.file(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        Q9SecretboxWriter writer(out);
        writer.q9_stream().write(payload.data(), static_cast<std::streamsize>(payload.size()));
        EXPECT_TRUE(writer.q9_finalize());
        return path;
    }
};

TEST_F(CheckpointLoadingTest, HeaderErrorsComeBackWithoutAPrefix) {
    const std::string model = model_bytes(5, 1);
    const std::string json = params_with("{}");
    const auto patched = [&](auto change) {
        HeaderFields h;
        change(h);
        return plain_checkpoint(h, model, json);
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"39 bytes", plain_checkpoint({}, model, json).substr(0, 39), "Invalid checkpoint: truncated header"},
        {"magic", patched([](HeaderFields& h) { h.magic = "PKNW"; }), "Invalid checkpoint: wrong magic"},
        {"version", patched([](HeaderFields& h) { h.version = 4; }), "Unsupported version: 4"},
        {"iteration", patched([](HeaderFields& h) { h.iteration = -1; }),
         "Invalid checkpoint: iteration must be nonnegative"},
        {"count", patched([](HeaderFields& h) { h.count = 1'000'000'001; }),
         "Invalid checkpoint: Gaussian count exceeds budget"},
        {"flags", patched([](HeaderFields& h) { h.flags = 16; }), "Invalid checkpoint: unknown feature flags"},
    };
    for (const Case& c : cases) {
        {
            ByteStream stream(c.bytes);
            const auto header = load_checkpoint_header(stream.in, stream.size);
            ASSERT_FALSE(header) << c.name;
            EXPECT_EQ(header.error(), c.error) << c.name;
        }
        {
            ByteStream stream(c.bytes);
            const auto params = load_checkpoint_params(stream.in, stream.size);
            ASSERT_FALSE(params) << c.name;
            EXPECT_EQ(params.error(), c.error) << c.name;
        }
        {
            ByteStream stream(c.bytes);
            const auto loaded = load_checkpoint_splat_data(stream.in, stream.size);
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error(), c.error) << c.name;
        }
        const auto path = write("bad.resume", c.bytes);
        EXPECT_EQ(load_checkpoint_header(path).error(), c.error) << c.name;
        EXPECT_EQ(load_checkpoint_params(path).error(), c.error) << c.name;
        EXPECT_EQ(load_checkpoint_splat_data(path).error(), c.error) << c.name;
    }
}

TEST_F(CheckpointLoadingTest, StrategyNameErrorsComeBackWithoutAPrefix) {
    // The name claims 65 bytes.
    std::string bytes = plain_checkpoint({}, model_bytes(5, 1), "");
    bytes.replace(40, 4, le32(65));
    ByteStream stream(bytes);
    const auto loaded = load_checkpoint_splat_data(stream.in, stream.size);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Invalid checkpoint: strategy name length is out of bounds");
}

TEST_F(CheckpointLoadingTest, HeaderFromStreamAndFile) {
    HeaderFields h;
    h.iteration = 42;
    h.flags = 8;
    const std::string json = params_with("{}");
    const std::string bytes = plain_checkpoint(h, model_bytes(5, 1), json);
    ByteStream stream(bytes);
    const auto from_stream = load_checkpoint_header(stream.in, stream.size);
    ASSERT_TRUE(from_stream) << from_stream.error();
    EXPECT_EQ(from_stream->iteration, 42);
    EXPECT_EQ(from_stream->num_gaussians, 5u);
    EXPECT_EQ(from_stream->sh_degree, 1u);
    EXPECT_EQ(from_stream->feature_flags, 8u);
    EXPECT_EQ(from_stream->params_json_size, json.size());
    EXPECT_EQ(from_stream->params_json_offset, bytes.size() - json.size());

    const auto from_file = load_checkpoint_header(write("run.resume", bytes));
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, *from_stream);
}

TEST_F(CheckpointLoadingTest, NoJsonGivesDefaultParameters) {
    const auto params = params_from("");
    ASSERT_TRUE(params) << params.error();
    EXPECT_EQ(*params, param::TrainingParameters{});

    const auto from_file = load_checkpoint_params(write("run.resume", plain_checkpoint({}, model_bytes(5, 1), "")));
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, param::TrainingParameters{});
}

TEST_F(CheckpointLoadingTest, StoredParametersAreReadKeyByKey) {
    auto document = nlohmann::json::parse(params_with(R"({"freeze_lr_scale":1,"init_path":"init.ply",)"
                                                      R"("disabled_camera_uids":[3,5],"view_paths":"one.json",)"
                                                      R"("add_splat_paths":["a.ply","b.ply"],)"
                                                      R"("import_cameras_path":"cams.json",)"
                                                      R"("exclude_frozen_add_splats_from_export":true})"));
    document["optimization"]["iterations"] = 1234;
    const auto params = params_from(document.dump());
    ASSERT_TRUE(params) << params.error();
    EXPECT_EQ(params->optimization.iterations, 1234u);
    EXPECT_EQ(params->freeze_lr_scale, 1.0f);
    EXPECT_EQ(params->init_path, std::optional<std::string>("init.ply"));
    EXPECT_EQ(params->disabled_camera_uids, (std::vector<std::int32_t>{3, 5}));
    EXPECT_EQ(params->view_paths, (std::vector<std::filesystem::path>{"one.json"}));
    EXPECT_EQ(params->add_splat_paths, (std::vector<std::filesystem::path>{"a.ply", "b.ply"}));
    EXPECT_TRUE(params->add_splat_freeze.empty());
    EXPECT_EQ(params->import_cameras_path, std::optional<std::filesystem::path>("cams.json"));
    EXPECT_TRUE(params->exclude_frozen_add_splats_from_export);

    const auto flag = params_from(params_with(R"({"freeze_lr_scale":true,"view_paths":null})"));
    ASSERT_TRUE(flag) << flag.error();
    EXPECT_EQ(flag->freeze_lr_scale, 1.0f);
    EXPECT_TRUE(flag->view_paths.empty());
}

TEST_F(CheckpointLoadingTest, DocumentWithoutOptimizationIsOptimizationAlone) {
    const auto params = params_from(
        optimization_with(R"({"iterations":4321,"freeze_lr_scale":0.5,"dataset":{"images":"x"}})"));
    ASSERT_TRUE(params) << params.error();
    EXPECT_EQ(params->optimization.iterations, 4321u);
    EXPECT_EQ(params->freeze_lr_scale, 0.0f);
    EXPECT_EQ(params->dataset, param::DatasetConfig{});
}

TEST_F(CheckpointLoadingTest, ParameterFailures) {
    param::TrainingParameters bad_dataset;
    bad_dataset.dataset.test_every = 0;
    bad_dataset.freeze_lr_scale = 1.5f;
    param::TrainingParameters bad_cap_and_iterations;
    bad_cap_and_iterations.optimization.max_cap = -1;
    bad_cap_and_iterations.optimization.iterations = 0;
    param::TrainingParameters huge_cap;
    huge_cap.optimization.max_cap = 1'000'000'001;

    constexpr const char* kMismatch =
        "Load params failed: Invalid checkpoint parameters: add_splat_freeze count does not match add_splat_paths";
    struct Case {
        const char* name;
        std::string json;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {"freeze 1.5", params_with(R"({"freeze_lr_scale":1.5})"),
         "Invalid checkpoint parameters: freeze_lr_scale must be within [0, 1]"},
        {"freeze -0.1", params_with(R"({"freeze_lr_scale":-0.1})"),
         "Invalid checkpoint parameters: freeze_lr_scale must be within [0, 1]"},
        {"freeze beyond float", params_with(R"({"freeze_lr_scale":1e300})"),
         "Invalid checkpoint parameters: freeze_lr_scale must be within [0, 1]"},
        {"freeze text", params_with(R"({"freeze_lr_scale":"1"})"),
         "Load params failed: [json.exception.type_error.302] type must be number, but is string"},
        {"max_cap below 0 first", write_checkpoint_params_json(bad_cap_and_iterations),
         "Invalid checkpoint parameters: max_cap must be nonnegative"},
        {"max_cap above the limit", write_checkpoint_params_json(huge_cap),
         "Invalid checkpoint parameters: max_cap exceeds checkpoint limit"},
        {"dataset before freeze", write_checkpoint_params_json(bad_dataset),
         "Invalid checkpoint dataset parameters: test_every must be positive (got 0)"},
        {"two paths, one flag", params_with(R"({"add_splat_paths":["a","b"],"add_splat_freeze":[true]})"),
         kMismatch},
        {"one path, two flags", params_with(R"({"add_splat_paths":"a","add_splat_freeze":[true,false]})"),
         kMismatch},
        {"flags without paths", params_with(R"({"add_splat_freeze":[true]})"), ""},
        {"two paths, no flags", params_with(R"({"add_splat_paths":["a","b"],"add_splat_freeze":[]})"), ""},
        {"path element", params_with(R"({"add_splat_paths":["a",1]})"),
         "Load params failed: [json.exception.type_error.302] type must be string, but is number"},
        {"flag element", params_with(R"({"add_splat_paths":["a"],"add_splat_freeze":[1]})"),
         "Load params failed: [json.exception.type_error.302] type must be boolean, but is number"},
        {"camera ids", params_with(R"({"disabled_camera_uids":3})"),
         "Load params failed: [json.exception.type_error.302] type must be array, but is number"},
        // Of several bad values the key read first decides.
        {"init_path before view_paths", params_with(R"({"view_paths":5,"init_path":3})"),
         "Load params failed: [json.exception.type_error.302] type must be string, but is number"},
        {"exclude flag before view_paths",
         params_with(R"({"view_paths":5,"exclude_frozen_add_splats_from_export":1})"),
         "Load params failed: [json.exception.type_error.302] type must be boolean, but is number"},
        {"freeze before camera ids", params_with(R"({"disabled_camera_uids":3,"freeze_lr_scale":"x"})"),
         "Load params failed: [json.exception.type_error.302] type must be number, but is string"},
        {"camera ids before add-splat paths", params_with(R"({"add_splat_paths":3,"disabled_camera_uids":3})"),
         "Load params failed: [json.exception.type_error.302] type must be array, but is number"},
    };
    for (const Case& c : cases) {
        const auto params = params_from(c.json);
        if (c.error.empty()) {
            EXPECT_TRUE(params) << c.name << ": " << params.error();
        } else {
            ASSERT_FALSE(params) << c.name;
            EXPECT_EQ(params.error(), c.error) << c.name;
        }
    }

    const auto syntax = params_from("{\"optimization\":{}");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().starts_with("Load params failed: [json.exception.parse_error")) << syntax.error();
}

TEST_F(CheckpointLoadingTest, PathFormChecksParametersAlike) {
    for (const char* name : {"run.resume", "run.q9r"}) {
        const std::string json = params_with(R"({"freeze_lr_scale":2})");
        const auto path = std::string(name) == "run.q9r" ? encrypted(name, {}, model_bytes(5, 1), json)
                                                          : write(name, plain_checkpoint({}, model_bytes(5, 1), json));
        const auto params = load_checkpoint_params(path);
        ASSERT_FALSE(params) << name;
        EXPECT_EQ(params.error(), "Invalid checkpoint parameters: freeze_lr_scale must be within [0, 1]") << name;
    }
    const auto mismatch = load_checkpoint_params(
        encrypted("mismatch.q9r", {}, model_bytes(5, 1), params_with(R"({"add_splat_paths":["a","b"],)"
                                                         R"("add_splat_freeze":[true]})")));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(),
              "Load params failed: Invalid checkpoint parameters: add_splat_freeze count does not match "
              "add_splat_paths");
}

TEST_F(CheckpointLoadingTest, ModelMustAgreeWithTheHeader) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint32_t degree;
        std::string error; // empty: loads
    };
    const Case cases[] = {
        {"agrees", 5, 3, ""},
        {"degree", 5, 2, "Invalid checkpoint: model SH degree does not match header"},
        {"count", 6, 3, "Invalid checkpoint: model count does not match header"},
        {"both, count first", 4, 2, "Invalid checkpoint: model count does not match header"},
    };
    const std::string model = model_bytes(5, 3);
    for (const Case& c : cases) {
        HeaderFields h;
        h.count = c.count;
        h.degree = c.degree;
        const std::string bytes = plain_checkpoint(h, model, params_with("{}"));
        ByteStream stream(bytes);
        const auto paths = {write("run.resume", bytes), encrypted("run.q9r", h, model, params_with("{}"))};
        std::vector<std::expected<SplatData, std::string>> results;
        results.push_back(load_checkpoint_splat_data(stream.in, stream.size));
        for (const auto& path : paths) {
            results.push_back(load_checkpoint_splat_data(path));
        }
        for (auto& loaded : results) {
            if (c.error.empty()) {
                ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
                EXPECT_EQ(loaded->size(), 5u);
                EXPECT_EQ(loaded->get_max_sh_degree(), 3);
            } else {
                ASSERT_FALSE(loaded) << c.name;
                EXPECT_EQ(loaded.error(), c.error) << c.name;
            }
        }
    }
}

// A header that claims fewer rows than the model stream holds stops the read before any
// of the model's tensors is placed; a matching one places them all through the allocator.
TEST_F(CheckpointLoadingTest, CountIsComparedBeforeTheModelIsAllocated) {
    int calls = 0;
    const SplatData::TensorAllocator counting = [&calls](const TensorShape& shape, std::uint64_t capacity,
                                                         DataType dtype, std::string_view) {
        ++calls;
        const std::uint64_t rows = shape.rank() == 0 ? 0 : shape[0];
        return Tensor::zeros_direct(shape, std::max(capacity, rows), Device::CUDA, dtype);
    };
    const std::string model = model_bytes(5, 1);
    for (const std::uint32_t count : {1u, 5u}) {
        HeaderFields h;
        h.count = count;
        const std::string bytes = plain_checkpoint(h, model, "");
        ByteStream stream(bytes);
        const auto paths = {write("run.resume", bytes), encrypted("run.q9r", h, model, "")};
        std::vector<std::expected<SplatData, std::string>> results;
        calls = 0;
        results.push_back(load_checkpoint_splat_data(stream.in, stream.size, counting));
        // Bytes held in memory, as a project file's chapter hands them out.
        ByteSpanStreambuf span(std::as_bytes(std::span(bytes.data(), bytes.size())));
        std::istream span_in(&span);
        results.push_back(load_checkpoint_splat_data(span_in, bytes.size(), counting));
        for (const auto& path : paths) {
            results.push_back(load_checkpoint_splat_data(path, counting));
        }
        for (auto& loaded : results) {
            if (count == 1) {
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error(), "Invalid checkpoint: model count does not match header");
            } else {
                ASSERT_TRUE(loaded) << loaded.error();
                EXPECT_EQ(testing::values_of<float>(loaded->means()),
                          testing::values_of<float>(make_model(5, 1).means()));
            }
        }
        if (count == 1) {
            EXPECT_EQ(calls, 0);
        } else {
            EXPECT_GT(calls, 0);
        }
    }
}

TEST_F(CheckpointLoadingTest, ModelReaderFailuresCarryThePrefix) {
    std::string model = model_bytes(5, 1);
    model.replace(0, 4, "XXXX"); // not a splat model stream
    const std::string bytes = plain_checkpoint({}, model, "");
    ByteStream stream(bytes);
    const auto from_stream = load_checkpoint_splat_data(stream.in, stream.size);
    ASSERT_FALSE(from_stream);
    EXPECT_EQ(from_stream.error(), "Load SplatData failed: Invalid SplatData: wrong magic");
    const auto from_file = load_checkpoint_splat_data(write("run.resume", bytes));
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error(), "Load SplatData failed: Invalid SplatData: wrong magic");
    const auto encrypted_file = load_checkpoint_splat_data(encrypted("run.q9r", {}, model, ""));
    ASSERT_FALSE(encrypted_file);
    EXPECT_EQ(encrypted_file.error(), "Load SplatData failed: Invalid SplatData: wrong magic");
}

TEST_F(CheckpointLoadingTest, DamagedEncryptedFileFailsInEveryReader) {
    const auto path = encrypted("run.q9r", {}, model_bytes(5, 1), params_with("{}"));
    std::string bytes = testing::file_bytes(path);
    bytes[bytes.size() - 1] = static_cast<char>(bytes.back() ^ 0x10);
    put_file_bytes(path, bytes);
    constexpr const char* kAuthFailed = "Q9 secretbox authentication failed";
    EXPECT_EQ(load_checkpoint_header(path).error(), kAuthFailed);
    EXPECT_EQ(load_checkpoint_params(path).error(), kAuthFailed);
    EXPECT_EQ(load_checkpoint_splat_data(path).error(), kAuthFailed);
}

} // namespace
} // namespace vnh::core
