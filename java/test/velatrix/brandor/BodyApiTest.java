package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static velatrix.brandor.BodyProbe.angularVelocity;
import static velatrix.brandor.BodyProbe.assertUnwritten;
import static velatrix.brandor.BodyProbe.assertVector;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.boxInertia;
import static velatrix.brandor.BodyProbe.cross;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;
import static velatrix.brandor.BodyProbe.rotate;
import static velatrix.brandor.BodyProbe.unwritten;
import static velatrix.brandor.Natives.assertPanics;

import java.util.Map;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The body methods without gravity: what they read and write, how they answer unknown ids, bad
 * arrays and bad numbers, and the impulses, which act at once and in the body's frame.
 */
class BodyApiTest {
    /** Float precision of values that went through the library's single-precision arithmetic. */
    private static final double EPS = 1e-5;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void createChart() {
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    @Test
    void aNewBoxIsWhereItWasPutAndAtRest() {
        double[] rotated = {1.0, -2.0, 3.5, 0.0, 0.0, Math.sqrt(0.5), Math.sqrt(0.5)};
        Brandor3D.createBox(scene, 1, rotated, 0.5, 1.0, 1.5, 2.0);
        assertArrayEquals(toFloats(rotated), pose(scene, 1));
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
        assertArrayEquals(new double[3], angularVelocity(scene, 1));
    }

    @Test
    void unknownIdsReadAndChangeNothing() {
        Brandor3D.createBox(scene, 1, at(1.0, 2.0, 3.0), 0.5, 0.5, 0.5, 1.0);
        for (int id : new int[] {0, 2, -1, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            double[] out = unwritten(7);
            Brandor3D.getPose(scene, id, out);
            assertUnwritten(out);
            assertUnwritten(linearVelocity(scene, id));
            assertUnwritten(angularVelocity(scene, id));
            // Even arrays that could not be written are fine when there is nothing to write.
            assertDoesNotThrow(() -> Brandor3D.getPose(scene, id, null));
            assertDoesNotThrow(() -> Brandor3D.getLinearVelocity(scene, id, new double[0]));

            assertDoesNotThrow(() -> Brandor3D.applyForce(scene, id, true, 0, 0, 0, 1, 0, 0));
            assertDoesNotThrow(() -> Brandor3D.applyForceAndTorque(scene, id, true, 1, 0, 0, 0, 1, 0));
            assertDoesNotThrow(() -> Brandor3D.teleportObject(scene, id, 5, 5, 5, 0, 0, 0, 1));
            assertDoesNotThrow(() -> Brandor3D.wakeUpObject(scene, id));
            assertDoesNotThrow(() -> Brandor3D.setMassProperties(scene, id, new double[3], new double[9], 1.0));

            assertPanics("no entry found for key", () -> Brandor3D.removeBox(scene, id));
            assertPanics("No rigid body for id",
                         () -> Brandor3D.addLinearAngularVelocities(scene, id, true, 1, 0, 0, 0, 0, 0));
            assertPanics("No level record for id", () -> Brandor3D.setCenterOfMass(scene, id, 0, 0, 0));
        }
        // The known box saw none of it.
        assertArrayEquals(at(1.0, 2.0, 3.0), pose(scene, 1));
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
    }

    @Test
    void boxesHaveNoLevelRecordForTheirCentreOfMass() {
        Brandor3D.createBox(scene, 3, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        assertPanics("No level record for id", () -> Brandor3D.setCenterOfMass(scene, 3, 0.1, 0.2, 0.3));
        assertArrayEquals(at(0, 0, 0), pose(scene, 3));
    }

    @Test
    void aSecondBoxUnderOneIdTakesTheIdOver() {
        Brandor3D.createBox(scene, 7, at(0.0, 0.0, 0.0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 7, at(5.0, 0.0, 0.0), 0.5, 0.5, 0.5, 1.0);
        assertArrayEquals(at(5.0, 0.0, 0.0), pose(scene, 7));
        Brandor3D.removeBox(scene, 7);
        assertUnwritten(pose(scene, 7));
        // The first box is no longer reachable by the id, so nothing more can be removed under it.
        assertPanics("no entry found for key", () -> Brandor3D.removeBox(scene, 7));
        Brandor3D.step(scene, 0.05);
    }

    @Test
    void removedIdsCanBeUsedAgain() {
        Brandor3D.createBox(scene, 9, at(1.0, 0.0, 0.0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.step(scene, 0.05);
        Brandor3D.removeBox(scene, 9);
        Brandor3D.step(scene, 0.05);
        Brandor3D.createBox(scene, 9, at(2.0, 0.0, 0.0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.step(scene, 0.05);
        assertArrayEquals(at(2.0, 0.0, 0.0), pose(scene, 9));
    }

    @Test
    void idsAreSharedByTheChartsOfOneWorld() {
        long other = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        try {
            Brandor3D.createBox(other, 11, at(3.0, 4.0, 5.0), 0.5, 0.5, 0.5, 1.0);
            assertArrayEquals(at(3.0, 4.0, 5.0), pose(scene, 11));
            Brandor3D.removeBox(scene, 11);
            assertUnwritten(pose(other, 11));
        } finally {
            Brandor3D.dispose(other);
        }
    }

    @Test
    void teleportingStoresTheQuaternionAsGiven() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.teleportObject(scene, 1, 1.5, -2.5, 3.0, 0.0, 0.0, 0.0, 2.0);
        assertArrayEquals(new double[] {1.5, -2.5, 3.0, 0.0, 0.0, 0.0, 2.0}, pose(scene, 1));
        Brandor3D.teleportObject(scene, 1, 0.0, 0.0, 0.0, 0.25, 0.5, 0.0, 0.5);
        assertArrayEquals(new double[] {0.0, 0.0, 0.0, 0.25, 0.5, 0.0, 0.5}, pose(scene, 1));
        // A box created with a non-unit quaternion keeps it too.
        double[] unnormalised = {0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.5};
        Brandor3D.createBox(scene, 2, unnormalised, 0.5, 0.5, 0.5, 1.0);
        assertArrayEquals(unnormalised, pose(scene, 2));
    }

    /** Boxes of mass m and half extents h, at the identity and turned a quarter about z. */
    @Test
    void impulsesActAtOnceInTheBodyFrame() {
        double mass = 6.0;
        double[] half = {0.5, 1.0, 1.5};
        double[] inertia = boxInertia(mass, half[0], half[1], half[2]);
        double[][] rotations = {{0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, Math.sqrt(0.5), Math.sqrt(0.5)},
                                {0.5, 0.5, 0.5, 0.5}};
        // Lever arm and impulse, body frame.
        double[][][] pushes = {
            {{0.3, -0.2, 0.5}, {1.0, 2.0, -1.0}},
            {{0.0, 0.0, 0.0}, {0.0, 0.0, 4.0}},   // at the origin: no turn
            {{0.2, 0.4, 0.0}, {0.5, 1.0, 0.0}},   // along the lever: no turn
            {{0.0, 1.0, 0.0}, {3.0, 0.0, 0.0}},
        };
        int id = 100;
        for (double[] q : rotations) {
            for (double[][] push : pushes) {
                id++;
                double[] pose = {1.0, 2.0, 3.0, q[0], q[1], q[2], q[3]};
                Brandor3D.createBox(scene, id, pose, half[0], half[1], half[2], mass);
                double[] r = push[0];
                double[] f = push[1];
                Brandor3D.applyForce(scene, id, true, r[0], r[1], r[2], f[0], f[1], f[2]);

                double[] torque = cross(r, f);
                double[] dwBody = {torque[0] / inertia[0], torque[1] / inertia[1], torque[2] / inertia[2]};
                String what = "push " + id;
                assertVector(rotate(q, BodyProbe.scale(f, 1.0 / mass)), linearVelocity(scene, id), EPS, what);
                assertVector(rotate(q, dwBody), angularVelocity(scene, id), EPS, what);
                // An impulse moves nothing by itself; only the velocities changed.
                assertArrayEquals(toFloats(pose), pose(scene, id));
            }
        }
    }

    @Test
    void forceAndTorqueAreImpulsesInTheBodyFrame() {
        double mass = 2.0;
        double[] inertia = boxInertia(mass, 1.0, 0.5, 0.25);
        double[] q = {0.0, Math.sqrt(0.5), 0.0, Math.sqrt(0.5)};
        Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, q[0], q[1], q[2], q[3]}, 1.0, 0.5, 0.25, mass);
        double[] f = {1.0, -2.0, 0.5};
        double[] t = {0.3, 0.2, -0.1};
        Brandor3D.applyForceAndTorque(scene, 1, false, f[0], f[1], f[2], t[0], t[1], t[2]);
        assertVector(rotate(q, BodyProbe.scale(f, 1.0 / mass)), linearVelocity(scene, 1), EPS, "linear");
        assertVector(rotate(q, new double[] {t[0] / inertia[0], t[1] / inertia[1], t[2] / inertia[2]}),
                     angularVelocity(scene, 1), EPS, "angular");
        // Impulses add up.
        Brandor3D.applyForceAndTorque(scene, 1, true, f[0], f[1], f[2], 0, 0, 0);
        assertVector(rotate(q, BodyProbe.scale(f, 2.0 / mass)), linearVelocity(scene, 1), EPS, "linear twice");
    }

    @Test
    void velocitiesAreAddedInTheWorldFrame() {
        Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, 0, 0, Math.sqrt(0.5), Math.sqrt(0.5)}, 0.5, 0.5, 0.5,
                            3.0);
        Brandor3D.addLinearAngularVelocities(scene, 1, false, 1.0, -2.0, 3.0, 0.1, 0.2, -0.3);
        Brandor3D.addLinearAngularVelocities(scene, 1, true, 0.5, 0.5, 0.5, 0.0, 0.0, 0.3);
        assertVector(new double[] {1.5, -1.5, 3.5}, linearVelocity(scene, 1), EPS, "linear");
        assertVector(new double[] {0.1, 0.2, 0.0}, angularVelocity(scene, 1), EPS, "angular");
    }

    @Test
    void aMasslessBoxIgnoresImpulsesUntilItGetsAMass() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 0.0);
        Brandor3D.applyForceAndTorque(scene, 1, true, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0);
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
        assertArrayEquals(new double[3], angularVelocity(scene, 1));

        // The first array is read but not used: even NaN there makes no difference.
        double[] ignored = {Double.NaN, 1e300, -7.0};
        double[] inertia = {2.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 4.0};
        Brandor3D.setMassProperties(scene, 1, ignored, inertia, 2.0);
        // The new mass applies from the next step on.
        Brandor3D.step(scene, 0.05);
        Brandor3D.applyForceAndTorque(scene, 1, true, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0);
        assertVector(new double[] {0.5, 0.0, 0.0}, linearVelocity(scene, 1), EPS, "linear");
        assertVector(new double[] {1.0 / 2.0, 1.0 / 3.0, 1.0 / 4.0}, angularVelocity(scene, 1), EPS, "angular");
    }

    @Test
    void extraMassAddsToTheCollidersMass() {
        // A 1 kg unit cube (I = 1/6 kg·m²) plus 3 kg with inertia diag(0.5, 0.5, 0.5) about the same origin.
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.setMassProperties(scene, 1, new double[3], new double[] {0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5}, 3.0);
        Brandor3D.step(scene, 0.05);
        Brandor3D.applyForceAndTorque(scene, 1, true, 4.0, 0.0, 0.0, 0.0, 0.0, 1.0);
        assertVector(new double[] {1.0, 0.0, 0.0}, linearVelocity(scene, 1), EPS, "linear");
        assertVector(new double[] {0.0, 0.0, 1.0 / (1.0 / 6.0 + 0.5)}, angularVelocity(scene, 1), EPS, "angular");
    }

    @Test
    void arraysThatCannotBeReadOrWrittenFailCleanly() {
        assertPanics("pose array is null", () -> Brandor3D.createBox(scene, 1, null, 0.5, 0.5, 0.5, 1.0));
        assertPanics("pose array too short: needs 7 values, has 6",
                     () -> Brandor3D.createBox(scene, 1, new double[6], 0.5, 0.5, 0.5, 1.0));
        assertUnwritten(pose(scene, 1));

        Brandor3D.createBox(scene, 1, at(1, 2, 3), 0.5, 0.5, 0.5, 1.0);
        assertPanics("pose array is null", () -> Brandor3D.getPose(scene, 1, null));
        double[] shortPose = unwritten(6);
        assertPanics("pose array too short: needs 7 values, has 6", () -> Brandor3D.getPose(scene, 1, shortPose));
        assertUnwritten(shortPose);
        assertPanics("linear velocity array is null", () -> Brandor3D.getLinearVelocity(scene, 1, null));
        assertPanics("linear velocity array too short: needs 3 values, has 2",
                     () -> Brandor3D.getLinearVelocity(scene, 1, new double[2]));
        assertPanics("angular velocity array is null", () -> Brandor3D.getAngularVelocity(scene, 1, null));
        assertPanics("angular velocity array too short: needs 3 values, has 0",
                     () -> Brandor3D.getAngularVelocity(scene, 1, new double[0]));

        double[] inertia = {2, 0, 0, 0, 2, 0, 0, 0, 2};
        assertPanics("center of mass array is null", () -> Brandor3D.setMassProperties(scene, 1, null, inertia, 1.0));
        assertPanics("center of mass array too short: needs 3 values, has 2",
                     () -> Brandor3D.setMassProperties(scene, 1, new double[2], inertia, 1.0));
        assertPanics("inertia array is null", () -> Brandor3D.setMassProperties(scene, 1, new double[3], null, 1.0));
        assertPanics("inertia array too short: needs 9 values, has 8",
                     () -> Brandor3D.setMassProperties(scene, 1, new double[3], new double[8], 1.0));

        // Longer arrays are fine: only the needed prefix is read or written.
        double[] longPose = unwritten(9);
        Brandor3D.getPose(scene, 1, longPose);
        assertEquals(BodyProbe.UNWRITTEN, longPose[7]);
        assertEquals(3.0, longPose[2]);
        Brandor3D.createBox(scene, 2, new double[] {4, 5, 6, 0, 0, 0, 1, 99, 99}, 0.5, 0.5, 0.5, 1.0);
        assertArrayEquals(at(4, 5, 6), pose(scene, 2));
    }

    @Test
    void arraysAreReadBeforeTheHandleIsChecked() {
        assertPanics("pose array is null", () -> Brandor3D.createBox(0L, 1, null, 0.5, 0.5, 0.5, 1.0));
        assertPanics("null scene handle", () -> Brandor3D.createBox(0L, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0));
        assertPanics("inertia array is null", () -> Brandor3D.setMassProperties(0L, 1, new double[3], null, 1.0));
        assertPanics("null scene handle",
                     () -> Brandor3D.setMassProperties(0L, 1, new double[3], new double[9], 1.0));
    }

    @Test
    void everyBodyMethodRefusesTheNullAndDisposedHandles() {
        long disposed = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        Brandor3D.dispose(disposed);
        Map<Long, String> handles = Map.of(0L, "null scene handle", disposed, "invalid scene handle");
        for (Map.Entry<Long, String> entry : handles.entrySet()) {
            long h = entry.getKey();
            Executable[] calls = {
                () -> Brandor3D.createBox(h, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0),
                () -> Brandor3D.removeBox(h, 1),
                () -> Brandor3D.getPose(h, 1, new double[7]),
                () -> Brandor3D.getLinearVelocity(h, 1, new double[3]),
                () -> Brandor3D.getAngularVelocity(h, 1, new double[3]),
                () -> Brandor3D.applyForce(h, 1, true, 0, 0, 0, 1, 0, 0),
                () -> Brandor3D.applyForceAndTorque(h, 1, true, 1, 0, 0, 0, 0, 0),
                () -> Brandor3D.addLinearAngularVelocities(h, 1, true, 1, 0, 0, 0, 0, 0),
                () -> Brandor3D.teleportObject(h, 1, 0, 0, 0, 0, 0, 0, 1),
                () -> Brandor3D.wakeUpObject(h, 1),
                () -> Brandor3D.setCenterOfMass(h, 1, 0, 0, 0),
                () -> Brandor3D.setMassProperties(h, 1, new double[3], new double[9], 1.0),
            };
            for (Executable call : calls) assertPanics(entry.getValue(), call);
        }
    }

    @Test
    void createBoxRefusesUnusableNumbersAndCreatesNothing() {
        String extents = "half extents must be finite and greater than zero";
        String mass = "mass must be finite and not negative";
        // 1e-50 narrows to 0 and 1e39 to infinity in single precision.
        for (double bad : new double[] {0.0, -0.0, -1.0, 1e-50, 1e39, Double.NaN, Double.POSITIVE_INFINITY}) {
            assertPanics(extents, () -> Brandor3D.createBox(scene, 1, at(0, 0, 0), bad, 0.5, 0.5, 1.0));
            assertPanics(extents, () -> Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, bad, 0.5, 1.0));
            assertPanics(extents, () -> Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, bad, 1.0));
        }
        for (double bad : new double[] {-1.0, -1e-300, 1e39, Double.NaN, Double.NEGATIVE_INFINITY}) {
            assertPanics(mass, () -> Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, bad));
        }
        for (int slot = 0; slot < 7; slot++) {
            for (double bad : new double[] {Double.NaN, Double.POSITIVE_INFINITY, -1e39}) {
                double[] pose = at(0, 0, 0);
                pose[slot] = bad;
                assertPanics("pose must be finite", () -> Brandor3D.createBox(scene, 1, pose, 0.5, 0.5, 0.5, 1.0));
            }
        }
        assertPanics("rotation quaternion must not have zero length",
                     () -> Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, 0, 0, 0, 0}, 0.5, 0.5, 0.5, 1.0));
        assertPanics("rotation quaternion must not have zero length",
                     () -> Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, 1e-50, 0, -0.0, 0}, 0.5, 0.5, 0.5,
                                               1.0));
        assertUnwritten(pose(scene, 1));

        // The limits themselves are fine: a massless box, the smallest and the largest sizes.
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 0.0);
        Brandor3D.createBox(scene, 2, at(10, 0, 0), Float.MIN_VALUE, 1e-3, 1e3, 1.0);
        Brandor3D.step(scene, 0.05);
        assertArrayEquals(at(0, 0, 0), pose(scene, 1));
    }

    @Test
    void changesRefuseUnusableNumbersAndChangeNothing() {
        Brandor3D.createBox(scene, 1, at(1, 2, 3), 0.5, 0.5, 0.5, 1.0);
        double[] bads = {Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, 1e39};
        for (double b : bads) {
            assertPanics("point must be finite", () -> Brandor3D.applyForce(scene, 1, true, b, 0, 0, 1, 0, 0));
            assertPanics("force must be finite", () -> Brandor3D.applyForce(scene, 1, true, 0, 0, 0, 0, 0, b));
            assertPanics("force must be finite",
                         () -> Brandor3D.applyForceAndTorque(scene, 1, true, 0, b, 0, 0, 0, 0));
            assertPanics("torque must be finite",
                         () -> Brandor3D.applyForceAndTorque(scene, 1, true, 1, 0, 0, 0, 0, b));
            assertPanics("linear velocity must be finite",
                         () -> Brandor3D.addLinearAngularVelocities(scene, 1, true, b, 0, 0, 0, 0, 0));
            assertPanics("angular velocity must be finite",
                         () -> Brandor3D.addLinearAngularVelocities(scene, 1, true, 1, 0, 0, 0, b, 0));
            assertPanics("pose must be finite", () -> Brandor3D.teleportObject(scene, 1, 0, b, 0, 0, 0, 0, 1));
            assertPanics("pose must be finite", () -> Brandor3D.teleportObject(scene, 1, 0, 0, 0, 0, 0, 0, b));
            assertPanics("center of mass must be finite", () -> Brandor3D.setCenterOfMass(scene, 1, 0, 0, b));
            double[] inertia = {1, 0, 0, 0, 1, 0, 0, 0, b};
            assertPanics("inertia must be finite",
                         () -> Brandor3D.setMassProperties(scene, 1, new double[3], inertia, 1.0));
            assertPanics("mass must be finite and not negative",
                         () -> Brandor3D.setMassProperties(scene, 1, new double[3], new double[9], b));
        }
        assertPanics("mass must be finite and not negative",
                     () -> Brandor3D.setMassProperties(scene, 1, new double[3], new double[9], -2.0));
        assertPanics("rotation quaternion must not have zero length",
                     () -> Brandor3D.teleportObject(scene, 1, 5, 5, 5, 0, 0, 0, 0));

        Brandor3D.step(scene, 0.05);
        assertArrayEquals(at(1, 2, 3), pose(scene, 1));
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
        assertArrayEquals(new double[3], angularVelocity(scene, 1));
        // The box still weighs 1 kg: no refused mass reached it.
        Brandor3D.applyForce(scene, 1, true, 0, 0, 0, 2.0, 0, 0);
        assertVector(new double[] {2.0, 0, 0}, linearVelocity(scene, 1), EPS, "linear");
    }

    /**
     * Finite numbers whose results overflow single precision: each used to be stored, and the
     * infinities turned the body's pose into NaN at the next step.
     */
    @Test
    void numbersThatWouldOverflowTheBodyAreRefusedAndChangeNothing() {
        assertPanics("mass is too small to simulate",
                     () -> Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1e-40));
        assertPanics("rotation quaternion must not have zero length",
                     () -> Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, 1e-19, 0, 0, 0}, 0.5, 0.5, 0.5, 1.0));
        assertPanics("rotation quaternion is too long",
                     () -> Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, 0, 0, 1e20, 0}, 0.5, 0.5, 0.5, 1.0));
        assertPanics("rotation quaternion is too long",
                     () -> Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, 1e10, 0, 0, 0}, 0.5, 0.5, 0.5, 1.0));
        assertUnwritten(pose(scene, 1));

        Brandor3D.createBox(scene, 1, at(1, 2, 3), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 2, at(5, 2, 3), 0.5, 0.5, 0.5, 0.0);
        String velocity = "velocity would not be finite";
        assertPanics(velocity, () -> Brandor3D.applyForce(scene, 1, true, 33554432.0, 0, 0, 0, 3e38, 0));
        assertPanics(velocity, () -> Brandor3D.applyForceAndTorque(scene, 1, true, 0, 0, 0, 0, 0, 3e38));
        Brandor3D.addLinearAngularVelocities(scene, 1, false, 1e4, 0, 0, 0, 0, 0);
        assertPanics("linear velocity must stay within -10000 and 10000 m/s",
                     () -> Brandor3D.addLinearAngularVelocities(scene, 1, true, 3e38, 0, 0, 0, 0, 0));
        Brandor3D.addLinearAngularVelocities(scene, 1, false, -1e4, 0, 0, 0, 0, 0);
        assertPanics("rotation quaternion is too long",
                     () -> Brandor3D.teleportObject(scene, 1, 0, 0, 0, 1e10, 0, 0, 0));
        assertPanics("mass is too small to simulate",
                     () -> Brandor3D.setMassProperties(scene, 2, new double[3],
                                                       new double[] {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-40));
        assertPanics("inertia is too small to simulate",
                     () -> Brandor3D.setMassProperties(scene, 2, new double[3],
                                                       new double[] {1e-40, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0));

        Brandor3D.step(scene, 0.05);
        assertArrayEquals(at(1, 2, 3), pose(scene, 1));
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
        assertArrayEquals(new double[3], angularVelocity(scene, 1));
        assertArrayEquals(at(5, 2, 3), pose(scene, 2));
        // The massless box is still massless: impulses do not move it.
        Brandor3D.applyForce(scene, 2, true, 0, 0, 0, 1, 0, 0);
        assertArrayEquals(new double[3], linearVelocity(scene, 2));
    }

    /** The values as the library stores them: each narrowed to single precision. */
    private static double[] toFloats(double[] values) {
        double[] out = new double[values.length];
        for (int i = 0; i < values.length; i++) out[i] = (float) values[i];
        return out;
    }
}
