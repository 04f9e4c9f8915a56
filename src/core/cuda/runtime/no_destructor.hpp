#pragma once

#include <memory>
#include <utility>

namespace vnh::cuda::internal {

// Holds a process-wide object that is never destroyed. The runtime outlives every
// static destructor that may still free device memory or destroy events at exit, as a
// driver does; the system reclaims its mappings when the process ends.
template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        std::construct_at(&value_, std::forward<Args>(args)...);
    }
    ~NoDestructor() {}
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& get() noexcept { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace vnh::cuda::internal
