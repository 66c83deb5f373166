// What one round of the engine's helper threads costs beyond its work, without Python.
//
//   round_trip [gap µs] [work µs] [rounds]
//
// Each round runs two tasks of `work` microseconds of busy waiting on two threads (the caller and
// one helper), after `gap` microseconds of serial work on the caller alone, as a training step
// runs serial passes between two split products. It prints the time per round minus gap and
// work: the wake-up of the helper and the wait for its task. Defaults: gap 5, work 20, 20,000 rounds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "kernels/parallel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void busy_for(double microseconds) {
    const auto start = Clock::now();
    while (std::chrono::duration<double, std::micro>(Clock::now() - start).count() < microseconds) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double gap = argc > 1 ? std::atof(argv[1]) : 5.0;
    const double work = argc > 2 ? std::atof(argv[2]) : 20.0;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 20000;
    quillmere::core::set_thread_count(2);
    const std::function<void(int)> task = [work](int) { busy_for(work); };
    for (int i = 0; i < 1000; ++i) quillmere::core::run_tasks(2, 2, task);  // helpers started

    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        busy_for(gap);
        quillmere::core::run_tasks(2, 2, task);
    }
    const double per_round =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    std::printf("gap %.0f µs, work %.0f µs: %.2f µs a round, %.2f µs beyond the work\n", gap, work,
                per_round, per_round - gap - work);
    return 0;
}
