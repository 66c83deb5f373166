#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/products.hpp"
#include "kernels/products.hpp"
#include "dispatch/cpu_level.hpp"

using quillmere::dispatch::choose_variant;
using quillmere::dispatch::CpuFeatures;
using quillmere::dispatch::highest_level;
using quillmere::dispatch::Level;
using quillmere::dispatch::level_name;
using quillmere::dispatch::parse_level;
using quillmere::dispatch::read_cpu_features;

namespace {

CpuFeatures v3_features() {
    CpuFeatures f;
    f.sse3 = f.ssse3 = f.sse4_1 = f.sse4_2 = f.popcnt = f.cx16 = f.lahf = true;
    f.avx = f.avx2 = f.fma = f.bmi1 = f.bmi2 = f.f16c = f.lzcnt = f.movbe = f.osxsave = true;
    f.os_ymm = true;
    return f;
}

CpuFeatures v4_features() {
    CpuFeatures f = v3_features();
    f.avx512f = f.avx512bw = f.avx512cd = f.avx512dq = f.avx512vl = true;
    f.os_zmm = true;
    return f;
}

}  // namespace

TEST(CpuLevel, NamesRoundTripAndNothingElseParses) {
    for (Level level : {Level::baseline, Level::x86_64_v3, Level::x86_64_v4}) {
        Level parsed = Level::baseline;
        ASSERT_TRUE(parse_level(level_name(level), parsed)) << level_name(level);
        EXPECT_EQ(parsed, level);
    }
    EXPECT_STREQ(level_name(Level::x86_64_v3), "x86-64-v3");
    for (const char* name :
         {"", "Baseline", "x86-64-v2", "x86-64-v3 ", "x86_64_v3", "v3", "native", "avx2"}) {
        Level parsed = Level::x86_64_v4;
        EXPECT_FALSE(parse_level(name, parsed)) << '"' << name << '"';
        EXPECT_EQ(parsed, Level::x86_64_v4) << "a refused name leaves the level alone";
    }
}

TEST(CpuLevel, HighestLevelNeedsEveryFeatureAndTheOperatingSystemsSupport) {
    struct Case {
        const char* what;
        CpuFeatures features;
        Level expected;
    };
    std::vector<Case> cases = {
        {"nothing", CpuFeatures{}, Level::baseline},
        {"every v3 feature", v3_features(), Level::x86_64_v3},
        {"every v4 feature", v4_features(), Level::x86_64_v4},
    };
    // Each feature a level needs, removed on its own, lowers the level.
    auto without = [&](const char* what, CpuFeatures f, bool CpuFeatures::* member,
                       Level expected) {
        f.*member = false;
        cases.push_back({what, f, expected});
    };
    for (auto [what, member] : std::vector<std::pair<const char*, bool CpuFeatures::*>>{
             {"v3 without sse4.2", &CpuFeatures::sse4_2},
             {"v3 without popcnt", &CpuFeatures::popcnt},
             {"v3 without lahf", &CpuFeatures::lahf},
             {"v3 without avx", &CpuFeatures::avx},
             {"v3 without avx2", &CpuFeatures::avx2},
             {"v3 without fma", &CpuFeatures::fma},
             {"v3 without bmi2", &CpuFeatures::bmi2},
             {"v3 without f16c", &CpuFeatures::f16c},
             {"v3 without lzcnt", &CpuFeatures::lzcnt},
             {"v3 without movbe", &CpuFeatures::movbe},
             {"v3 without osxsave", &CpuFeatures::osxsave},
             {"v3 without OS ymm state", &CpuFeatures::os_ymm}}) {
        without(what, v3_features(), member, Level::baseline);
    }
    for (auto [what, member] : std::vector<std::pair<const char*, bool CpuFeatures::*>>{
             {"v4 without avx512f", &CpuFeatures::avx512f},
             {"v4 without avx512bw", &CpuFeatures::avx512bw},
             {"v4 without avx512cd", &CpuFeatures::avx512cd},
             {"v4 without avx512dq", &CpuFeatures::avx512dq},
             {"v4 without avx512vl", &CpuFeatures::avx512vl},
             {"v4 without OS zmm state", &CpuFeatures::os_zmm}}) {
        without(what, v4_features(), member, Level::x86_64_v3);
    }
    without("v4 without OS ymm state", v4_features(), &CpuFeatures::os_ymm, Level::baseline);
    for (const Case& c : cases) {
        EXPECT_EQ(highest_level(c.features), c.expected) << c.what;
    }
}

TEST(CpuLevel, ChoiceOfBuild) {
    const std::vector<std::string> all = {"baseline", "x86-64-v3", "x86-64-v4"};
    const std::vector<std::string> no_v4 = {"baseline", "x86-64-v3"};
    const std::vector<std::string> native = {"native"};
    struct Case {
        std::vector<std::string> built;
        Level processor;
        const char* requested;
        const char* variant;  // empty: refused
        const char* warning;  // a part of the warning; empty: no warning
        const char* error;    // a part of the error; empty: no error
    };
    const Case cases[] = {
        {all, Level::x86_64_v4, nullptr, "x86-64-v4", "", ""},
        {all, Level::x86_64_v3, nullptr, "x86-64-v3", "", ""},
        {all, Level::baseline, nullptr, "baseline", "", ""},
        {all, Level::x86_64_v4, "", "x86-64-v4", "", ""},
        {all, Level::x86_64_v4, "baseline", "baseline", "", ""},
        {all, Level::x86_64_v4, "x86-64-v3", "x86-64-v3", "", ""},
        {all, Level::x86_64_v3, "x86-64-v3", "x86-64-v3", "", ""},
        {all, Level::x86_64_v3, "x86-64-v4", "x86-64-v3", "lacks x86-64-v4; running x86-64-v3", ""},
        {all, Level::baseline, "x86-64-v4", "baseline", "lacks x86-64-v4; running baseline", ""},
        {no_v4, Level::x86_64_v4, nullptr, "x86-64-v3", "", ""},
        {no_v4, Level::x86_64_v4, "x86-64-v4", "x86-64-v3", "no x86-64-v4 build; running x86-64-v3",
         ""},
        {{"baseline"},
         Level::x86_64_v3,
         "x86-64-v4",
         "baseline",
         "lacks x86-64-v4; running baseline",
         ""},
        {{"baseline"}, Level::x86_64_v4, nullptr, "baseline", "", ""},
        {all, Level::x86_64_v4, "avx512", "", "", "VANTIK_CPU_LEVEL=avx512 is not a level"},
        {all, Level::x86_64_v4, "native", "", "", "use baseline, x86-64-v3 or x86-64-v4"},
        {{"x86-64-v3"},
         Level::baseline,
         nullptr,
         "",
         "",
         "no build of vantik runs on this processor"},
        {native, Level::baseline, nullptr, "native", "", ""},
        {native, Level::x86_64_v4, "baseline", "native", "has no effect", ""},
        {native, Level::x86_64_v4, "v3", "", "", "is not a level"},
    };
    for (const Case& c : cases) {
        const auto choice = choose_variant(c.built, c.processor, c.requested);
        const std::string what = std::string("processor ") + level_name(c.processor) +
                                 ", requested " + (c.requested ? c.requested : "(unset)") + ", " +
                                 std::to_string(c.built.size()) + " builds";
        EXPECT_EQ(choice.variant, c.variant) << what;
        if (*c.warning) {
            EXPECT_NE(choice.warning.find(c.warning), std::string::npos)
                << what << ": " << choice.warning;
        } else {
            EXPECT_EQ(choice.warning, "") << what;
        }
        if (*c.error) {
            EXPECT_NE(choice.error.find(c.error), std::string::npos)
                << what << ": " << choice.error;
        } else {
            EXPECT_EQ(choice.error, "") << what;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The compiler's run-time library reads the same registers its own way.
TEST(CpuLevel, ThisProcessorAgreesWithTheCompilersRuntime) {
    __builtin_cpu_init();
    const CpuFeatures f = read_cpu_features();
    EXPECT_EQ(f.sse4_2, __builtin_cpu_supports("sse4.2") != 0);
    EXPECT_EQ(f.popcnt, __builtin_cpu_supports("popcnt") != 0);
    EXPECT_EQ(f.avx2 && f.os_ymm, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(f.fma && f.os_ymm, __builtin_cpu_supports("fma") != 0);
    EXPECT_EQ(f.bmi2, __builtin_cpu_supports("bmi2") != 0);
    EXPECT_EQ(f.avx512f && f.os_zmm, __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(f.avx512vl && f.os_zmm, __builtin_cpu_supports("avx512vl") != 0);
#if !defined(__clang__) && __GNUC__ >= 12
    const Level level = highest_level(f);
    EXPECT_EQ(level >= Level::x86_64_v3, __builtin_cpu_supports("x86-64-v3") != 0);
    EXPECT_EQ(level == Level::x86_64_v4, __builtin_cpu_supports("x86-64-v4") != 0);
#endif
}
#endif

TEST(ProductLibrary, NamesEigenExactlyWhenNoProductGoesToABlas) {
    const bool any_blas = quillmere::core::uses_blas(4096, 4096);
    EXPECT_EQ(std::string(quillmere::core::product_library()) == "eigen", !any_blas);
}
