/*
 * Checks the 32-bit word that packs a feature kind into the top two bits and a code into the lower
 * thirty. The tests pin the exact words, then the round trip to the tagged form and back, then the
 * integer ordering, and last the panic raised when a code reaches into the kind bits. The panic
 * texts are read through the shared panic_message helper, so a code that is wrongly accepted shows
 * up as a text mismatch.
 */
#include "fendry3d/shape/feature_id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace fendry3d {
namespace {

using test_support::panic_message;

TEST(PackedFeatureId, KindBitsSitAboveTheCode) {
    EXPECT_EQ(PackedFeatureId::unknown().value, 0u);
    EXPECT_EQ(PackedFeatureId::vertex(5).value, 0x4000'0005u);
    EXPECT_EQ(PackedFeatureId::edge(5).value, 0x8000'0005u);
    EXPECT_EQ(PackedFeatureId::face(5).value, 0xC000'0005u);
    // 0x3fff'ffff is the largest code that fits in thirty bits; with the face kind it fills the
    // whole word.
    EXPECT_EQ(PackedFeatureId::face(0x3fff'ffff).value, 0xffff'ffffu);

    // The codes are deliberately out of order (12 before 8), so the comparison below also proves
    // that position k of the input stays at position k.
    const auto vertices = PackedFeatureId::vertices({0, 4, 12, 8});
    const auto edges = PackedFeatureId::edges({208, 242, 244, 224});
    const std::array<std::uint32_t, 4> vertex_words{0x4000'0000, 0x4000'0004, 0x4000'000c, 0x4000'0008};
    const std::array<std::uint32_t, 4> edge_words{0x8000'00d0, 0x8000'00f2, 0x8000'00f4, 0x8000'00e0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(vertices[k].value, vertex_words[k]);
        EXPECT_EQ(edges[k].value, edge_words[k]);
    }
}

TEST(PackedFeatureId, RoundTripsThroughTheTaggedForm) {
    // Face 0 matters here: its code is zero, yet its kind bits keep the word different from
    // unknown, which is 0.
    const FeatureId features[] = {FeatureId::vertex(7), FeatureId::edge(21), FeatureId::face(3),
                                  FeatureId::face(0), FeatureId::unknown()};
    for (const FeatureId& feature : features) {
        const PackedFeatureId packed = PackedFeatureId::from(feature);
        EXPECT_EQ(packed.unpack(), feature);
        EXPECT_EQ(packed.is_vertex(), feature.kind == FeatureId::Kind::Vertex);
        EXPECT_EQ(packed.is_edge(), feature.kind == FeatureId::Kind::Edge);
        EXPECT_EQ(packed.is_face(), feature.kind == FeatureId::Kind::Face);
        EXPECT_EQ(packed.is_unknown(), feature.kind == FeatureId::Kind::Unknown);
    }
    EXPECT_EQ(PackedFeatureId::from(FeatureId::unknown()).value, 0u);
    // Contacts compare identifiers as plain integers: the kind dominates, then the code.
    EXPECT_LT(PackedFeatureId::vertex(9), PackedFeatureId::edge(0));
    EXPECT_LT(PackedFeatureId::edge(9), PackedFeatureId::face(0));
}

TEST(PackedFeatureId, CodeWithKindBitsIsRejected) {
    struct Case {
        std::uint32_t code;
        std::string message;
    };
    // The left value is the code masked to its top two bits, not the code itself: 0x8000'0001
    // leaves 0x8000'0000, which is 2147483648.
    const Case cases[] = {
        {0x4000'0000, "assertion `left == right` failed\n  left: 1073741824\n right: 0"},
        {0x8000'0001, "assertion `left == right` failed\n  left: 2147483648\n right: 0"},
        {0xC000'0002, "assertion `left == right` failed\n  left: 3221225472\n right: 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(panic_message([&] { (void)PackedFeatureId::vertex(c.code); }), c.message);
        EXPECT_EQ(panic_message([&] { (void)PackedFeatureId::edge(c.code); }), c.message);
        EXPECT_EQ(panic_message([&] { (void)PackedFeatureId::face(c.code); }), c.message);
        // The array forms must check their elements one by one; the bad code sits third here and
        // first in the edges call, among codes that are valid.
        EXPECT_EQ(panic_message([&] { (void)PackedFeatureId::vertices({1, 2, c.code, 3}); }), c.message);
        EXPECT_EQ(panic_message([&] { (void)PackedFeatureId::edges({c.code, 1, 2, 3}); }), c.message);
        EXPECT_EQ(panic_message([&] { (void)PackedFeatureId::from(FeatureId::face(c.code)); }), c.message);
    }
}

}  // namespace
}  // namespace fendry3d
