#include <gtest/gtest.h>

#include "core/products.hpp"
#include "test_matrices.hpp"

using quillmere::core::Matrix;
using quillmere::core::product_into;
using vantik_testing::identical_bits;

// Results must not depend on how many threads share a product, for plain and transposed operands,
// assigned and accumulated, and for row counts that do not fill the last block.
TEST(ProductInto, IdenticalBitsForEveryThreadCount) {
    struct Shape {
        Eigen::Index rows, depth, cols;
    };
    const Shape shapes[] = {{96, 20, 64}, {257, 300, 33}, {1024, 512, 100}, {1000, 1024, 10}, {145, 7, 600}};
    std::srand(1);
    for (const Shape& s : shapes) {
        const Matrix a = Matrix::Random(s.rows, s.depth);
        const Matrix b = Matrix::Random(s.depth, s.cols);
        const Matrix a_t = a.transpose();  // stored transposed, used through a transposed view
        const Matrix start = Matrix::Random(s.rows, s.cols);

        Matrix single = start;
        product_into(single, a, b, true, 1);
        Matrix single_t(s.rows, s.cols);
        product_into(single_t, a_t.transpose(), b, false, 1);
        for (int threads : {2, 3, 4}) {
            Matrix split = start;
            product_into(split, a, b, true, threads);
            EXPECT_TRUE(identical_bits(single, split)) << s.rows << "x" << s.depth << "x" << s.cols
                                                       << " with " << threads << " threads";
            Matrix split_t(s.rows, s.cols);
            product_into(split_t, a_t.transpose(), b, false, threads);
            EXPECT_TRUE(identical_bits(single_t, split_t)) << "transposed, " << threads << " threads";
        }
        // Accumulating adds the product to what was there (whichever kernel computed it).
        Matrix expected = start;
        expected.noalias() += a * b;
        EXPECT_TRUE(single.isApprox(expected, 1e-5f));
        EXPECT_TRUE(single_t.isApprox(a * b, 1e-5f));
    }
}
