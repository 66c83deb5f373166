#pragma once
// How many threads a round that repeats many times takes (a training step's sharded batch),
// chosen by timing the round itself.
//
// What a round gains from one more thread is its arithmetic shared out, and what it pays is the
// hand-off: waking a helper, moving the weights and the gradients' shares between cores' caches,
// waiting for the last one. A hand-off costs several times more on a loaded host than on a quiet
// one (benchmarks/cpp/round_trip), and a shard of a tiny model costs less than either: no fixed
// model of the cost picks the right count on both, so the round is timed. The search starts at
// the fewest threads and sets each next candidate against the best so far, in alternate runs of
// `run_rounds` rounds (so that a host slowed for a while slows both alike), the first round of each
// run left untimed: it pays for moving the weights to the cores of the other count, which rounds
// at one count do not pay again (single rounds alternated made a second thread look slower than it
// is). The median over the pairs of runs of the challenger's time over the best's must fall below
// 1 - `margin` for the challenger to win, so more threads are taken only where they pay (a small
// margin let noise on a loaded host pick a slower count). The first candidate that loses ends the
// search. It is taken up again every `recheck_rounds` rounds from one step below the choice, as the
// host's load changes.
//
// Only who runs the round's tasks changes, never how its work is cut, so the results are the same
// to the bit whatever is chosen. Nothing allocates after construction.

#include <array>
#include <vector>

namespace quillmere::core {

class RoundThreads {
public:
    // Rounds in a run at one count; pairs of runs before a comparison is timed (the first rounds
    // at a count fill caches and allocate), and the pairs timed.
    static constexpr int run_rounds = 3;
    static constexpr int settle_pairs = 1;
    static constexpr int timed_pairs = 9;
    static constexpr double margin = 0.1;
    static constexpr long recheck_rounds = 512;

    // `candidates`: the thread counts worth trying, ascending, the first 1 (a count between two
    // candidates would pay more hand-offs for the same longest task).
    explicit RoundThreads(std::vector<int> candidates);

    // The thread count of the next round: while searching, runs of the best and of the challenger
    // in turn, else the best; but at most `limit` (the threads the engine may use now).
    int threads(int limit) const;
    // The time of a round run at `threads` threads (threads(limit)'s answer). A round cut by the
    // limit ends the search with what it has.
    void measured(int threads, double seconds);

    // The count chosen so far.
    int best() const { return candidates_[static_cast<std::size_t>(best_)]; }
    bool searching() const { return searching_; }

private:
    // Searches from candidate `from` up.
    void start_search(int from);
    void end_search();
    int wanted() const;

    std::vector<int> candidates_;
    bool searching_ = false;
    int best_ = 0;            // the fastest candidate so far
    int trying_ = 0;          // the challenger, while searching
    int rounds_ = 0;          // rounds of the current comparison
    double run_time_ = 0.0;   // the timed rounds of the current run
    double best_time_ = 0.0;  // the best's run in the current pair
    long since_search_ = 0;
    std::array<double, timed_pairs> ratios_{};  // the challenger's run over the best's, per pair
};

// Whether rounds choose their thread count by timing (the default), or take every thread the
// engine may use: tests turn timing off so that each thread count splits as it says, whatever
// the host's speed.
bool rounds_timed();
void set_rounds_timed(bool timed);

}  // namespace quillmere::core
