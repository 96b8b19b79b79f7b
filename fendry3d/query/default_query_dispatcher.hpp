#pragma once

// The dispatcher that serves the pairs of this library's own shapes: two cuboids get the
// separating-axis overlap test, the cuboid contact manifold and the one-shot queries of
// default_dispatcher_queries.hpp; everything else, in particular a
// pair with a level collider (which has neither a support map nor polygonal features), is answered
// with `Unsupported`.

#include <memory>
#include <vector>

#include "fendry3d/math.hpp"
#include "fendry3d/query/contact_manifold.hpp"
#include "fendry3d/query/contact_manifold_cuboid_cuboid.hpp"
#include "fendry3d/query/default_dispatcher_queries.hpp"
#include "fendry3d/query/query_dispatcher.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "fendry3d/shape/shape.hpp"

namespace fendry3d {

// Whether two cuboids overlap or touch (a separation of exactly 0 counts as touching): box 1's
// face axes, then box 2's, then the edge axes. A NaN separation never separates.
bool cuboid_cuboid_intersection_test(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2);

// The stateless answers of the default dispatcher, shared by every instantiation of it.
QueryResult<bool> default_intersection_test(const Pose& pos12, const Shape& shape1, const Shape& shape2);
QueryResult<float> default_distance(const Pose& pos12, const Shape& shape1, const Shape& shape2);

// Whether the default dispatcher has a manifold routine for the two shapes (both cuboids). Asked
// before anything is changed, so an unsupported pair leaves its manifolds exactly as they were.
inline bool default_supports_contact_manifold(const Shape& shape1, const Shape& shape2) {
    return shape1.shape_type() == ShapeType::Cuboid && shape2.shape_type() == ShapeType::Cuboid &&
           shape1.as_cuboid() != nullptr && shape2.as_cuboid() != nullptr;
}

// The default dispatcher over the engine's manifold records. It holds no data.
template <class ManifoldData, class ContactData>
class DefaultQueryDispatcher final : public PersistentQueryDispatcher<ManifoldData, ContactData> {
public:
    using Manifold = ContactManifold<ManifoldData, ContactData>;

    QueryResult<bool> intersection_test(const Pose& pos12, const Shape& shape1, const Shape& shape2) const override {
        return default_intersection_test(pos12, shape1, shape2);
    }

    QueryResult<float> distance(const Pose& pos12, const Shape& shape1, const Shape& shape2) const override {
        return default_distance(pos12, shape1, shape2);
    }

    QueryResult<std::optional<Contact>> contact(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                float prediction) const override {
        return default_contact(pos12, shape1, shape2, prediction);
    }

    QueryResult<ClosestPoints> closest_points(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                              float max_dist) const override {
        return default_closest_points(pos12, shape1, shape2, max_dist);
    }

    QueryResult<std::optional<ShapeCastHit>> cast_shapes(const Pose& pos12, const Vec3& vel12, const Shape& shape1,
                                                         const Shape& shape2,
                                                         const CastOptions& options) const override {
        return default_cast_shapes(pos12, vel12, shape1, shape2, options);
    }

    QueryResult<std::optional<ShapeCastHit>> cast_shapes_nonlinear(const NonlinearRigidMotion& motion1,
                                                                   const Shape& shape1,
                                                                   const NonlinearRigidMotion& motion2,
                                                                   const Shape& shape2, float start, float end,
                                                                   bool stop_at_penetration) const override {
        return default_cast_shapes_nonlinear(motion1, shape1, motion2, shape2, start, end, stop_at_penetration);
    }

    // Neither of this library's shapes is composite, so every served pair is the convex case with
    // exactly one manifold: a new pair gets it pushed (no sub-shape poses, the engine's initial
    // data, no points, zero normals, sub-shapes 0), then it is refreshed. The workspace is unused.
    QueryResult<void> contact_manifolds(const Pose& pos12, const Shape& shape1, const Shape& shape2, float prediction,
                                        std::vector<Manifold>& manifolds,
                                        std::unique_ptr<ContactManifoldsWorkspace>& /*workspace*/) const override {
        // Checked first: an unsupported pair must not be left with an empty manifold pushed, which
        // a later dispatcher of a chain would then mistake for one of its own.
        if (!default_supports_contact_manifold(shape1, shape2)) return Unsupported{};
        if (manifolds.empty()) manifolds.emplace_back();
        return contact_manifold_convex_convex(pos12, shape1, shape2, nullptr, nullptr, prediction, manifolds.front());
    }

    // Two cuboids: the cuboid manifold (the normal constraints do not apply to boxes). Any other
    // pair, in particular one with a level collider, is unsupported and the manifold untouched.
    QueryResult<void> contact_manifold_convex_convex(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                     const NormalConstraints* /*normal_constraints1*/,
                                                     const NormalConstraints* /*normal_constraints2*/,
                                                     float prediction, Manifold& manifold) const override {
        if (!default_supports_contact_manifold(shape1, shape2)) return Unsupported{};
        contact_manifold_cuboid_cuboid(pos12, *shape1.as_cuboid(), *shape2.as_cuboid(), prediction, manifold);
        return {};
    }
};

}  // namespace fendry3d
