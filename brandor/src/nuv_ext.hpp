#pragma once

// Host services on the bodies the host knows by id: putting a body to rest as a fixed body and
// bringing it back as a dynamic one, and listing the host bodies joined to a body by the world's
// joints.

#include <jni.h>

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
