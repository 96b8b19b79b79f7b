#pragma once

// The library's portal tools and body services on the bodies the host knows by id: portal rims
// (kinematic frames of four bars that chosen bodies pass through), body-pair exclusion, clip
// regions (boxes in which a body's contacts are neutralised), putting a body to rest as a fixed
// body and bringing it back, and listing the host bodies joined to a body by the world's joints.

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
class RigidBodySet;
class World;
}

namespace vlx_brandor {

struct CorvelSceneData;

// Moves every anchored clip region of the bodies listed as having them to its anchor body's current
// pose. Regions whose anchor body is gone, and bodies without a level record, are skipped.
void refresh_anchored_clip_regions(CorvelSceneData& side, const brandor::RigidBodySet& bodies);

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

// Whether `shape` is one of the bars of a portal rim, by the identity of the shape object. A rim
// holds its bars while they are listed, so a listed identity is never that of another shape.
bool is_portal_rim_shape(const fendry3d::Shape* shape);

// Lists the identities of a rim's bars, and takes them out again; the caller keeps the shapes
// alive while they are listed.
void add_portal_rim_shapes(std::span<const fendry3d::Shape* const> shapes);
void remove_portal_rim_shapes(std::span<const fendry3d::Shape* const> shapes);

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
