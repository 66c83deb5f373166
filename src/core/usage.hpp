#pragma once
// fit and predict run without the interpreter lock, so other Python threads may call into the
// engine meanwhile. A running call marks the objects whose structure it relies on (the model, its
// containers, the optimizer it steps) as in use; changing the structure of an object in use --
// adding a layer, compiling, registering parameters -- is refused with std::runtime_error instead
// of racing with the call. Values (weights, gradients) are not guarded: calls that share layers
// must still not overlap, but they can no longer crash the process.

#include <mutex>
#include <thread>

namespace quillmere::core {

// Held briefly around every mark, unmark and structural change; never held while waiting for
// anything else.
std::recursive_mutex& usage_mutex();

class UsageCount {
public:
    bool active() const { return users_ > 0; }
    void acquire() { ++users_; }
    void release() { --users_; }

private:
    int users_ = 0;  // guarded by usage_mutex()
};

// The threads of the fit calls training an object. Reading values to save them is refused while a
// fit on another thread trains them, since they may be half-updated; the fit's own thread may read
// them (its per-epoch callback runs there, between epochs, when everything is consistent). Two fits
// on different threads at once leave the owner unknown until both end: every thread is refused.
// Guarded by usage_mutex(); release runs on the thread that acquired.
class TrainingThreads {
public:
    void acquire() {
        const std::thread::id self = std::this_thread::get_id();
        if (count_ == 0) {
            owner_ = self;
        } else if (owner_ != self) {
            mixed_ = true;
        }
        ++count_;
    }
    void release() {
        if (--count_ == 0) mixed_ = false;
    }
    bool active() const { return count_ > 0; }
    bool elsewhere() const {
        return count_ > 0 && (mixed_ || owner_ != std::this_thread::get_id());
    }

private:
    int count_ = 0;
    bool mixed_ = false;
    std::thread::id owner_;
};

}  // namespace quillmere::core
