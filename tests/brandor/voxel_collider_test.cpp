#include "brandor/src/voxel_collider.hpp"

#include "brandor/src/scene.hpp"
#include "tests/brandor/fake_jni.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// The voxel collider table through its three exports, its look-up, and the host callback, driven
// through a stand-in for the host's native interface. The table is process-wide and only grows, so
// tests work relative to its length when they start.

namespace vlx_brandor {
namespace {

using testing::FakeJni;
using test_support::panic_message;

// The exports are static natives, so JNI gives them a class argument; every wrapper below passes
// this null one.
constexpr jclass HOST_CLASS = nullptr;

// The message of the exception the last call threw, "" when it threw none; the host's catch.
std::string thrown(FakeJni& jni) {
    // An exception with an empty message would read the same as no exception. The pending flag is
    // cleared separately, because CallbackHost reports a call made while it is set as a violation.
    std::string message = jni.take_thrown_message().value_or("");
    jni.pending = false;
    return message;
}

// The defaults describe a neutral collider: friction 1, buoyancy 0, restitution 0 and no callback,
// for which has_block_params() is false. A test that passes one non-default value therefore sees
// the effect of that value alone. The result is the new table index, and it means something only
// if nothing was thrown.
jint new_collider(FakeJni& jni, bool fluid = false, jobject callback = nullptr, bool per_position = false,
                  double friction = 1.0, double buoyancy = 0.0, double restitution = 0.0) {
    return Java_velatrix_brandor_Brandor3D_newVoxelCollider(jni.env(), HOST_CLASS, fluid ? JNI_TRUE : JNI_FALSE,
                                                            callback, per_position ? JNI_TRUE : JNI_FALSE, friction,
                                                            buoyancy, restitution);
}

// The box holds the minimum corner's x, y, z and then the maximum corner's. Index and array go
// through unchecked, so tests can pass negative indices, null and short arrays.
void add_box(FakeJni& jni, jint index, jdoubleArray box) {
    Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(jni.env(), HOST_CLASS, index, box);
}

void clear_boxes(FakeJni& jni, jint index) {
    Java_velatrix_brandor_Brandor3D_clearVoxelColliderBoxes(jni.env(), HOST_CLASS, index);
}

// A copy of the table as it stands.
std::vector<std::optional<VoxelColliderData>> table() { return physics_state().read()->voxel_colliders.colliders; }

// The entry at `index`, which must be set.
VoxelColliderData entry(jint index) { return table().at(static_cast<std::size_t>(index)).value(); }

// Order and duplicates count, and the coordinates must match exactly. That works because the
// expected values are float literals, narrowed the same way as the doubles the host passes.
bool same_boxes(const std::vector<fendry3d::Aabb>& a, const std::vector<fendry3d::Aabb>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].mins == b[i].mins) || !(a[i].maxs == b[i].maxs)) return false;
    }
    return true;
}

// The host calls the shared stand-in lacks, patched into its function table: the callback's
// class and method look-up, global references, and the call of onCollision itself.
class CallbackHost {
public:
    // Create it after the FakeJni it patches and keep it alive for every call through that table.
    // Only one may exist at a time, since all the replacement functions find their object through
    // the one static pointer.
    explicit CallbackHost(FakeJni& jni) : jni_(jni) {
        current = this;
        // The table is the stand-in's own, writable object; only its pointer is handed out as const.
        auto* table = const_cast<JNINativeInterface_*>(jni.env()->functions);
        table->GetObjectClass = &get_object_class;
        table->GetMethodID = &get_method_id;
        table->NewGlobalRef = &new_global_ref;
        table->DeleteGlobalRef = &delete_global_ref;
        table->CallObjectMethodA = &call_object_method_a;
    }
    // The patched entries stay in the function table, so a call through them after this point has
    // no host to reach.
    ~CallbackHost() { current = nullptr; }
    CallbackHost(const CallbackHost&) = delete;
    CallbackHost& operator=(const CallbackHost&) = delete;

    // The handles are addresses of private ints. That makes them non-null and distinct from each
    // other, which is all the tests need to tell a local reference from the global one by
    // comparing pointers.
    jobject object() { return reinterpret_cast<jobject>(&object_); }
    jobject global() { return reinterpret_cast<jobject>(&global_); }
    jmethodID method() { return reinterpret_cast<jmethodID>(&method_); }

    // Whether the object's class has onCollision with the expected descriptor.
    bool has_method = true;
    // What onCollision returns, and whether it throws instead.
    jobject answer = nullptr;
    // Stays in force until a test resets it. The exception is raised after the arguments are
    // recorded, so they can still be inspected.
    bool throws = false;
    // What the last onCollision call received.
    std::vector<jvalue> arguments;
    jobject called_object = nullptr;
    jmethodID called_method = nullptr;

private:
    // JNI function table entries are plain function pointers with no room for user data, so the
    // object they act on has to be reachable statically.
    static CallbackHost* current;
    static CallbackHost& host() { return *current; }

    // JNI forbids most calls while an exception is pending. Such a call is still logged and
    // carried out, and the breach is kept in violations, which the tests expect to be empty at
    // their end.
    void record(const std::string& call) {
        jni_.calls.push_back(call);
        if (jni_.pending) jni_.violations.push_back(call + " with " + jni_.pending_class + " pending");
    }

    static jclass get_object_class(JNIEnv*, jobject) {
        host().record("GetObjectClass");
        return reinterpret_cast<jclass>(&host().class_);
    }
    // Name and descriptor must both match exactly. The descriptor stands for six ints, four
    // doubles and a boolean, returning a double array. As in a real JVM, a failed look-up returns
    // null and leaves NoSuchMethodError pending.
    static jmethodID get_method_id(JNIEnv*, jclass, const char* name, const char* signature) {
        CallbackHost& self = host();
        self.record(std::string("GetMethodID ") + name + " " + signature);
        if (!self.has_method || std::string(name) != "onCollision" || std::string(signature) != "(IIIIIIDDDDZ)[D") {
            self.jni_.leave_exception_pending("java/lang/NoSuchMethodError");
            return nullptr;
        }
        return self.method();
    }
    // Returns the same handle whatever object is passed, so tests count references through the
    // call log and not by comparing handles.
    static jobject new_global_ref(JNIEnv*, jobject) {
        host().record("NewGlobalRef");
        return host().global();
    }
    // Logged without the pending check, because JNI allows DeleteGlobalRef while an exception is
    // pending.
    static void delete_global_ref(JNIEnv*, jobject) { host().jni_.calls.push_back("DeleteGlobalRef"); }
    static jobject call_object_method_a(JNIEnv*, jobject object, jmethodID method, const jvalue* args) {
        CallbackHost& self = host();
        self.record("CallObjectMethodA");
        self.called_object = object;
        self.called_method = method;
        // Copies all 11 values the descriptor calls for, since the caller's array need not outlive
        // the call. The fixed length means the caller must supply at least that many.
        self.arguments.assign(args, args + 11);
        if (self.throws) {
            self.jni_.leave_exception_pending("java/lang/IllegalStateException");
            return nullptr;
        }
        return self.answer;
    }

    FakeJni& jni_;
    int object_ = 0, global_ = 0, method_ = 0, class_ = 0;
};

CallbackHost* CallbackHost::current = nullptr;

// Must run before anything in this process creates the physics state.
TEST(VoxelColliderExports, NeedThePhysicsState) {
    // Once the state exists the failures below cannot be produced, so a run in another order skips
    // this test instead of failing it.
    if (PHYSICS_STATE.load() != nullptr) GTEST_SKIP() << "needs a process in which nothing has initialized";
    FakeJni jni;
    new_collider(jni);
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    add_box(jni, 0, jni.double_array({0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    add_box(jni, -1, nullptr);  // the missing state is reported before bad input
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    clear_boxes(jni, 0);
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    // A failed call must not create the state as a side effect.
    EXPECT_EQ(PHYSICS_STATE.load(), nullptr);
    EXPECT_TRUE(jni.violations.empty());
}

TEST(VoxelColliderExports, IndicesCountUpFromTheEndOfTheTable) {
    create_physics_state();
    FakeJni jni;
    const auto start = static_cast<jint>(table().size());
    EXPECT_EQ(new_collider(jni, true, nullptr, false, 0.25, 2.0, 0.5), start);
    // The tiny restitution is far below the smallest float, about 1.4e-45, so narrowing it gives
    // negative zero. The comparison further down accepts a zero of either sign.
    EXPECT_EQ(new_collider(jni, false, nullptr, true, 0.1, 1e3, -1e-50), start + 1);
    EXPECT_EQ(new_collider(jni), start + 2);
    ASSERT_EQ(thrown(jni), "");

    const VoxelColliderData fluid = entry(start);
    EXPECT_TRUE(fluid.is_fluid);
    EXPECT_FALSE(fluid.per_position);
    EXPECT_EQ(fluid.friction, 0.25f);
    EXPECT_EQ(fluid.buoyancy, 2.0f);
    EXPECT_EQ(fluid.restitution, 0.5f);
    EXPECT_TRUE(fluid.boxes.empty());
    EXPECT_EQ(fluid.callback, nullptr);
    EXPECT_EQ(fluid.contact_method, nullptr);
    // No callback is set here, so the surface values alone are enough to require block parameters.
    EXPECT_TRUE(fluid.has_block_params());

    // Host doubles are narrowed to the nearest float.
    const VoxelColliderData narrowed = entry(start + 1);
    EXPECT_FALSE(narrowed.is_fluid);
    EXPECT_TRUE(narrowed.per_position);
    EXPECT_EQ(narrowed.friction, 0.1f);
    EXPECT_EQ(narrowed.buoyancy, 1e3f);
    EXPECT_EQ(narrowed.restitution, -0.0f);

    // Neutral surfaces and no callback: contacts against it get no block parameters.
    EXPECT_FALSE(entry(start + 2).has_block_params());
    EXPECT_TRUE(jni.violations.empty());
}

TEST(VoxelColliderExports, BoxesAreAppendedNarrowedAndClearedPerEntry) {
    create_physics_state();
    FakeJni jni;
    const jint a = new_collider(jni);
    const jint b = new_collider(jni);
    add_box(jni, a, jni.double_array({0.0, 0.0, 0.0, 1.0, 0.5, 1.0}));
    add_box(jni, a, jni.double_array({0.0, 0.0, 0.0, 1.0, 0.5, 1.0}));  // the same box again
    add_box(jni, b, jni.double_array({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 99.0}));  // extra values are not read
    ASSERT_EQ(thrown(jni), "");

    const fendry3d::Aabb slab({0.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 1.0f});
    EXPECT_TRUE(same_boxes(entry(a).boxes, {slab, slab}));
    EXPECT_TRUE(same_boxes(entry(b).boxes, {fendry3d::Aabb({0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f})}));

    clear_boxes(jni, a);
    ASSERT_EQ(thrown(jni), "");
    EXPECT_TRUE(entry(a).boxes.empty());
    EXPECT_EQ(entry(b).boxes.size(), 1u);
    // Clearing empties the list but keeps the entry and its index, so the new box becomes the only
    // one.
    add_box(jni, a, jni.double_array({0.25, 0.0, 0.25, 0.75, 1.0, 0.75}));
    EXPECT_TRUE(same_boxes(entry(a).boxes, {fendry3d::Aabb({0.25f, 0.0f, 0.25f}, {0.75f, 1.0f, 0.75f})}));
    EXPECT_TRUE(jni.violations.empty());
}

TEST(VoxelColliderExports, IndicesOutsideTheTableFailAndChangeNothing) {
    create_physics_state();
    FakeJni jni;
    const jint last = new_collider(jni);
    add_box(jni, last, jni.double_array({0, 0, 0, 1, 1, 1}));
    const auto length = static_cast<jint>(table().size());
    // Covers both sides of the range: with a table of 5, index 4 is the last valid one and 5 the
    // first to fail. Negative indices must appear in the message as signed numbers, so -1 reads as
    // -1 and not as a huge unsigned value.
    for (const jint index : {-1, length, length + 1, std::numeric_limits<jint>::min(),
                             std::numeric_limits<jint>::max()}) {
        const std::string expected = "Brandor native panic: index out of bounds: the len is " +
                                     std::to_string(length) + " but the index is " + std::to_string(index);
        add_box(jni, index, jni.double_array({0, 0, 0, 1, 1, 1}));
        EXPECT_EQ(thrown(jni), expected);
        clear_boxes(jni, index);
        EXPECT_EQ(thrown(jni), expected);
    }
    EXPECT_EQ(table().size(), static_cast<std::size_t>(length));
    EXPECT_EQ(entry(last).boxes.size(), 1u);
    // The failures left the physics state usable.
    EXPECT_FALSE(physics_state().poisoned());
    clear_boxes(jni, last);
    EXPECT_EQ(thrown(jni), "");
    EXPECT_TRUE(entry(last).boxes.empty());
    EXPECT_TRUE(jni.violations.empty());
}

TEST(VoxelColliderExports, BadBoxArraysFailBeforeTheIndexIsChecked) {
    create_physics_state();
    FakeJni jni;
    const jint index = new_collider(jni);
    struct Case {
        jint index;
        jdoubleArray box;
        const char* message;
    };
    // The second case is wrong in both ways, and the message about the array shows which check
    // comes first.
    const Case cases[] = {
        {index, nullptr, "box array is null"},
        {-1, nullptr, "box array is null"},
        {index, jni.double_array({0, 0, 0, 1, 1}), "box array too short: needs 6 values, has 5"},
        {index, jni.double_array({}), "box array too short: needs 6 values, has 0"},
    };
    for (const Case& c : cases) {
        add_box(jni, c.index, c.box);
        EXPECT_EQ(thrown(jni), std::string("Brandor native panic: ") + c.message);
    }
    // The array is long enough this time, so the length check passes and the failure comes from
    // copying its values out.
    jni.fail_region_access = true;
    add_box(jni, index, jni.double_array({0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(thrown(jni), "Brandor native panic: box array could not be read");
    jni.fail_region_access = false;

    EXPECT_TRUE(entry(index).boxes.empty());
    EXPECT_FALSE(physics_state().poisoned());
    EXPECT_TRUE(jni.violations.empty());
}

TEST(VoxelColliderExports, AnEmptyEntryIsLeftAsItIs) {
    create_physics_state();
    FakeJni jni;
    std::size_t empty = 0;
    {
        // The inner braces end the write hold before the exports below need the same state.
        auto hold = physics_state().write();
        auto& colliders = hold.change().voxel_colliders.colliders;
        empty = colliders.size();
        colliders.emplace_back(std::nullopt);
    }
    // The index is inside the table, so there is no bounds error; both calls return quietly and
    // must not turn the empty entry into a collider.
    add_box(jni, static_cast<jint>(empty), jni.double_array({0, 0, 0, 1, 1, 1}));
    clear_boxes(jni, static_cast<jint>(empty));
    EXPECT_EQ(thrown(jni), "");
    EXPECT_FALSE(table().at(empty).has_value());
}

TEST(VoxelColliderExports, ACallbackIsKeptWithItsOnCollisionMethod) {
    create_physics_state();
    FakeJni jni;
    CallbackHost host(jni);
    const jint index = new_collider(jni, false, host.object(), false, 1.0, 0.0, 0.0);
    ASSERT_EQ(thrown(jni), "");
    const VoxelColliderData collider = entry(index);
    EXPECT_EQ(collider.callback, host.global());  // the global reference, not the caller's local one
    EXPECT_EQ(collider.contact_method, host.method());
    // The other values are neutral, so the callback alone brings this about.
    EXPECT_TRUE(collider.has_block_params());
    // The class's local reference is released; the global reference is kept for good.
    const auto count = [&](const std::string& call) { return std::count(jni.calls.begin(), jni.calls.end(), call); };
    EXPECT_EQ(count("GetMethodID onCollision (IIIIIIDDDDZ)[D"), 1);
    EXPECT_EQ(count("DeleteLocalRef"), 1);
    EXPECT_EQ(count("NewGlobalRef"), 1);
    EXPECT_EQ(count("DeleteGlobalRef"), 0);
    EXPECT_TRUE(jni.violations.empty());
}

TEST(VoxelColliderExports, ACallbackWithoutOnCollisionFailsAndAddsNothing) {
    create_physics_state();
    FakeJni jni;
    CallbackHost host(jni);
    host.has_method = false;
    const std::size_t length = table().size();
    new_collider(jni, false, host.object());
    // The host's NoSuchMethodError is replaced by the library's exception.
    EXPECT_EQ(jni.pending_class, "java/lang/RuntimeException");
    EXPECT_EQ(thrown(jni), "Brandor native panic: the callback object has no method onCollision(IIIIIIDDDDZ)[D");
    EXPECT_EQ(table().size(), length);
    // The method is looked up before the global reference is taken, so a failure has no reference
    // to leak.
    EXPECT_EQ(std::count(jni.calls.begin(), jni.calls.end(), "NewGlobalRef"), 0);
    EXPECT_FALSE(physics_state().poisoned());
    // The next collider takes the index the failed call did not.
    host.has_method = true;
    EXPECT_EQ(new_collider(jni, false, host.object()), static_cast<jint>(length));
    EXPECT_TRUE(jni.violations.empty());
}

TEST(VoxelColliderMap, LooksUpEntriesAndPerPositionOverrides) {
    VoxelColliderMap map;
    VoxelColliderData plain;
    plain.friction = 0.5f;
    VoxelColliderData positional;
    positional.per_position = true;
    positional.friction = 0.7f;
    // Index 0 is an ordinary entry, 1 is empty and 2 is per-position. A look-up that finds an
    // empty entry gives null, while an index of 3 or more panics.
    map.colliders = {plain, std::nullopt, positional};

    EXPECT_EQ(map.get(0, {1, 2, 3})->friction, 0.5f);
    EXPECT_EQ(map.get(1, {1, 2, 3}), nullptr);
    // With no overrides, per-position entries answer like any other.
    EXPECT_EQ(map.get(2, {1, 2, 3})->friction, 0.7f);
    for (const std::size_t index : {std::size_t{3}, std::size_t{100}, std::numeric_limits<std::size_t>::max()}) {
        EXPECT_EQ(panic_message([&] { map.get(index, {}); }),
                  "index out of bounds: the len is 3 but the index is " + std::to_string(index));
    }

    VoxelColliderData replaced;
    replaced.friction = 0.9f;
    map.overrides[{1, 2, 3}] = replaced;
    // An empty override hides the entry: the look-up at this position gives null and does not fall
    // back to friction 0.7.
    map.overrides[{4, 5, 6}] = std::nullopt;
    EXPECT_EQ(map.get(2, {1, 2, 3})->friction, 0.9f);
    EXPECT_EQ(map.get(2, {4, 5, 6}), nullptr);
    // The same numbers in another order are a different position, so the override does not apply.
    EXPECT_EQ(map.get(2, {3, 2, 1})->friction, 0.7f);
    // Only per-position entries consult the overrides.
    EXPECT_EQ(map.get(0, {1, 2, 3})->friction, 0.5f);
    EXPECT_EQ(map.get(0, {4, 5, 6})->friction, 0.5f);
}

TEST(OnCollision, PassesTheContactInTheHostsOrderAndReadsFourDoubles) {
    FakeJni jni;
    CallbackHost host(jni);
    VoxelColliderData collider;
    collider.callback = host.global();
    collider.contact_method = host.method();
    // The first three values become the surface velocity and the fourth the drop; the fifth must
    // be ignored.
    host.answer = jni.double_array({0.5, -1.0, 2.0, 0.25, 7.0});

    // Each value differs in size or sign, so a swapped pair of arguments would show up below.
    const OnCollisionArgs args{{1, -2, 3}, {-4, 5, -6}, {0.5, 1.5, -2.5}, 3.25, true};
    const OnCollisionResult result = call_on_collision(jni.env(), collider, args);
    EXPECT_EQ(host.called_object, host.global());
    EXPECT_EQ(host.called_method, host.method());
    ASSERT_EQ(host.arguments.size(), 11u);
    const jint ints[] = {1, -2, 3, -4, 5, -6};
    // A jvalue is a union, so each slot is read through the member its descriptor letter names:
    // slots 0 to 5 as ints, 6 to 9 as doubles and 10 as a boolean.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(host.arguments[static_cast<std::size_t>(i)].i, ints[i]) << i;
    const jdouble doubles[] = {0.5, 1.5, -2.5, 3.25};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(host.arguments[static_cast<std::size_t>(6 + i)].d, doubles[i]) << i;
    EXPECT_EQ(host.arguments[10].z, JNI_TRUE);

    EXPECT_EQ(result.surface_velocity, (std::array<double, 3>{0.5, -1.0, 2.0}));
    EXPECT_EQ(result.drop, 0.25);
    // The answer's local reference is released at once.
    EXPECT_EQ(jni.calls.back(), "DeleteLocalRef");

    call_on_collision(jni.env(), collider, OnCollisionArgs{{0, 0, 0}, {0, 0, 0}, {}, 0.0, false});
    EXPECT_EQ(host.arguments[10].z, JNI_FALSE);
    EXPECT_TRUE(jni.violations.empty());
}

TEST(OnCollision, FailsWhenTheHostAnswersBadly) {
    FakeJni jni;
    CallbackHost host(jni);
    VoxelColliderData collider;
    collider.callback = host.global();
    collider.contact_method = host.method();
    const OnCollisionArgs args;

    host.throws = true;
    EXPECT_EQ(panic_message([&] { call_on_collision(jni.env(), collider, args); }), "onCollision threw an exception");
    EXPECT_TRUE(jni.pending);  // left for the export to clear before it throws its own
    // panic_message takes the library's panic but not the host's exception, which would make the
    // next call a violation.
    jni.pending = false;
    host.throws = false;

    // A null answer without an exception has its own message, distinct from that of a throw.
    host.answer = nullptr;
    EXPECT_EQ(panic_message([&] { call_on_collision(jni.env(), collider, args); }),
              "onCollision result array is null");
    host.answer = jni.double_array({1.0, 2.0, 3.0});
    // Earlier calls may have released references too, so only the increase is checked: a rejected
    // array must still be released exactly once.
    const auto released_before = std::count(jni.calls.begin(), jni.calls.end(), "DeleteLocalRef");
    EXPECT_EQ(panic_message([&] { call_on_collision(jni.env(), collider, args); }),
              "onCollision result array too short: needs 4 values, has 3");
    EXPECT_EQ(std::count(jni.calls.begin(), jni.calls.end(), "DeleteLocalRef"), released_before + 1);

    // The host would still answer with the short array, so getting this message shows the method
    // is checked before any call is made. A collider with neither callback nor method gives the
    // same one.
    VoxelColliderData no_method = collider;
    no_method.contact_method = nullptr;
    EXPECT_EQ(panic_message([&] { call_on_collision(jni.env(), no_method, args); }), "No contact method!");
    VoxelColliderData no_callback;
    EXPECT_EQ(panic_message([&] { call_on_collision(jni.env(), no_callback, args); }), "No contact method!");
    EXPECT_TRUE(jni.violations.empty());
}

}  // namespace
}  // namespace vlx_brandor
