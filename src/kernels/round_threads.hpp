#pragma once
// How many threads a round that repeats many times takes (a training step's sharded batch),
// chosen by timing the round itself.
//
// What a round gains from one more thread is its arithmetic shared out, and what it pays is the
// hand-off: waking a helper, moving the weights and the gradients' shares between cores' caches,
// waiting for the last one. A hand-off took 3-5 µs on a quiet host and 14-21 µs beside seven
// busy builds (benchmarks/cpp/round_trip), while a shard of a tiny model takes a few µs: no fixed
// model of the cost picks the right count on both, so the round is timed at each candidate count,
// from the fewest threads up, and takes the fastest. A count above another must beat it by
// `margin` to be taken, so that more threads are taken only where they pay. The choice is
// checked again every `recheck_rounds` rounds, from one step below it, as the host's load changes.
//
// Only who runs the round's tasks changes, never how its work is cut, so the results are the same
// to the bit whatever is chosen. Nothing allocates after construction.

#include <array>
#include <vector>

namespace quillmere::core {

class RoundThreads {
public:
    // Rounds run at a candidate before it is timed (the first ones fill caches and allocate), and
    // the rounds timed, whose median is its time.
    static constexpr int settle_rounds = 2;
    static constexpr int timed_rounds = 7;
    static constexpr double margin = 0.04;
    static constexpr long recheck_rounds = 2048;

    // `candidates`: the thread counts worth trying, ascending, the first 1 (a count between two
    // candidates would pay more hand-offs for the same longest task).
    explicit RoundThreads(std::vector<int> candidates);

    // The thread count of the next round: the candidate being timed, else the best one, but at
    // most `limit` (the threads the engine may use now).
    int threads(int limit) const;
    // The time of a round run at `threads` threads (threads(limit)'s answer); rounds run at a
    // count that is not the one being timed (`limit` cut it) time nothing.
    void measured(int threads, double seconds);

    // The count chosen so far (the candidate being timed while the first search runs).
    int best() const { return candidates_[static_cast<std::size_t>(best_)]; }
    bool searching() const { return searching_; }

private:
    void start_search(int from);
    // Ends the timing of the candidate being tried, whose median time was `time`.
    void next_candidate_after(double time);

    std::vector<int> candidates_;
    bool searching_ = true;
    int trying_ = 0;       // the candidate being timed, while searching
    int best_ = 0;         // the fastest candidate timed
    double best_time_ = 0.0;
    int rounds_ = 0;       // rounds at the candidate being timed
    long since_search_ = 0;
    std::array<double, timed_rounds> times_{};
};

// Whether rounds choose their thread count by timing (the default), or take every thread the
// engine may use: tests turn timing off so that each thread count splits as it says, whatever
// the host's speed.
bool rounds_timed();
void set_rounds_timed(bool timed);

}  // namespace quillmere::core
