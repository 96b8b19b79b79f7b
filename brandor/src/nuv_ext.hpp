#pragma once

// Host services on the bodies the host knows by id: putting a body to rest as a fixed body and
// bringing it back as a dynamic one, and listing the host bodies joined to a body by the world's
// joints.

#include "fendry3d/shape/shape.hpp"

#include <jni.h>

#include <span>

namespace vlx_brandor::nuv_ext {

// Whether `shape` is one of the cuboids of a portal rim: the process-wide set of rim shapes, by the
// shape's identity (the address of the shared shape object). Safe from any thread.
bool is_portal_rim_shape(const fendry3d::Shape* shape);

// Adds the identities of a rim's cuboids to the set of rim shapes, and takes them out again.
void add_portal_rim_shapes(std::span<const fendry3d::Shape* const> shapes);
void remove_portal_rim_shapes(std::span<const fendry3d::Shape* const> shapes);

}  // namespace vlx_brandor::nuv_ext

extern "C" {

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
