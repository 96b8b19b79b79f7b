/*
 * Forwards each query with unchanged arguments to one dispatcher and, if that one has no routine
 * for the pair, to the other. The chain is itself a persistent dispatcher, so chains can be nested
 * to try more than two in order. It holds nothing but the two pointers and changes nothing of its
 * own in a query, so concurrent use rests on the two members. What decides the fallback is whether
 * a query was supported, not what it found.
 */
#pragma once

// Two dispatchers asked in turn: every query goes to the first, and only when the first answers
// `Unsupported` to the second. The library chains its level dispatcher in front of the default one
// this way, so level pairs are served by the former and everything else falls through.

#include <memory>
#include <utility>
#include <vector>

#include "fendry3d/math.hpp"
#include "fendry3d/panic.hpp"
#include "fendry3d/query/query_dispatcher.hpp"
#include "fendry3d/shape/shape.hpp"

namespace fendry3d {

// The chain (first, second). An unsupported answer leaves every argument untouched, so the second
// dispatcher sees the pair exactly as the first one found it.
template <class ManifoldData, class ContactData>
class QueryDispatcherChain final : public PersistentQueryDispatcher<ManifoldData, ContactData> {
public:
    using Dispatcher = PersistentQueryDispatcher<ManifoldData, ContactData>;
    using Manifold = ContactManifold<ManifoldData, ContactData>;

    // Both members are required; a null one stops with "null dispatcher in a dispatcher chain".
    QueryDispatcherChain(std::shared_ptr<const Dispatcher> first, std::shared_ptr<const Dispatcher> second)
        : first_(std::move(first)), second_(std::move(second)) {
        // The members are tested rather than the parameters, which have been moved from by now and
        // are null. The queries rely on this check and dereference both pointers without testing
        // them.
        if (first_ == nullptr || second_ == nullptr) panic("null dispatcher in a dispatcher chain");
    }

    // The reference is borrowed: it stays valid while the chain, or another owner of the same
    // dispatcher, is alive.
    const Dispatcher& first() const { return *first_; }
    const Dispatcher& second() const { return *second_; }

    // An answer of false is still an answer. If the first dispatcher finds the shapes apart, the
    // second is not asked, so the two never vote on a pair both of them support.
    QueryResult<bool> intersection_test(const Pose& pos12, const Shape& shape1, const Shape& shape2) const override {
        QueryResult<bool> answer = first_->intersection_test(pos12, shape1, shape2);
        if (answer.is_ok()) return answer;
        return second_->intersection_test(pos12, shape1, shape2);
    }

    // A distance of 0 is a valid result for overlapping shapes and ends the search like any other
    // value.
    QueryResult<float> distance(const Pose& pos12, const Shape& shape1, const Shape& shape2) const override {
        QueryResult<float> answer = first_->distance(pos12, shape1, shape2);
        if (answer.is_ok()) return answer;
        return second_->distance(pos12, shape1, shape2);
    }

    // There are two levels of emptiness here. An empty optional inside a supported answer means no
    // contact within the prediction distance and is returned as it is; only an unsupported answer
    // moves on. Testing the inner optional instead would ask the second dispatcher about each
    // separated pair.
    QueryResult<std::optional<Contact>> contact(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                float prediction) const override {
        QueryResult<std::optional<Contact>> answer = first_->contact(pos12, shape1, shape2, prediction);
        if (answer.is_ok()) return answer;
        return second_->contact(pos12, shape1, shape2, prediction);
    }

    QueryResult<ClosestPoints> closest_points(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                              float max_dist) const override {
        QueryResult<ClosestPoints> answer = first_->closest_points(pos12, shape1, shape2, max_dist);
        if (answer.is_ok()) return answer;
        // The second answer is returned without a test, so a pair that neither dispatcher serves
        // comes back as Unsupported to the caller.
        return second_->closest_points(pos12, shape1, shape2, max_dist);
    }

    QueryResult<std::optional<ShapeCastHit>> cast_shapes(const Pose& pos12, const Vec3& vel12, const Shape& shape1,
                                                         const Shape& shape2,
                                                         const CastOptions& options) const override {
        QueryResult<std::optional<ShapeCastHit>> answer = first_->cast_shapes(pos12, vel12, shape1, shape2, options);
        // A cast that misses is a supported answer holding an empty optional, so a miss is final
        // too.
        if (answer.is_ok()) return answer;
        return second_->cast_shapes(pos12, vel12, shape1, shape2, options);
    }

    // Both motions and the time interval reach the second dispatcher as given; the first one's
    // attempt does not shorten the interval.
    QueryResult<std::optional<ShapeCastHit>> cast_shapes_nonlinear(const NonlinearRigidMotion& motion1,
                                                                   const Shape& shape1,
                                                                   const NonlinearRigidMotion& motion2,
                                                                   const Shape& shape2, float start, float end,
                                                                   bool stop_at_penetration) const override {
        QueryResult<std::optional<ShapeCastHit>> answer =
            first_->cast_shapes_nonlinear(motion1, shape1, motion2, shape2, start, end, stop_at_penetration);
        if (answer.is_ok()) return answer;
        return second_->cast_shapes_nonlinear(motion1, shape1, motion2, shape2, start, end, stop_at_penetration);
    }

    QueryResult<void> contact_manifolds(const Pose& pos12, const Shape& shape1, const Shape& shape2, float prediction,
                                        std::vector<Manifold>& manifolds,
                                        std::unique_ptr<ContactManifoldsWorkspace>& workspace) const override {
        // The results are written into manifolds and workspace, so only success is left to report,
        // and the empty braces build a successful answer. Returning here also matters for the
        // data: asking the second dispatcher after a success would update the same manifolds
        // twice.
        if (first_->contact_manifolds(pos12, shape1, shape2, prediction, manifolds, workspace).is_ok()) return {};
        return second_->contact_manifolds(pos12, shape1, shape2, prediction, manifolds, workspace);
    }

    // The order of the dispatchers is the same as in contact_manifolds, so if both support a pair
    // the first one serves it through either entry point. Null normal constraints are passed on as
    // they are.
    QueryResult<void> contact_manifold_convex_convex(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                     const NormalConstraints* normal_constraints1,
                                                     const NormalConstraints* normal_constraints2,
                                                     float prediction, Manifold& manifold) const override {
        if (first_
                ->contact_manifold_convex_convex(pos12, shape1, shape2, normal_constraints1, normal_constraints2,
                                                 prediction, manifold)
                .is_ok())
            return {};
        return second_->contact_manifold_convex_convex(pos12, shape1, shape2, normal_constraints1,
                                                       normal_constraints2, prediction, manifold);
    }

private:
    // Ownership is shared, so one dispatcher can serve in several chains at once. The pointers are
    // to const, which limits the chain to the const operations.
    std::shared_ptr<const Dispatcher> first_;
    std::shared_ptr<const Dispatcher> second_;
};

}  // namespace fendry3d
