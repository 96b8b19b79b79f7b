package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BodyProbe.angularVelocity;
import static velatrix.brandor.BodyProbe.assertUnwritten;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;
import static velatrix.brandor.Natives.assertPanics;

import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Every host number has a range in which a step stays finite: the ends of each range are taken and
 * stepped, a value just beyond is refused with its range and changes nothing. With them, the
 * faults that finite host numbers, reused ids and dead constraints used to cause.
 */
class HostRangesTest {
    /** The reach of positions: section keys tell block coordinates apart within ±2^25. */
    private static final double REACH = 33_554_432.0;
    private static final double BEYOND_REACH = 33_554_436.0;
    private static final String POSITION = "position must be within -33554432 and 33554432 m";
    private static final double G = -9.81;
    private static final int STEPS = 3;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void createChart() {
        scene = Brandor3D.initialize(0.0, G, 0.0, 0.05);
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
        Brandor3D.configSolverIterations(4, 1, 1);
        Brandor3D.configFrequencyAndDamping(30.0, 5.0);
    }

    /** One range end: the call at the end, stepped; the call beyond it, refused with the message. */
    private record End(String what, Executable atEnd, String message, Executable beyond) {}

    private void stepAndCheckFinite(String what, int... ids) {
        for (int s = 0; s < STEPS; s++) {
            Brandor3D.step(scene, 0.05);
            Brandor3D.tick(scene);
        }
        for (int id : ids) {
            for (double[] values : List.of(pose(scene, id), linearVelocity(scene, id), angularVelocity(scene, id))) {
                for (double v : values) {
                    assertTrue(Double.isFinite(v), what + ": body " + id + " " + Arrays.toString(values));
                }
            }
        }
    }

    private void checkEnds(List<End> ends, int... ids) throws Throwable {
        for (End end : ends) {
            end.atEnd().execute();
            stepAndCheckFinite(end.what(), ids);
            double[][] before = {pose(scene, 1), linearVelocity(scene, 1), angularVelocity(scene, 1)};
            assertPanics(end.message(), end.beyond());
            assertArrayEquals(before[0], pose(scene, 1), end.what());
            assertArrayEquals(before[1], linearVelocity(scene, 1), end.what());
            assertArrayEquals(before[2], angularVelocity(scene, 1), end.what());
        }
    }

    @Test
    void bodyNumbersAreTakenUpToTheEndsOfTheirRangesAndRefusedBeyond() throws Throwable {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        String linear = "linear velocity must stay within -10000 and 10000 m/s";
        String angular = "angular velocity must stay within -10000 and 10000 rad/s";
        checkEnds(List.of(
            new End("far corner", () -> Brandor3D.createBox(scene, 2, at(REACH, -REACH, REACH), 0.5, 0.5, 0.5, 1.0),
                    POSITION, () -> Brandor3D.createBox(scene, 3, at(BEYOND_REACH, 0, 0), 0.5, 0.5, 0.5, 1.0)),
            new End("heaviest box", () -> Brandor3D.createBox(scene, 3, at(0, 10, 0), 0.5, 0.5, 0.5, 1e12),
                    "mass must be at most 1e12 kg", () -> Brandor3D.createBox(scene, 4, at(0, 20, 0), 0.5, 0.5, 0.5,
                                                                             1.0001e12)),
            new End("largest box", () -> Brandor3D.createBox(scene, 4, at(0, -1e8 / 4, 0), REACH, REACH, REACH, 1.0),
                    "half extents must be at most 33554432 m",
                    () -> Brandor3D.createBox(scene, 5, at(0, 0, 0), BEYOND_REACH, 1, 1, 1.0)),
            new End("teleport to the edge", () -> Brandor3D.teleportObject(scene, 1, -REACH, REACH, -REACH, 0, 0, 0, 1),
                    POSITION, () -> Brandor3D.teleportObject(scene, 1, 1e20, 0, 0, 0, 0, 0, 1)),
            new End("fastest", () -> {
                        Brandor3D.createBox(scene, 5, at(0, -40, 0), 0.5, 0.5, 0.5, 1.0);
                        Brandor3D.addLinearAngularVelocities(scene, 5, true, 1e4, -1e4, 0, 1e4, 0, -1e4);
                    },
                    linear, () -> Brandor3D.addLinearAngularVelocities(scene, 1, true, 1.0001e4, 0, 0, 0, 0, 0)),
            new End("spinning", () -> Brandor3D.teleportObject(scene, 1, 0, 0, 0, 0, 0, 0, 1),
                    angular, () -> Brandor3D.addLinearAngularVelocities(scene, 1, true, 0, 0, 0, 0, -2e4, 0)),
            new End("impulse", () -> Brandor3D.applyForce(scene, 1, true, 0, 0, 0, 1, 0, 0),
                    linear, () -> Brandor3D.applyForce(scene, 1, true, 0, 0, 0, 1e20, 0, 0)),
            new End("torque", () -> Brandor3D.applyForceAndTorque(scene, 1, true, 0, 0, 0, 0, 0, 1),
                    angular, () -> Brandor3D.applyForceAndTorque(scene, 1, true, 0, 0, 0, 0, 1e30, 0)),
            new End("lever at the edge", () -> Brandor3D.applyForce(scene, 1, true, REACH, 0, 0, 0, 0, 1e-6),
                    "point must be within -33554432 and 33554432 m",
                    () -> Brandor3D.applyForce(scene, 1, true, 0, BEYOND_REACH, 0, 0, 0, 1)),
            new End("heaviest inertia",
                    () -> Brandor3D.setMassProperties(scene, 2, new double[3],
                                                      new double[] {1e18, 0, 0, 0, 1e18, 0, 0, 0, 1e18}, 1e12),
                    "inertia must be within -1e18 and 1e18 kg m2",
                    () -> Brandor3D.setMassProperties(scene, 1, new double[3],
                                                      new double[] {1, 0, 0, 0, 1, 0, 0, 0, 1e20}, 1.0)),
            new End("mass override", () -> Brandor3D.setMassProperties(scene, 1, new double[3],
                                                                       new double[] {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e12),
                    "mass must be at most 1e12 kg",
                    () -> Brandor3D.setMassProperties(scene, 1, new double[3],
                                                      new double[] {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3.4e38))),
            1, 2, 3, 4, 5);
    }

    @Test
    void aQuaternionFarFromUnitLengthIsRefused() {
        Brandor3D.createBox(scene, 1, new double[] {0, 0, 0, 0, 0, 0, 1e3}, 0.5, 0.5, 0.5, 1.0);
        stepAndCheckFinite("long quaternion", 1);
        assertPanics("rotation quaternion is too long",
                     () -> Brandor3D.teleportObject(scene, 1, 0, 0, 0, 0, 0, 0, 1.001e3));
    }

    @Test
    void timeStepsGravityAndDampingHaveTheirRanges() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.step(scene, 10.0);
        stepAndCheckFinite("longest step", 1);
        double[] before = pose(scene, 1);
        assertPanics("time step must be at most 10 s", () -> Brandor3D.step(scene, 10.001));
        assertPanics("time step must be at most 10 s", () -> Brandor3D.step(scene, 1e30));
        assertArrayEquals(before, pose(scene, 1));

        long strong = Brandor3D.initialize(1e4, -1e4, 1e4, 1e6);
        Brandor3D.dispose(strong);
        assertPanics("gravity must be within -10000 and 10000 m/s2",
                     () -> Brandor3D.initialize(0.0, -1.0001e4, 0.0, 0.0));
        assertPanics("body damping must be at most 1e6", () -> Brandor3D.initialize(0.0, G, 0.0, 1.0001e6));
    }

    @Test
    void theWorldTakesItsStrongestGravityAndDampingThroughSteps() {
        // A world of its own: the chart of this class is disposed first, so the next one builds it.
        Brandor3D.dispose(scene);
        scene = Brandor3D.initialize(0.0, -1e4, 0.0, 1e6);
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        // Already falling, so that the long step does not find it at rest and put it to sleep.
        Brandor3D.addLinearAngularVelocities(scene, 1, true, 0, -1.0, 0, 0, 0, 0);
        Brandor3D.createSubLevel(scene, 2, at(5, 0, 0));
        Brandor3D.setLocalBounds(scene, 2, 0, 0, 0, 0, 0, 0);
        Brandor3D.setCenterOfMass(scene, 2, 0.5, 0.5, 0.5);
        Brandor3D.step(scene, 10.0);
        stepAndCheckFinite("strongest gravity", 1, 2);
        // Free fall: v = v0 + g t, whatever the number of substeps.
        assertEquals(-1.0 - 1e4 * (10.0 + 0.05 * STEPS), linearVelocity(scene, 1)[1], 1.0);
    }

    @Test
    void iterationCountsAboveTheirMaximumAreRefused() {
        assertPanics("solver iterations must be at most 128",
                     () -> Brandor3D.configSolverIterations(Integer.MAX_VALUE, 1, 1));
        assertPanics("PGS iterations must be at most 32", () -> Brandor3D.configSolverIterations(4, 33, 1));
        assertPanics("stabilization iterations must be at most 32", () -> Brandor3D.configSolverIterations(4, 1, 33));
        Brandor3D.configSolverIterations(128, 32, 32);
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        stepAndCheckFinite("most iterations", 1);
    }

    @Test
    void contactSoftnessHasItsRange() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 2, at(0, 0.9, 0), 0.5, 0.5, 0.5, 1.0);
        double[][] ends = {{1e6, 1e-3}, {1e6, 1e6}, {0.0, 1e6}, {0.0, 1e-3}};
        for (double[] end : ends) {
            Brandor3D.configFrequencyAndDamping(end[0], end[1]);
            stepAndCheckFinite("softness " + Arrays.toString(end), 1, 2);
        }
        assertPanics("contact frequency must be at most 1e6 Hz",
                     () -> Brandor3D.configFrequencyAndDamping(1.0001e6, 5));
        assertPanics("contact damping ratio must be within 0.001 and 1e6",
                     () -> Brandor3D.configFrequencyAndDamping(30, 9.99e-4));
        assertPanics("contact damping ratio must be within 0.001 and 1e6",
                     () -> Brandor3D.configFrequencyAndDamping(30, 1.0001e6));
    }

    @Test
    void constraintNumbersHaveTheirRanges() throws Throwable {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 2, at(0, 2, 0), 0.5, 0.5, 0.5, 1.0);
        String anchor = "anchor must be within -33554432 and 33554432 m";
        long[] id = new long[1];
        checkEnds(List.of(
            new End("anchor at the edge",
                    () -> id[0] = Brandor3D.addFixedConstraint(scene, 1, -1, 0, 0, 0, REACH, 0, -REACH, 0, 0, 0, 1),
                    anchor, () -> Brandor3D.addFixedConstraint(scene, 1, 2, 1e20, 0, 0, 0, 0, 0, 0, 0, 0, 1)),
            new End("frame at the edge",
                    () -> Brandor3D.setConstraintFrame(scene, id[0], 1, 0, -REACH, 0, 0, 0, 0, 1), anchor,
                    () -> Brandor3D.setConstraintFrame(scene, id[0], 0, 0, 0, 1e20, 0, 0, 0, 1)),
            new End("rotary anchor",
                    () -> Brandor3D.addRotaryConstraint(scene, 1, 2, 0, 0.5, 0, 0, -0.5, 0, 0, 0, 1, 0, 0, 1), anchor,
                    () -> Brandor3D.addRotaryConstraint(scene, 1, 2, 0, 0, BEYOND_REACH, 0, 0, 0, 0, 0, 1, 0, 0, 1)),
            new End("generic anchor",
                    () -> Brandor3D.addGenericConstraint(scene, 1, 2, 7, 0, 0.5, 0, 0, 0, 0, 1, 0, -0.5, 0, 0, 0, 0, 1),
                    anchor, () -> Brandor3D.addGenericConstraint(scene, 1, 2, 7, 0, 0, 0, 0, 0, 0, 1, -1e30, 0, 0, 0,
                                                                 0, 0, 1))),
            1, 2);
    }

    @Test
    void rotaryAxesOfAnyLengthGiveFiniteJoints() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 2, at(0, 2, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.addRotaryConstraint(scene, 1, 2, 0, 1, 0, 0, -1, 0, 0.1, 1e4, -0.4, 0.25, -0.47, 0.4);
        Brandor3D.addRotaryConstraint(scene, 1, 2, 0, 1, 0, 0, -1, 0, 0, 0, 3, 1e-3, 0, 0);
        stepAndCheckFinite("long and short axes", 1, 2);
    }

    @Test
    void jointLimitsAndMaximumForcesMayBeUnbounded() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 2, at(0, 2, 0), 0.5, 0.5, 0.5, 1.0);
        long hinge = Brandor3D.addRotaryConstraint(scene, 1, 2, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, 1);
        Brandor3D.setConstraintLimit(scene, hinge, 3, Double.NEGATIVE_INFINITY, Double.POSITIVE_INFINITY);
        Brandor3D.setConstraintMotor(scene, hinge, 3, 0.5, 10.0, 1.0, true, Double.POSITIVE_INFINITY);
        Brandor3D.setConstraintMotor(scene, hinge, 3, 0.5, 10.0, 1.0, true, Double.MAX_VALUE);
        stepAndCheckFinite("unbounded limits", 1, 2);
        // Far limits on a linear axis of the hinge: beyond the reach they are no limit.
        Brandor3D.setConstraintLimit(scene, hinge, 0, -1e300, Double.MAX_VALUE);
        Brandor3D.setConstraintLimit(scene, hinge, 4, Double.NEGATIVE_INFINITY, 1e30);
        Brandor3D.setConstraintMotor(scene, hinge, 4, 0.0, 1.0, 1.0, true, Double.POSITIVE_INFINITY);
        Brandor3D.step(scene, 0.0);
        stepAndCheckFinite("far limits", 1, 2);
        assertPanics("joint limits must not be NaN",
                     () -> Brandor3D.setConstraintLimit(scene, hinge, 3, Double.NaN, 1));
        double inf = Double.POSITIVE_INFINITY;
        assertPanics("lower joint limit must be at most 33554432",
                     () -> Brandor3D.setConstraintLimit(scene, hinge, 1, inf, inf));
        assertPanics("upper joint limit must be at least -33554432",
                     () -> Brandor3D.setConstraintLimit(scene, hinge, 1, -1.0, -1e30));
        assertPanics("motor max force must not be NaN or negative",
                     () -> Brandor3D.setConstraintMotor(scene, hinge, 3, 0.5, 10.0, 1.0, true, Double.NaN));
        assertPanics("motor max force must not be NaN or negative",
                     () -> Brandor3D.setConstraintMotor(scene, hinge, 3, 0.5, 10.0, 1.0, true, -1.0));
    }

    @Test
    void contraptionTransformsRefuseNumbersThatAreNotFinite() {
        Brandor3D.createKinematicContraption(scene, -1, 5);
        double[] origin = {0.5, 0.5, 0.5};
        double[] pose = at(0, 1, 0);
        double[] still = new double[6];
        for (double bad : new double[] {Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, 1e300}) {
            assertPanics("origin must be within -33554432 and 33554432 m",
                         () -> Brandor3D.setKinematicContraptionTransform(scene, 5, new double[] {0.5, bad, 0.5}, pose,
                                                                          still));
            assertPanics("linear velocity must stay within -10000 and 10000 m/s",
                         () -> Brandor3D.setKinematicContraptionTransform(scene, 5, origin, pose,
                                                                          new double[] {0, 0, bad, 0, 0, 0}));
            assertPanics("angular velocity must stay within -10000 and 10000 rad/s",
                         () -> Brandor3D.setKinematicContraptionTransform(scene, 5, origin, pose,
                                                                          new double[] {0, 0, 0, bad, 0, 0}));
        }
        assertPanics(POSITION, () -> Brandor3D.setKinematicContraptionTransform(scene, 5, origin,
                                                                                at(0, BEYOND_REACH, 0), still));
        Brandor3D.setKinematicContraptionTransform(scene, 5, origin, at(REACH, 0, 0),
                                                   new double[] {1e4, -1e4, 0, 0, 1e4, -1e4});
        Brandor3D.setLocalBounds(scene, 5, 0, 0, 0, 0, 0, 0);
        stepAndCheckFinite("contraption at the edge");
    }

    @Test
    void voxelColliderNumbersHaveTheirRangesAfterNarrowing() {
        int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
        for (double bad : new double[] {1e300, 3.5e38, 16.001}) {
            assertPanics("box must lie within -16 and 16 of its block",
                         () -> Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, bad, 1, 1}));
            assertPanics("box must lie within -16 and 16 of its block",
                         () -> Brandor3D.addVoxelColliderBox(index, new double[] {0, -bad, 0, 1, 1, 1}));
        }
        assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, new double[] {-16, -16, -16, 16, 16, 16}));
        assertPanics("friction must be within 0 and 1000",
                     () -> Brandor3D.newVoxelCollider(false, null, false, 1000.5, 0.0, 0.0));
        assertPanics("friction must be within 0 and 1000",
                     () -> Brandor3D.newVoxelCollider(false, null, false, -0.5, 0.0, 0.0));
        assertPanics("buoyancy must be within -1000 and 1000",
                     () -> Brandor3D.newVoxelCollider(true, null, false, 1.0, 1e20, 0.0));
        assertPanics("restitution must be within 0 and 1",
                     () -> Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 1.5));
        assertDoesNotThrow(() -> Brandor3D.newVoxelCollider(true, null, false, 1000, -1000, 1));
        assertDoesNotThrow(() -> Brandor3D.newVoxelCollider(true, null, false, 0, 1000, 0));
    }

    @Test
    void centersOfMassHaveTheReachOfPositions() {
        Brandor3D.createSubLevel(scene, 3, at(0, 0, 0));
        Brandor3D.setLocalBounds(scene, 3, 0, 0, 0, 0, 0, 0);
        Brandor3D.setCenterOfMass(scene, 3, -REACH, REACH, 0.5);
        assertPanics("center of mass must be within -33554432 and 33554432 m",
                     () -> Brandor3D.setCenterOfMass(scene, 3, 0.5, 1e20, 0.5));
        assertPanics(POSITION, () -> Brandor3D.createSubLevel(scene, 4, at(0, 0, -1e25)));
        assertUnwritten(pose(scene, 4));
    }

    /** A block kind's callback that answers every contact with the surface velocity it holds. */
    public static final class Answering {
        volatile double[] answer = {0.0, 0.0, 0.0, 0.0};

        public double[] onCollision(int x, int y, int z, int ox, int oy, int oz, double px, double py, double pz,
                                    double speed, boolean otherIsBlock) {
            return answer.clone();
        }
    }

    @Test
    void aCallbackAnsweringASurfaceVelocityOutOfRangeFailsTheStepAndLeavesTheWorldFinite() {
        BlockWorld world = new BlockWorld();
        try {
            Answering callback = new Answering();
            world.floor(0, BlockWorld.kind(1.0, 0.0, callback));
            world.subLevel(1, BlockWorld.kind(1.0, 0.0, null), 8.5, BlockWorld.RESTING_Y, 8.5);
            world.run(0.2);
            for (double bad : new double[] {Double.NaN, 1e300, -1.0001e4}) {
                callback.answer = new double[] {bad, 0.0, 0.0, 0.0};
                assertPanics("onCollision surface velocity must be within -10000 and 10000 m/s",
                             () -> Brandor3D.step(world.scene, BlockWorld.DT));
                for (double v : world.velocity(1)) assertTrue(Double.isFinite(v), "after " + bad);
            }
            // The fastest surface the range allows carries the block along, finitely.
            callback.answer = new double[] {1e4, 0.0, 0.0, 0.0};
            world.run(0.2);
            double[] velocity = world.velocity(1);
            for (double v : velocity) assertTrue(Double.isFinite(v), Arrays.toString(velocity));
            assertTrue(velocity[0] > 0.0, Arrays.toString(velocity));
        } finally {
            world.dispose();
        }
    }

    // ---- Ids ----

    @Test
    void aBoxMadeAgainUnderItsIdReplacesTheOldBoxWithItsJoints() {
        Brandor3D.dispose(scene);
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 3, at(0, 3, 0), 0.5, 0.5, 0.5, 1.0);
        long joint = Brandor3D.addFixedConstraint(scene, 1, 3, 0, 1.5, 0, 0, -1.5, 0, 0, 0, 0, 1);
        Brandor3D.createBox(scene, 1, at(20, 0, 0), 0.5, 0.5, 0.5, 1.0);
        assertArrayEquals(at(20, 0, 0), pose(scene, 1));
        assertPanics("constraint has no joint", () -> Brandor3D.getConstraintImpulses(scene, joint, new double[6]));

        // A box sent through where the old one was meets nothing: it keeps its speed.
        Brandor3D.createBox(scene, 2, at(-3, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.addLinearAngularVelocities(scene, 2, true, 3.0, 0, 0, 0, 0, 0);
        for (int s = 0; s < 40; s++) Brandor3D.step(scene, 0.05);
        assertEquals(3.0, linearVelocity(scene, 2)[0], 1e-5);
        assertEquals(3.0, pose(scene, 2)[0], 1e-3);
        assertFalse(Brandor3D.isConstraintValid(scene, joint));

        // Removing the id removes the new box, and nothing is left under it.
        Brandor3D.removeBox(scene, 1);
        assertUnwritten(pose(scene, 1));
    }

    @Test
    void aSubLevelMadeUnderABoxsIdReplacesTheBoxWithItsJoints() {
        Brandor3D.dispose(scene);
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 3, at(0, 3, 0), 0.5, 0.5, 0.5, 1.0);
        long joint = Brandor3D.addFixedConstraint(scene, 1, 3, 0, 1.5, 0, 0, -1.5, 0, 0, 0, 0, 1);
        Brandor3D.createSubLevel(scene, 1, at(20, 0, 0));
        Brandor3D.setLocalBounds(scene, 1, 0, 0, 0, 0, 0, 0);
        Brandor3D.setCenterOfMass(scene, 1, 0.5, 0.5, 0.5);
        assertArrayEquals(at(20, 0, 0), pose(scene, 1));
        assertPanics("constraint has no joint", () -> Brandor3D.getConstraintImpulses(scene, joint, new double[6]));

        // A box sent through where the old box was meets nothing: it keeps its speed.
        Brandor3D.createBox(scene, 2, at(-3, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.addLinearAngularVelocities(scene, 2, true, 3.0, 0, 0, 0, 0, 0);
        for (int s = 0; s < 40; s++) Brandor3D.step(scene, 0.05);
        assertEquals(3.0, linearVelocity(scene, 2)[0], 1e-5);
        assertEquals(3.0, pose(scene, 2)[0], 1e-3);
    }

    @Test
    void aBoxMayNotTakeTheIdOfASubLevelOrContraption() {
        Brandor3D.createSubLevel(scene, 7, at(1, 2, 3));
        Brandor3D.createKinematicContraption(scene, -1, 8);
        String message = "id names a sub-level or kinematic contraption";
        assertPanics(message, () -> Brandor3D.createBox(scene, 7, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0));
        assertPanics(message, () -> Brandor3D.createBox(scene, 8, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0));
        assertArrayEquals(at(1, 2, 3), pose(scene, 7));
        assertUnwritten(pose(scene, 8));
    }

    @Test
    void aContraptionMadeUnderASubLevelsIdLeavesTheChartsSubLevels() {
        Brandor3D.createSubLevel(scene, 5, at(0, 3, 0));
        Brandor3D.setLocalBounds(scene, 5, 0, 0, 0, 0, 0, 0);
        Brandor3D.setCenterOfMass(scene, 5, 0.5, 0.5, 0.5);
        Brandor3D.tick(scene);
        Brandor3D.createKinematicContraption(scene, -1, 5);
        // The contraption has no centre of mass yet; the buoyancy tick no longer counts it.
        Brandor3D.tick(scene);
        Brandor3D.setKinematicContraptionTransform(scene, 5, new double[] {0.5, 0.5, 0.5}, at(0, -2, 0),
                                                   new double[6]);
        Brandor3D.setLocalBounds(scene, 5, 0, 0, 0, 0, 0, 0);
        stepAndCheckFinite("contraption in the sub-level's place");
    }

    @Test
    void removingASubLevelByAContraptionsIdTakesTheContraptionsColliderWithIt() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createKinematicContraption(scene, -1, 5);
        Brandor3D.setKinematicContraptionTransform(scene, 5, new double[] {0.5, 0.5, 0.5}, at(0, -2, 0),
                                                   new double[6]);
        Brandor3D.setLocalBounds(scene, 5, 0, 0, 0, 0, 0, 0);
        Brandor3D.step(scene, 0.05);
        Brandor3D.removeSubLevel(scene, 5);
        // The world still steps, and the box falls freely where the contraption was.
        stepAndCheckFinite("after the removal", 1);
        assertEquals(G * 0.05 * (STEPS + 1), linearVelocity(scene, 1)[1], 1e-4);
    }

    // ---- Constraints ----

    @Test
    void aConstraintOnASubLevelWithoutOriginUsesOriginZero() {
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createSubLevel(scene, 7, at(0, 3, 0));
        long joint = Brandor3D.addFixedConstraint(scene, 1, 7, 0, 1.5, 0, 0.5, 0.5, 0.5, 0, 0, 0, 1);
        Brandor3D.stepChartOnly(scene);
        Brandor3D.setConstraintFrame(scene, joint, 1, 0.5, 0.0, 0.5, 0, 0, 0, 1);
        Brandor3D.stepChartOnly(scene);
        assertTrue(Brandor3D.isConstraintValid(scene, joint));
        // Once it has bounds and an origin, the world steps with it.
        Brandor3D.setLocalBounds(scene, 7, 0, 0, 0, 0, 0, 0);
        Brandor3D.setCenterOfMass(scene, 7, 0.5, 0.5, 0.5);
        stepAndCheckFinite("joined sub-level", 1, 7);
    }

    @Test
    void deadConstraintsArePrunedByEveryChartOnceChartZeroIsGone() {
        // This class's chart keeps the world; a second chart takes id 1 and outlives it.
        long other = Brandor3D.initialize(0.0, G, 0.0, 0.05);
        try {
            Brandor3D.dispose(scene);
            scene = Brandor3D.initialize(0.0, G, 0.0, 0.05);
            Brandor3D.createBox(other, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
            Brandor3D.createBox(other, 2, at(0, 2, 0), 0.5, 0.5, 0.5, 1.0);
            long joint = Brandor3D.addFixedConstraint(other, 1, 2, 0, 1, 0, 0, -1, 0, 0, 0, 0, 1);
            Brandor3D.removeBox(other, 2);
            assertTrue(Brandor3D.isConstraintValid(other, joint));
            Brandor3D.stepChartOnly(other);
            assertFalse(Brandor3D.isConstraintValid(other, joint));
        } finally {
            Brandor3D.dispose(other);
        }
    }

    // ---- Blocks ----

    @Test
    void sectionArraysLongerThanASectionAreReadToTheirFirst4096Blocks() {
        int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        int[] blocks = new int[4096 + 10];
        blocks[0] = (index + 1) << 16 | 1;
        // Past the section: a state code no block may have.
        Arrays.fill(blocks, 4096, blocks.length, 9);
        Brandor3D.addChunk(scene, 0, 0, 0, blocks, true, -1);
        Brandor3D.createKinematicContraption(scene, -1, 5);
        Brandor3D.addKinematicContraptionChunkSection(scene, 5, 0, 0, 0, blocks);
        assertPanics("Invalid block count: 4095", () -> Brandor3D.addChunk(scene, 0, 0, 0, new int[4095], true, -1));
        assertPanics("Invalid block count: 0",
                     () -> Brandor3D.addKinematicContraptionChunkSection(scene, 5, 0, 0, 0, new int[0]));
    }
}
