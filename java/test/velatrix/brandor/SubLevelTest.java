package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BodyProbe.angularVelocity;
import static velatrix.brandor.BodyProbe.assertUnwritten;
import static velatrix.brandor.BodyProbe.assertVector;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;
import static velatrix.brandor.Natives.assertPanics;

import java.time.Duration;
import java.util.Map;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Sub-levels through the host's methods: their bodies and level records, their bounds and centre of
 * mass, how they answer bad input, and how they move. Each test builds its own world, whose gravity
 * is that of its first chart.
 */
class SubLevelTest {
    private static final double G = -9.81;
    /** Damping the charts give the sub-level bodies they create, 1/s. */
    private static final double DAMPING = 0.5;
    /** Default solver substeps per step. */
    private static final int SUBSTEPS = 4;
    /** Seconds a body must stay sleep-ready before it may sleep. */
    private static final double SLEEP_DELAY = 2.0;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    private void chart(double gravity) {
        chart(gravity, DAMPING);
    }

    private void chart(double gravity, double damping) {
        scene = Brandor3D.initialize(0.0, gravity, 0.0, damping);
    }

    /** A sub-level with bounds of one block and its centre of mass, so the world can step. */
    private void steppableSubLevel(int id, double[] pose) {
        Brandor3D.createSubLevel(scene, id, pose);
        Brandor3D.setLocalBounds(scene, id, 0, 0, 0, 0, 0, 0);
        Brandor3D.setCenterOfMass(scene, id, 0.5, 0.5, 0.5);
    }

    /** Gives body {@code id} a mass (kg) and a diagonal inertia (kg·m²) about its origin. */
    private void massAndInertia(int id, double mass, double ix, double iy, double iz) {
        Brandor3D.setMassProperties(scene, id, new double[3], new double[] {ix, 0, 0, 0, iy, 0, 0, 0, iz}, mass);
    }

    private void stepFor(double seconds) {
        int steps = (int) Math.round(seconds / 0.05);
        for (int s = 0; s < steps; s++) Brandor3D.step(scene, 0.05);
    }

    @Test
    void aNewSubLevelIsWhereItWasPutAndAtRest() {
        chart(G);
        double[] rotated = {1.0, -2.0, 3.5, 0.0, Math.sqrt(0.5), 0.0, Math.sqrt(0.5)};
        Brandor3D.createSubLevel(scene, 1, rotated);
        double[] expected = new double[7];
        for (int i = 0; i < 7; i++) expected[i] = (float) rotated[i];
        assertArrayEquals(expected, pose(scene, 1));
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
        assertArrayEquals(new double[3], angularVelocity(scene, 1));
        // A sub-level is a body the host addresses by id like any other.
        assertDoesNotThrow(() -> Brandor3D.wakeUpObject(scene, 1));
        assertDoesNotThrow(() -> Brandor3D.teleportObject(scene, 1, 4, 5, 6, 0, 0, 0, 1));
        assertArrayEquals(at(4, 5, 6), pose(scene, 1));
    }

    @Test
    void badInputIsRefusedWithItsOwnMessageAndCreatesNothing() {
        chart(G);
        Map<Executable, String> cases = new java.util.LinkedHashMap<>();
        // The pose is read before the handle is looked at.
        cases.put(() -> Brandor3D.createSubLevel(0, 1, null), "pose array is null");
        cases.put(() -> Brandor3D.createSubLevel(0, 1, new double[2]), "pose array too short: needs 7 values, has 2");
        cases.put(() -> Brandor3D.createSubLevel(0, 1, at(0, 0, 0)), "null scene handle");
        cases.put(() -> Brandor3D.createSubLevel(scene, 1, new double[] {Double.NaN, 0, 0, 0, 0, 0, 1}),
                  "pose must be finite");
        cases.put(() -> Brandor3D.createSubLevel(scene, 1, new double[] {0, 1e300, 0, 0, 0, 0, 1}),
                  "pose must be finite");
        cases.put(() -> Brandor3D.createSubLevel(scene, 1, new double[7]),
                  "rotation quaternion must not have zero length");
        cases.put(() -> Brandor3D.removeSubLevel(0, 1), "null scene handle");
        cases.put(() -> Brandor3D.setLocalBounds(0, 1, 0, 0, 0, 1, 1, 1), "null scene handle");
        cases.put(() -> Brandor3D.setLocalBounds(scene, 1, 0, 0, 0, 1, 1, 1), "No level record for id");
        cases.put(() -> Brandor3D.setCenterOfMass(scene, 1, 0, 0, 0), "No level record for id");
        for (Map.Entry<Executable, String> c : cases.entrySet()) assertPanics(c.getValue(), c.getKey());

        assertUnwritten(pose(scene, 1));
        // Nothing was created that could keep the world from stepping.
        assertDoesNotThrow(() -> Brandor3D.step(scene, 0.05));
    }

    @Test
    void aCentreOfMassMustBeFinite() {
        chart(G);
        Brandor3D.createSubLevel(scene, 1, at(0, 0, 0));
        assertPanics("center of mass must be finite", () -> Brandor3D.setCenterOfMass(scene, 1, Double.NaN, 0, 0));
        assertPanics("center of mass must be finite", () -> Brandor3D.setCenterOfMass(scene, 1, 0, 1e40, 0));
        // Refused, so the sub-level still has no box: it waits without keeping the world from stepping.
        Brandor3D.setLocalBounds(scene, 1, 0, 0, 0, 3, 3, 3);
        assertDoesNotThrow(() -> Brandor3D.step(scene, 0.05));
        Brandor3D.setCenterOfMass(scene, 1, 2, 2, 2);
        Brandor3D.step(scene, 0.05);
    }

    @Test
    void aSubLevelWithoutItsBoxKeepsNoOtherBodyFromStepping() {
        chart(G);
        Brandor3D.createBox(scene, 2, at(10, 20, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createSubLevel(scene, 1, at(0, 20, 0));
        Brandor3D.step(scene, 0.05);
        Brandor3D.setLocalBounds(scene, 1, 0, 0, 0, 2, 2, 2);
        Brandor3D.step(scene, 0.05);
        // The box fell for both steps while the sub-level waited for its box.
        assertVector(new double[] {0.0, G * 0.1, 0.0}, linearVelocity(scene, 2), 1e-6, "box velocity");

        Brandor3D.setCenterOfMass(scene, 1, 1.5, 1.5, 1.5);
        Brandor3D.step(scene, 0.05);
        assertVector(new double[] {0.0, G * 0.15, 0.0}, linearVelocity(scene, 2), 1e-6, "box velocity");

        // In the other order the centre of mass comes first.
        Brandor3D.createSubLevel(scene, 3, at(-10, 20, 0));
        Brandor3D.setCenterOfMass(scene, 3, 0, 0, 0);
        Brandor3D.step(scene, 0.05);
        Brandor3D.setLocalBounds(scene, 3, -1, -1, -1, 0, 0, 0);
        Brandor3D.step(scene, 0.05);
    }

    @Test
    void aSubLevelFallsWithTheHostsMassAndTheChartsDamping() {
        chart(G);
        steppableSubLevel(1, at(0, 100, 0));
        massAndInertia(1, 8.0, 1.0, 1.0, 1.0);
        // Each step of dt runs four substeps of h = dt / 4, each v += g h, then y += v h; the
        // chart's damping then divides the velocity by 1 + dt c, once per step.
        double dt = 0.05;
        double h = (float) dt / SUBSTEPS;
        double v = 0.0;
        double y = 100.0;
        for (int s = 1; s <= 20; s++) {
            Brandor3D.step(scene, dt);
            for (int k = 0; k < SUBSTEPS; k++) {
                v += G * h;
                y += v * h;
            }
            v /= 1.0 + dt * DAMPING;
            double[] p = pose(scene, 1);
            assertEquals(y, p[1], 2e-4, "height after step " + s);
            assertEquals(0.0, p[0], 0.0, "x after step " + s);
            assertVector(new double[] {0.0, v, 0.0}, linearVelocity(scene, 1), 2e-4, "velocity after step " + s);
        }
        // Damped, it falls measurably slower than the undamped g t after one second.
        assertTrue(linearVelocity(scene, 1)[1] > G + 1.0, "damped velocity after 1 s");
    }

    @Test
    void impulsesActOnTheHostsMassAlone() {
        chart(0.0);
        steppableSubLevel(1, at(0, 0, 0));
        massAndInertia(1, 4.0, 2.0, 3.0, 5.0);
        Brandor3D.step(scene, 0.05);
        // Its level collider adds nothing: Δv = J / m and Δω = τ / I exactly.
        Brandor3D.applyForceAndTorque(scene, 1, true, 8.0, 0.0, -2.0, 0.0, 6.0, 0.0);
        assertVector(new double[] {2.0, 0.0, -0.5}, linearVelocity(scene, 1), 1e-6, "linear velocity");
        assertVector(new double[] {0.0, 2.0, 0.0}, angularVelocity(scene, 1), 1e-6, "angular velocity");
    }

    @Test
    void aSlowlyDriftingSubLevelStaysAwakeWhereABoxFallsAsleep() {
        chart(0.0, 0.0);
        steppableSubLevel(1, at(0, 0, 0));
        massAndInertia(1, 1.0, 1.0, 1.0, 1.0);
        Brandor3D.createBox(scene, 2, at(0, 50, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.step(scene, 0.05);
        Brandor3D.addLinearAngularVelocities(scene, 1, true, 0.3, 0, 0, 0, 0, 0);
        Brandor3D.addLinearAngularVelocities(scene, 2, true, 0.3, 0, 0, 0, 0, 0);
        stepFor(SLEEP_DELAY + 0.5);
        // 0.3 m/s is below a box's sleep threshold of 0.4 m/s but above a sub-level's 0.15 m/s.
        assertArrayEquals(new double[3], linearVelocity(scene, 2), "the box is asleep");
        assertVector(new double[] {0.3, 0, 0}, linearVelocity(scene, 1), 1e-6, "the sub-level drifts on");
        assertEquals(0.3 * (SLEEP_DELAY + 0.5), pose(scene, 1)[0], 1e-4, "the sub-level's drift");
    }

    @Test
    void removingASubLevelForgetsItsIdAndTheIdCanBeUsedAgain() {
        chart(G);
        steppableSubLevel(1, at(0, 0, 0));
        Brandor3D.step(scene, 0.05);
        Brandor3D.removeSubLevel(scene, 1);
        assertUnwritten(pose(scene, 1));
        assertPanics("No level record for id", () -> Brandor3D.setCenterOfMass(scene, 1, 0, 0, 0));
        assertPanics("No level record for id", () -> Brandor3D.setLocalBounds(scene, 1, 0, 0, 0, 0, 0, 0));
        // Removing again, or an id never used, does nothing.
        assertDoesNotThrow(() -> Brandor3D.removeSubLevel(scene, 1));
        assertDoesNotThrow(() -> Brandor3D.removeSubLevel(scene, Integer.MIN_VALUE));
        Brandor3D.step(scene, 0.05);

        steppableSubLevel(1, at(3, 0, 0));
        assertArrayEquals(at(3, 0, 0), pose(scene, 1));
        Brandor3D.step(scene, 0.05);
    }

    @Test
    void removeSubLevelAlsoRemovesABoxUnderTheId() {
        chart(G);
        Brandor3D.createBox(scene, 5, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.removeSubLevel(scene, 5);
        assertUnwritten(pose(scene, 5));
        assertPanics("no entry found for key", () -> Brandor3D.removeBox(scene, 5));
    }

    @Test
    void aSecondSubLevelUnderOneIdTakesTheIdOver() {
        chart(G);
        steppableSubLevel(7, at(0, 0, 0));
        steppableSubLevel(7, at(5, 0, 0));
        assertArrayEquals(at(5, 0, 0), pose(scene, 7));
        Brandor3D.removeSubLevel(scene, 7);
        assertUnwritten(pose(scene, 7));
        // Neither body is left in the world; it steps on.
        Brandor3D.step(scene, 0.05);
    }

    @Test
    void aSubLevelWhoseBodyWasRemovedAsABoxKeepsItsRecordUntilRemoved() {
        chart(G);
        steppableSubLevel(4, at(0, 0, 0));
        Brandor3D.removeBox(scene, 4);
        assertUnwritten(pose(scene, 4));
        assertPanics("No collider for level record", () -> Brandor3D.setCenterOfMass(scene, 4, 1, 1, 1));
        assertPanics("No collider for level record", () -> Brandor3D.setLocalBounds(scene, 4, 0, 0, 0, 1, 1, 1));
        Brandor3D.step(scene, 0.05);
        Brandor3D.removeSubLevel(scene, 4);
        assertPanics("No level record for id", () -> Brandor3D.setCenterOfMass(scene, 4, 1, 1, 1));
    }

    @Test
    void boundsOfAnyShapeAreTakenAndFarBoundsTakeNoTime() {
        chart(G);
        Brandor3D.createSubLevel(scene, 1, at(0, 0, 0));
        Brandor3D.setCenterOfMass(scene, 1, 0, 0, 0);
        int[][] bounds = {
            {0, 0, 0, 0, 0, 0},
            {5, 5, 5, 0, 0, 0},
            {-3, 0, 7, 2, 0, 9},
            {Integer.MIN_VALUE, Integer.MIN_VALUE, Integer.MIN_VALUE, Integer.MAX_VALUE, Integer.MAX_VALUE,
             Integer.MAX_VALUE},
            {-1000000, -1000000, -1000000, 1000000, 1000000, 1000000},
        };
        for (int[] b : bounds) {
            assertTimeoutPreemptively(Duration.ofSeconds(10),
                                      () -> Brandor3D.setLocalBounds(scene, 1, b[0], b[1], b[2], b[3], b[4], b[5]));
        }
        Brandor3D.step(scene, 0.05);
    }

    @Test
    void subLevelIdsAreSharedByTheChartsOfOneWorld() {
        chart(G);
        long other = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        try {
            Brandor3D.createSubLevel(other, 9, at(1, 2, 3));
            assertArrayEquals(at(1, 2, 3), pose(scene, 9));
            Brandor3D.setLocalBounds(scene, 9, 0, 0, 0, 1, 1, 1);
            Brandor3D.setCenterOfMass(scene, 9, 1, 1, 1);
            Brandor3D.step(other, 0.05);
            Brandor3D.removeSubLevel(scene, 9);
            assertUnwritten(pose(other, 9));
        } finally {
            Brandor3D.dispose(other);
        }
    }
}
