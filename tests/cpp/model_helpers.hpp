#pragma once
// What the model tests share: the shared generator's next output, seeded quiet fit settings, and
// a small compiled model with a small data set.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/optimizer.hpp"
#include "core/random.hpp"
#include "layers/dense_layer.hpp"
#include "layers/relu_layer.hpp"
#include "losses/mse_loss.hpp"
#include "model/model.hpp"
#include "test_matrices.hpp"

namespace vantik_testing {

inline std::uint32_t next_shared_output() {
    std::lock_guard<std::mutex> lock(quillmere::core::shared_generator_mutex());
    return static_cast<std::uint32_t>(quillmere::core::shared_generator()());
}

// Epochs of batches of two, quietly and without early stopping, shuffled by a seeded generator.
inline quillmere::core::FitSettings seeded_by(std::uint32_t seed, std::int32_t epochs) {
    quillmere::core::FitSettings options;
    options.epochs = epochs;
    options.batch_size = 2;
    options.tol = 0.0f;
    options.n_iter_no_change = 100;
    options.verbose = false;
    options.seed = seed;
    return options;
}

// A small compiled model: dense 3-4, relu, dense 4-2, with weights drawn from generators of their
// own, so building it draws nothing from the shared one.
struct SmallModel {
    std::shared_ptr<quillmere::layers::DenseLayer> first =
        std::make_shared<quillmere::layers::DenseLayer>(3, 4, 7u);
    std::shared_ptr<quillmere::layers::DenseLayer> second =
        std::make_shared<quillmere::layers::DenseLayer>(4, 2, 8u);
    quillmere::core::Model model;

    explicit SmallModel(std::shared_ptr<quillmere::core::Optimizer> optimizer) {
        model.add(first);
        model.add(std::make_shared<quillmere::layers::ReLULayer>());
        model.add(second);
        model.compile(std::move(optimizer), std::make_shared<quillmere::core::MSELoss>(), nullptr);
    }
};

inline const quillmere::core::Matrix X = matrix(5, 3,
                                                {0.5f, -1.0f, 2.0f, 1.5f, 0.25f, -0.5f, -2.0f, 1.0f,
                                                 0.0f, 0.75f, 0.5f, 1.25f, -1.0f, -1.5f, 0.5f});
inline const quillmere::core::Matrix Y =
    matrix(5, 2, {1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 1.0f, -1.0f, 0.0f, 2.0f});

}  // namespace vantik_testing
