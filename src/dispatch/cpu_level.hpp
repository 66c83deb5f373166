#pragma once
// Instruction-set levels of the engine's builds and which one a process runs. The module entry
// uses this before any engine code is loaded, so it depends on nothing but the standard library:
// no Eigen, no Python.

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::dispatch {

// Ordered: each level runs everything the levels below it run.
enum class Level { baseline = 0, x86_64_v3 = 1, x86_64_v4 = 2 };

// The names used for files, VANTIK_CPU_LEVEL and vantik.cpu_level: the compilers' -march names.
const char* level_name(Level level);
// The level of a name; false for anything else (names are exact: lower case, no spaces).
bool parse_level(std::string_view name, Level& level);

// What the processor reports and what the operating system saves on a context switch: a wider
// register file is usable only if both say so.
struct CpuFeatures {
    // x86-64-v2
    bool sse3 = false, ssse3 = false, sse4_1 = false, sse4_2 = false, popcnt = false, cx16 = false,
         lahf = false;
    // x86-64-v3
    bool avx = false, avx2 = false, fma = false, bmi1 = false, bmi2 = false, f16c = false,
         lzcnt = false, movbe = false, osxsave = false;
    // x86-64-v4
    bool avx512f = false, avx512bw = false, avx512cd = false, avx512dq = false, avx512vl = false;
    // XCR0 state components the operating system enables (bits 1-2: SSE/AVX, 5-7: AVX-512).
    bool os_ymm = false, os_zmm = false;
};

// The highest level whose instructions the features allow.
Level highest_level(const CpuFeatures& features);

// This processor's features (all false where cpuid is not available).
CpuFeatures read_cpu_features();

// What the entry loads, and what it must tell the user.
struct Choice {
    std::string variant;  // name of the build to load; empty when error is set
    std::string warning;  // non-empty: load, but warn
    std::string error;    // non-empty: refuse to import
};

// Picks the build to load. built: the names of the builds present, lowest level first (a build
// for one processor, "native", stands alone); processor: what this processor runs; requested:
// the value of VANTIK_CPU_LEVEL, or null when unset. An empty value counts as unset; a level the
// processor lacks falls back to the processor's level with a warning; an unknown name is an error.
Choice choose_variant(const std::vector<std::string>& built, Level processor,
                      const char* requested);

}  // namespace quillmere::dispatch
