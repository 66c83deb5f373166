#include "kernels/round_threads.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace quillmere::core {

namespace {

std::atomic<bool> timed_rounds_on{true};

}  // namespace

bool rounds_timed() { return timed_rounds_on.load(std::memory_order_relaxed); }

void set_rounds_timed(bool timed) { timed_rounds_on.store(timed, std::memory_order_relaxed); }

RoundThreads::RoundThreads(std::vector<int> candidates) : candidates_(std::move(candidates)) {
    if (candidates_.empty() || candidates_.front() != 1 ||
        !std::is_sorted(candidates_.begin(), candidates_.end())) {
        throw std::invalid_argument("Round thread candidates ascend from 1.");
    }
    start_search(0);
}

void RoundThreads::start_search(int from) {
    best_ = from;
    trying_ = from + 1;
    rounds_ = 0;
    searching_ = trying_ < static_cast<int>(candidates_.size());
    since_search_ = 0;
}

void RoundThreads::end_search() {
    searching_ = false;
    since_search_ = 0;
}

int RoundThreads::wanted() const {
    const int index = searching_ && rounds_ / run_rounds % 2 == 1 ? trying_ : best_;
    return candidates_[static_cast<std::size_t>(index)];
}

int RoundThreads::threads(int limit) const {
    const int count = wanted();
    if (count <= limit) return count;
    // The largest candidate within the limit: fewer threads than it would only pay the same
    // longest task with less help.
    int within = 1;
    for (const int candidate : candidates_) {
        if (candidate <= limit) within = candidate;
    }
    return within;
}

void RoundThreads::measured(int threads, double seconds) {
    if (!searching_) {
        if (++since_search_ >= recheck_rounds) start_search(std::max(best_ - 1, 0));
        return;
    }
    if (threads != wanted()) {
        // The engine may use fewer threads now (other calls run beside this one): the larger
        // count cannot be timed, so the search ends with what it has and is taken up later.
        end_search();
        return;
    }
    const int pair = rounds_ / (2 * run_rounds);
    const bool challenger = rounds_ / run_rounds % 2 == 1;
    const int in_run = rounds_ % run_rounds;
    ++rounds_;
    // A run's first round moves the data to the cores of its count: left untimed.
    if (in_run == 0) {
        run_time_ = 0.0;
    } else {
        run_time_ += seconds;
    }
    if (in_run + 1 < run_rounds) return;
    if (!challenger) {
        best_time_ = run_time_;
        return;
    }
    if (pair < settle_pairs) return;
    ratios_[static_cast<std::size_t>(pair - settle_pairs)] = run_time_ / best_time_;
    if (pair + 1 < settle_pairs + timed_pairs) return;
    std::array<double, timed_pairs> sorted = ratios_;
    std::nth_element(sorted.begin(), sorted.begin() + timed_pairs / 2, sorted.end());
    if (sorted[timed_pairs / 2] >= 1.0 - margin) {
        end_search();
        return;
    }
    best_ = trying_;
    start_search(best_);
}

}  // namespace quillmere::core
