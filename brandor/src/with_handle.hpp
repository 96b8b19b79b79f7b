#pragma once

// The frame every exported method follows: finding the scene from its handle, converting host
// numbers, reading and writing host arrays, and turning every failure into the host's exception.

#include "brandor/src/host_ranges.hpp"
#include "fendry3d/math.hpp"
#include "fendry3d/panic.hpp"

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vlx_brandor {

struct PhysicsScene;

// Throws java/lang/RuntimeException "Brandor native panic: {text}" ("unknown panic" in place of
// the text when the failure carries none). A host exception already pending, such as the one a
// failed array access leaves, is cleared first, since the host may not be called with one pending.
// A failure of the throw itself is ignored.
void throw_on_panic(JNIEnv* env, std::optional<std::string_view> text) noexcept;

// A failure of the host inside a host callback, raised by the export once the step that met it has
// run to its end: its text, and the host's exception (a global reference, or null when the host
// threw nothing), which becomes the cause of the export's exception.
class HostCallbackError : public std::runtime_error {
public:
    // Takes over `cause`, a global reference made through `env` on this thread, or null.
    HostCallbackError(JNIEnv* env, const std::string& message, jthrowable cause);

    // The host's exception, or null.
    jthrowable cause() const { return static_cast<jthrowable>(cause_.get()); }

private:
    std::shared_ptr<_jobject> cause_;
};

// Throws java/lang/RuntimeException "Brandor native panic: {text}" with the failure's cause, or as
// `throw_on_panic` does when the host cannot build it.
void throw_with_cause(JNIEnv* env, const HostCallbackError& failure) noexcept;

// Marks this thread as running host code called back from inside a step (which holds the
// library's locks) while it lives: every export called meanwhile fails at once.
class HostCallbackScope {
public:
    HostCallbackScope();
    ~HostCallbackScope();
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

    // Whether this thread is inside a host callback.
    static bool active();
};

// The failure of an export called from inside a host callback.
inline constexpr const char* CALLED_FROM_CALLBACK = "called from inside a host callback";

// Runs the work of an export. Any failure (the library's panics, any other C++ exception, or one
// that carries no text) becomes the host exception, and the export then returns a zero value
// (0, false or a null reference). Nothing unwinds into the host. Called from inside a host
// callback, the export fails at once: the step that called the host holds the locks it would need.
template <class Work>
auto run_export(JNIEnv* env, Work&& work) noexcept -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if (HostCallbackScope::active()) {
        throw_on_panic(env, std::string_view(CALLED_FROM_CALLBACK));
    } else {
        try {
            return work();
        } catch (const HostCallbackError& failure) {
            throw_with_cause(env, failure);
        } catch (const std::exception& failure) {
            throw_on_panic(env, std::string_view(failure.what()));
        } catch (...) {
            throw_on_panic(env, std::nullopt);
        }
    }
    if constexpr (!std::is_void_v<Result>) return Result{};
}

// The live scene named by a scene handle: 0 fails with "null scene handle", a value that names no
// live scene (never issued, or disposed) with "invalid scene handle". The returned reference keeps
// the scene alive for the export even if another thread disposes it meanwhile.
std::shared_ptr<PhysicsScene> scene_from_handle(jlong handle);

// The failure of a look-up by host id that finds no entry under its key.
inline constexpr const char* NO_ENTRY_FOR_KEY = "no entry found for key";

// ---- Numbers ----

// A host double narrowed to f32, and a host count; see host_ranges.
using host_ranges::non_negative_count;
using host_ranges::to_f32;

// A host pose (translation x, y, z, then the quaternion qx, qy, qz, qw) narrowed to f32. Every
// component must stay finite and the quaternion must have a length that single precision can
// normalise: a squared length below the smallest normal float counts as zero (the solver flushes it
// to zero and normalising gives NaN), and one above the quaternion length limit is too long. The
// translation must lie within the reach of positions. Any other quaternion is kept exactly as given.
fendry3d::Pose host_pose(double x, double y, double z, double qx, double qy, double qz, double qw);

// Why `host_pose` would refuse these values (its failure message), or nothing when it would accept
// them.
std::optional<std::string_view> host_pose_fault(double x, double y, double z, double qx, double qy, double qz, double qw);

// An engine float widened for the host.
inline double to_f64(float value) { return static_cast<double>(value); }

// A host body id as a map key: sign-extended to 64 bits.
inline std::int64_t body_key(jint id) { return static_cast<std::int64_t>(id); }

// A host boolean: true when non-zero.
inline bool to_bool(jboolean value) { return value != 0; }

// ---- Host arrays ----
// Every read checks the array before touching it: a null array and an array shorter than needed
// fail with a message naming `what` before any host call that could leave an exception pending.

// Reads the first `out.size()` doubles of `array` into `out`.
void read_doubles(JNIEnv* env, jdoubleArray array, std::span<double> out, std::string_view what);
// Reads the first `out.size()` ints of `array` into `out`.
void read_ints(JNIEnv* env, jintArray array, std::span<jint> out, std::string_view what);

// The first `count` doubles of `array`.
std::vector<double> read_double_vector(JNIEnv* env, jdoubleArray array, std::size_t count, std::string_view what);

// Writes `values` into `array` from index 0.
void write_doubles(JNIEnv* env, jdoubleArray array, std::span<const double> values, std::string_view what);

// A new host array holding exactly `values`.
jdoubleArray new_double_array(JNIEnv* env, std::span<const double> values);
jintArray new_int_array(JNIEnv* env, std::span<const jint> values);
jlongArray new_long_array(JNIEnv* env, std::span<const jlong> values);

}  // namespace vlx_brandor
