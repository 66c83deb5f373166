#pragma once
// The float packets of the build's widest vector instructions, for the engine's own product
// kernels, and the scalar multiply-add that rounds as the packets' does, so that an element a
// kernel computes in a scalar tail gets the bits it would get in a packet.

#include <Eigen/Core>
#include <cmath>

namespace quillmere::core::packets {

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr Eigen::Index packet = Eigen::internal::packet_traits<float>::size;
using Eigen::internal::ploadu;
using Eigen::internal::pmadd;
using Eigen::internal::predux;
using Eigen::internal::pset1;
using Eigen::internal::pstore;
using Eigen::internal::pstoreu;

// a·b + c rounded as the packet multiply-add rounds it: once where the build fuses (x86 with FMA,
// Arm with its fused vector multiply-add), twice where not.
inline float madd(float a, float b, float c) {
#if defined(__FMA__) || defined(__ARM_FEATURE_FMA)
    return std::fma(a, b, c);
#else
    return a * b + c;
#endif
}

}  // namespace quillmere::core::packets
