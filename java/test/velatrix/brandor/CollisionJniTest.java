package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BodyProbe.angularVelocity;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.boxInertia;
import static velatrix.brandor.BodyProbe.cross;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Two cubes collide head-on along x in zero gravity, through the host's methods only. The contact
 * impulses are internal to the pair, so the total momentum m1 v1 + m2 v2 and the total angular
 * momentum stay what they were; the boxes have restitution 0, so the collision is perfectly
 * inelastic and both leave with the common velocity (m1 u1 + m2 u2) / (m1 + m2).
 */
class CollisionJniTest {
    private static final double DT = 1.0 / 60.0;
    /** The library's default solver settings: 4 substeps, each with 1 velocity and 1 stabilization pass. */
    private static final int SUBSTEPS = 4;
    private static final int DEFAULT_PASSES = 1;
    /** Velocity and stabilization passes per substep for the converged runs. */
    private static final int CONVERGED_PASSES = 4;
    /** Gap between the facing sides at the start. */
    private static final double GAP = 0.3;
    /**
     * Seconds simulated after the impact: long enough for the contact to settle, and well below
     * the 2 s after which slow bodies fall asleep.
     */
    private static final double AFTER_IMPACT = 0.75;
    /**
     * Momentum error allowed, as a fraction of m1 |u1| + m2 |u2|. The bodies' state is single
     * precision (ε ≈ 6e-8) and the few dozen solver updates of the impact each round both
     * velocities, so rounding moves the total by some tens of ε; an impulse given to one body and
     * not the other would move it by a sizeable fraction of 1.
     */
    private static final double MOMENTUM_TOLERANCE = 1e-5;
    /**
     * Angular momentum error allowed, as a fraction of the same momentum scale times a lever of
     * 1 m (the boxes stay within about 1.5 m of the origin). The solver takes the lever arms of its
     * contact points in single precision and at their place at the start of each substep, so it
     * rounds a little more than the momentum does.
     */
    private static final double ANGULAR_MOMENTUM_TOLERANCE = 2e-5;
    /**
     * The relative speed with which converged runs may leave, as a fraction of the approach speed:
     * an effective restitution of 0.005, a two-hundredth of an elastic bounce. A solver that stops
     * after a finite number of passes leaves a small residual where restitution 0 asks for none.
     */
    private static final double CONVERGED_SEPARATION = 0.005;
    /**
     * The same with the default settings, whose single stabilization pass per substep leaves a
     * residual of a few per cent: still far from any bounce.
     */
    private static final double SINGLE_PASS_SEPARATION = 0.05;

    /** {mass 1 (kg), half extent 1 (m), speed 1 (m/s), mass 2, half extent 2, speed 2}. */
    private static final double[][] CASES = {
        {1.0, 0.5, 1.0, 1.0, 0.5, -1.0},   // equal masses meeting: both stop
        {2.0, 0.5, 1.5, 0.5, 0.5, 0.0},    // a heavy box hits a light one at rest
        {0.5, 0.5, 1.2, 2.0, 0.3, -0.6},   // a light box meets a heavier, smaller one
    };

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @AfterEach
    void disposeChart() {
        if (scene != 0) Brandor3D.dispose(scene);
        Brandor3D.configSolverIterations(SUBSTEPS, DEFAULT_PASSES, DEFAULT_PASSES);
    }

    @Test
    void headOnCollisionsConserveMomentumAndLeaveTheBoxesTogether() {
        collideEachCase(CONVERGED_PASSES, CONVERGED_SEPARATION);
    }

    @Test
    void theDefaultSinglePassAlsoConservesMomentumAndLeavesThemNearlyTogether() {
        collideEachCase(DEFAULT_PASSES, SINGLE_PASS_SEPARATION);
    }

    /**
     * Runs each case in a world of its own with the pair about the origin, where single precision
     * resolves positions best.
     */
    private void collideEachCase(int passes, double allowedSeparation) {
        for (int c = 0; c < CASES.length; c++) {
            double[] k = CASES[c];
            scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
            Brandor3D.configSolverIterations(SUBSTEPS, passes, passes);
            collide("case " + c + ", " + passes + " pass(es) per substep", k[0], k[1], k[2], k[3], k[4], k[5],
                    allowedSeparation);
            Brandor3D.dispose(scene);
            scene = 0;
        }
    }

    private void collide(String what, double m1, double h1, double u1, double m2, double h2, double u2,
                         double allowedSeparation) {
        int id1 = 1;
        int id2 = 2;
        Brandor3D.createBox(scene, id1, at(-h1 - GAP / 2, 0, 0), h1, h1, h1, m1);
        Brandor3D.createBox(scene, id2, at(h2 + GAP / 2, 0, 0), h2, h2, h2, m2);
        Brandor3D.addLinearAngularVelocities(scene, id1, true, u1, 0, 0, 0, 0, 0);
        Brandor3D.addLinearAngularVelocities(scene, id2, true, u2, 0, 0, 0, 0, 0);
        double[] masses = {m1, m2};
        double[] halves = {h1, h2};
        int[] ids = {id1, id2};
        double approach = u1 - u2;
        double scale = m1 * Math.abs(u1) + m2 * Math.abs(u2);
        // The velocities as the library holds them, in single precision.
        double[] p0 = momentum(ids, masses);
        double[] l0 = angularMomentum(ids, masses, halves);
        double common = p0[0] / (m1 + m2);

        int steps = (int) Math.ceil((GAP / approach + AFTER_IMPACT) / DT);
        double worstMomentum = 0.0;
        double worstAngular = 0.0;
        for (int s = 1; s <= steps; s++) {
            Brandor3D.step(scene, DT);
            double[] p = momentum(ids, masses);
            double[] l = angularMomentum(ids, masses, halves);
            for (int i = 0; i < 3; i++) {
                worstMomentum = Math.max(worstMomentum, Math.abs(p[i] - p0[i]));
                worstAngular = Math.max(worstAngular, Math.abs(l[i] - l0[i]));
                assertEquals(p0[i], p[i], MOMENTUM_TOLERANCE * scale, what + ", step " + s + ", momentum " + i);
                assertEquals(l0[i], l[i], ANGULAR_MOMENTUM_TOLERANCE * scale,
                             what + ", step " + s + ", angular momentum " + i);
            }
        }

        double[] v1 = linearVelocity(scene, id1);
        double[] v2 = linearVelocity(scene, id2);
        double separation = v2[0] - v1[0];
        double gap = pose(scene, id2)[0] - pose(scene, id1)[0] - h1 - h2;
        System.out.printf("%s: m %.1f kg at %.2f m/s and %.1f kg at %.2f m/s leave at %.5f and %.5f m/s "
                              + "(common %.5f); separation %.3f %% of approach, gap %.4f m; worst momentum error "
                              + "%.2e kg·m/s (%.1e of scale), angular %.2e kg·m²/s%n",
                          what, m1, u1, m2, u2, v1[0], v2[0], common, 100.0 * separation / approach, gap,
                          worstMomentum, worstMomentum / scale, worstAngular);

        // Leaving together: each moves at the common velocity, so they part at a small fraction of
        // the approach speed, if at all, and neither passed through the other.
        double allowed = allowedSeparation * approach;
        assertTrue(Math.abs(separation) <= allowed, what + ": separation speed " + separation + " m/s");
        assertEquals(common, v1[0], allowed, what + ": box 1 velocity");
        assertEquals(common, v2[0], allowed, what + ": box 2 velocity");
        // The gap is what that parting opened since the impact, less the overlap of about a millimetre
        // that the contacts leave.
        assertTrue(Math.abs(gap) <= allowed * AFTER_IMPACT + 0.005, what + ": gap " + gap + " m");
        // Nor do they spin apart: no point of either box moves off the common velocity by more.
        for (int b = 0; b < 2; b++) {
            double[] w = angularVelocity(scene, ids[b]);
            double rim = Math.sqrt(3.0) * halves[b] * Math.sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
            assertTrue(rim <= allowed, what + ": box " + (b + 1) + " corner speed from its spin " + rim + " m/s");
        }
    }

    private double[] momentum(int[] ids, double[] masses) {
        double[] total = new double[3];
        for (int b = 0; b < ids.length; b++) {
            double[] v = linearVelocity(scene, ids[b]);
            for (int i = 0; i < 3; i++) total[i] += masses[b] * v[i];
        }
        return total;
    }

    /**
     * Angular momentum about the origin, on the line of approach: r × m v of each centre plus its
     * spin I ω, where a cube's inertia is the same about every axis whatever its rotation.
     */
    private double[] angularMomentum(int[] ids, double[] masses, double[] halves) {
        double[] total = new double[3];
        for (int b = 0; b < ids.length; b++) {
            double[] p = pose(scene, ids[b]);
            double[] v = linearVelocity(scene, ids[b]);
            double[] w = angularVelocity(scene, ids[b]);
            double inertia = boxInertia(masses[b], halves[b], halves[b], halves[b])[0];
            double[] orbital = cross(new double[] {p[0], p[1], p[2]}, v);
            for (int i = 0; i < 3; i++) total[i] += masses[b] * orbital[i] + inertia * w[i];
        }
        return total;
    }
}
