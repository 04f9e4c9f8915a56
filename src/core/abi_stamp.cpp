#include "core/abi_stamp.hpp"

#include <cstring>

extern "C" {

const char* vnh_core_abi_stamp() { return vnh::core::abi::kCompiledStamp.data(); }

bool vnh_core_abi_matches(const char* candidate) {
    if (candidate == nullptr) {
        return false;
    }
    // Whole-text comparison: a prefix of the stamp, or the stamp plus a suffix, is a mismatch.
    return std::strcmp(candidate, vnh::core::abi::kCompiledStamp.data()) == 0;
}

}  // extern "C"
