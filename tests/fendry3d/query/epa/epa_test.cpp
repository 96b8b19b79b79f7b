/*
 * Drives EPA and its face helpers with hand-built simplices, so that each outcome is reached
 * directly, without running GJK first. The first tests start closest_points from a degenerate
 * simplex or from a tetrahedron that does not contain the origin, and the later ones check the
 * Face and FaceId rules on their own. RecordingSink captures log records where the message itself
 * is part of the expected behaviour.
 */
#include "fendry3d/query/epa/epa.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fendry3d/log.hpp"
#include "fendry3d/shape/cuboid.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;

// Collects the records written while it is installed.
class RecordingSink {
public:
    struct Record {
        LogLevel level;
        std::string target;
        std::string message;
    };

    // Clears first, because the record list is static and still holds what an earlier test wrote.
    RecordingSink() {
        records().clear();
        set_log_sink({nullptr, &RecordingSink::write});
    }
    // Installs an empty sink; a sink that was set before this one is not brought back.
    ~RecordingSink() { set_log_sink({}); }

    // Static because write has no instance to store into. The list therefore outlives each sink,
    // and two sinks alive at once would share it.
    static std::vector<Record>& records() {
        static std::vector<Record> all;
        return all;
    }

private:
    // Copies both views into strings, since the text they refer to need not outlive the call.
    static void write(LogLevel level, std::string_view target, std::string_view message) {
        records().push_back({level, std::string(target), std::string(message)});
    }
};

// Writes the vertices and dim directly instead of calling add_point, so no candidate is rejected
// and the slots keep the order a, b, c, d. A dim of 3 means four vertices.
VoronoiSimplex tetrahedron(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    VoronoiSimplex s;
    s.reset(CsoPoint::single_point(a));
    s.vertices[1] = CsoPoint::single_point(b);
    s.vertices[2] = CsoPoint::single_point(c);
    s.vertices[3] = CsoPoint::single_point(d);
    s.dim = 3;
    return s;
}

TEST(Epa, OnePointSimplexAnswersAtTheOrigin) {
    const Cuboid box({1, 1, 1});
    VoronoiSimplex s;
    s.reset(CsoPoint::single_point(Vec3::zeros()));
    EPA epa;
    const auto found = epa.closest_points(Pose::identity(), box, box, s);
    ASSERT_TRUE(found.has_value());
    const auto& [p1, p2, n] = *found;
    EXPECT_EQ(p1, Vec3::zeros());
    EXPECT_EQ(p2, Vec3::zeros());
    // With both points at the origin there is no direction to derive a normal from, so a fixed +y
    // is expected.
    EXPECT_EQ(n, Vec3::y_axis());
}

TEST(Epa, InitialSimplexWithoutTheOriginIsLoggedAndGivesNothing) {
    const RecordingSink sink;
    const Cuboid box({1, 1, 1});
    // Far from the origin, a corner toward it: no face holds the origin's projection.
    const VoronoiSimplex s = tetrahedron({9, 0, 0}, {11, 5, 5}, {11, 6, 5}, {11, 5, 6});
    EPA epa;
    EXPECT_FALSE(epa.closest_points(Pose::identity(), box, box, s).has_value());
    ASSERT_EQ(RecordingSink::records().size(), 1u);
    const auto& r = RecordingSink::records().front();
    EXPECT_EQ(r.level, LogLevel::Debug);
    EXPECT_EQ(r.target, "fendry3d::query::epa::epa3");
    EXPECT_EQ(r.message, "Hit unexpected state in EPA: failed to project the origin on the initial simplex.");
}

TEST(Epa, FaceBehindTheOriginGivesNothing) {
    const Cuboid box({1, 1, 1});
    // The origin lies 0.1 below face abc, whose projection of it falls inside the face.
    const VoronoiSimplex s = tetrahedron({-1, -1, 0.1f}, {1, -1, 0.1f}, {0, 1, 0.1f}, {0, 0, 2});
    EPA epa;
    EXPECT_FALSE(epa.closest_points(Pose::identity(), box, box, s).has_value());
}

TEST(Epa, UnexpectedNeighbourIsLogged) {
    const RecordingSink sink;
    std::vector<CsoPoint> vertices(4);
    vertices[1].point = {1, 0, 0};
    vertices[2].point = {0, 1, 0};
    const epa::Face face = epa::Face::make(vertices, {0, 1, 2}, {0, 0, 0}).first;
    EXPECT_EQ(face.next_ccw_pt_id(0), 1u);
    EXPECT_EQ(face.next_ccw_pt_id(1), 2u);
    EXPECT_EQ(face.next_ccw_pt_id(2), 0u);
    EXPECT_TRUE(RecordingSink::records().empty());
    // Index 3 is not a corner of this triangle. The call logs and then answers as it would for the
    // last corner, index 2, whose successor is 0.
    EXPECT_EQ(face.next_ccw_pt_id(3), 0u);
    ASSERT_EQ(RecordingSink::records().size(), 1u);
    EXPECT_EQ(RecordingSink::records().front().message, "Hit unexpected state in EPA: found index 3, expected: 2.");
}

TEST(Epa, FaceIdRejectsFacesBehindTheOrigin) {
    EXPECT_TRUE(epa::FaceId::make(0, 1.1920929e-6f).has_value());
    // The accepted range ends between these two values: a tiny positive distance still passes as
    // rounding, a larger one does not.
    EXPECT_FALSE(epa::FaceId::make(0, 2.0e-6f).has_value());
    EXPECT_TRUE(epa::FaceId::make(0, -3.0f).has_value());
}

TEST(Epa, FaceProjectionWeights) {
    std::vector<CsoPoint> v(3);
    v[0] = CsoPoint::single_point({-1, -1, 1});
    v[1] = CsoPoint::single_point({1, -1, 1});
    v[2] = CsoPoint::single_point({0, 1, 1});
    const auto [face, inside] = epa::Face::make(v, {0, 1, 2}, {0, 0, 0});
    EXPECT_TRUE(inside);
    expect_vec_near(face.normal, {0, 0, 1}, 1e-6);
    // The origin projects to (0, 0, 1), which has weights 1/4, 1/4 and 1/2 on the three corners: y
    // gives -1/4 - 1/4 + 1/2 = 0. The same weights on the second shape's supports, all zero here,
    // give p2.
    const auto [p1, p2] = face.closest_points(v);
    expect_vec_near(p1, {0, 0, 1}, 1e-6);
    expect_vec_near(p2, {0, 0, 0}, 1e-6);
    // Seen from a point above the face, not from one below it.
    v.push_back(CsoPoint::single_point({0, 0, 3}));
    v.push_back(CsoPoint::single_point({0, 0, -3}));
    // Indices 3 and 4 are the points just pushed. The face keeps vertex indices and gets the
    // vector with each call, so growing the vector does not invalidate it.
    EXPECT_TRUE(face.can_be_seen_by(v, 3, 0));
    EXPECT_FALSE(face.can_be_seen_by(v, 4, 0));
}

}  // namespace
}  // namespace fendry3d
