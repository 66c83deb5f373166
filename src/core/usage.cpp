#include "core/usage.hpp"

#include "kernels/per_process.hpp"

namespace quillmere::core {

namespace {

struct UsageLock {
    explicit UsageLock(const UsageLock*) {}
    std::recursive_mutex mutex;
};

}  // namespace

std::recursive_mutex& usage_mutex() { return per_process<UsageLock>().mutex; }

}  // namespace quillmere::core
