#include "core/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/path_text.hpp"

namespace vnh::core {

namespace {

// Unique among this process's writers by the counter, among processes by the pid and
// the random part.
std::string temporary_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t process_random = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return fmt::format("{}.{:016x}.{}", ::getpid(), process_random, counter.fetch_add(1));
}

} // namespace

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
    auto name = target_.filename().native();
    temporary_ = target_.parent_path() / ("." + name + "." + temporary_suffix() + ".tmp");
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
    if (!committed_) {
        ::unlink(temporary_.c_str());
    }
}

std::expected<void, std::string> AtomicFile::commit() {
    if (committed_) {
        return {};
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error_number = errno;
        discard();
        return std::unexpected(fmt::format("Could not replace {}: {}", path_to_utf8(target_),
                                           std::generic_category().message(error_number)));
    }
    committed_ = true;
    return {};
}

} // namespace vnh::core
