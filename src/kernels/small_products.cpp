#include "kernels/small_products.hpp"

#include <type_traits>

#include "kernels/float_packets.hpp"

namespace quillmere::core {

namespace {

using namespace packets;

// Rows of dst computed together: each load of a packet of b serves all of them.
constexpr int tile_rows = 6;
// Packets of a dst row computed together: 6 x 2 sums side by side hide the multiply-add's latency
// (on x86-64 they take 12 of the 16 vector registers, 15 with b's packets and a broadcast).
constexpr int tile_packets = 2;

struct Operands {
    float* dst;
    Eigen::Index ldd;
    const float* a;
    Eigen::Index a_row, a_col;
    const float* b;
    Eigen::Index ldb, depth;
    bool accumulate;
};

// The Rows x Packets packets of dst from row i, column j.
template <int Rows, int Packets>
void tile(const Operands& p, Eigen::Index i, Eigen::Index j) {
    Packet acc[Rows][Packets];
    for (int r = 0; r < Rows; ++r) {
        const float* out = p.dst + (i + r) * p.ldd + j;
        for (int q = 0; q < Packets; ++q) {
            acc[r][q] = p.accumulate ? ploadu<Packet>(out + q * packet) : pset1<Packet>(0.0f);
        }
    }
    const float* a = p.a + i * p.a_row;
    const float* b = p.b + j;
    for (Eigen::Index k = 0; k < p.depth; ++k, a += p.a_col, b += p.ldb) {
        Packet row[Packets];
        for (int q = 0; q < Packets; ++q) row[q] = ploadu<Packet>(b + q * packet);
        for (int r = 0; r < Rows; ++r) {
            const Packet scale = pset1<Packet>(a[r * p.a_row]);
            for (int q = 0; q < Packets; ++q) acc[r][q] = pmadd(scale, row[q], acc[r][q]);
        }
    }
    for (int r = 0; r < Rows; ++r) {
        for (int q = 0; q < Packets; ++q)
            pstoreu(p.dst + (i + r) * p.ldd + j + q * packet, acc[r][q]);
    }
}

// Rows i .. i + Rows - 1 of a product narrower than a packet: one scalar chain per element.
template <int Rows>
void narrow_columns(const Operands& p, Eigen::Index i, Eigen::Index cols) {
    for (int r = 0; r < Rows; ++r) {
        float* out = p.dst + (i + r) * p.ldd;
        const float* a = p.a + (i + r) * p.a_row;
        for (Eigen::Index j = 0; j < cols; ++j) {
            float sum = p.accumulate ? out[j] : 0.0f;
            for (Eigen::Index k = 0; k < p.depth; ++k)
                sum = madd(a[k * p.a_col], p.b[k * p.ldb + j], sum);
            out[j] = sum;
        }
    }
}

// The last columns of rows that end in part of a packet, from `from` on: the row's last whole
// packet (from `last` = cols - packet) is summed, and only its lanes from `from` on are stored.
// The lanes before were stored already (and, when accumulating, changed): those sums are dropped.
template <int Rows>
void tail_tile(const Operands& p, Eigen::Index i, Eigen::Index last, Eigen::Index from) {
    Packet acc[Rows];
    for (int r = 0; r < Rows; ++r) {
        acc[r] =
            p.accumulate ? ploadu<Packet>(p.dst + (i + r) * p.ldd + last) : pset1<Packet>(0.0f);
    }
    const float* a = p.a + i * p.a_row;
    const float* b = p.b + last;
    for (Eigen::Index k = 0; k < p.depth; ++k, a += p.a_col, b += p.ldb) {
        const Packet row = ploadu<Packet>(b);
        for (int r = 0; r < Rows; ++r) acc[r] = pmadd(pset1<Packet>(a[r * p.a_row]), row, acc[r]);
    }
    alignas(64) float lanes[packet];
    for (int r = 0; r < Rows; ++r) {
        pstoreu(lanes, acc[r]);
        float* out = p.dst + (i + r) * p.ldd;
        for (Eigen::Index c = from; c < last + packet; ++c) out[c] = lanes[c - last];
    }
}

// block(Rows, i) for rows i .. i + Rows - 1 of one panel of columns, for every row: the panel of b
// the blocks read stays in the first-level cache while the rows of a pass by.
template <typename Block>
void panel(Eigen::Index rows, const Block& block) {
    Eigen::Index i = 0;
    for (; i + tile_rows <= rows; i += tile_rows)
        block(std::integral_constant<int, tile_rows>{}, i);
    switch (rows - i) {
        case 5:
            block(std::integral_constant<int, 5>{}, i);
            break;
        case 4:
            block(std::integral_constant<int, 4>{}, i);
            break;
        case 3:
            block(std::integral_constant<int, 3>{}, i);
            break;
        case 2:
            block(std::integral_constant<int, 2>{}, i);
            break;
        case 1:
            block(std::integral_constant<int, 1>{}, i);
            break;
        default:
            break;
    }
}

}  // namespace

void small_product(float* dst, Eigen::Index ldd, const float* a, Eigen::Index a_row,
                   Eigen::Index a_col, const float* b, Eigen::Index ldb, Eigen::Index rows,
                   Eigen::Index cols, Eigen::Index depth, bool accumulate) {
    const Operands p{dst, ldd, a, a_row, a_col, b, ldb, depth, accumulate};
    Eigen::Index j = 0;
    for (; j + tile_packets * packet <= cols; j += tile_packets * packet) {
        panel(rows, [&](auto r, Eigen::Index i) { tile<r, tile_packets>(p, i, j); });
    }
    for (; j + packet <= cols; j += packet) {
        panel(rows, [&](auto r, Eigen::Index i) { tile<r, 1>(p, i, j); });
    }
    if (j < cols) {
        if (cols < packet) {
            panel(rows, [&](auto r, Eigen::Index i) { narrow_columns<r>(p, i, cols); });
        } else {
            panel(rows, [&](auto r, Eigen::Index i) { tail_tile<r>(p, i, cols - packet, j); });
        }
    }
}

}  // namespace quillmere::core
