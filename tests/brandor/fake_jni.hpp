#pragma once

// A stand-in for the host virtual machine's native interface, enough to drive the library's export
// frame and entry points from C++ tests without a JVM: exceptions, class look-up, primitive arrays
// and the virtual-machine handle. Every call is recorded so tests can check what the library asked
// of the host, and in which order.

#include <jni.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlx_brandor::testing {

// A host primitive array; only the vector of its element type is used.
struct FakeArray {
    std::vector<jdouble> doubles;
    std::vector<jint> ints;
    std::vector<jlong> longs;
    jsize length = 0;
};

class FakeJni {
public:
    FakeJni();
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env() { return &env_.env; }

    // Arrays owned by this fake, passed to the library as host arrays.
    jdoubleArray double_array(std::vector<jdouble> values);
    jintArray int_array(std::vector<jint> values);
    FakeArray& array(jarray array) { return *reinterpret_cast<FakeArray*>(array); }

    // Leaves a host exception pending, as a failed host call would.
    void leave_exception_pending(const std::string& class_name);
    // The message of the RuntimeException thrown through ThrowNew, if any; clears it.
    std::optional<std::string> take_thrown_message();

    // Call log ("ExceptionClear", "FindClass java/lang/RuntimeException", "ThrowNew <message>", ...).
    std::vector<std::string> calls;
    // Calls the host forbids: a throw or other call made with an exception pending.
    std::vector<std::string> violations;

    bool pending = false;
    std::string pending_class;
    std::string pending_message;

    // Failure switches.
    bool fail_find_class = false;
    bool fail_get_java_vm = false;
    bool fail_region_access = false;
    bool fail_array_creation = false;

    JavaVM* vm() { return &vm_; }

private:
    struct Env {
        JNIEnv env;
        FakeJni* owner;
    };
    static FakeJni& of(JNIEnv* env) { return *reinterpret_cast<Env*>(env)->owner; }

    static jclass find_class(JNIEnv* env, const char* name);
    static jint throw_new(JNIEnv* env, jclass cls, const char* message);
    static void exception_clear(JNIEnv* env);
    static jboolean exception_check(JNIEnv* env);
    static void delete_local_ref(JNIEnv* env, jobject object);
    static jint get_java_vm(JNIEnv* env, JavaVM** vm);
    static jsize get_array_length(JNIEnv* env, jarray array);
    static void get_double_array_region(JNIEnv* env, jdoubleArray array, jsize start, jsize length, jdouble* out);
    static void get_int_array_region(JNIEnv* env, jintArray array, jsize start, jsize length, jint* out);
    static void set_double_array_region(JNIEnv* env, jdoubleArray array, jsize start, jsize length, const jdouble* in);
    static void set_int_array_region(JNIEnv* env, jintArray array, jsize start, jsize length, const jint* in);
    static void set_long_array_region(JNIEnv* env, jlongArray array, jsize start, jsize length, const jlong* in);
    static jdoubleArray new_double_array(JNIEnv* env, jsize length);
    static jintArray new_int_array(JNIEnv* env, jsize length);
    static jlongArray new_long_array(JNIEnv* env, jsize length);

    // Records `call`, and a violation when an exception is pending and `call` may not be made then.
    void record(const std::string& call, bool allowed_with_pending = false);
    FakeArray* new_array(jsize length);
    bool region_fits(FakeArray& array, jsize start, jsize length);

    JNINativeInterface_ table_{};
    JNIInvokeInterface_ invoke_table_{};
    Env env_{};
    JavaVM vm_{};
    std::vector<std::unique_ptr<FakeArray>> arrays_;
    std::optional<std::string> thrown_message_;
};

}  // namespace vlx_brandor::testing
