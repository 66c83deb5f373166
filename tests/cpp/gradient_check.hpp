#pragma once
// The one gradient checker of the C++ tests: central finite differences in double around the
// float32 engine.
//
// expect_gradient_matches(tensor, objective, label) takes tensor.grad as the analytic gradient of
// objective() with respect to tensor.value (copied at the call, so the objective may overwrite the
// gradient), then, one element at a time, sets the element to the float32 values v + h and v - h,
// re-evaluates the objective and compares
//     numeric = (f(v + h) - f(v - h)) / ((v + h) - (v - h))
// with the analytic element. The denominator uses the perturbed float32 values actually stored,
// so the rounding of v ± h does not bias the estimate. Every element is restored afterwards.
//
// The step h = 2^-8 · max(1, |v|) is about the cube root of float32's epsilon, the usual balance
// between truncation error and the rounding noise of a float32 objective. Objectives built from
// ReLU or LeakyReLU must keep every rectifier input farther than the resulting change from 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "core/graph.hpp"
#include "core/layer.hpp"
#include "core/random.hpp"
#include "kernels/tensor.hpp"
#include "test_matrices.hpp"

namespace vantik_testing {

struct GradientTolerance {
    // |analytic - numeric| / max(|analytic|, |numeric|, floor) must not exceed relative.
    double relative = 1e-2;
    double floor = 1e-2;
};

inline void expect_gradient_matches(quillmere::core::Tensor& tensor,
                                    const std::function<double()>& objective,
                                    const std::string& label, GradientTolerance tolerance = {}) {
    ASSERT_TRUE(tensor.requires_grad) << label;
    ASSERT_EQ(tensor.grad.rows(), tensor.value.rows()) << label;
    ASSERT_EQ(tensor.grad.cols(), tensor.value.cols()) << label;
    const quillmere::core::Matrix analytic = tensor.grad;

    double worst_error = 0.0;
    Eigen::Index worst = -1;
    double worst_numeric = 0.0;
    double largest_numeric = 0.0;
    float* values = tensor.value.data();
    for (Eigen::Index k = 0; k < tensor.value.size(); ++k) {
        const float original = values[k];
        const float step = 0x1.0p-8f * std::max(1.0f, std::fabs(original));
        const float up = original + step;
        const float down = original - step;
        values[k] = up;
        const double f_up = objective();
        values[k] = down;
        const double f_down = objective();
        values[k] = original;

        const double numeric =
            (f_up - f_down) / (static_cast<double>(up) - static_cast<double>(down));
        const double a = analytic.data()[k];
        const double scale = std::max({std::fabs(a), std::fabs(numeric), tolerance.floor});
        const double error = std::fabs(a - numeric) / scale;
        largest_numeric = std::max(largest_numeric, std::fabs(numeric));
        // The first NaN is kept as the worst: nothing compares greater than it.
        if (!std::isnan(worst_error) && (std::isnan(error) || error > worst_error)) {
            worst_error = error;
            worst = k;
            worst_numeric = numeric;
        }
    }
    const Eigen::Index cols = std::max<Eigen::Index>(tensor.value.cols(), 1);
    EXPECT_LE(worst_error, tolerance.relative)
        << label << ": element (" << worst / cols << ", " << worst % cols << ") analytic "
        << (worst >= 0 ? analytic.data()[worst] : 0.0f) << ", finite difference " << worst_numeric;
    // A tensor the objective does not depend on would make the comparison vacuous.
    EXPECT_GT(largest_numeric, tolerance.floor) << label << ": objective ignores this tensor";
}

// Checks the gradients a training pass of `layer` gives its input and its parameters against
// finite differences of sum(output · seed), the objective evaluated in training mode with the
// same generator seed (so a dropout draws the same mask every time). Without `check_input`, only
// the parameters (an input of category codes cannot be perturbed).
inline void check_training_gradients(quillmere::core::Layer& layer,
                                     const quillmere::core::Matrix& batch, const char* what,
                                     bool check_input = true) {
    using quillmere::core::CallGenerator;
    using quillmere::core::ForwardContext;
    using quillmere::core::Graph;
    using quillmere::core::Matrix;
    using quillmere::core::Tensor;
    std::mt19937 generator(11u);
    for (Tensor* p : layer.parameters()) p->grad.setZero();
    CallGenerator draws(3u);
    Graph graph(true, ForwardContext::training(draws));
    Tensor* x = graph.allocate(static_cast<std::int32_t>(batch.rows()),
                               static_cast<std::int32_t>(batch.cols()), true);
    x->value = batch;
    Tensor* out = layer.forward(graph, x);
    const Matrix seed = random_matrix(generator, out->value.rows(), out->value.cols());
    out->grad = seed;
    graph.backward();
    auto objective = [&] {
        CallGenerator again(3u);
        Graph plain(false, ForwardContext::training(again));
        Tensor* input = plain.allocate(static_cast<std::int32_t>(batch.rows()),
                                       static_cast<std::int32_t>(batch.cols()), false);
        input->value = x->value;
        const Matrix result = layer.forward(plain, input)->value;
        return (result.cast<double>().array() * seed.cast<double>().array()).sum();
    };
    if (check_input) expect_gradient_matches(*x, objective, std::string(what) + " input");
    int k = 0;
    for (Tensor* p : layer.parameters()) {
        expect_gradient_matches(*p, objective,
                                std::string(what) + " parameter " + std::to_string(k++));
    }
}

}  // namespace vantik_testing
