#include "kernels/narrow_products.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <vector>

#include "kernels/float_packets.hpp"
#include "kernels/per_thread.hpp"

namespace quillmere::core {

namespace {

using namespace packets;

inline void put(float& to, float value, bool accumulate) { to = accumulate ? to + value : value; }

// Rows [first, first + count) of narrow_dot_product, C columns, `Rows` rows at a time.
template <int C, int Rows>
void dot_rows(float* dst, Eigen::Index ldd, const float* a, Eigen::Index lda, const float* bt,
              Eigen::Index ldbt, Eigen::Index first, Eigen::Index depth, bool accumulate) {
    Packet acc[Rows][C];
    for (int r = 0; r < Rows; ++r) {
        for (int j = 0; j < C; ++j) acc[r][j] = pset1<Packet>(0.0f);
    }
    const float* rows[Rows];
    for (int r = 0; r < Rows; ++r) rows[r] = a + (first + r) * lda;
    Eigen::Index k = 0;
    for (; k + packet <= depth; k += packet) {
        Packet x[Rows];
        for (int r = 0; r < Rows; ++r) x[r] = ploadu<Packet>(rows[r] + k);
        for (int j = 0; j < C; ++j) {
            const Packet b = ploadu<Packet>(bt + j * ldbt + k);
            for (int r = 0; r < Rows; ++r) acc[r][j] = pmadd(x[r], b, acc[r][j]);
        }
    }
    // The tail of k, one step for every element at a time: the sums' chains run side by side.
    float sum[Rows][C];
    for (int r = 0; r < Rows; ++r) {
        for (int j = 0; j < C; ++j) sum[r][j] = predux(acc[r][j]);
    }
    for (; k < depth; ++k) {
        for (int r = 0; r < Rows; ++r) {
            for (int j = 0; j < C; ++j) sum[r][j] = madd(rows[r][k], bt[j * ldbt + k], sum[r][j]);
        }
    }
    for (int r = 0; r < Rows; ++r) {
        for (int j = 0; j < C; ++j) put(dst[(first + r) * ldd + j], sum[r][j], accumulate);
    }
}

template <int C>
void dot_product(float* dst, Eigen::Index ldd, const float* a, Eigen::Index lda, const float* bt,
                 Eigen::Index ldbt, Eigen::Index rows, Eigen::Index depth, bool accumulate) {
    // Two rows share each load of bt; which rows go together changes no element's sum.
    Eigen::Index i = 0;
    for (; i + 2 <= rows; i += 2) dot_rows<C, 2>(dst, ldd, a, lda, bt, ldbt, i, depth, accumulate);
    if (i < rows) dot_rows<C, 1>(dst, ldd, a, lda, bt, ldbt, i, depth, accumulate);
}

// One packet of a dst row at column j: D multiply-adds onto dst's packet or 0.
template <int D>
Packet scaled_packet(const Packet* scale, const float* b, Eigen::Index ldb, const float* out,
                     Eigen::Index j, bool accumulate) {
    Packet sum = accumulate ? ploadu<Packet>(out + j) : pset1<Packet>(0.0f);
    for (int k = 0; k < D; ++k) sum = pmadd(scale[k], ploadu<Packet>(b + k * ldb + j), sum);
    return sum;
}

// narrow_scaled_rows with D rows of b: each row's D scales broadcast once, the packets of b's
// rows read from cache for every row of dst.
template <int D>
void scaled_rows(float* dst, Eigen::Index ldd, const float* a, Eigen::Index lda, const float* b,
                 Eigen::Index ldb, Eigen::Index rows, Eigen::Index cols, bool accumulate) {
    for (Eigen::Index i = 0; i < rows; ++i) {
        const float* scales = a + i * lda;
        float* out = dst + i * ldd;
        if (cols < packet) {
            for (Eigen::Index j = 0; j < cols; ++j) {
                float sum = accumulate ? out[j] : 0.0f;
                for (int k = 0; k < D; ++k) sum = madd(scales[k], b[k * ldb + j], sum);
                out[j] = sum;
            }
            continue;
        }
        Packet scale[D];
        for (int k = 0; k < D; ++k) scale[k] = pset1<Packet>(scales[k]);
        // A row that ends in part of a packet ends in a whole one overlapping the packet before,
        // computed first (from dst as it was) and stored last: its lanes get the same values.
        const Eigen::Index last = cols - packet;
        const Packet tail = scaled_packet<D>(scale, b, ldb, out, last, accumulate);
        Eigen::Index j = 0;
        // Four packets of the row at a time: four chains of D multiply-adds side by side.
        for (; j + 4 * packet <= cols; j += 4 * packet) {
            Packet sum[4];
            for (int u = 0; u < 4; ++u) {
                sum[u] = accumulate ? ploadu<Packet>(out + j + u * packet) : pset1<Packet>(0.0f);
            }
            for (int k = 0; k < D; ++k) {
                for (int u = 0; u < 4; ++u) {
                    sum[u] = pmadd(scale[k], ploadu<Packet>(b + k * ldb + j + u * packet), sum[u]);
                }
            }
            for (int u = 0; u < 4; ++u) pstoreu(out + j + u * packet, sum[u]);
        }
        for (; j < last; j += packet) {
            pstoreu(out + j, scaled_packet<D>(scale, b, ldb, out, j, accumulate));
        }
        pstoreu(out + last, tail);
    }
}

// Rows i0 .. i0 + Packets·packet - 1 of narrow_transposed_product, C columns: the rows are the
// lanes, each lane sums over k in order.
template <int C, int Packets>
void transposed_lanes(float* dst, Eigen::Index ldd, const float* at, Eigen::Index ldat,
                      const float* b, Eigen::Index ldb, Eigen::Index i0, Eigen::Index depth,
                      bool accumulate) {
    Packet acc[Packets][C];
    for (int p = 0; p < Packets; ++p) {
        for (int j = 0; j < C; ++j) acc[p][j] = pset1<Packet>(0.0f);
    }
    for (Eigen::Index k = 0; k < depth; ++k) {
        Packet x[Packets];
        for (int p = 0; p < Packets; ++p) x[p] = ploadu<Packet>(at + k * ldat + i0 + p * packet);
        for (int j = 0; j < C; ++j) {
            const Packet scale = pset1<Packet>(b[k * ldb + j]);
            for (int p = 0; p < Packets; ++p) acc[p][j] = pmadd(x[p], scale, acc[p][j]);
        }
    }
    alignas(64) float lanes[packet];
    for (int p = 0; p < Packets; ++p) {
        for (int j = 0; j < C; ++j) {
            pstore(lanes, acc[p][j]);
            for (Eigen::Index l = 0; l < packet; ++l) {
                put(dst[(i0 + p * packet + l) * ldd + j], lanes[l], accumulate);
            }
        }
    }
}

template <int C>
void transposed_product(float* dst, Eigen::Index ldd, const float* at, Eigen::Index ldat,
                        const float* b, Eigen::Index ldb, Eigen::Index rows, Eigen::Index depth,
                        bool accumulate) {
    Eigen::Index i = 0;
    for (; i + 2 * packet <= rows; i += 2 * packet) {
        transposed_lanes<C, 2>(dst, ldd, at, ldat, b, ldb, i, depth, accumulate);
    }
    for (; i + packet <= rows; i += packet) {
        transposed_lanes<C, 1>(dst, ldd, at, ldat, b, ldb, i, depth, accumulate);
    }
    // The last rows (fewer than a packet), all their sums side by side, k by k.
    const Eigen::Index tail = rows - i;
    if (tail == 0) return;
    float sum[packet][C] = {};
    for (Eigen::Index k = 0; k < depth; ++k) {
        const float* in = at + k * ldat + i;
        for (Eigen::Index t = 0; t < tail; ++t) {
            for (int j = 0; j < C; ++j) sum[t][j] = madd(in[t], b[k * ldb + j], sum[t][j]);
        }
    }
    for (Eigen::Index t = 0; t < tail; ++t) {
        for (int j = 0; j < C; ++j) put(dst[(i + t) * ldd + j], sum[t][j], accumulate);
    }
}

// Calls f with the width (1 .. Max) as a compile-time constant, so each width gets loops of
// fixed length.
template <int Max, int W = 1, typename F>
void by_width(Eigen::Index width, const F& f) {
    if constexpr (W <= Max) {
        if (width == W) return f(std::integral_constant<int, W>{});
        by_width<Max, W + 1>(width, f);
    }
}

// Columns in groups of narrow_group, each group's accumulators held in registers; an element's
// sum does not depend on the group it falls in.
template <typename F>
void by_column_group(Eigen::Index cols, const F& f) {
    for (Eigen::Index first = 0; first < cols; first += narrow_group) {
        by_width<narrow_group>(std::min(narrow_group, cols - first),
                               [&](auto width) { f(first, width); });
    }
}

}  // namespace

void narrow_dot_product(float* dst, Eigen::Index ldd, const float* a, Eigen::Index lda,
                        const float* bt, Eigen::Index ldbt, Eigen::Index rows, Eigen::Index cols,
                        Eigen::Index depth, bool accumulate) {
    by_column_group(cols, [&](Eigen::Index first, auto width) {
        dot_product<decltype(width)::value>(dst + first, ldd, a, lda, bt + first * ldbt, ldbt, rows,
                                            depth, accumulate);
    });
}

void narrow_scaled_rows(float* dst, Eigen::Index ldd, const float* a, Eigen::Index lda,
                        const float* b, Eigen::Index ldb, Eigen::Index rows, Eigen::Index cols,
                        Eigen::Index depth, bool accumulate) {
    by_width<narrow_width>(depth, [&](auto d) {
        scaled_rows<decltype(d)::value>(dst, ldd, a, lda, b, ldb, rows, cols, accumulate);
    });
}

void narrow_transposed_product(float* dst, Eigen::Index ldd, const float* at, Eigen::Index ldat,
                               const float* b, Eigen::Index ldb, Eigen::Index rows,
                               Eigen::Index cols, Eigen::Index depth, bool accumulate) {
    by_column_group(cols, [&](Eigen::Index first, auto width) {
        transposed_product<decltype(width)::value>(dst + first, ldd, at, ldat, b + first, ldb, rows,
                                                   depth, accumulate);
    });
}

const float* transposed_copy(const float* m, Eigen::Index ldm, Eigen::Index rows, Eigen::Index cols,
                             int slot) {
    std::vector<float>& buffer =
        PerThread<std::array<std::vector<float>, 2>, struct TransposedCopies>::get()[slot];
    const auto size = static_cast<std::size_t>(rows * cols);
    if (buffer.size() < size) buffer.resize(size);
    // Square blocks of a packet's rows and columns, transposed in registers; the edges that do
    // not fill one element by element.
    float* out = buffer.data();
    Eigen::Index r = 0;
    for (; r + packet <= rows; r += packet) {
        Eigen::Index c = 0;
        for (; c + packet <= cols; c += packet) {
            // Eigen's packet types carry vector attributes, which a template argument drops
            // (GCC says so); the block only holds them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
            Eigen::internal::PacketBlock<Packet> block;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            for (int k = 0; k < packet; ++k)
                block.packet[k] = ploadu<Packet>(m + (r + k) * ldm + c);
            Eigen::internal::ptranspose(block);
            for (int k = 0; k < packet; ++k) pstoreu(out + (c + k) * rows + r, block.packet[k]);
        }
        for (; c < cols; ++c) {
            for (Eigen::Index k = r; k < r + packet; ++k) out[c * rows + k] = m[k * ldm + c];
        }
    }
    for (; r < rows; ++r) {
        for (Eigen::Index c = 0; c < cols; ++c) out[c * rows + r] = m[r * ldm + c];
    }
    return out;
}

}  // namespace quillmere::core
