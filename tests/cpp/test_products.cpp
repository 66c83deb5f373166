#include <gtest/gtest.h>

#include <string>

#include "kernels/products.hpp"
#include "test_matrices.hpp"

using quillmere::core::Matrix;
using quillmere::core::product_into;
using quillmere::core::product_kernel;
using quillmere::core::product_rows;
using quillmere::core::ProductKernel;
using quillmere::core::row_alignment;
using quillmere::core::uses_blas;
using vantik_testing::identical_bits;

struct Shape {
    Eigen::Index rows, depth, cols;
};

// Eigen's shapes, then shapes wide and deep enough for the BLAS where the build has one: the
// training workloads' layers, chunks whose product is small (some libraries switch to another
// kernel for those), and row counts that do not fill the last block.
const Shape shapes[] = {{96, 20, 64},
                        {257, 300, 33},
                        {1024, 512, 100},
                        {1000, 1024, 10},
                        {145, 7, 600},
                        {96, 128, 128},
                        {192, 100, 256},
                        {256, 256, 256},
                        {250, 256, 100},
                        {1024, 1024, 1024},
                        {1029, 512, 1024},
                        {530, 64, 300},
                        // narrow kernels: a few outputs, a few inputs, and large enough to split
                        {133, 100, 3},
                        {200, 3, 100},
                        {301, 17, 2},
                        {5000, 130, 4},
                        {4000, 4, 200},
                        // the small-product kernel, large enough to split, rows and columns that
                        // end in part of a tile
                        {3001, 64, 64},
                        {2000, 100, 100},
                        {1500, 10, 300},
                        {777, 33, 250}};

// Results must not depend on how many threads share a product, for plain and transposed operands,
// assigned and accumulated, and for row counts that do not fill the last block.
TEST(ProductInto, IdenticalBitsForEveryThreadCount) {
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
        // 7 and 15 threads cut a BLAS product into chunks of 12-row blocks on many kernels.
        for (int threads : {2, 3, 4, 7, 15}) {
            Matrix split = start;
            product_into(split, a, b, true, threads);
            EXPECT_TRUE(identical_bits(single, split))
                << s.rows << "x" << s.depth << "x" << s.cols << " with " << threads << " threads";
            Matrix split_t(s.rows, s.cols);
            product_into(split_t, a_t.transpose(), b, false, threads);
            EXPECT_TRUE(identical_bits(single_t, split_t))
                << "transposed, " << threads << " threads";
        }
        // Accumulating adds the product to what was there (whichever kernel computed it).
        Matrix expected = start;
        expected.noalias() += a * b;
        EXPECT_TRUE(single.isApprox(expected, 1e-5f));
        EXPECT_TRUE(single_t.isApprox(a * b, 1e-5f));
    }
}

// A product computed block of rows by block of rows, the way predict bounds its memory, gives
// the rows of the one-pass product to the bit, whichever blocks start on row_alignment -- for
// the BLAS, on the finer blas_row_alignment() its kernel allows, blocks the engine would make,
// too large for its small-matrix kernel. (A product
// computed in halves is two calls already, each with its own tile grid; predict's blocks are far
// taller than those.)
TEST(ProductInto, IdenticalBitsWhateverTheRowBlocks) {
    std::srand(2);
    for (const Shape& s : shapes) {
        if (quillmere::core::computed_in_halves(s.rows, s.cols, s.depth)) continue;
        const Matrix a = Matrix::Random(s.rows, s.depth);
        const Matrix b = Matrix::Random(s.depth, s.cols);
        const Matrix b_t = b.transpose();  // the backward pass's dY·Wᵀ reads W transposed
        Matrix whole(s.rows, s.cols), whole_t(s.rows, s.cols);
        product_into(whole, a, b, false, 1);
        product_into(whole_t, a, b_t.transpose(), false, 1);
        const auto kernel =
            product_kernel<Matrix, Eigen::Transpose<const Matrix>>(s.rows, s.cols, s.depth);
        // Both forms take the BLAS or neither does (their kernels differ only where a narrow
        // or small-product kernel reads the operands as stored, which splits anywhere).
        const Eigen::Index alignment =
            product_kernel<Matrix, Matrix>(s.rows, s.cols, s.depth) == ProductKernel::Blas &&
                    kernel == ProductKernel::Blas
                ? quillmere::core::blas_row_alignment()
                : row_alignment;
        const Eigen::Index blocks = s.rows / alignment;
        for (Eigen::Index first_rows : {Eigen::Index{1}, blocks / 3, blocks - 1}) {
            if (first_rows < 1 || first_rows >= blocks) continue;
            const Eigen::Index split = first_rows * alignment;
            const Eigen::Index rest = s.rows - split;
            const bool blas = uses_blas(s.cols, s.depth);
            if (blas && (quillmere::core::blas_small_kernel(split, s.cols, s.depth) ||
                         quillmere::core::blas_small_kernel(rest, s.cols, s.depth))) {
                continue;
            }
            // A block that would go in halves as a matrix of its own is two calls there.
            if (quillmere::core::computed_in_halves(split, s.cols, s.depth) ||
                quillmere::core::computed_in_halves(rest, s.cols, s.depth)) {
                continue;
            }
            // Each block as a matrix of its own ...
            Matrix top(split, s.cols), bottom(rest, s.cols);
            product_into(top, Matrix(a.topRows(split)), b, false, 2);
            product_into(bottom, Matrix(a.bottomRows(rest)), b, false, 1);
            EXPECT_TRUE(identical_bits(top, whole.topRows(split)) &&
                        identical_bits(bottom, whole.bottomRows(rest)))
                << s.rows << "x" << s.depth << "x" << s.cols << " split at " << split;
            // ... and as rows of one destination, computed by whichever kernel the shape takes.
            Matrix pieces(s.rows, s.cols);
            product_rows(pieces, a, b_t.transpose(), false, kernel, 0, split);
            product_rows(pieces, a, b_t.transpose(), false, kernel, split, rest);
            EXPECT_TRUE(identical_bits(pieces, whole_t))
                << "transposed " << s.rows << "x" << s.depth << "x" << s.cols << " split at "
                << split;
        }
    }
}

// A layer's two gradient products in one round: the same bits as each product alone on one
// thread, whatever the thread count, for products that split, and for products too small to split
// that share the round each whole on a thread (a 256-10 layer), or stay on the caller (32 rows).
TEST(ProductPair, IdenticalBitsForEveryThreadCount) {
    std::srand(6);
    const int threads = quillmere::core::thread_count();
    for (const Shape& s : {Shape{256, 256, 10}, Shape{32, 64, 64}, Shape{1000, 300, 200}}) {
        const Matrix x = Matrix::Random(s.rows, s.depth);
        const Matrix w = Matrix::Random(s.depth, s.cols);
        const Matrix dy = Matrix::Random(s.rows, s.cols);
        const Matrix dw_start = Matrix::Random(s.depth, s.cols);
        Matrix dx_alone(s.rows, s.depth), dw_alone = dw_start;
        product_into(dx_alone, dy, w.transpose(), false, 1);
        product_into(dw_alone, x.transpose(), dy, true, 1);
        for (int t : {1, 2, 3, 4}) {
            quillmere::core::set_thread_count(t);
            Matrix dx(s.rows, s.depth), dw = dw_start;
            int extra = 0;
            quillmere::core::product_pair(dx, dy, w.transpose(), false, dw, x.transpose(), dy, true,
                                          [&extra] { ++extra; });
            EXPECT_EQ(extra, 1);
            EXPECT_TRUE(identical_bits(dx, dx_alone) && identical_bits(dw, dw_alone))
                << s.rows << "x" << s.depth << "x" << s.cols << " with " << t << " threads";
        }
    }
    quillmere::core::set_thread_count(threads);
}

// A weight gradient with a task of its own in the same round (a first layer's bias gradient):
// the product's bits at every thread count, and the task run exactly once, whether the product
// splits (1000 input features) or not (32).
TEST(ProductWith, SameBitsAsTheProductAloneAndTheTaskOnce) {
    std::srand(7);
    const int threads = quillmere::core::thread_count();
    for (const Shape& s : {Shape{1000, 256, 300}, Shape{32, 64, 64}}) {
        const Matrix x =
            Matrix::Random(s.depth, s.rows);  // the layer's input, stored rows x features
        const Matrix dy = Matrix::Random(s.depth, s.cols);
        const Matrix start = Matrix::Random(s.rows, s.cols);
        Matrix alone = start;
        product_into(alone, x.transpose(), dy, true, 1);
        for (int t : {1, 2, 3, 4}) {
            quillmere::core::set_thread_count(t);
            Matrix dw = start;
            int extra = 0;
            quillmere::core::product_with(dw, x.transpose(), dy, true, [&extra] { ++extra; });
            EXPECT_EQ(extra, 1);
            EXPECT_TRUE(identical_bits(dw, alone))
                << s.rows << "x" << s.depth << "x" << s.cols << " with " << t << " threads";
        }
    }
    quillmere::core::set_thread_count(threads);
}

// A product taller than the BLAS's panel of destination rows (over 104,512 rows on Zen) is as
// identical for every thread count as any other.
TEST(ProductInto, TallProductsIdenticalForEveryThreadCount) {
    std::srand(3);
    const Matrix a = Matrix::Random(106000, 64);
    const Matrix b = Matrix::Random(64, 64);
    Matrix single(a.rows(), b.cols());
    product_into(single, a, b, false, 1);
    for (int threads : {2, 3, 4}) {
        Matrix split(a.rows(), b.cols());
        product_into(split, a, b, false, threads);
        EXPECT_TRUE(identical_bits(single, split)) << threads << " threads";
    }
    EXPECT_TRUE(single.bottomRows(100).isApprox(a.bottomRows(100) * b, 1e-5f));
}

// A product's operands (each also stored transposed, as the backward pass reads them), a
// destination's contents before it, and the product in double precision.
struct DoubleProductCase {
    using MatrixD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    explicit DoubleProductCase(const Shape& s)
        : a(Matrix::Random(s.rows, s.depth)),
          b(Matrix::Random(s.depth, s.cols)),
          a_t(a.transpose()),
          b_t(b.transpose()),
          start(Matrix::Random(s.rows, s.cols)),
          exact(a.cast<double>() * b.cast<double>()),
          bound(1e-6 * static_cast<double>(s.depth + 1)) {}

    // The largest difference of `got` from the exact product (added to start when accumulating).
    double error(const Matrix& got, bool accumulate) const {
        const MatrixD expected = accumulate ? MatrixD(exact + start.cast<double>()) : exact;
        return (got.cast<double>() - expected).cwiseAbs().maxCoeff();
    }

    Matrix a, b, a_t, b_t, start;
    MatrixD exact;
    double bound;  // a float sum's error over the depth, with room
};

// The narrow kernels against double-precision products, in the three forms a layer uses (X·W,
// dY·Wᵀ, Xᵀ·dY), assigned and accumulated, with narrow widths on either side (a group of columns
// and the rest of one), depths and rows that end in a partial packet.
TEST(NarrowProducts, AgreeWithDoubleProducts) {
    std::srand(4);
    const Shape narrow_shapes[] = {{133, 100, 3}, {7, 13, 2},     {50, 3, 100},   {9, 4, 9},
                                   {1, 2, 2},     {64, 1000, 4},  {33, 5, 3},     {21, 2, 4},
                                   {100, 37, 4},  {200, 100, 10}, {200, 10, 100}, {150, 1, 64},
                                   {37, 70, 13},  {5, 16, 16},    {70, 7, 5}};
    for (const Shape& s : narrow_shapes) {
        const DoubleProductCase c(s);
        for (bool accumulate : {false, true}) {
            Matrix plain = c.start, by_transposed = c.start, from_transposed = c.start;
            product_into(plain, c.a, c.b, accumulate, 1);
            product_into(by_transposed, c.a, c.b_t.transpose(), accumulate, 1);
            if (quillmere::core::narrow_columns(s.cols, s.depth)) {
                product_into(from_transposed, c.a_t.transpose(), c.b, accumulate, 1);
                EXPECT_EQ(ProductKernel::Narrow,
                          (product_kernel<Eigen::Transpose<const Matrix>, Matrix>(s.rows, s.cols,
                                                                                  s.depth)));
                EXPECT_LT(c.error(from_transposed, accumulate), c.bound)
                    << "Xᵀ·dY " << s.rows << "x" << s.depth << "x" << s.cols;
            }
            EXPECT_EQ(ProductKernel::Narrow,
                      (product_kernel<Matrix, Matrix>(s.rows, s.cols, s.depth)));
            EXPECT_LT(c.error(plain, accumulate), c.bound)
                << "X·W " << s.rows << "x" << s.depth << "x" << s.cols << " accumulate "
                << accumulate;
            EXPECT_LT(c.error(by_transposed, accumulate), c.bound)
                << "dY·Wᵀ " << s.rows << "x" << s.depth << "x" << s.cols << " accumulate "
                << accumulate;
        }
    }
    // One output (a matrix-vector product) and wide products keep their kernels; a depth of one
    // (the input gradient of a one-output layer) is narrow.
    EXPECT_EQ(ProductKernel::Eigen, (product_kernel<Matrix, Matrix>(100, 1, 64)));
    EXPECT_EQ(ProductKernel::Narrow,
              (product_kernel<Matrix, Eigen::Transpose<Matrix>>(100, 64, 1)));
    EXPECT_NE(ProductKernel::Narrow, (product_kernel<Matrix, Matrix>(100, 64, 64)));
    EXPECT_NE(ProductKernel::Narrow, (product_kernel<Matrix, Matrix>(200, 16, 30)))
        << "16 outputs over a shallow depth stay with Eigen's register tiles";
    EXPECT_NE(ProductKernel::Narrow, (product_kernel<Eigen::Transpose<Matrix>, Matrix>(64, 64, 3)));
}

// The small-product kernel against double-precision products in the three forms a layer uses,
// assigned and accumulated: columns that end in part of a packet or fill none, rows that end in
// part of a tile, a depth of one.
TEST(SmallProducts, AgreeWithDoubleProducts) {
    using quillmere::core::small_form;
    using Transposed = Eigen::Transpose<const Matrix>;
    std::srand(5);
    const Shape small_shapes[] = {{32, 20, 64}, {11, 64, 64}, {133, 13, 100}, {1, 30, 17},
                                  {10, 1, 23},  {51, 16, 40}, {6, 100, 100},  {200, 10, 256}};
    int small = 0;
    for (const Shape& s : small_shapes) {
        const DoubleProductCase c(s);
        const bool forms[] = {small_form<Matrix, Matrix>(s.cols, s.depth),
                              small_form<Matrix, Transposed>(s.cols, s.depth),
                              small_form<Transposed, Matrix>(s.cols, s.depth)};
        for (bool accumulate : {false, true}) {
            Matrix got[3] = {c.start, c.start, c.start};
            product_into(got[0], c.a, c.b, accumulate, 1);
            product_into(got[1], c.a, Transposed(c.b_t), accumulate, 1);
            product_into(got[2], Transposed(c.a_t), c.b, accumulate, 1);
            for (int form = 0; form < 3; ++form) {
                if (!forms[form]) continue;
                small += 1;
                EXPECT_LT(c.error(got[form], accumulate), c.bound)
                    << "form " << form << ", " << s.rows << "x" << s.depth << "x" << s.cols
                    << " accumulate " << accumulate;
            }
        }
    }
    EXPECT_GE(small, 30) << "most of these shapes should take the small-product kernel";
    EXPECT_EQ(ProductKernel::Small, (product_kernel<Matrix, Matrix>(32, 64, 20)));
    EXPECT_EQ(ProductKernel::Small, (product_kernel<Matrix, Transposed>(32, 64, 64)));
    EXPECT_EQ(ProductKernel::Small, (product_kernel<Transposed, Matrix>(64, 64, 32)));
    EXPECT_NE(ProductKernel::Small, (product_kernel<Matrix, Matrix>(256, 256, 256)))
        << "large weights stay with the BLAS";
    EXPECT_NE(ProductKernel::Small, (product_kernel<Matrix, Transposed>(200, 100, 100)))
        << "an input gradient over a deep, wide layer is not worth copying Wᵀ for";
}

// The library named is the one products use: wide products go to a BLAS exactly when one is named.
TEST(ProductInto, NamesTheLibraryInUse) {
    const std::string name = quillmere::core::product_library();
    EXPECT_EQ(name != "eigen", uses_blas(1024, 1024)) << name;
    EXPECT_FALSE(uses_blas(16, 16)) << "narrow products stay with Eigen";
    if (name.rfind("openblas", 0) == 0) {
        // Its serial build would make concurrent products take turns; the default build is threaded.
        EXPECT_NE(name.find("(pthreads)"), std::string::npos) << name;
    }
}
