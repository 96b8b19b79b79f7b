/*
 * Checks axis-aligned boxes from simple corner arithmetic up to ray and line queries, mostly with
 * numbers that can be worked out by hand. Boxes are closed: touching faces intersect, and a point
 * on a face counts as inside. Point projection and ray casts take a solid switch, which matters
 * when the query starts inside: a solid box answers at the starting point, a hollow one at its
 * surface. Line clipping gives an entry and an exit, each with a time in multiples of the
 * direction, a normal and a signed side, and the ray cast with normals uses the same side
 * numbering.
 */
#include "fendry3d/bounding_volume/aabb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "fendry3d/math.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// Each component may differ by a few units in the last place, so a rounded result still matches,
// but NaN never does.
void expect_vec_eq(const Vec3& actual, const Vec3& expected) {
    EXPECT_FLOAT_EQ(actual.x, expected.x);
    EXPECT_FLOAT_EQ(actual.y, expected.y);
    EXPECT_FLOAT_EQ(actual.z, expected.z);
}

// Turns the panic into text that a test can compare. The fallback string differs from the expected
// message, so a call that does not panic fails the comparison and shows why.
std::string panic_message_of_loosening(const Aabb& box, float margin) {
    try {
        (void)box.loosened(margin);
    } catch (const Panic& failure) {
        return failure.what();
    }
    return "(no panic)";
}

const Aabb UNIT{Vec3(-1, -1, -1), Vec3(1, 1, 1)};

TEST(Aabb, DerivedValuesMatchTheCorners) {
    // The centre is the mean of the corners, for x (-1 + 3) / 2 = 1, and the extents are their
    // difference, 4 by 3 by 1, which gives the volume 12.
    const Aabb box(Vec3(-1, 2, 3), Vec3(3, 5, 4));
    expect_vec_eq(box.center(), Vec3(1, 3.5f, 3.5f));
    expect_vec_eq(box.extents(), Vec3(4, 3, 1));
    expect_vec_eq(box.half_extents(), Vec3(2, 1.5f, 0.5f));
    EXPECT_FLOAT_EQ(box.volume(), 12.0f);
    EXPECT_EQ(Aabb::from_half_extents(box.center(), box.half_extents()), box);
    // A flat box is valid and has no volume.
    EXPECT_FLOAT_EQ(Aabb(Vec3(0, 0, 0), Vec3(1, 0, 1)).volume(), 0.0f);
}

TEST(Aabb, MergedHoldsBothBoxes) {
    struct Case {
        Aabb a, b, expected;
    };
    // A union takes the smaller minimum and the larger maximum on each axis. In the first row the
    // maximum (3, 1, 2) takes x and z from the second box and y from the unit box.
    const Case cases[] = {
        {UNIT, Aabb(Vec3(0, 0, 0), Vec3(3, 0.5f, 2)), Aabb(Vec3(-1, -1, -1), Vec3(3, 1, 2))},
        {Aabb(Vec3(5, 5, 5), Vec3(6, 6, 6)), UNIT, Aabb(Vec3(-1, -1, -1), Vec3(6, 6, 6))},
        {UNIT, UNIT, UNIT},
        // The inverted box is the neutral start of a running union.
        {Aabb::new_invalid(), UNIT, UNIT},
        {UNIT, Aabb::new_invalid(), UNIT},
    };
    // Both orders must agree, and the in-place merge must match the one that returns a new box.
    // The containment checks also require the inverted box to count as contained in a valid one.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.merged(c.b), c.expected);
        EXPECT_EQ(c.b.merged(c.a), c.expected);
        EXPECT_TRUE(c.expected.contains(c.a));
        EXPECT_TRUE(c.expected.contains(c.b));
        Aabb running = c.a;
        running.merge(c.b);
        EXPECT_EQ(running, c.expected);
    }
}

TEST(Aabb, LoosenedGrowsEverySide) {
    const Aabb box(Vec3(-1, 0, 2), Vec3(1, 3, 4));
    EXPECT_EQ(box.loosened(0.0f), box);
    // The margin is taken from each minimum and added to each maximum, so x goes from [-1, 1] to
    // [-1.25, 1.25], each extent grows by twice the margin and the centre stays put.
    const Aabb grown = box.loosened(0.25f);
    expect_vec_eq(grown.mins, Vec3(-1.25f, -0.25f, 1.75f));
    expect_vec_eq(grown.maxs, Vec3(1.25f, 3.25f, 4.25f));
    expect_vec_eq(grown.center(), box.center());
    Aabb in_place = box;
    in_place.loosen(0.25f);
    EXPECT_EQ(in_place, grown);
}

TEST(Aabb, LoosenedRejectsNegativeAndNanMargins) {
    // NaN compares false with everything, so a plain "margin < 0" check would let it through; the
    // NaN case keeps the condition written so that it is rejected too.
    for (const float margin : {-0.01f, -1.0f, NAN_F}) {
        EXPECT_EQ(panic_message_of_loosening(UNIT, margin), "The loosening margin must be positive.") << margin;
    }
}

TEST(Aabb, IntersectionOfOverlappingBoxes) {
    const Aabb a(Vec3(0, 0, 0), Vec3(2, 2, 2));
    const Aabb b(Vec3(1, -1, 0.5f), Vec3(3, 1, 1.5f));
    const auto common = a.intersection(b);
    ASSERT_TRUE(common.has_value());
    // The common box runs from the larger minimum to the smaller maximum. On y that is max(0, -1)
    // = 0 to min(2, 1) = 1.
    EXPECT_EQ(*common, Aabb(Vec3(1, 0, 0.5f), Vec3(2, 1, 1.5f)));
    EXPECT_EQ(b.intersection(a), common);
    EXPECT_TRUE(a.intersects(b));
    EXPECT_TRUE(b.intersects(a));
    // A box nested inside is its own intersection.
    const Aabb inner(Vec3(0.5f, 0.5f, 0.5f), Vec3(1, 1, 1));
    EXPECT_EQ(a.intersection(inner), inner);
}

TEST(Aabb, BoxesSharingAFaceMeetInAFlatBox) {
    const Aabb a(Vec3(0, 0, 0), Vec3(1, 1, 1));
    const Aabb b(Vec3(1, 0, 0), Vec3(2, 1, 1));
    const auto common = a.intersection(b);
    ASSERT_TRUE(common.has_value());
    // Both limits on x are 1, giving a box of zero thickness. It is still a result, so the overlap
    // test must accept equal limits.
    EXPECT_EQ(*common, Aabb(Vec3(1, 0, 0), Vec3(1, 1, 1)));
    EXPECT_TRUE(a.intersects(b));

    // The smallest possible gap separates them.
    const Aabb apart(Vec3(std::nextafter(1.0f, 2.0f), 0, 0), Vec3(2, 1, 1));
    EXPECT_FALSE(a.intersection(apart).has_value());
    EXPECT_FALSE(a.intersects(apart));
    EXPECT_FALSE(apart.intersects(a));
}

TEST(Aabb, BoxesApartOnOneAxisOnlyDoNotIntersect) {
    const Aabb a(Vec3(0, 0, 0), Vec3(1, 1, 1));
    const Aabb below(Vec3(0, 0, 2), Vec3(1, 1, 3));
    const Aabb beside(Vec3(0, 2, 0), Vec3(1, 3, 1));
    // Each of these boxes overlaps the first fully on two axes and is separated on the third, so
    // an implementation that skips an axis would fail one of them.
    for (const Aabb& other : {below, beside}) {
        EXPECT_FALSE(a.intersection(other).has_value());
        EXPECT_FALSE(a.intersects(other));
    }
}

TEST(Aabb, ContainsIsClosedAndNanIsNeverContained) {
    const Aabb box(Vec3(0, 0, 0), Vec3(2, 2, 2));
    EXPECT_TRUE(box.contains(box));
    EXPECT_TRUE(box.contains(Aabb(Vec3(0, 1, 1), Vec3(2, 2, 1.5f))));
    EXPECT_FALSE(box.contains(Aabb(Vec3(-0.001f, 1, 1), Vec3(1, 1, 1))));
    EXPECT_FALSE(box.contains(Aabb(Vec3(1, 1, 1), Vec3(1, 2.001f, 1))));
    EXPECT_FALSE(Aabb(Vec3(0.5f, 0.5f, 0.5f), Vec3(1, 1, 1)).contains(box));
    // A comparison with NaN is false, so containment and overlap must be decided by comparisons
    // that have to hold, not by looking for one that shows a violation.
    EXPECT_FALSE(box.contains(Aabb(Vec3(NAN_F, 1, 1), Vec3(1, 1, 1))));
    EXPECT_FALSE(box.intersects(Aabb(Vec3(1, 1, NAN_F), Vec3(1, 1, 1))));
}

TEST(Aabb, TransformedBoxHoldsEveryTransformedCorner) {
    const Aabb box(Vec3(-1, 0.5f, -2), Vec3(3, 1.5f, 1));
    const Pose poses[] = {
        Pose::identity(),
        Pose(Quat::from_axis_angle(Vec3::z_axis(), 0.3f), Vec3(1, 2, 3)),
        Pose(Quat::from_axis_angle(Vec3(1, 2, 3).normalize(), 2.1f), Vec3(-5, 0, 10)),
        Pose(Quat::from_axis_angle(Vec3(-1, 0, 1).normalize(), -0.7f), Vec3(0, 0, 0)),
    };
    for (const Pose& pose : poses) {
        const Aabb moved = box.transform_by(pose);
        // Starts from the inverted box because it is neutral in a union; starting from a box at
        // the origin would wrongly pull the origin into the result.
        Aabb corners = Aabb::new_invalid();
        for (const Vec3& corner : box.vertices()) {
            const Vec3 p = pose.transform_point(corner);
            // The moved box and the moved corners are computed along different paths and may round
            // differently, so the box is loosened slightly before the check.
            EXPECT_TRUE(moved.loosened(1e-5f).contains_local_point(p));
            corners.merge(Aabb(p, p));
        }
        // The moved box is also the tightest one around the moved corners.
        expect_vec_near(moved.mins, corners.mins, 1e-5f);
        expect_vec_near(moved.maxs, corners.maxs, 1e-5f);
    }
}

TEST(Aabb, TransformByQuarterTurnSwapsExtents) {
    const Aabb box(Vec3(-1, -2, -3), Vec3(1, 2, 3));
    // A quarter turn about z maps (x, y) to (-y, x), so half extents (1, 2, 3) become (2, 1, 3).
    // The translation then centres x on 10, giving 8 to 12.
    const Aabb moved = box.transform_by(Pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 2), Vec3(10, 0, 0)));
    expect_vec_near(moved.mins, Vec3(8, -1, -3), 1e-5f);
    expect_vec_near(moved.maxs, Vec3(12, 1, 3), 1e-5f);
}

TEST(Aabb, ProjectsOutsidePointsOntoTheBox) {
    struct Case {
        Vec3 p, point, shift;
    };
    // Each coordinate is clamped to [-1, 1] on its own, and the shift is the projected point minus
    // the original. For (-2, 3, -4) the point is (-1, 1, -1) and the shift (1, -2, 3).
    const Case cases[] = {
        {Vec3(3, 0, 0), Vec3(1, 0, 0), Vec3(-2, 0, 0)},
        {Vec3(-3, 0.5f, 0), Vec3(-1, 0.5f, 0), Vec3(2, 0, 0)},
        {Vec3(2, 2, 0), Vec3(1, 1, 0), Vec3(-1, -1, 0)},
        {Vec3(-2, 3, -4), Vec3(-1, 1, -1), Vec3(1, -2, 3)},
    };
    // The solid switch must make no difference for a point outside the box.
    for (const bool solid : {false, true}) {
        for (const Case& c : cases) {
            const AabbProjection proj = UNIT.do_project_local_point(c.p, solid);
            EXPECT_FALSE(proj.inside);
            expect_vec_eq(proj.point, c.point);
            expect_vec_eq(proj.shift, c.shift);
        }
    }
}

TEST(Aabb, ProjectsInsidePointsOntoTheNearestFaceUnlessSolid) {
    struct Case {
        Vec3 p, point;
    };
    // The hollow case moves a single coordinate, the one closest to a face. For (0, 0.25, 0.5) the
    // nearest faces are 1, 0.75 and 0.5 away on x, y and z, so z moves to 1.
    const Case cases[] = {
        {Vec3(0.5f, 0, 0), Vec3(1, 0, 0)},
        {Vec3(0, -0.75f, 0.1f), Vec3(0, -1, 0.1f)},
        {Vec3(0.1f, 0.2f, 0.875f), Vec3(0.1f, 0.2f, 1)},
        // Equidistant from the two x faces (and every other face): the x-minimum face.
        {Vec3(0, 0, 0), Vec3(-1, 0, 0)},
        {Vec3(0, 0.25f, 0.5f), Vec3(0, 0.25f, 1)},
        // Equidistant from the x- and y-maximum faces: the earlier axis.
        {Vec3(0.5f, 0.5f, 0), Vec3(1, 0.5f, 0)},
    };
    for (const Case& c : cases) {
        const AabbProjection hollow = UNIT.do_project_local_point(c.p, false);
        EXPECT_TRUE(hollow.inside);
        expect_vec_eq(hollow.point, c.point);
        expect_vec_eq(hollow.shift, c.point - c.p);

        // A solid box contains its interior, so the point is already its own projection and the
        // shift is zero.
        const AabbProjection solid = UNIT.do_project_local_point(c.p, true);
        EXPECT_TRUE(solid.inside);
        expect_vec_eq(solid.point, c.p);
        expect_vec_eq(solid.shift, Vec3::zeros());
    }
}

TEST(Aabb, BoundaryPointProjectsOntoItselfWithZeroShift) {
    for (const Vec3& p : {Vec3(1, 0.5f, 0), Vec3(0, -1, 0.25f), Vec3(-0.5f, 0.5f, -1)}) {
        const AabbProjection proj = UNIT.do_project_local_point(p, false);
        EXPECT_TRUE(proj.inside);
        expect_vec_eq(proj.point, p);
        // Compared exactly: a point on a face is at distance zero from it, so no rounding is
        // expected even in hollow mode.
        EXPECT_EQ(proj.shift.norm(), 0.0f);
    }
}

TEST(Aabb, CastLocalRayHitsAndMisses) {
    const Aabb box(Vec3(1, -1, -1), Vec3(3, 1, 1));
    struct Case {
        Ray ray;
        float max_time;
        std::optional<float> expected;
    };
    // The hit time is the latest entry over the three slabs, provided it comes no later than the
    // earliest exit. From (-1, 3, 0) along (1, -1, 0), both x and y are inside their slabs from
    // time 2 to 4, so the hit is at 2.
    const Case cases[] = {
        {Ray(Vec3(0, 0, 0), Vec3(1, 0, 0)), 10, 1.0f},
        // Times are in multiples of the direction, which need not be unit length.
        {Ray(Vec3(0, 0, 0), Vec3(4, 0, 0)), 10, 0.25f},
        {Ray(Vec3(-1, 3, 0), Vec3(1, -1, 0)), 10, 2.0f},
        {Ray(Vec3(5, 0, 0), Vec3(-1, 0, 0)), 10, 2.0f},
        // Out of reach, pointing away, passing beside.
        {Ray(Vec3(0, 0, 0), Vec3(1, 0, 0)), 0.5f, std::nullopt},
        {Ray(Vec3(0, 0, 0), Vec3(-1, 0, 0)), 10, std::nullopt},
        {Ray(Vec3(0, 2, 0), Vec3(1, 0, 0)), 10, std::nullopt},
        // Parallel to the y slab with the origin exactly on its face: inside the slab.
        {Ray(Vec3(0, 1, 0), Vec3(1, 0, 0)), 10, 1.0f},
        // A tiny component behaves as a nearly parallel ray through infinite slab times.
        {Ray(Vec3(0, 0.5f, 0), Vec3(1, 1e-30f, 0)), 10, 1.0f},
        {Ray(Vec3(0, 2, 0), Vec3(1, 1e-30f, 0)), 10, std::nullopt},
    };
    for (const Case& c : cases) {
        // All these origins lie outside the box, so solid and hollow must give the same answer.
        for (const bool solid : {false, true}) {
            const auto hit = box.cast_local_ray(c.ray, c.max_time, solid);
            // An assertion rather than an expectation: it ends the test on a mismatch, so the
            // expected value below is read only when it exists.
            ASSERT_EQ(hit.has_value(), c.expected.has_value()) << c.ray.origin.x << " " << c.ray.dir.x;
            if (hit) {
                EXPECT_FLOAT_EQ(*hit, *c.expected);
            }
        }
    }
}

TEST(Aabb, CastLocalRayFromInside) {
    const Ray ray(Vec3(0.5f, 0, 0), Vec3(1, 0, 0));
    // A solid box is hit at once, at time 0. A hollow one is hit where the ray leaves, at (1 -
    // 0.5) / 1 = 0.5.
    EXPECT_EQ(UNIT.cast_local_ray(ray, 10, true), 0.0f);
    EXPECT_EQ(UNIT.cast_local_ray(ray, 10, false), 0.5f);
    // A box entirely behind the origin.
    EXPECT_FALSE(UNIT.cast_local_ray(Ray(Vec3(3, 0, 0), Vec3(1, 0, 0)), 10, true).has_value());
}

// A ray inside a hollow box that cannot reach a face within max_time used to report a hit at
// max_time, where there is no surface at all.
TEST(Aabb, HollowRayThatLeavesTooLateDoesNotHitAtMaxTime) {
    const Ray ray(Vec3(0.5f, 0, 0), Vec3(1, 0, 0));
    // The ray reaches the face at 0.5, beyond the limit of 0.25, so there is no hit. The next
    // check sets the limit to exactly 0.5, which still counts.
    EXPECT_FALSE(UNIT.cast_local_ray(ray, 0.25f, false).has_value());
    EXPECT_EQ(UNIT.cast_local_ray(ray, 0.5f, false), 0.5f);
    // A ray without direction never leaves.
    EXPECT_FALSE(UNIT.cast_local_ray(Ray(Vec3(0, 0, 0), Vec3(0, 0, 0)), 5, false).has_value());
    // The origin is inside, so a solid box reports time 0 without needing a direction.
    EXPECT_EQ(UNIT.cast_local_ray(Ray(Vec3(0, 0, 0), Vec3(0, 0, 0)), 5, true), 0.0f);
    // The same answers as the ray cast that reports normals.
    EXPECT_FALSE(ray_aabb(UNIT, ray, 0.25f, false).has_value());
}

TEST(Aabb, ClipLineReportsEntryAndExitOpposingTheDirection) {
    // On x the line enters at (-1 + 3) / 2 = 1 and leaves at (1 + 3) / 2 = 2. The side is the axis
    // number counted from 1, positive for the minimum face and negative for the maximum face. The
    // exit normal opposes the direction as well, so it points into the box.
    const auto clip = clip_aabb_line(UNIT, Vec3(-3, 0.5f, 0), Vec3(2, 0, 0));
    ASSERT_TRUE(clip.has_value());
    const auto& [entry, exit] = *clip;
    EXPECT_FLOAT_EQ(entry.time, 1.0f);
    EXPECT_FLOAT_EQ(exit.time, 2.0f);
    EXPECT_EQ(entry.side, 1);
    EXPECT_EQ(exit.side, -1);
    expect_vec_eq(entry.normal, Vec3(-1, 0, 0));
    expect_vec_eq(exit.normal, Vec3(-1, 0, 0));

    const auto back = clip_aabb_line(UNIT, Vec3(0, 0, 5), Vec3(0, 0, -1));
    ASSERT_TRUE(back.has_value());
    EXPECT_FLOAT_EQ(back->first.time, 4.0f);
    EXPECT_FLOAT_EQ(back->second.time, 6.0f);
    // Travelling down z swaps the faces: entry is through the maximum face, side -3, and exit
    // through the minimum face, side 3.
    EXPECT_EQ(back->first.side, -3);
    EXPECT_EQ(back->second.side, 3);
    expect_vec_eq(back->first.normal, Vec3(0, 0, 1));
    expect_vec_eq(back->second.normal, Vec3(0, 0, 1));

    // The line is infinite: an origin past the box still clips, with negative times.
    const auto past = clip_aabb_line(UNIT, Vec3(0, 0, 0), Vec3(1, 0, 0));
    ASSERT_TRUE(past.has_value());
    EXPECT_FLOAT_EQ(past->first.time, -1.0f);
    EXPECT_FLOAT_EQ(past->second.time, 1.0f);
    // But not once it has left the box behind.
    EXPECT_FALSE(clip_aabb_line(UNIT, Vec3(5, 0, 0), Vec3(1, 0, 0)).has_value());
    // This line runs parallel to the y slab at y = 2, outside it, so no time along it can bring it
    // into the box.
    EXPECT_FALSE(clip_aabb_line(UNIT, Vec3(0, 2, 0), Vec3(1, 0, 0)).has_value());
}

TEST(Aabb, ClipLineThroughAnEdgeUsesTheReversedDirection) {
    const Vec3 dir(1, 1, 0);
    // The x and y slabs are entered together at time 1 and left together at time 3, so no single
    // face decides the normal. The reversed direction is normalised because (1, 1, 0) is not unit
    // length.
    const auto clip = clip_aabb_line(UNIT, Vec3(-2, -2, 0), dir);
    ASSERT_TRUE(clip.has_value());
    EXPECT_FLOAT_EQ(clip->first.time, 1.0f);
    EXPECT_FLOAT_EQ(clip->second.time, 3.0f);
    expect_vec_eq(clip->first.normal, -dir.normalize());
    expect_vec_eq(clip->second.normal, -dir.normalize());
}

TEST(Aabb, ClipLineWithoutDirectionKeepsOnlyAnOriginInTheBox) {
    // With y = 1 the origin lies on a face, which counts as inside. There is no crossing to
    // describe, so both ends are default values, while y = 1.5 below is outside and gives nothing.
    const auto inside = clip_aabb_line(UNIT, Vec3(0.5f, 1, 0), Vec3(0, 0, 0));
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->first, LineClip{});
    EXPECT_EQ(inside->second, LineClip{});
    EXPECT_FALSE(clip_aabb_line(UNIT, Vec3(0.5f, 1.5f, 0), Vec3(0, 0, 0)).has_value());
}

TEST(Aabb, RayAabbHitsWithTimeNormalAndSide) {
    const auto hit = ray_aabb(UNIT, Ray(Vec3(0.5f, 4, 0), Vec3(0, -2, 0)), 10, true);
    ASSERT_TRUE(hit.has_value());
    // The ray drops from y = 4 to the face at y = 1 at 2 per unit of time, so it hits at 3 / 2 =
    // 1.5. That is why the limit of 1.25 below gives a miss.
    EXPECT_FLOAT_EQ(hit->time, 1.5f);
    expect_vec_eq(hit->normal, Vec3(0, 1, 0));
    EXPECT_EQ(hit->side, -2);
    EXPECT_FALSE(ray_aabb(UNIT, Ray(Vec3(0.5f, 4, 0), Vec3(0, -2, 0)), 1.25f, true).has_value());
    EXPECT_FALSE(ray_aabb(UNIT, Ray(Vec3(0.5f, 4, 0), Vec3(0, 2, 0)), 10, true).has_value());
}

TEST(Aabb, RayAabbFromInside) {
    const Ray ray(Vec3(0, 0, 0.5f), Vec3(0, 0, 1));
    const auto solid = ray_aabb(UNIT, ray, 10, true);
    ASSERT_TRUE(solid.has_value());
    EXPECT_EQ(solid->time, 0.0f);
    EXPECT_EQ(solid->normal, Vec3::zeros());
    // The solid hit at the origin has no surface normal, yet its side still names the face the ray
    // is heading for, here maximum z.
    EXPECT_EQ(solid->side, -3);

    const auto hollow = ray_aabb(UNIT, ray, 10, false);
    ASSERT_TRUE(hollow.has_value());
    EXPECT_FLOAT_EQ(hollow->time, 0.5f);
    // The hollow hit is on the inner side of the maximum z face, so the normal points back towards
    // the origin of the ray.
    expect_vec_eq(hollow->normal, Vec3(0, 0, -1));
    EXPECT_EQ(hollow->side, -3);
}

}  // namespace
}  // namespace fendry3d
