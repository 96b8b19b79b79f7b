#pragma once

// The operation tables through which pair queries between two shapes are asked. A dispatcher looks
// at the kinds of the two shapes and runs the routine written for that pair of kinds, or answers
// `Unsupported`. The engine holds one persistent dispatcher (a chain of the library's level
// dispatcher and the default one) and asks it from the pool threads, so every operation is const
// and must be safe to call concurrently.
//
// Throughout, pos12 is the pose of shape 2 in shape 1's frame.

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "fendry3d/math.hpp"
#include "fendry3d/panic.hpp"
#include "fendry3d/query/closest_points.hpp"
#include "fendry3d/query/contact.hpp"
#include "fendry3d/query/contact_manifold.hpp"
#include "fendry3d/query/nonlinear_rigid_motion.hpp"
#include "fendry3d/query/shape_cast_hit.hpp"
#include "fendry3d/shape/shape.hpp"

namespace fendry3d {

// The failure of a query that no routine serves for the two shapes given. It is the only failure
// of the dispatchers, and a query that answers it has left all of its arguments untouched.
struct Unsupported {
    static constexpr std::string_view MESSAGE = "query not supported between these shapes";

    constexpr std::string_view message() const { return MESSAGE; }
    constexpr bool operator==(const Unsupported&) const = default;
};

// The printed form of the failure.
inline std::string_view to_string(const Unsupported&) { return "Unsupported"; }
inline std::ostream& operator<<(std::ostream& out, const Unsupported& u) { return out << to_string(u); }

// The answer of a query: its result, or `Unsupported`.
template <class T>
class [[nodiscard]] QueryResult {
public:
    QueryResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit, so routines return values directly
    QueryResult(Unsupported) {}                         // NOLINT: implicit, so routines return `Unsupported{}`

    bool is_ok() const { return value_.has_value(); }
    bool is_unsupported() const { return !value_.has_value(); }
    explicit operator bool() const { return is_ok(); }

    // The result; asking an unsupported answer for one stops with the failure's message.
    const T& value() const {
        if (!value_) panic(Unsupported::MESSAGE);
        return *value_;
    }
    // The result, or `fallback` when the query was unsupported.
    T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

private:
    std::optional<T> value_;
};

// The answer of a query that yields nothing but its success, such as a manifold update.
template <>
class [[nodiscard]] QueryResult<void> {
public:
    QueryResult() = default;
    QueryResult(Unsupported) : ok_(false) {}  // NOLINT: implicit, so routines return `Unsupported{}`

    bool is_ok() const { return ok_; }
    bool is_unsupported() const { return !ok_; }
    explicit operator bool() const { return ok_; }

private:
    bool ok_ = true;
};

// Scratch storage a dispatcher may keep per contact pair between steps (the boxed workspace of the
// pair). The default dispatcher needs none; routines for composite shapes would derive from this.
class ContactManifoldsWorkspace {
public:
    virtual ~ContactManifoldsWorkspace() = default;
};

// A restriction on the contact normals a shape may produce (for shapes such as meshes whose
// interior edges must not push). No shape of this library has one; manifold routines receive null.
class NormalConstraints {
public:
    virtual ~NormalConstraints() = default;
};

// The queries between two shapes that keep no state between calls.
class QueryDispatcher {
public:
    virtual ~QueryDispatcher() = default;

    // Whether the two shapes overlap or touch.
    virtual QueryResult<bool> intersection_test(const Pose& pos12, const Shape& shape1, const Shape& shape2) const = 0;
    // The distance between the two shapes, metres; 0 when they overlap.
    virtual QueryResult<float> distance(const Pose& pos12, const Shape& shape1, const Shape& shape2) const = 0;
    // The deepest contact of the two shapes within `prediction` metres; nothing when they are
    // farther apart.
    virtual QueryResult<std::optional<Contact>> contact(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                        float prediction) const = 0;
    // The closest points of the two shapes within `max_dist` metres.
    virtual QueryResult<ClosestPoints> closest_points(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                      float max_dist) const = 0;
    // The linear cast of shape 2 moving at `vel12` (shape 1's frame, metres per second) relative to
    // shape 1.
    virtual QueryResult<std::optional<ShapeCastHit>> cast_shapes(const Pose& pos12, const Vec3& vel12,
                                                                 const Shape& shape1, const Shape& shape2,
                                                                 const CastOptions& options) const = 0;
    // The first impact of the two shapes, each following its motion, within [start, end] seconds.
    // With `stop_at_penetration` the cast stops on the first overlap, even one at the start.
    virtual QueryResult<std::optional<ShapeCastHit>> cast_shapes_nonlinear(const NonlinearRigidMotion& motion1,
                                                                           const Shape& shape1,
                                                                           const NonlinearRigidMotion& motion2,
                                                                           const Shape& shape2, float start,
                                                                           float end,
                                                                           bool stop_at_penetration) const = 0;
};

// The queries that update the persistent contact manifolds of a pair, on top of the one-shot ones.
// `ManifoldData` and `ContactData` are the engine's per-manifold and per-contact records; a new
// manifold starts with a default-constructed `ManifoldData`.
template <class ManifoldData, class ContactData>
class PersistentQueryDispatcher : public QueryDispatcher {
public:
    using Manifold = ContactManifold<ManifoldData, ContactData>;

    // Updates the pair's manifolds in place: pushes the manifolds a new pair needs and refreshes
    // them, keeping the contacts' engine data where the same features still touch. `prediction`
    // (metres) is the distance within which contacts are produced before the shapes touch.
    virtual QueryResult<void> contact_manifolds(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                float prediction, std::vector<Manifold>& manifolds,
                                                std::unique_ptr<ContactManifoldsWorkspace>& workspace) const = 0;

    // Updates one manifold of two convex shapes in place. The normal constraints may be null.
    virtual QueryResult<void> contact_manifold_convex_convex(const Pose& pos12, const Shape& shape1,
                                                             const Shape& shape2,
                                                             const NormalConstraints* normal_constraints1,
                                                             const NormalConstraints* normal_constraints2,
                                                             float prediction, Manifold& manifold) const = 0;
};

}  // namespace fendry3d
