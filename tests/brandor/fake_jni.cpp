/*
 * Stands in for a Java VM by filling a JNI function table with static functions. Each of them gets
 * back to its FakeJni from the environment pointer, logs the call through record() and then works
 * on plain C++ state. Pending exceptions are modelled closely enough to catch calls that JNI
 * forbids at that point, and the fail_ switches force the error paths. Arrays are FakeArray
 * objects owned by the fake, with their pointers cast to the JNI handle types.
 */
#include "tests/brandor/fake_jni.hpp"

#include <algorithm>

namespace vlx_brandor::testing {

namespace {

// Stands for java/lang/RuntimeException and every other class the fake hands out.
int fake_class_object;

}  // namespace

FakeJni::FakeJni() {
    // Code under test can use only the JNI functions assigned here. One that starts to call
    // another needs an entry in this table as well.
    table_.FindClass = &find_class;
    table_.ThrowNew = &throw_new;
    table_.ExceptionClear = &exception_clear;
    table_.ExceptionCheck = &exception_check;
    table_.DeleteLocalRef = &delete_local_ref;
    table_.GetJavaVM = &get_java_vm;
    table_.GetArrayLength = &get_array_length;
    table_.GetDoubleArrayRegion = &get_double_array_region;
    table_.GetIntArrayRegion = &get_int_array_region;
    table_.SetDoubleArrayRegion = &set_double_array_region;
    table_.SetIntArrayRegion = &set_int_array_region;
    table_.SetLongArrayRegion = &set_long_array_region;
    table_.NewDoubleArray = &new_double_array;
    table_.NewIntArray = &new_int_array;
    table_.NewLongArray = &new_long_array;
    // From here on the object holds pointers into itself, so a copy or a moved instance would
    // still refer to the old one.
    env_.env.functions = &table_;
    // The table functions receive nothing but the environment pointer, so the owner is stored
    // beside it to lead back to this object.
    env_.owner = this;
    vm_.functions = &invoke_table_;
}

// The length is read before the values are moved out. The handle stays owned by the fake and must
// not be freed by the caller.
jdoubleArray FakeJni::double_array(std::vector<jdouble> values) {
    FakeArray* array = new_array(static_cast<jsize>(values.size()));
    array->doubles = std::move(values);
    return reinterpret_cast<jdoubleArray>(array);
}

// Fills only the int storage, so the handle suits the int region functions and not the double or
// long ones.
jintArray FakeJni::int_array(std::vector<jint> values) {
    FakeArray* array = new_array(static_cast<jsize>(values.size()));
    array->ints = std::move(values);
    return reinterpret_cast<jintArray>(array);
}

// Models an exception raised by the VM itself. It sets no thrown message, so take_thrown_message()
// reports only what came through ThrowNew.
void FakeJni::leave_exception_pending(const std::string& class_name) {
    pending = true;
    pending_class = class_name;
    pending_message.clear();
}

std::optional<std::string> FakeJni::take_thrown_message() {
    std::optional<std::string> message = std::move(thrown_message_);
    // Moving from an optional leaves it engaged, so it has to be reset or a second call would
    // return a leftover string. The pending flag is not touched.
    thrown_message_.reset();
    return message;
}

// Must run before a function changes the pending state, since it judges the state the caller left.
// With an exception pending, a call not allowed then adds an entry such as "GetArrayLength with
// java/lang/RuntimeException pending".
void FakeJni::record(const std::string& call, bool allowed_with_pending) {
    calls.push_back(call);
    if (pending && !allowed_with_pending) violations.push_back(call + " with " + pending_class + " pending");
}

// Each array is allocated separately, so handles already given out stay valid when the list grows.
// The element storage is still empty at this point; only the length is set.
FakeArray* FakeJni::new_array(jsize length) {
    arrays_.push_back(std::make_unique<FakeArray>());
    arrays_.back()->length = length;
    return arrays_.back().get();
}

// On failure an exception is left pending and the caller must return without copying. Reading 3
// values from an array of 2 fails, while a range that ends exactly at the length passes.
bool FakeJni::region_fits(FakeArray& array, jsize start, jsize length) {
    if (fail_region_access || start < 0 || length < 0 || start + length > array.length) {
        leave_exception_pending("java/lang/ArrayIndexOutOfBoundsException");
        return false;
    }
    return true;
}

jclass FakeJni::find_class(JNIEnv* env, const char* name) {
    FakeJni& self = of(env);
    self.record(std::string("FindClass ") + name);
    if (self.fail_find_class) {
        self.leave_exception_pending("java/lang/NoClassDefFoundError");
        return nullptr;
    }
    // One object serves for every class name, so the name can be checked only in the call log.
    return reinterpret_cast<jclass>(&fake_class_object);
}

jint FakeJni::throw_new(JNIEnv* env, jclass, const char* message) {
    FakeJni& self = of(env);
    self.record(std::string("ThrowNew ") + message);
    self.pending = true;
    // The class argument is ignored and this name is used throughout.
    self.pending_class = "java/lang/RuntimeException";
    self.pending_message = message;
    // Kept apart from the pending message so that it survives ExceptionClear and a test can still
    // read it afterwards.
    self.thrown_message_ = message;
    return 0;
}

void FakeJni::exception_clear(JNIEnv* env) {
    FakeJni& self = of(env);
    // Clearing, checking and deleting local references are allowed with an exception pending, as
    // in JNI itself.
    self.record("ExceptionClear", true);
    self.pending = false;
    self.pending_class.clear();
    self.pending_message.clear();
}

jboolean FakeJni::exception_check(JNIEnv* env) {
    FakeJni& self = of(env);
    self.record("ExceptionCheck", true);
    return self.pending ? JNI_TRUE : JNI_FALSE;
}

// Only logged. The array behind a deleted reference stays alive, so tests can still inspect it.
void FakeJni::delete_local_ref(JNIEnv* env, jobject) { of(env).record("DeleteLocalRef", true); }

jint FakeJni::get_java_vm(JNIEnv* env, JavaVM** vm) {
    FakeJni& self = of(env);
    self.record("GetJavaVM");
    // Reports failure through the return code alone: no exception is raised and the output pointer
    // is not written.
    if (self.fail_get_java_vm) return JNI_ERR;
    *vm = &self.vm_;
    return JNI_OK;
}

jsize FakeJni::get_array_length(JNIEnv* env, jarray array) {
    FakeJni& self = of(env);
    self.record("GetArrayLength");
    // Taken from the stored length, because an array made by the code under test has no elements
    // until its first write.
    return self.array(array).length;
}

void FakeJni::get_double_array_region(JNIEnv* env, jdoubleArray array, jsize start, jsize length, jdouble* out) {
    FakeJni& self = of(env);
    self.record("GetDoubleArrayRegion");
    FakeArray& a = self.array(array);
    // When the range is refused the output is left as it was, and the caller learns of it only
    // from the pending exception.
    if (!self.region_fits(a, start, length)) return;
    std::copy_n(a.doubles.begin() + start, length, out);
}

void FakeJni::get_int_array_region(JNIEnv* env, jintArray array, jsize start, jsize length, jint* out) {
    FakeJni& self = of(env);
    self.record("GetIntArrayRegion");
    FakeArray& a = self.array(array);
    if (!self.region_fits(a, start, length)) return;
    std::copy_n(a.ints.begin() + start, length, out);
}

void FakeJni::set_double_array_region(JNIEnv* env, jdoubleArray array, jsize start, jsize length, const jdouble* in) {
    FakeJni& self = of(env);
    self.record("SetDoubleArrayRegion");
    FakeArray& a = self.array(array);
    if (!self.region_fits(a, start, length)) return;
    // New arrays start without storage, so a write first extends it to the full length. Elements
    // not yet written read as zero, and a later partial write keeps the earlier ones.
    a.doubles.resize(static_cast<std::size_t>(a.length));
    std::copy_n(in, length, a.doubles.begin() + start);
}

void FakeJni::set_int_array_region(JNIEnv* env, jintArray array, jsize start, jsize length, const jint* in) {
    FakeJni& self = of(env);
    self.record("SetIntArrayRegion");
    FakeArray& a = self.array(array);
    if (!self.region_fits(a, start, length)) return;
    a.ints.resize(static_cast<std::size_t>(a.length));
    std::copy_n(in, length, a.ints.begin() + start);
}

void FakeJni::set_long_array_region(JNIEnv* env, jlongArray array, jsize start, jsize length, const jlong* in) {
    FakeJni& self = of(env);
    self.record("SetLongArrayRegion");
    FakeArray& a = self.array(array);
    if (!self.region_fits(a, start, length)) return;
    a.longs.resize(static_cast<std::size_t>(a.length));
    std::copy_n(in, length, a.longs.begin() + start);
}

jdoubleArray FakeJni::new_double_array(JNIEnv* env, jsize length) {
    FakeJni& self = of(env);
    self.record("NewDoubleArray");
    // As in JNI, a failed allocation returns null with an exception pending, so the caller has to
    // stop before it touches the array.
    if (self.fail_array_creation) {
        self.leave_exception_pending("java/lang/OutOfMemoryError");
        return nullptr;
    }
    return reinterpret_cast<jdoubleArray>(self.new_array(length));
}

jintArray FakeJni::new_int_array(JNIEnv* env, jsize length) {
    FakeJni& self = of(env);
    self.record("NewIntArray");
    if (self.fail_array_creation) {
        self.leave_exception_pending("java/lang/OutOfMemoryError");
        return nullptr;
    }
    return reinterpret_cast<jintArray>(self.new_array(length));
}

jlongArray FakeJni::new_long_array(JNIEnv* env, jsize length) {
    FakeJni& self = of(env);
    self.record("NewLongArray");
    if (self.fail_array_creation) {
        self.leave_exception_pending("java/lang/OutOfMemoryError");
        return nullptr;
    }
    return reinterpret_cast<jlongArray>(self.new_array(length));
}

}  // namespace vlx_brandor::testing
