#pragma once

// Checkpoints built in code: a small model, recognisable state blocks and parameter JSON.

#include <cstdint>
#include <fstream>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/checkpoint_format/checkpoint_format.hpp"
#include "core/splat_data.hpp"
#include "core/splat_data_test_support.hpp"

namespace vnh::core::testing {

// A state writer that writes `text` as it is.
inline CheckpointStateWriter state_text(std::string text) {
    return [text = std::move(text)](std::ostream& out) { out.write(text.data(), static_cast<std::streamsize>(text.size())); };
}

inline std::string read_exactly(std::istream& in, std::size_t count) {
    std::string text(count, '\0');
    in.read(text.data(), static_cast<std::streamsize>(count));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

struct CheckpointFixture {
    SplatData model = make_model(5, 2);
    CheckpointContents contents() const {
        CheckpointContents c;
        c.iteration = 7000;
        c.strategy_name = "mcmc";
        c.model = &model;
        c.strategy_state = state_text("STRATEGY");
        c.params_json = R"({"optimization":{}})";
        return c;
    }
};

// A stream buffer over a string that cannot report or change its position.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(std::string data = {}) : data_(std::move(data)) {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }
    const std::string& written() const { return written_; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            written_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

private:
    std::string data_;
    std::string written_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace vnh::core::testing
