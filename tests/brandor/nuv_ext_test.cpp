/*
 * Exercises the two BrandorExt exports, setBodyDormant and connectedCorvelBodyIds, by calling them
 * through a fake JNI environment on a real scene. Bodies and joints are built with the Brandor3D
 * exports, so test data enters the world by the same route as host calls. Results come back as a
 * Java array or as a copy of the body taken from the world, and failures are read from the
 * exception recorded by the fake environment.
 */
#include "brandor/src/nuv_ext.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/joints.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/scene.hpp"
#include "tests/brandor/chart_fixture.hpp"
#include "tests/brandor/fake_jni.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Dormancy and the joint-connected body sets driven as the host drives them.

namespace vlx_brandor {
namespace {

using testing::FakeJni;

constexpr jclass HOST_CLASS = nullptr;
// Passed as a joint's body id, this ties the other side to the world; as a query id it names no
// body.
constexpr jint GROUND = -1;

class DormancyExports : public testing::ChartTest {
protected:
    DormancyExports() : ChartTest(-9.81) {}

    // The pose array is a position followed by a quaternion with w last, so 0, 0, 0, 1 means no
    // rotation. A failed ASSERT returns from this helper but not from the calling test.
    void create_box(jint id, double x, double y, double z) {
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, id,
                                                  jni.double_array({x, y, z, 0, 0, 0, 1}), 0.25, 0.25, 0.25, 1.0);
        ASSERT_EQ(thrown(), "");
    }

    void fixed(jint a, jint b) {
        Java_velatrix_brandor_Brandor3D_addFixedConstraint(jni.env(), HOST_CLASS, handle, a, b, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 1);
        ASSERT_EQ(thrown(), "");
    }

    void free_joint(jint a, jint b) {
        Java_velatrix_brandor_Brandor3D_addFreeConstraint(jni.env(), HOST_CLASS, handle, a, b, 0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 1);
        ASSERT_EQ(thrown(), "");
    }

    // A null array, the sign of a failed call, becomes {-999}, while an empty set stays an empty
    // vector, so tests can tell the two apart.
    std::vector<jint> connected(jint id, bool rigid_only, jlong h) {
        jintArray array = Java_velatrix_brandor_BrandorExt_connectedCorvelBodyIds(jni.env(), HOST_CLASS, h, id,
                                                                                   rigid_only ? JNI_TRUE : JNI_FALSE);
        if (array == nullptr) return {-999};
        return jni.array(array).ints;
    }
    std::vector<jint> connected(jint id, bool rigid_only = false) { return connected(id, rigid_only, handle); }

    // Leaves the exception unchecked, because some callers pass ids that name no body and assert
    // the outcome themselves.
    void dormant(jint id, bool value) {
        Java_velatrix_brandor_BrandorExt_setBodyDormant(jni.env(), HOST_CLASS, handle, id, value ? JNI_TRUE : JNI_FALSE);
    }

    // Copies the body under both read guards, which end with the call, so the snapshot survives
    // later steps and no guard is held while an export runs. The id must exist, since the lookup
    // result is dereferenced directly.
    brandor::RigidBody body(jint id) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        return *find_body(*side, *simulation, id);
    }

    void step() { Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, handle, 1.0 / 60.0); }

};

TEST_F(DormancyExports, LoneBodyReportsItself) {
    create_box(4, 0, 0, 0);
    EXPECT_EQ(connected(4), std::vector<jint>{4});
    EXPECT_EQ(connected(4, true), std::vector<jint>{4});
    EXPECT_EQ(thrown(), "");
}

TEST_F(DormancyExports, ChainReportsAllMembersSortedFromAnyMember) {
    create_box(30, 0, 0, 0);
    create_box(10, 0, 1, 0);
    create_box(20, 0, 2, 0);
    create_box(5, 5, 0, 0);
    // Created out of chain order: C–B first, then A–B, so one pass does not suffice from C.
    fixed(20, 10);
    fixed(30, 10);
    const std::vector<jint> chain{10, 20, 30};
    EXPECT_EQ(connected(10), chain);
    EXPECT_EQ(connected(20), chain);
    // For a scan in creation order, 30 is the hard start: the 20–10 joint goes by before 10 is
    // known, so 20 is found only by looking again.
    EXPECT_EQ(connected(30), chain);
    EXPECT_EQ(connected(30, true), chain);
    EXPECT_EQ(connected(5), std::vector<jint>{5});
    EXPECT_EQ(thrown(), "");
}

// If the ground counted as a member, boxes 1 and 2 would be joined through it and show up in each
// other's set. It is passed once on either side of a joint to cover both positions.
TEST_F(DormancyExports, GroundCarriesNoConnection) {
    create_box(1, 0, 0, 0);
    create_box(2, 3, 0, 0);
    fixed(1, GROUND);
    fixed(GROUND, 2);
    EXPECT_EQ(connected(1), std::vector<jint>{1});
    EXPECT_EQ(connected(2), std::vector<jint>{2});
}

TEST_F(DormancyExports, RigidOnlySkipsFreeJoints) {
    create_box(1, 0, 0, 0);
    create_box(2, 3, 0, 0);
    free_joint(1, 2);
    EXPECT_EQ(connected(1), (std::vector<jint>{1, 2}));
    EXPECT_EQ(connected(1, true), std::vector<jint>{1});
}

TEST_F(DormancyExports, UnknownIdsAndNullHandleGiveEmptyArrays) {
    create_box(1, 0, 0, 0);
    EXPECT_EQ(connected(7), std::vector<jint>{});
    EXPECT_EQ(connected(-1), std::vector<jint>{});
    // Handle 0 means no scene and yields an empty array without an exception, unlike a nonzero
    // handle that matches no scene.
    EXPECT_EQ(connected(1, false, 0), std::vector<jint>{});
    EXPECT_EQ(thrown(), "");
    Java_velatrix_brandor_BrandorExt_setBodyDormant(jni.env(), HOST_CLASS, 0, 1, JNI_TRUE);
    dormant(7, true);
    dormant(-1, true);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(body(1).body_type, brandor::RigidBodyType::Dynamic);
}

// The failure must stop at the JNI boundary: the export returns null and leaves a pending Java
// exception instead of letting a C++ one escape.
TEST_F(DormancyExports, InvalidHandleFailsWithoutUnwinding) {
    EXPECT_EQ(connected(1, false, 12345), std::vector<jint>{-999});
    EXPECT_EQ(thrown(), "Brandor native panic: invalid scene handle");
    Java_velatrix_brandor_BrandorExt_setBodyDormant(jni.env(), HOST_CLASS, 12345, 1, JNI_TRUE);
    EXPECT_EQ(thrown(), "Brandor native panic: invalid scene handle");
}

TEST_F(DormancyExports, ArrayCreationFailureReachesHost) {
    create_box(1, 0, 0, 0);
    jni.fail_array_creation = true;
    EXPECT_EQ(connected(1), std::vector<jint>{-999});
    EXPECT_NE(thrown(), "");
    jni.fail_array_creation = false;
}

TEST_F(DormancyExports, DormantBodyHoldsStillAndMovesWhenReleased) {
    create_box(1, 0, 10, 0);
    // One step of 1/60 s under −9.81 gives a y velocity near −0.16, so the zero expected after
    // going dormant proves that it was cleared.
    step();
    EXPECT_LT(body(1).linear_velocity.y, 0.0f);
    dormant(1, true);
    EXPECT_EQ(thrown(), "");
    brandor::RigidBody b = body(1);
    EXPECT_EQ(b.body_type, brandor::RigidBodyType::Fixed);
    EXPECT_EQ(b.linear_velocity.y, 0.0f);
    const float rest_y = b.position.translation.y;
    for (int i = 0; i < 30; ++i) step();
    EXPECT_EQ(body(1).position.translation.y, rest_y);

    // A second call changes nothing.
    {
        // Clearing the TYPE flag by hand gives a known baseline: if the repeated call set the body
        // type again, the flag would come back. The block ends the write hold before the next
        // export needs the simulation.
        const SideReadSimulationWrite hold(*scene);
        find_body_mut(hold.side(), hold.simulation(), 1)->changes.remove(brandor::RigidBodyChanges::TYPE);
    }
    dormant(1, true);
    EXPECT_FALSE(body(1).changes.contains(brandor::RigidBodyChanges::TYPE));

    dormant(1, false);
    EXPECT_EQ(thrown(), "");
    b = body(1);
    EXPECT_EQ(b.body_type, brandor::RigidBodyType::Dynamic);
    EXPECT_TRUE(b.changes.contains(brandor::RigidBodyChanges::TYPE));
    for (int i = 0; i < 10; ++i) step();
    EXPECT_LT(body(1).position.translation.y, rest_y);

    // Releasing a dynamic body changes nothing.
    {
        const SideReadSimulationWrite hold(*scene);
        find_body_mut(hold.side(), hold.simulation(), 1)->changes.remove(brandor::RigidBodyChanges::TYPE);
    }
    dormant(1, false);
    EXPECT_FALSE(body(1).changes.contains(brandor::RigidBodyChanges::TYPE));
}

}  // namespace
}  // namespace vlx_brandor
