#pragma once

// The library's portal tools and body services on the bodies the host knows by id: portal rims
// (kinematic frames of four bars that chosen bodies pass through), body-pair exclusion, clip
// regions (boxes in which a body's contacts are neutralised), image colliders that repeat a
// sub-level's blocks on the other side of a portal with their prefixes and anchors, parent frames,
// putting a body to rest as a fixed body and bringing it back, and listing the host bodies joined to
// a body by the world's joints.
//
// Portal diagnostics go to standard error, one line per call, prefixed "[nuv-natives]".

#include "brandor/src/clip_region.hpp"
#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"
#include "fendry3d/shape/shape.hpp"

#include <jni.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brandor {
class World;
}

namespace vlx_brandor {

struct CorvelSceneData;

// The host's id of an image collider: the arena index in the high 32 bits, the generation in the
// low 32.
inline jlong image_collider_id(brandor::ColliderHandle handle) {
    return static_cast<jlong>(static_cast<std::uint64_t>(handle.id.index) << 32 |
                              static_cast<std::uint64_t>(handle.id.generation));
}

// The collider handle of an image-collider id.
inline brandor::ColliderHandle image_collider_handle(jlong id) {
    const auto bits = static_cast<std::uint64_t>(id);
    return brandor::ColliderHandle::from_raw_parts(static_cast<std::uint32_t>(bits >> 32),
                                                   static_cast<std::uint32_t>(bits));
}

// The host's shift (x, y, z) and rotation (qx, qy, qz, qw) as a pose with the rotation divided by its
// length, all narrowed to 32-bit floats; absent for the values a body's pose is refused for (not
// finite, out of reach, or a rotation too short or too long to normalise in single precision:
// normalising would give NaN, which contacts would spread to every body they touch).
std::optional<fendry3d::Pose> portal_pose(double x, double y, double z, double qx, double qy, double qz, double qw);

// Takes every rim of scene `scene_handle` out of the rim tables and removes their bodies, with their
// colliders, from `simulation`. Run when the scene is disposed, holding the world but no rim table.
void remove_scene_rims(std::uint64_t scene_handle, brandor::World& simulation);

}  // namespace vlx_brandor

// What the step's contact-pair filter, its solver-contact hook and the level dispatcher ask of the
// portal tools. Safe from any thread.
namespace vlx_brandor::nuv_ext {

// The regions of a host double array, or nothing when the array is null, cannot be read or holds a
// value that is not finite; no host exception is left pending.
std::optional<std::vector<NuvClipRegion>> read_clip_regions(JNIEnv* env, jdoubleArray array);

// Whether two bodies of world `world_serial` may touch: false exactly when one is a portal rim's
// body and the other passes through that rim. Colliders without a body always may.
bool portal_rim_contact_allowed(std::uint64_t world_serial, std::optional<brandor::RigidBodyHandle> body1,
                                std::optional<brandor::RigidBodyHandle> body2);

// Whether `shape` is one of the bars of a portal rim, by the shape's identity number.
bool is_portal_rim_shape(const fendry3d::Shape& shape);

// Lists the identity numbers of a rim's bars, and takes them out again.
void add_portal_rim_shapes(std::span<const std::uint64_t> identities);
void remove_portal_rim_shapes(std::span<const std::uint64_t> identities);

}  // namespace vlx_brandor::nuv_ext

extern "C" {

// ---- Portal rims, pair exclusion and clip regions ----

// Creates a portal rim: a kinematic body at the identity pose with four bars framing an opening `a`
// wide (body X) and `b` high (body Z), the bars `c` thick and `2 d` deep (body Y), in the chart's
// collision group. Returns the rim id (−2, −3, … across the process), or −1 without using an id when
// a size is not a finite number above 0 or the scene handle is 0.
JNIEXPORT jint JNICALL Java_velatrix_brandor_BrandorExt_createPortalRim(JNIEnv* env, jclass host_class, jlong scene,
                                                                        jdouble a, jdouble b, jdouble c, jdouble d);

// Places rim `rim_id`: the first call teleports it there, every call makes it the pose the rim moves
// to over the next step. An unknown rim, a rotation that is zero or not finite, or a translation that
// is not finite: nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setPortalRimTransform(JNIEnv* env, jclass host_class,
                                                                              jlong scene, jint rim_id, jdouble x,
                                                                              jdouble y, jdouble z, jdouble qx,
                                                                              jdouble qy, jdouble qz, jdouble qw);

// Removes rim `rim_id` with its body and bars; an unknown rim does nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_removePortalRim(JNIEnv* env, jclass host_class, jlong scene,
                                                                        jint rim_id);

// With two host body ids (both ≥ 0), keeps the two bodies from colliding (`exclude`) or lets them
// collide again. With a rim id (negative) and a host body id in either order, lets the body pass
// through the rim's bars or makes it collide with them again. Equal ids, two rim ids, unknown
// bodies and unknown rims: nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setBodyPairExclusion(JNIEnv* env, jclass host_class,
                                                                             jlong scene, jint a, jint b,
                                                                             jboolean exclude);

// Replaces the clip regions of body `body_id` (a sub-level or contraption) with `regions` (records
// of 16 or 14 doubles). A null array or a value that is not finite: nothing. A body without a level
// record is named on standard error.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setClipRegions(JNIEnv* env, jclass host_class, jlong scene,
                                                                       jint body_id, jdoubleArray regions);

// Gives image collider `image_collider_id` of body `body_id` its own clip regions, used in place of
// the body's; an empty array makes it use the body's again. A null array, a value that is not finite,
// a negative id or a body without a level record: nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setImageClipRegions(JNIEnv* env, jclass host_class,
                                                                            jlong scene, jint body_id,
                                                                            jlong image_collider_id,
                                                                            jdoubleArray regions);

// Sets clip regions given in the frame of body `anchor_body_id`, moved with that body before every
// step: as the body's own regions when `collider_id` is negative, else as that collider's. A null
// array, a value that is not finite, a negative id, an unknown anchor or a body without a level
// record: nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setAnchoredClipRegions(JNIEnv* env, jclass host_class,
                                                                               jlong scene, jint body_id,
                                                                               jlong collider_id, jint anchor_body_id,
                                                                               jdoubleArray regions);

// ---- Image colliders and parent frames ----

// Gives sub-level `id` an image collider: a copy of its level collider (in this scene's chart) on its
// own body, behind the portal prefix shift (metres) and rotation (divided by its length). Returns the
// image's id, or -1 for a scene handle of 0, a negative id, a body without a level record (with the
// line "createImageCollider MISS: body {id} unknown"), a record whose collider is not a level
// collider, or a shift and rotation that would not make a pose (as a body's pose would be refused).
JNIEXPORT jlong JNICALL Java_velatrix_brandor_BrandorExt_createImageCollider(JNIEnv* env, jclass host_class,
                                                                             jlong scene, jint id, jdouble shift_x,
                                                                             jdouble shift_y, jdouble shift_z,
                                                                             jdouble qx, jdouble qy, jdouble qz,
                                                                             jdouble qw);

// Removes image collider `image_id` of body `id` with its anchor, waking the body. Nothing when the
// collider is not one of that body's image colliders.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_removeImageCollider(JNIEnv* env, jclass host_class,
                                                                            jlong scene, jint id, jlong image_id);

// Sets the portal prefix of an image collider (translation in metres, rotation divided by its
// length) and moves the image there at once; an anchored image takes its prefix from the anchor
// again at the next step. Nothing for an id that names no image collider or for numbers that
// createImageCollider refuses.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setImagePrefix(JNIEnv* env, jclass host_class, jlong scene,
                                                                       jlong image_id, jdouble x, jdouble y,
                                                                       jdouble z, jdouble qx, jdouble qy, jdouble qz,
                                                                       jdouble qw);

// Ties an image collider's prefix to body `anchor_id` before every step, with the offset shift and
// rotation: mode 1 carries the offset with the anchor, any other mode composes it with the anchor's
// inverse. A negative or unknown anchor unties the image, which keeps its last prefix and stands
// still. Nothing for an id that names no image collider, or for an anchor with an offset that
// createImageCollider would refuse.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setImageAnchor(JNIEnv* env, jclass host_class, jlong scene,
                                                                       jlong image_id, jint anchor_id, jint mode,
                                                                       jdouble shift_x, jdouble shift_y,
                                                                       jdouble shift_z, jdouble qx, jdouble qy,
                                                                       jdouble qz, jdouble qw);

// Puts the level of body `id` into portal frame `frame` (its 32 bits; 0 for none): sub-levels in two
// different non-zero frames never collide. False when the body has no level record.
JNIEXPORT jboolean JNICALL Java_velatrix_brandor_BrandorExt_setParentFrame(JNIEnv* env, jclass host_class,
                                                                           jlong scene, jint id, jint frame);

// ---- Dormancy and connected bodies ----

// The host ids (ascending) of every host body joined to body `id`, directly or through other bodies,
// by the world's joints (the ground body never carries a connection). With `rigid_only`, only joints
// between two host bodies that lock at least one angular axis count. A scene handle of 0, a negative
// id or an id without a body gives an empty array.
JNIEXPORT jintArray JNICALL Java_velatrix_brandor_BrandorExt_connectedCorvelBodyIds(JNIEnv* env, jclass host_class,
                                                                                     jlong scene, jint id,
                                                                                     jboolean rigid_only);

// Makes body `id` fixed with zero velocities (dormant), or dynamic again and woken (not dormant). A
// body already of the wanted type, a scene handle of 0, a negative id or an id without a body: nothing.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setBodyDormant(JNIEnv* env, jclass host_class, jlong scene,
                                                                       jint id, jboolean dormant);

}  // extern "C"
