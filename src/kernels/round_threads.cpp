#include "kernels/round_threads.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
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
    searching_ = true;
    trying_ = from;
    best_ = from;
    best_time_ = std::numeric_limits<double>::infinity();
    rounds_ = 0;
}

int RoundThreads::threads(int limit) const {
    const int wanted = candidates_[static_cast<std::size_t>(searching_ ? trying_ : best_)];
    if (wanted <= limit) return wanted;
    // The largest candidate within the limit: fewer threads than it would only pay the same
    // longest task with less help.
    int count = 1;
    for (const int candidate : candidates_) {
        if (candidate <= limit) count = candidate;
    }
    return count;
}

void RoundThreads::measured(int threads, double seconds) {
    if (!searching_) {
        if (++since_search_ >= recheck_rounds) start_search(std::max(best_ - 1, 0));
        return;
    }
    const int trying = candidates_[static_cast<std::size_t>(trying_)];
    if (threads != trying) {
        // The engine may use fewer threads now (other calls run beside this one): the counts
        // above cannot be timed, so the search ends with what it has and is taken up again later.
        if (threads < trying) {
            if (best_time_ == std::numeric_limits<double>::infinity()) best_ = 0;
            searching_ = false;
            since_search_ = 0;
        }
        return;
    }
    ++rounds_;
    if (rounds_ <= settle_rounds) return;
    times_[static_cast<std::size_t>(rounds_ - settle_rounds - 1)] = seconds;
    if (rounds_ < settle_rounds + timed_rounds) return;
    std::array<double, timed_rounds> sorted = times_;
    std::nth_element(sorted.begin(), sorted.begin() + timed_rounds / 2, sorted.end());
    next_candidate_after(sorted[timed_rounds / 2]);
}

void RoundThreads::next_candidate_after(double time) {
    const bool faster = time < best_time_ * (1.0 - margin);
    if (faster) {
        best_ = trying_;
        best_time_ = time;
    }
    if (faster && trying_ + 1 < static_cast<int>(candidates_.size())) {
        ++trying_;
        rounds_ = 0;
        return;
    }
    searching_ = false;
    since_search_ = 0;
}

}  // namespace quillmere::core
