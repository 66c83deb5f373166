#pragma once
// EarlyStopping: ends training when the watched loss has not improved on its best by more than
// `tol` for `patience` epochs in a row. All arithmetic is float32, as the losses are.

#include <cstdint>
#include <limits>

namespace quillmere::core {

class EarlyStopping {
public:
    EarlyStopping(float tol, std::int32_t patience) : tol_(tol), patience_(patience) {}

    // Records one epoch's loss; true when training should stop after this epoch.
    bool should_stop(float loss) {
        // A NaN difference is not greater than tol, so a NaN loss never improves.
        if (best_ - loss > tol_) {
            best_ = loss;
            epochs_without_improvement_ = 0;
            return false;
        }
        return ++epochs_without_improvement_ >= patience_;
    }

    float best() const { return best_; }

private:
    float tol_;
    std::int32_t patience_;
    float best_ = std::numeric_limits<float>::infinity();
    std::int32_t epochs_without_improvement_ = 0;
};

}  // namespace quillmere::core
