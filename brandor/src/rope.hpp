#pragma once

// Ropes: chains of small cube bodies (segments), one per point the host gives, joined in order by
// links. Each link is two engine joints between neighbouring segments: a rope link that keeps the
// segment centres no farther apart than its rest length and pulls them towards it, and a damping
// link that brakes their relative linear velocity. Either end of a rope can be fastened to a host
// body or to the ground, optionally seen through a portal (a prefix pose). The upkeep recomputes
// the fastening points before every step, since a sub-level's origin moves when its blocks change.

#include "brandor/src/rope_record.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "fendry3d/math.hpp"

#include <jni.h>

#include <cstdint>
#include <optional>

namespace brandor {
class World;
}  // namespace brandor

namespace vlx_brandor {

struct CorvelSceneData;
struct PhysicsScene;

namespace rope {

// Marks a rope segment collider: bit 127 of its user data, the low 64 bits holding the rope id.
inline constexpr brandor::u128 ROPE_MARKER = static_cast<brandor::u128>(1) << 127;

// Builds a segment of rope `rope_id` at `point` for chart `chart`: a dynamic body that cannot turn,
// damped by `damping` (1/s), with one cube collider of half edge `half_size` (metres) weighing
// 0.35 kg that collides with the chart's boxes and levels but never with another segment. Inserts
// both and returns the body.
brandor::RigidBodyHandle create_rope_body(brandor::World& simulation, const fendry3d::Vec3& point,
                                          std::uint16_t chart, std::uint64_t rope_id, float damping, float half_size);

// Joins segments `first` and `second` with a link of rest length `rest_length` (metres): the rope
// link, then the damping link, both with `first` as the first body. Returns their handles.
RopeLink add_rope_joint(brandor::World& simulation, brandor::RigidBodyHandle first,
                        brandor::RigidBodyHandle second, float rest_length);

// The point the attachment joint holds the end segment to, in the joint's first-body frame: the
// anchor itself for the ground; anchor − origin in body space for a host body with a recorded
// origin; through the body's pose and the prefix into world space for a prefixed end (a body
// without a level record or origin counting origin 0). Nothing when the point cannot be found, so
// the joint keeps the frame it has.
std::optional<fendry3d::Vec3> attachment_anchor(const RopeAttachment& attachment, const CorvelSceneData& side,
                                                const brandor::World& simulation);

// The rope upkeep of one chart: refreshes the fastening points of the chart's ropes and makes loose
// every end whose joint is gone. Takes the side state and then the world for writing.
void tick(const PhysicsScene& scene);

// The clip owners of rope `rope_id`: per end, the attach body when it is a host body without a
// portal prefix whose level record belongs to the rope's chart. Reads the side state the caller
// holds.
RopeClipOwners clip_owners(const CorvelSceneData& side, std::uint64_t rope_id);

}  // namespace rope
}  // namespace vlx_brandor

extern "C" {

// Creates a rope of `count` segments at the points (x, y, z per point, metres) with cubes of half
// edge `half_size`; link 0 rests at `first_segment_length`, the others at 1 m. Both ends are loose.
// Returns the rope id, numbered from 1 in each world and never reused.
JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_createRope(JNIEnv* env, jclass host_class, jlong scene,
                                                                   jdoubleArray points, jint count,
                                                                   jdouble half_size,
                                                                   jdouble first_segment_length);

// Puts a new first segment at (x, y, z), linked to the old one at the first segment length; the old
// first link then rests at 1 m, and a start fastening is dropped.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addRopePointAtStart(JNIEnv* env, jclass host_class,
                                                                           jlong scene, jlong rope, jdouble x,
                                                                           jdouble y, jdouble z);

// Removes the first segment with its link; the new first link rests at the first segment length,
// and a start fastening is dropped. A rope of one segment is refused.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeRopePointAtStart(JNIEnv* env, jclass host_class,
                                                                              jlong scene, jlong rope);

// Removes the rope with its segments, links and fastenings.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeRope(JNIEnv* env, jclass host_class, jlong scene,
                                                                  jlong rope);

// Sets the rest length of the first link (metres), waking its two segments.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setRopeFirstSegmentLength(JNIEnv* env, jclass host_class,
                                                                                 jlong scene, jlong rope,
                                                                                 jdouble length);

// Fastens the start (or, with `at_end`, the end) to body `body` (−1 the ground) at the anchor, in the
// body's block coordinates (a world point for the ground), replacing an earlier fastening.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setRopeAttachment(JNIEnv* env, jclass host_class, jlong scene,
                                                                         jlong rope, jint body, jboolean at_end,
                                                                         jdouble anchor_x, jdouble anchor_y,
                                                                         jdouble anchor_z);

// The segment positions from the start, x, y, z each (metres).
JNIEXPORT jdoubleArray JNICALL Java_velatrix_brandor_Brandor3D_queryRope(JNIEnv* env, jclass host_class, jlong scene,
                                                                         jlong rope);

// Wakes every segment.
JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_wakeUpRope(JNIEnv* env, jclass host_class, jlong scene,
                                                                  jlong rope);

// Shows a body fastening through a portal: with `enable`, the fastening point is carried through the
// pose (x, y, z, qx, qy, qz, qw) and the end is held from the ground; without, it goes back to the
// body. Nothing for an unknown rope or an end not fastened to a host body.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_setRopePortalPrefix(JNIEnv* env, jclass host_class,
                                                                            jlong scene, jlong rope,
                                                                            jboolean at_end, jboolean enable,
                                                                            jdouble x, jdouble y, jdouble z,
                                                                            jdouble qx, jdouble qy, jdouble qz,
                                                                            jdouble qw);

// The ids of the world's ropes (every chart) whose stretched length exceeds `ratio` times their rest
// length, in ascending id order.
JNIEXPORT jlongArray JNICALL Java_velatrix_brandor_BrandorExt_overstretchedRopes(JNIEnv* env, jclass host_class,
                                                                                 jlong scene, jdouble ratio);

// The rope ends fastened to body `body`: rope id × 2 for a start, rope id × 2 + 1 for an end, in
// ascending rope id order.
JNIEXPORT jlongArray JNICALL Java_velatrix_brandor_BrandorExt_ropesAttachedToCorvelBody(JNIEnv* env,
                                                                                        jclass host_class,
                                                                                        jlong scene, jint body);

// Moves every segment of the rope, with its linear velocity, by the rigid transform (x, y, z, qx,
// qy, qz, qw) and gives the rope to the chart of `target_scene` (0: this scene's). Nothing for an
// unknown rope.
JNIEXPORT void JNICALL Java_velatrix_brandor_BrandorExt_remapRope(JNIEnv* env, jclass host_class, jlong scene,
                                                                  jlong rope, jlong target_scene, jdouble x,
                                                                  jdouble y, jdouble z, jdouble qx, jdouble qy,
                                                                  jdouble qz, jdouble qw);

}  // extern "C"
