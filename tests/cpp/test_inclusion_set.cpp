#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "inclusions/inclusion_set.hpp"

using namespace tmatrix;

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

InclusionSet scenario_set(int scenario, double con, double any) {
    Scenario s = lookup_scenario(scenario);
    InclusionSet set = make_inclusion_set(s.aspect_ratios.size(), con, any);
    set_aspect_ratios(set, s.aspect_ratios);
    set_fractions(set, s.fractions);
    return set;
}

}  // namespace

TEST(LookupScenario, OwnRowsAndFallbackToScenarioOne) {
    EXPECT_EQ(lookup_scenario(2).aspect_ratios, (std::vector<double>{0.58, 0.027}));
    EXPECT_EQ(lookup_scenario(3).fractions, (std::vector<double>{0.8, 0.19, 0.01}));
    EXPECT_EQ(lookup_scenario(4).aspect_ratios, (std::vector<double>{0.9, 0.1, 0.01, 0.001}));
    EXPECT_EQ(lookup_scenario(4).fractions, (std::vector<double>{0.689, 0.3, 0.01, 0.001}));
    for (int s : {1, 0, -7, 5}) {
        EXPECT_EQ(lookup_scenario(s).aspect_ratios, (std::vector<double>{0.9, 0.1})) << s;
        EXPECT_EQ(lookup_scenario(s).fractions, (std::vector<double>{0.9, 0.1})) << s;
    }
}

TEST(InclusionSet, MixedOrientationDoublesAndSplitsTheLists) {
    const InclusionSet set = scenario_set(3, 0.0, 0.25);
    EXPECT_EQ(set.aspect_ratios, (std::vector<double>{0.9, 0.1, 0.01, 0.9, 0.1, 0.01}));
    const std::vector<double> expected{0.8 * 0.75, 0.19 * 0.75, 0.01 * 0.75, 0.8 * 0.25, 0.19 * 0.25, 0.01 * 0.25};
    EXPECT_EQ(set.fractions, expected);
    EXPECT_EQ(set.relaxation_times, std::vector<double>(6, 1e-7));
    EXPECT_EQ(set.orientation_mode, 1);
}

TEST(InclusionSet, ModesFromShares) {
    struct Case {
        double share;
        int mode;
    };
    const Case cases[] = {{0.0, 0}, {1.0, 2}, {0.3, 1}, {1.5, 1}, {-0.2, 1}, {not_a_number, 1}};
    for (const Case& c : cases) {
        const InclusionSet con = scenario_set(1, c.share, 0.0);
        EXPECT_EQ(con.connectivity_mode, c.mode) << c.share;
        EXPECT_EQ(con.orientation_mode, 0);
        EXPECT_EQ(con.aspect_ratios.size(), 2u);  // the connected share never touches the lists
        const InclusionSet any = scenario_set(1, 0.0, c.share);
        EXPECT_EQ(any.orientation_mode, c.mode) << c.share;
        EXPECT_EQ(any.aspect_ratios.size(), c.mode == 1 ? 4u : 2u);
    }
}

TEST(InclusionSet, AlignedShareOutsideRangeAndNaN) {
    const InclusionSet wide = scenario_set(1, 0.0, 1.5);
    EXPECT_EQ(wide.fractions, (std::vector<double>{0.9 * -0.5, 0.1 * -0.5, 0.9 * 1.5, 0.1 * 1.5}));
    const InclusionSet undefined = scenario_set(1, 0.0, not_a_number);
    ASSERT_EQ(undefined.fractions.size(), 4u);
    for (double f : undefined.fractions) EXPECT_TRUE(std::isnan(f));
    const InclusionSet all_aligned = scenario_set(3, 0.0, 1.0);
    EXPECT_EQ(all_aligned.fractions, (std::vector<double>{0.8, 0.19, 0.01}));
}

TEST(InclusionSet, EmptyFamilyList) {
    InclusionSet set = make_inclusion_set(0, 0.5, 0.5);
    set_aspect_ratios(set, {});
    set_fractions(set, {});
    EXPECT_TRUE(set.aspect_ratios.empty());
    EXPECT_TRUE(set.fractions.empty());
    EXPECT_TRUE(set.relaxation_times.empty());
}

TEST(InclusionSet, ImpossibleLengthsFailBeforeAllocating) {
    const auto negative_as_unsigned = static_cast<std::uint64_t>(static_cast<std::int64_t>(-1));
    for (std::uint64_t count : {max_list_length + 1, std::uint64_t{1} << 40, negative_as_unsigned}) {
        try {
            make_inclusion_set(count, 0.0, 0.0);
            FAIL() << "no error for " << count;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
        }
    }
    EXPECT_EQ(make_inclusion_set(3, 0.0, 0.0).relaxation_times.size(), 3u);
}
