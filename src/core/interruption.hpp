#pragma once
// A way for whoever started a long call (fit, predict) to stop it between units of work, without
// the engine knowing who asks or why: the caller passes an Interruption, and the engine polls it
// through an InterruptionPoll at batch or row-block boundaries. A poll that says stop makes the
// engine throw Interrupted at that boundary, with every object in a consistent state.

#include <chrono>
#include <exception>

namespace quillmere::core {

class Interruption {
public:
    virtual ~Interruption() = default;
    // True when the running call should stop. May be slow (the Python side takes a lock), which
    // is why the engine calls it through an InterruptionPoll.
    virtual bool requested() = 0;
};

// Thrown at the boundary where a poll said stop.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Polls an Interruption at most once per `interval` of work, so a boundary costs a clock read
// (nothing at all without an Interruption).
class InterruptionPoll {
public:
    static constexpr std::chrono::milliseconds interval{5};

    explicit InterruptionPoll(Interruption* interruption)
        : interruption_(interruption), last_(std::chrono::steady_clock::now()) {}

    // Throws Interrupted when at least `interval` has passed since the last poll and the
    // Interruption asks to stop.
    void check() {
        if (interruption_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < interval) return;
        last_ = now;
        if (interruption_->requested()) throw Interrupted();
    }

private:
    Interruption* interruption_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace quillmere::core
