/*
 * Checks that VectorStoreOptions::build enforces the limits on m and ef_construction and reads
 * back the values it was given. It also checks that the metric and quantization-mode parsers
 * accept names written in other cases and reject unknown names with messages listing the valid
 * ones.
 */
#include <gtest/gtest.h>

#include "test_kest_util.hpp"
#include "vector/store/store_options.hpp"
#include "vector/store/vector_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
using kest::testing::error_of;

TEST(StoreOptions, BuildAppliesTheRulesOfOpen) {
    // Builds options with 4 dimensions, leaving m or ef_construction unset when the caller passes
    // {}.
    auto options = [](std::optional<std::size_t> m, std::optional<std::size_t> ef_construction) {
        VectorStoreOptions o;
        o.dimensions = 4;
        o.m = m;
        o.ef_construction = ef_construction;
        return o;
    };
    EXPECT_EQ(error_of([&] { options(3, {}).build(); }), "m must be between 4 and 64, got 3");
    EXPECT_EQ(error_of([&] { options(65, {}).build(); }), "m must be between 4 and 64, got 65");
    EXPECT_EQ(error_of([&] { options(16, 8).build(); }), "ef_construction (8) must be >= m (16)");
    EXPECT_EQ(options(4, {}).build()->m(), 4u);
    EXPECT_EQ(options(64, 64).build()->m(), 64u);
    // With m unset, an ef_construction of 8 still builds, unlike the same 8 set against an m of
    // 16.
    EXPECT_EQ(options({}, 8).build()->ef_construction(), 8u);

    EXPECT_EQ(parse_metric_option("IP"), distance::Metric::Dot);
    EXPECT_EQ(parse_metric_option("Euclidean"), distance::Metric::L2);
    EXPECT_EQ(error_of([] { parse_metric_option("cos"); }),
              "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip");
    EXPECT_NO_THROW(check_quantization_mode("SCALAR"));
    EXPECT_EQ(error_of([] { check_quantization_mode("sq"); }), "Unknown quantization mode: 'sq'. Valid: True, 'sq8'");
}
