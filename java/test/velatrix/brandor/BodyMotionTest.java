package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static velatrix.brandor.BodyProbe.assertVector;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;
import static velatrix.brandor.Natives.assertPanics;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Bodies moved by steps: free fall against the integrator's closed form, and sleeping and waking.
 * Each test builds its own world, whose gravity is that of its first chart.
 */
class BodyMotionTest {
    private static final double G = -9.81;
    /** Default solver substeps per step. */
    private static final int SUBSTEPS = 4;
    /** Seconds a body must stay at rest before it may sleep. */
    private static final double SLEEP_DELAY = 2.0;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
        Brandor3D.configSolverIterations(SUBSTEPS, 1, 1);
    }

    @Test
    void oneStepFromRestGivesGravityTimesTheStep() {
        scene = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        Brandor3D.createBox(scene, 1, at(0, 10, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.step(scene, 0.05);
        assertVector(new double[] {0.0, -0.4905, 0.0}, linearVelocity(scene, 1), 1e-6, "velocity");
    }

    /**
     * The solver splits each step of dt into n substeps of h = dt / n and integrates each as
     * v += g h, then y += v h (symplectic Euler). After k substeps from rest: v = g k h and
     * y = y0 + g h² k (k + 1) / 2, which differs measurably from the exact y0 + g t² / 2.
     */
    @Test
    void freeFallFollowsTheIntegratorsClosedForm() {
        scene = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        // {time step, solver substeps}
        double[][] cases = {{0.05, 4}, {1.0 / 60.0, 4}, {0.05, 1}, {0.1, 8}};
        int id = 0;
        for (double[] c : cases) {
            double dt = c[0];
            int n = (int) c[1];
            Brandor3D.configSolverIterations(n, 1, 1);
            id++;
            double y0 = 100.0;
            // Far apart along x, so the boxes never touch.
            Brandor3D.createBox(scene, id, at(10.0 * id, y0, -3.0), 0.5, 0.25, 1.0, 2.5);
            int steps = (int) Math.round(1.0 / dt);
            for (int s = 1; s <= steps; s++) {
                Brandor3D.step(scene, dt);
                long k = (long) s * n;
                double h = (float) dt / n;
                String what = "dt " + dt + ", " + n + " substeps, step " + s;
                double[] p = pose(scene, id);
                assertEquals(y0 + G * h * h * k * (k + 1) / 2.0, p[1], 2e-4, what + " height");
                assertVector(new double[] {0.0, G * k * h, 0.0}, linearVelocity(scene, id), 2e-4, what + " velocity");
                assertEquals(10.0 * id, p[0], 0.0, what + " x");
                assertEquals(-3.0, p[2], 0.0, what + " z");
                assertArrayEquals(new double[] {0, 0, 0, 1}, new double[] {p[3], p[4], p[5], p[6]}, what + " rotation");
            }
            // After one second: v = g t.
            assertEquals(G, linearVelocity(scene, id)[1], 2e-4, "dt " + dt + " after 1 s");
            Brandor3D.removeBox(scene, id);
        }
    }

    @Test
    void aPushedBoxKeepsItsVelocityWithoutGravity() {
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 2.0);
        Brandor3D.applyForce(scene, 1, true, 0, 0, 0, 3.0, 0.0, -1.0);
        for (int s = 1; s <= 10; s++) Brandor3D.step(scene, 0.05);
        assertVector(new double[] {1.5 * 0.5, 0.0, -0.5 * 0.5}, pose(scene, 1), 1e-5, "position");
        assertVector(new double[] {1.5, 0.0, -0.5}, linearVelocity(scene, 1), 1e-6, "velocity");
    }

    @Test
    void aBoxAtRestIsStillAwakeJustBeforeTheSleepTime() {
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        stepFor(SLEEP_DELAY - 0.2);
        Brandor3D.applyForce(scene, 1, false, 0, 0, 0, 0.1, 0, 0);
        assertVector(new double[] {0.1, 0, 0}, linearVelocity(scene, 1), 1e-6, "velocity");
    }

    @Test
    void aSleepingBoxIgnoresANonWakingPushAndAWakingPushMovesIt() {
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        Brandor3D.createBox(scene, 1, at(1, 2, 3), 0.5, 0.5, 0.5, 2.0);
        stepFor(SLEEP_DELAY + 0.5);

        Brandor3D.applyForce(scene, 1, false, 0.5, 0, 0, 0, 4.0, 0);
        Brandor3D.applyForceAndTorque(scene, 1, false, 4.0, 0, 0, 0, 0, 1.0);
        Brandor3D.addLinearAngularVelocities(scene, 1, false, 1.0, 0, 0, 0, 1.0, 0);
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
        assertArrayEquals(new double[3], BodyProbe.angularVelocity(scene, 1));
        stepFor(0.5);
        assertArrayEquals(at(1, 2, 3), pose(scene, 1));

        Brandor3D.applyForce(scene, 1, true, 0, 0, 0, 0, 0, 4.0);
        assertVector(new double[] {0, 0, 2.0}, linearVelocity(scene, 1), 1e-6, "velocity at once");
        Brandor3D.step(scene, 0.05);
        assertVector(new double[] {1, 2, 3 + 2.0 * 0.05}, pose(scene, 1), 1e-5, "position after a step");
        assertVector(new double[] {0, 0, 2.0}, linearVelocity(scene, 1), 1e-6, "velocity after a step");
    }

    @Test
    void wakingASleepingBoxLetsNonWakingPushesActAgain() {
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        Brandor3D.createBox(scene, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createBox(scene, 2, at(5, 0, 0), 0.5, 0.5, 0.5, 1.0);
        stepFor(SLEEP_DELAY + 0.5);
        Brandor3D.applyForce(scene, 1, false, 0, 0, 0, 1.0, 0, 0);
        Brandor3D.applyForce(scene, 2, false, 0, 0, 0, 1.0, 0, 0);
        assertArrayEquals(new double[3], linearVelocity(scene, 1));
        assertArrayEquals(new double[3], linearVelocity(scene, 2));

        Brandor3D.wakeUpObject(scene, 1);
        Brandor3D.teleportObject(scene, 2, 5, 1, 0, 0, 0, 0, 1);  // teleporting wakes too
        Brandor3D.applyForce(scene, 1, false, 0, 0, 0, 1.0, 0, 0);
        Brandor3D.applyForce(scene, 2, false, 0, 0, 0, 1.0, 0, 0);
        assertVector(new double[] {1.0, 0, 0}, linearVelocity(scene, 1), 1e-6, "woken box");
        assertVector(new double[] {1.0, 0, 0}, linearVelocity(scene, 2), 1e-6, "teleported box");
        Brandor3D.step(scene, 0.05);
        assertVector(new double[] {0.05, 0, 0}, pose(scene, 1), 1e-6, "woken box position");
        assertVector(new double[] {5.05, 1, 0}, pose(scene, 2), 1e-6, "teleported box position");
    }

    @Test
    void aRemovedBoxLeavesTheOthersFalling() {
        scene = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        for (int id = 1; id <= 3; id++) Brandor3D.createBox(scene, id, at(3.0 * id, 50, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.step(scene, 0.05);
        Brandor3D.removeBox(scene, 2);
        Brandor3D.step(scene, 0.05);
        for (int id : new int[] {1, 3}) {
            assertVector(new double[] {0, 2 * G * 0.05, 0}, linearVelocity(scene, id), 1e-5, "box " + id);
        }
        BodyProbe.assertUnwritten(pose(scene, 2));
    }

    /**
     * Host threads create, push, read and remove boxes, make refused calls and open and close charts
     * while two other threads step the one world through two charts, one of them with time step 0.
     * Nothing fails but the calls meant to, and a falling box far from the others has been stepped
     * for exactly the time of the non-zero steps: a step once could run with the time step another
     * thread had just stored.
     */
    @Test
    void hostThreadsUseTheWorldWhileTwoOthersStepIt() throws Exception {
        scene = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        long other = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        int steps = 300;
        double dt = 0.01;
        int rounds = 300;
        ExecutorService threads = Executors.newFixedThreadPool(5);
        try {
            Brandor3D.createBox(scene, 1, at(0, 1000, 0), 0.5, 0.5, 0.5, 1.0);
            List<Future<?>> jobs = new ArrayList<>();
            jobs.add(threads.submit(() -> {
                for (int i = 0; i < steps; i++) Brandor3D.step(scene, dt);
            }));
            jobs.add(threads.submit(() -> {
                for (int i = 0; i < steps; i++) Brandor3D.step(other, 0.0);
            }));
            jobs.add(threads.submit(() -> {
                for (int i = 0; i < rounds; i++) {
                    int id = 100 + i % 20;
                    Brandor3D.createBox(other, id, at(10.0 + 3.0 * (i % 20), 0, 0), 0.5, 0.5, 0.5, 1.0);
                    Brandor3D.applyForce(other, id, true, 0.1, 0, 0, 0, 1, 0);
                    Brandor3D.addLinearAngularVelocities(scene, id, true, 0, 0.5, 0, 0, 0, 0.1);
                    pose(scene, id);
                    Brandor3D.removeBox(scene, id);
                }
            }));
            jobs.add(threads.submit(() -> {
                for (int i = 0; i < rounds; i++) {
                    pose(scene, 1);
                    linearVelocity(other, 1);
                    Brandor3D.wakeUpObject(other, 1);
                    Brandor3D.stepChartOnly(other);
                }
            }));
            jobs.add(threads.submit(() -> {
                for (int i = 0; i < rounds; i++) {
                    assertPanics("no entry found for key", () -> Brandor3D.removeBox(scene, -5));
                    assertPanics("velocity would not be finite",
                                 () -> Brandor3D.applyForce(scene, 1, true, 33554432.0, 0, 0, 0, 0, 3e38));
                    assertPanics("time step must be finite and not negative", () -> Brandor3D.step(other, -1.0));
                    Brandor3D.configSolverIterations(SUBSTEPS, 1, 1);
                    if (i % 10 == 0) Brandor3D.dispose(Brandor3D.initialize(0.0, G, 0.0, 0.0));
                }
            }));
            for (Future<?> job : jobs) job.get(60, TimeUnit.SECONDS);
        } finally {
            threads.shutdownNow();
            Brandor3D.dispose(other);
        }
        // One step of 0.01 s more or less would be off by 0.0981 m/s.
        assertVector(new double[] {0, G * dt * steps, 0}, linearVelocity(scene, 1), 0.01, "fall speed");
    }

    private void stepFor(double seconds) {
        int steps = (int) Math.round(seconds / 0.05);
        for (int s = 0; s < steps; s++) Brandor3D.step(scene, 0.05);
    }
}
