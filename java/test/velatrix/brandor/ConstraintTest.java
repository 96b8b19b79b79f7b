package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.Natives.assertPanics;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Host constraints through the real exports: messages, forged ids, host arrays and physics. */
class ConstraintTest {
    private static final double G = 9.81;
    private static final int GROUND = -1;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void createChart() {
        scene = Brandor3D.initialize(0.0, -G, 0.0, 0.0);
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    private static double[] pose(double x, double y, double z, double qx, double qy, double qz, double qw) {
        return new double[] {x, y, z, qx, qy, qz, qw};
    }

    private double[] poseOf(int id) {
        double[] out = new double[7];
        Brandor3D.getPose(scene, id, out);
        return out;
    }

    private long hinge(int a, int b, double anchorBY) {
        return Brandor3D.addRotaryConstraint(scene, a, b, 0, 0, 0, 0, anchorBY, 0, 0, 0, 1, 0, 0, 1);
    }

    @Test
    void nullSceneHandleFails() {
        assertPanics("null scene handle",
                () -> Brandor3D.addFixedConstraint(0, GROUND, GROUND, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1));
        assertPanics("null scene handle", () -> Brandor3D.isConstraintValid(0, 1));
        assertPanics("null scene handle", () -> Brandor3D.getConstraintImpulses(0, 1, new double[6]));
    }

    @Test
    void unknownBodyIdFails() {
        Brandor3D.createBox(scene, 1, pose(0, 0, 0, 0, 0, 0, 1), 0.5, 0.5, 0.5, 1.0);
        assertPanics("no entry found for key",
                () -> Brandor3D.addFixedConstraint(scene, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1));
        assertPanics("no entry found for key", () -> hinge(9, 1, 0));
    }

    @Test
    void badNumbersAreRefused() {
        Brandor3D.createBox(scene, 1, pose(0, 0, 0, 0, 0, 0, 1), 0.5, 0.5, 0.5, 1.0);
        assertPanics("rotary axis must be finite and not zero",
                () -> Brandor3D.addRotaryConstraint(scene, GROUND, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1));
        assertPanics("pose must be finite",
                () -> Brandor3D.addFreeConstraint(scene, GROUND, 1, Double.NaN, 0, 0, 0, 0, 0, 0, 0, 0, 1));
        assertPanics("rotation quaternion must not have zero length",
                () -> Brandor3D.addGenericConstraint(scene, GROUND, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1));
    }

    @Test
    void setterMessages() {
        Brandor3D.createBox(scene, 1, pose(0, 0, 0, 0, 0, 0, 1), 0.5, 0.5, 0.5, 1.0);
        long id = Brandor3D.addFreeConstraint(scene, GROUND, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
        assertTrue(Brandor3D.isConstraintValid(scene, id));
        Brandor3D.lockConstraintAxes(scene, id, 256);
        assertPanics("Invalid mask!", () -> Brandor3D.lockConstraintAxes(scene, id, 64));
        assertPanics("index out of bounds: the len is 6 but the index is 6",
                () -> Brandor3D.setConstraintLimit(scene, id, 6, 0, 1));
        assertPanics("index out of bounds: the len is 6 but the index is -1",
                () -> Brandor3D.setConstraintMotor(scene, id, -1, 0, 1, 1, true, 5));
        assertPanics("Invalid constraint frame side: 2",
                () -> Brandor3D.setConstraintFrame(scene, id, 2, 0, 0, 0, 0, 0, 0, 1));
        Brandor3D.setConstraintLimit(scene, id, 3, -0.5, 0.5);
        Brandor3D.setConstraintMotor(scene, id, 1, 0.0, 10, 1, true, 5);
        Brandor3D.setConstraintFrame(scene, id, 1, 0, 0, 0, 0, 0, 0, 1);
        Brandor3D.setConstraintContactsEnabled(scene, id, false);
        assertPanics("impulses array too short: needs 6 values, has 5",
                () -> Brandor3D.getConstraintImpulses(scene, id, new double[5]));
        assertPanics("impulses array is null", () -> Brandor3D.getConstraintImpulses(scene, id, null));
    }

    @Test
    void forgedAndRemovedIdsFindNothing() {
        Brandor3D.createBox(scene, 1, pose(0, 0, 0, 0, 0, 0, 1), 0.5, 0.5, 0.5, 1.0);
        long first = hinge(GROUND, 1, 0);
        Brandor3D.removeConstraint(scene, first);
        assertFalse(Brandor3D.isConstraintValid(scene, first));
        long second = hinge(GROUND, 1, 0);
        assertNotEquals(first, second);
        for (long forged : new long[] {first, second + 1, -1L, Long.MAX_VALUE, second ^ (1L << 45)}) {
            assertFalse(Brandor3D.isConstraintValid(scene, forged));
            assertPanics("no constraint for id", () -> Brandor3D.getConstraintImpulses(scene, forged, new double[6]));
            Brandor3D.lockConstraintAxes(scene, forged, 64);
            Brandor3D.setConstraintLimit(scene, forged, 9, 0, 1);
            Brandor3D.setConstraintFrame(scene, forged, 5, 0, 0, 0, 0, 0, 0, 1);
            Brandor3D.setConstraintContactsEnabled(scene, forged, true);
            Brandor3D.removeConstraint(scene, forged);
        }
        assertTrue(Brandor3D.isConstraintValid(scene, second));
    }

    @Test
    void recordStaysUntilChartZeroPrunesIt() {
        Brandor3D.createBox(scene, 1, pose(0, 0, 0, 0, 0, 0, 1), 0.5, 0.5, 0.5, 1.0);
        long id = hinge(GROUND, 1, 0);
        Brandor3D.removeBox(scene, 1);
        assertTrue(Brandor3D.isConstraintValid(scene, id));
        assertPanics("constraint has no joint", () -> Brandor3D.getConstraintImpulses(scene, id, new double[6]));
        assertPanics("constraint has no joint", () -> Brandor3D.lockConstraintAxes(scene, id, 1));
        Brandor3D.stepChartOnly(scene);
        assertFalse(Brandor3D.isConstraintValid(scene, id));
    }

    /** A small box on a hinge 2 m below the ground anchor: period 2π√(L/g) within 2 %. */
    @Test
    void rotaryPendulumSwingsWithItsPeriod() {
        double length = 2.0;
        double angle = 0.1;
        Brandor3D.createBox(scene, 1, pose(length * Math.sin(angle), -length * Math.cos(angle), 0, 0, 0,
                Math.sin(angle / 2), Math.cos(angle / 2)), 0.05, 0.05, 0.05, 1.0);
        hinge(GROUND, 1, length);
        double dt = 1.0 / 120.0;
        List<Double> crossings = new ArrayList<>();
        double previous = poseOf(1)[0];
        for (int i = 1; i <= 1200 && crossings.size() < 3; i++) {
            Brandor3D.step(scene, dt);
            double x = poseOf(1)[0];
            if (previous > 0.0 && x <= 0.0) crossings.add((i - 1 + previous / (previous - x)) * dt);
            previous = x;
        }
        assertEquals(3, crossings.size());
        double period = (crossings.get(2) - crossings.get(0)) / 2.0;
        double expected = 2.0 * Math.PI * Math.sqrt(length / G);
        assertEquals(expected, period, 0.02 * expected);
    }

    /** A fixed constraint holds a box; the lock impulse per solver substep h = dt / 4 is m·g·h. */
    @Test
    void fixedConstraintHoldsABoxAndReportsItsImpulse() {
        double mass = 2.0;
        Brandor3D.createBox(scene, 1, pose(0, -1, 0, 0, 0, 0, 1), 0.1, 0.1, 0.1, mass);
        long id = Brandor3D.addFixedConstraint(scene, GROUND, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
        double dt = 1.0 / 60.0;
        for (int i = 0; i < 120; i++) {
            Brandor3D.step(scene, dt);
        }
        double[] p = poseOf(1);
        assertEquals(-1.0, p[1], 1e-3);
        assertEquals(0.0, p[0], 1e-3);
        double[] out = new double[6];
        Brandor3D.getConstraintImpulses(scene, id, out);
        double expected = mass * G * dt / 4.0;
        assertEquals(expected, Math.abs(out[1]), 0.02 * expected);
        for (int axis : new int[] {0, 2, 3, 4, 5}) assertEquals(0.0, out[axis], 1e-4, "axis " + axis);
    }
}
