#include "dispatch/cpu_level.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VANTIK_HAVE_CPUID 1
#endif

namespace quillmere::dispatch {

namespace {

constexpr Level all_levels[] = {Level::baseline, Level::x86_64_v3, Level::x86_64_v4};

bool bit(std::uint32_t word, int n) { return (word >> n) & 1u; }

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::baseline:
            return "baseline";
        case Level::x86_64_v3:
            return "x86-64-v3";
        case Level::x86_64_v4:
            return "x86-64-v4";
    }
    return "baseline";
}

bool parse_level(std::string_view name, Level& level) {
    for (Level candidate : all_levels) {
        if (name == level_name(candidate)) {
            level = candidate;
            return true;
        }
    }
    return false;
}

Level highest_level(const CpuFeatures& f) {
    const bool v2 = f.sse3 && f.ssse3 && f.sse4_1 && f.sse4_2 && f.popcnt && f.cx16 && f.lahf;
    const bool v3 = v2 && f.avx && f.avx2 && f.fma && f.bmi1 && f.bmi2 && f.f16c && f.lzcnt &&
                    f.movbe && f.osxsave && f.os_ymm;
    const bool v4 =
        v3 && f.avx512f && f.avx512bw && f.avx512cd && f.avx512dq && f.avx512vl && f.os_zmm;
    return v4 ? Level::x86_64_v4 : v3 ? Level::x86_64_v3 : Level::baseline;
}

CpuFeatures read_cpu_features() {
    CpuFeatures f;
#ifdef VANTIK_HAVE_CPUID
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.sse3 = bit(c, 0);
    f.ssse3 = bit(c, 9);
    f.fma = bit(c, 12);
    f.cx16 = bit(c, 13);
    f.sse4_1 = bit(c, 19);
    f.sse4_2 = bit(c, 20);
    f.movbe = bit(c, 22);
    f.popcnt = bit(c, 23);
    f.osxsave = bit(c, 27);
    f.avx = bit(c, 28);
    f.f16c = bit(c, 29);
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        f.bmi1 = bit(b, 3);
        f.avx2 = bit(b, 5);
        f.bmi2 = bit(b, 8);
        f.avx512f = bit(b, 16);
        f.avx512dq = bit(b, 17);
        f.avx512cd = bit(b, 28);
        f.avx512bw = bit(b, 30);
        f.avx512vl = bit(b, 31);
    }
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) {
        f.lahf = bit(c, 0);
        f.lzcnt = bit(c, 5);
    }
    if (f.osxsave) {
        // xgetbv is only defined once the OS has set CR4.OSXSAVE, which the bit above reports.
        std::uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.os_ymm = (lo & 0x6u) == 0x6u;
        f.os_zmm = (lo & 0xE6u) == 0xE6u;
    }
#endif
    return f;
}

Choice choose_variant(const std::vector<std::string>& built, Level processor,
                      const char* requested) {
    Choice choice;
    const bool forced = requested != nullptr && *requested != '\0';
    Level wanted = processor;
    if (forced && !parse_level(requested, wanted)) {
        choice.error = std::string("VANTIK_CPU_LEVEL=") + requested +
                       " is not a level; use baseline, x86-64-v3 or x86-64-v4, or leave it unset "
                       "for the best level this processor runs";
        return choice;
    }
    if (built.size() == 1 && built[0] == "native") {
        choice.variant = "native";
        if (forced)
            choice.warning =
                "VANTIK_CPU_LEVEL has no effect: this build of vantik is compiled "
                "for one processor (VANTIK_NATIVE=ON)";
        return choice;
    }
    const bool lacking = static_cast<int>(wanted) > static_cast<int>(processor);
    const Level requested_level = wanted;
    if (lacking) wanted = processor;
    bool found = false;
    Level best = Level::baseline;
    for (const std::string& name : built) {
        Level level;
        if (parse_level(name, level) && static_cast<int>(level) <= static_cast<int>(wanted) &&
            (!found || static_cast<int>(level) > static_cast<int>(best))) {
            best = level;
            found = true;
        }
    }
    if (!found) {
        choice.error = std::string("no build of vantik runs on this processor (it runs ") +
                       level_name(processor) + ")";
        return choice;
    }
    // The warning names the build that is loaded, which may lie below the processor's level
    // when that level was not built.
    if (lacking)
        choice.warning = std::string("VANTIK_CPU_LEVEL=") + requested + ": this processor lacks " +
                         level_name(requested_level) + "; running " + level_name(best);
    else if (forced && best != wanted)
        choice.warning = std::string("VANTIK_CPU_LEVEL=") + requested +
                         ": this installation has no " + level_name(wanted) + " build; running " +
                         level_name(best);
    choice.variant = level_name(best);
    return choice;
}

}  // namespace quillmere::dispatch
