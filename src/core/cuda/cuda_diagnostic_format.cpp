#include "core/cuda/cuda_diagnostic_format.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vnh::core {

void CudaDiagnosticArg::append_to(std::string& out) const {
    switch (kind_) {
    case Kind::Signed:
        fmt::format_to(std::back_inserter(out), "{}", signed_);
        break;
    case Kind::Unsigned:
        fmt::format_to(std::back_inserter(out), "{}", unsigned_);
        break;
    case Kind::Pointer:
        fmt::format_to(std::back_inserter(out), "0x{:x}", unsigned_);
        break;
    case Kind::Text:
        out.append(text_);
        break;
    }
}

std::string format_cuda_diagnostic_list(std::string_view format, std::initializer_list<CudaDiagnosticArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    auto next = args.begin();
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t hole = format.find("{}", pos);
        if (hole == std::string_view::npos) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, hole - pos));
        if (next == args.end()) {
            throw std::invalid_argument("too few CUDA diagnostic arguments");
        }
        next->append_to(out);
        ++next;
        pos = hole + 2;
    }
    if (next != args.end()) {
        throw std::invalid_argument("too many CUDA diagnostic arguments");
    }
    return out;
}

} // namespace vnh::core
