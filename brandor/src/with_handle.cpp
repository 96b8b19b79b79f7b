/*
 * Turns failures into host exceptions and carries scene handles, poses and arrays across the JNI
 * boundary. The helpers report failure by a panic, sometimes with a host exception still pending,
 * and the two throwing functions clear that exception before raising their own. Array helpers
 * check the size first, then copy, then check the host call. Poses are narrowed to single
 * precision before they are judged, so the limits apply to the values the engine receives. A
 * per-thread depth counter records whether host callback code is running.
 */
#include "brandor/src/with_handle.hpp"

#include "brandor/src/live_scenes.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace vlx_brandor {

namespace {

constexpr std::string_view PANIC_PREFIX = "Brandor native panic: ";

// Fails unless `array` is non-null and holds at least `count` elements.
void check_array(JNIEnv* env, jarray array, std::size_t count, std::string_view what) {
    if (array == nullptr) fendry3d::panic(std::string(what) + " array is null");
    // Callers cast the count to the signed 32-bit `jsize`, so one above 2147483647 has to be
    // refused before it could turn negative.
    if (count > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
        fendry3d::panic(std::string(what) + " array length is out of range");
    }
    const jsize length = env->GetArrayLength(array);
    if (env->ExceptionCheck()) fendry3d::panic(std::string(what) + " array could not be read");
    // Only a shortfall fails: with a count of 4, an array of 6 passes and its last two elements
    // are ignored.
    if (static_cast<std::size_t>(length) < count) {
        fendry3d::panic(std::string(what) + " array too short: needs " + std::to_string(count) + " values, has " +
                        std::to_string(length));
    }
}

// Fails when the last host call left an exception pending.
void check_host_call(JNIEnv* env, std::string_view failure) {
    if (env->ExceptionCheck()) fendry3d::panic(failure);
}

jsize host_length(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
        fendry3d::panic("host array length is out of range");
    }
    return static_cast<jsize>(count);
}

}  // namespace

void throw_on_panic(JNIEnv* env, std::optional<std::string_view> text) noexcept {
    if (env->ExceptionCheck()) env->ExceptionClear();
    const jclass runtime_exception = env->FindClass("java/lang/RuntimeException");
    if (runtime_exception == nullptr) return;  // FindClass left its own exception pending
    // Building the text can run out of memory, and an exception leaving this noexcept function
    // would end the process; the fallback passes a literal and allocates nothing here.
    try {
        std::string message(PANIC_PREFIX);
        message += text.has_value() ? *text : std::string_view("unknown panic");
        env->ThrowNew(runtime_exception, message.c_str());
    } catch (...) {
        env->ThrowNew(runtime_exception, "Brandor native panic: unknown panic");
    }
    env->DeleteLocalRef(runtime_exception);
}

// Copies of the exception share one global reference, which goes when the last copy does. The
// deleter uses `env`, which is valid only on its own thread, so that last copy must die there.
HostCallbackError::HostCallbackError(JNIEnv* env, const std::string& message, jthrowable cause)
    : std::runtime_error(message),
      cause_(cause, [env](jobject global) {
          // A shared_ptr built from a null pointer and a deleter still runs the deleter, hence the
          // check.
          if (global != nullptr) env->DeleteGlobalRef(global);
      }) {}

void throw_with_cause(JNIEnv* env, const HostCallbackError& failure) noexcept {
    if (failure.cause() == nullptr) {
        throw_on_panic(env, std::string_view(failure.what()));
        return;
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    const jclass runtime_exception = env->FindClass("java/lang/RuntimeException");
    if (runtime_exception == nullptr) return;  // FindClass left its own exception pending
    const jmethodID constructor =
        env->GetMethodID(runtime_exception, "<init>", "(Ljava/lang/String;Ljava/lang/Throwable;)V");
    // Each later step runs only if the one before gave a result and left nothing pending. A
    // failure at any of them leaves `thrown` null or an exception pending, and so ends in the
    // fallback that throws without a cause.
    jstring message = nullptr;
    if (constructor != nullptr && !env->ExceptionCheck()) {
        try {
            message = env->NewStringUTF((std::string(PANIC_PREFIX) + failure.what()).c_str());
        } catch (...) {
            message = nullptr;
        }
    }
    jobject thrown = nullptr;
    if (message != nullptr && !env->ExceptionCheck()) {
        thrown = env->NewObject(runtime_exception, constructor, message, failure.cause());
    }
    if (thrown != nullptr && !env->ExceptionCheck()) {
        env->Throw(static_cast<jthrowable>(thrown));
    } else {
        // This clears whatever the failed step left pending, so the text still reaches the host
        // even though the cause is lost.
        throw_on_panic(env, std::string_view(failure.what()));
    }
    // Deleting local references is among the few JNI calls allowed while an exception is pending,
    // as one is here after the throw.
    if (thrown != nullptr) env->DeleteLocalRef(thrown);
    if (message != nullptr) env->DeleteLocalRef(message);
    env->DeleteLocalRef(runtime_exception);
}

namespace {

// How deeply this thread is inside host callbacks.
thread_local int HOST_CALLBACK_DEPTH = 0;

}  // namespace

// A count rather than a flag lets scopes nest: two take the depth to 2, and ending the inner one
// leaves 1, still active.
HostCallbackScope::HostCallbackScope() { ++HOST_CALLBACK_DEPTH; }

HostCallbackScope::~HostCallbackScope() { --HOST_CALLBACK_DEPTH; }

bool HostCallbackScope::active() { return HOST_CALLBACK_DEPTH > 0; }

std::shared_ptr<PhysicsScene> scene_from_handle(jlong handle) {
    if (handle == 0) fendry3d::panic("null scene handle");
    // The handle serves as a look-up key and is not dereferenced, so a stale value ends in the
    // panic below.
    std::shared_ptr<PhysicsScene> scene = LIVE_SCENES.find(static_cast<std::uint64_t>(handle));
    if (scene == nullptr) fendry3d::panic("invalid scene handle");
    return scene;
}

void read_doubles(JNIEnv* env, jdoubleArray array, std::span<double> out, std::string_view what) {
    check_array(env, array, out.size(), what);
    env->GetDoubleArrayRegion(array, 0, static_cast<jsize>(out.size()), out.data());
    check_host_call(env, std::string(what) + " array could not be read");
}

void read_ints(JNIEnv* env, jintArray array, std::span<jint> out, std::string_view what) {
    check_array(env, array, out.size(), what);
    env->GetIntArrayRegion(array, 0, static_cast<jsize>(out.size()), out.data());
    check_host_call(env, std::string(what) + " array could not be read");
}

// The vector is allocated after the check, so a count the array cannot meet costs no memory.
std::vector<double> read_double_vector(JNIEnv* env, jdoubleArray array, std::size_t count, std::string_view what) {
    check_array(env, array, count, what);
    std::vector<double> values(count);
    env->GetDoubleArrayRegion(array, 0, static_cast<jsize>(count), values.data());
    check_host_call(env, std::string(what) + " array could not be read");
    return values;
}

// Elements past `values.size()` keep what the host had there.
void write_doubles(JNIEnv* env, jdoubleArray array, std::span<const double> values, std::string_view what) {
    check_array(env, array, values.size(), what);
    env->SetDoubleArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    check_host_call(env, std::string(what) + " array could not be written");
}

// Returns a local reference, which lasts until the native frame ends unless deleted sooner. A
// failed allocation leaves the host's own error pending while the panic travels up to the export.
jdoubleArray new_double_array(JNIEnv* env, std::span<const double> values) {
    const jsize length = host_length(values.size());
    jdoubleArray array = env->NewDoubleArray(length);
    if (array == nullptr || env->ExceptionCheck()) fendry3d::panic("host array could not be created");
    env->SetDoubleArrayRegion(array, 0, length, values.data());
    check_host_call(env, "host array could not be written");
    return array;
}

jintArray new_int_array(JNIEnv* env, std::span<const jint> values) {
    const jsize length = host_length(values.size());
    jintArray array = env->NewIntArray(length);
    if (array == nullptr || env->ExceptionCheck()) fendry3d::panic("host array could not be created");
    env->SetIntArrayRegion(array, 0, length, values.data());
    check_host_call(env, "host array could not be written");
    return array;
}

jlongArray new_long_array(JNIEnv* env, std::span<const jlong> values) {
    const jsize length = host_length(values.size());
    jlongArray array = env->NewLongArray(length);
    if (array == nullptr || env->ExceptionCheck()) fendry3d::panic("host array could not be created");
    env->SetLongArrayRegion(array, 0, length, values.data());
    check_host_call(env, "host array could not be written");
    return array;
}

namespace {

// The host pose narrowed to f32, unchecked.
fendry3d::Pose narrow_pose(double x, double y, double z, double qx, double qy, double qz, double qw) {
    // The pose takes its rotation first, whereas the host gives the translation first.
    return {fendry3d::Quat{to_f32(qx), to_f32(qy), to_f32(qz), to_f32(qw)},
            fendry3d::Vec3{to_f32(x), to_f32(y), to_f32(z)}};
}

std::optional<std::string_view> pose_fault(const fendry3d::Pose& pose) {
    if (!pose.is_finite()) return "pose must be finite";
    const float length_squared = pose.rotation.norm_squared();
    // Written as a negated comparison so that NaN would fail too. A quaternion of (0, 0, 0, 1e-20)
    // has a squared length near 1e-40, below the smallest normal float of about 1.18e-38, and is
    // refused.
    if (!(length_squared >= std::numeric_limits<float>::min())) return "rotation quaternion must not have zero length";
    // A rotation by q scales lengths by |q|²: a long quaternion would carry a body's shape beyond
    // what single precision holds.
    constexpr float longest_squared = static_cast<float>(host_ranges::QUATERNION_LENGTH_LIMIT *
                                                         host_ranges::QUATERNION_LENGTH_LIMIT);
    // Finite components can still overflow when squared: 1e20 gives 1e40, which becomes infinity
    // in single precision and is refused here.
    if (!(length_squared <= longest_squared)) return "rotation quaternion is too long";
    const fendry3d::Vec3& t = pose.translation;
    for (const float component : {t.x, t.y, t.z}) {
        if (!host_ranges::POSITION.contains(static_cast<double>(component))) return host_ranges::POSITION.refusal;
    }
    return std::nullopt;
}

}  // namespace

// Checks the narrowed pose, since a finite double may lie beyond what an f32 holds. The quaternion
// is returned without being normalised.
fendry3d::Pose host_pose(double x, double y, double z, double qx, double qy, double qz, double qw) {
    const fendry3d::Pose pose = narrow_pose(x, y, z, qx, qy, qz, qw);
    if (const std::optional<std::string_view> fault = pose_fault(pose)) fendry3d::panic(*fault);
    return pose;
}

// Shares both steps with `host_pose`, so the two cannot disagree, but hands the reason back
// instead of panicking.
std::optional<std::string_view> host_pose_fault(double x, double y, double z, double qx, double qy, double qz, double qw) {
    return pose_fault(narrow_pose(x, y, z, qx, qy, qz, qw));
}

}  // namespace vlx_brandor
