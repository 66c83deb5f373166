#pragma once
// fit and predict run without the interpreter lock, so other Python threads may call into the
// engine meanwhile. A running call marks every object it relies on: predict marks what it reads,
// fit marks what it trains. Changing the structure of a marked object -- adding a layer,
// compiling, registering parameters -- is refused with std::runtime_error instead of racing with
// the call; so is reading a layer that a fit on another thread is training, or training a layer
// that another call is using. A fit's own thread may still read what it trains (between epochs).

#include <mutex>
#include <thread>

namespace quillmere::core {

// Held briefly around every mark, unmark and structural change; never held while waiting for
// anything else.
std::recursive_mutex& usage_mutex();

// The marks on one object; every member is guarded by usage_mutex().
class Usage {
public:
    // Some running call relies on the object.
    bool active() const { return readers_ > 0 || trainers_ > 0; }
    // A fit on a thread other than the caller's is changing the object's values.
    bool trained_elsewhere() const {
        return trainers_ > 0 && trainer_ != std::this_thread::get_id();
    }

    void acquire() { ++readers_; }
    void release() { --readers_; }
    void acquire_training() {
        ++trainers_;
        trainer_ = std::this_thread::get_id();
    }
    void release_training() { --trainers_; }

private:
    int readers_ = 0;
    int trainers_ = 0;
    std::thread::id trainer_;
};

}  // namespace quillmere::core
