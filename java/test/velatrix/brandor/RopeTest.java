package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.Natives.assertPanics;

import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Ropes through the real exports: hanging, fastening, growing, queries, remapping and bad input. */
class RopeTest {
    private static final double G = 9.81;
    private static final double DT = 1.0 / 60.0;
    private static final int GROUND = -1;
    private static final double HALF = 0.1;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void createChart() {
        // The chart's body damping slows the segments, so a swinging rope comes to rest.
        scene = Brandor3D.initialize(0.0, -G, 0.0, 0.5);
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    /** Points (x, y, z) along +x from (x0, y0, 0), one metre apart. */
    private static double[] horizontal(int n, double x0, double y0) {
        double[] points = new double[3 * n];
        for (int i = 0; i < n; i++) {
            points[3 * i] = x0 + i;
            points[3 * i + 1] = y0;
        }
        return points;
    }

    private long rope(double[] points, double firstLength) {
        return Brandor3D.createRope(scene, points, points.length / 3, HALF, firstLength);
    }

    private void steps(int n) {
        for (int i = 0; i < n; i++) {
            Brandor3D.step(scene, DT);
            Brandor3D.tick(scene);
        }
    }

    private void box(int id, double x, double y, double z, double half, double mass) {
        Brandor3D.createBox(scene, id, new double[] {x, y, z, 0, 0, 0, 1}, half, half, half, mass);
    }

    private double[] poseOf(int id) {
        double[] out = new double[7];
        Brandor3D.getPose(scene, id, out);
        return out;
    }

    private static double distance(double[] p, int i, int j) {
        double dx = p[3 * i] - p[3 * j];
        double dy = p[3 * i + 1] - p[3 * j + 1];
        double dz = p[3 * i + 2] - p[3 * j + 2];
        return Math.sqrt(dx * dx + dy * dy + dz * dz);
    }

    private static double largestMove(double[] a, double[] b) {
        double largest = 0;
        for (int i = 0; i < a.length; i++) largest = Math.max(largest, Math.abs(a[i] - b[i]));
        return largest;
    }

    @Test
    void ropeTiedToTheGroundHangsStraightDownAndComesToRest() {
        int n = 5;
        long id = rope(horizontal(n, 0, 0), 1.0);
        Brandor3D.setRopeAttachment(scene, id, GROUND, false, 0, 0, 0);
        steps(1200);
        double[] p = Brandor3D.queryRope(scene, id);
        assertEquals(3 * n, p.length);
        for (int i = 0; i < n; i++) {
            assertEquals(0.0, p[3 * i], 0.02, "x of segment " + i);
            assertEquals(0.0, p[3 * i + 2], 1e-6, "z of segment " + i);
            // Each link holds its 1 m within its softness, however many segments hang below it.
            assertEquals(-i, p[3 * i + 1], 0.03 * (i + 1), "y of segment " + i);
        }
        for (int i = 1; i < n; i++) assertEquals(1.0, distance(p, i - 1, i), 0.03, "link " + (i - 1));
        steps(60);
        assertTrue(largestMove(p, Brandor3D.queryRope(scene, id)) < 1e-3, "the rope is at rest");
    }

    @Test
    void ropeIdsStartAtOneAndAreNeverReused() {
        assertEquals(1, rope(horizontal(1, 0, 0), 1.0));
        assertEquals(2, rope(horizontal(2, 0, 0), 1.0));
        Brandor3D.removeRope(scene, 2);
        assertEquals(3, rope(horizontal(1, 0, 0), 1.0));
        assertPanics("no rope for id", () -> Brandor3D.queryRope(scene, 2));
        assertPanics("no rope for id", () -> Brandor3D.removeRope(scene, 2));
    }

    @Test
    void segmentsFallThroughOtherSegmentsButRestOnABox() {
        // A segment held to the ground at the origin, one of another rope dropped onto it, and one
        // dropped onto a box held in place.
        long held = rope(horizontal(1, 0, 0), 1.0);
        Brandor3D.setRopeAttachment(scene, held, GROUND, false, 0, 0, 0);
        long dropped = rope(horizontal(1, 0, 0.5), 1.0);
        box(1, 5, 0, 0, 0.5, 1.0);
        BrandorExt.setBodyDormant(scene, 1, true);
        long onBox = rope(horizontal(1, 5, 1.0), 1.0);
        steps(60);
        // Falling for 1 s against the chart's damping c = 0.5/s: y = y0 − (g/c)(t − (1 − e^(−ct))/c).
        double c = 0.5;
        double fallen = 0.5 - G / c * (1.0 - (1.0 - Math.exp(-c)) / c);
        assertEquals(fallen, Brandor3D.queryRope(scene, dropped)[1], 0.15, "passes the held segment");
        // On the box's top face, its half edge above it.
        assertEquals(0.5 + HALF, Brandor3D.queryRope(scene, onBox)[1], 0.02);
        assertEquals(0.0, Brandor3D.queryRope(scene, held)[1], 0.01);
    }

    @Test
    void segmentsRestOnABlockFloor() {
        int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        // Section (0, 0, 0) with its y = 0 layer solid: a floor whose top is y = 1.
        int[] blocks = new int[4096];
        for (int i = 0; i < 256; i++) blocks[i] = (index + 1) << 16 | 1;
        Brandor3D.addChunk(scene, 0, 0, 0, blocks, true, -1);
        long id = rope(horizontal(3, 4.5, 3), 1.0);
        steps(180);
        double[] p = Brandor3D.queryRope(scene, id);
        for (int i = 0; i < 3; i++) {
            assertEquals(1.0 + HALF, p[3 * i + 1], 0.02, "segment " + i + " rests on the floor");
            assertEquals(4.5 + i, p[3 * i], 0.05, "segment " + i + " stays where it fell");
        }
    }

    @Test
    void segmentsOfOneRopeOverlapFreely() {
        // Two segments drawn together by a first link of rest length 0: contacts between them would
        // keep them a full edge apart.
        long id = rope(new double[] {0, 0, 0, 0, -0.05, 0}, 0.0);
        Brandor3D.setRopeAttachment(scene, id, GROUND, false, 0, 0, 0);
        steps(120);
        assertTrue(distance(Brandor3D.queryRope(scene, id), 0, 1) < HALF / 2);
    }

    @Test
    void boxHangsOnTheRopesEnd() {
        int n = 4;
        long id = rope(horizontal(n, 0, 0), 1.0);
        box(1, n - 1, 0, 0, 0.2, 1.0);
        Brandor3D.setRopeAttachment(scene, id, GROUND, false, 0, 0, 0);
        // A box has no block origin: the end is held at its centre whatever the anchor.
        Brandor3D.setRopeAttachment(scene, id, 1, true, 7, 7, 7);
        steps(1500);
        double[] box = poseOf(1);
        // A slow swing falls asleep a few degrees off the vertical.
        assertEquals(0.0, box[0], 0.15);
        assertEquals(-(n - 1), box[1], 0.1);
        double[] p = Brandor3D.queryRope(scene, id);
        for (int k = 0; k < 3; k++) {
            assertEquals(box[k], p[3 * (n - 1) + k], 0.02, "the last segment is held at the box's centre");
        }
        steps(60);
        assertTrue(largestMove(box, poseOf(1)) < 1e-3, "the box is at rest");
        assertArrayEquals(new long[] {2 * id + 1}, BrandorExt.ropesAttachedToCorvelBody(scene, 1));
    }

    @Test
    void growingAndShrinkingAtTheStartMoveTheFirstLinksRestLength() {
        // Hung from its end at the origin, the start below: link 0 rests at 0.5 m, the others at 1 m.
        long id = rope(new double[] {0, -1.5, 0, 0, -1, 0, 0, 0, 0}, 0.5);
        Brandor3D.setRopeAttachment(scene, id, GROUND, true, 0, 0, 0);
        steps(600);
        double[] p = Brandor3D.queryRope(scene, id);
        assertEquals(-1.5, p[1], 0.06);
        Brandor3D.addRopePointAtStart(scene, id, 0, -2.5, 0);
        steps(600);
        p = Brandor3D.queryRope(scene, id);
        assertEquals(12, p.length);
        assertEquals(-2.0, p[4], 0.08, "the former first link now rests at 1 m");
        assertEquals(-2.5, p[1], 0.1, "the new first link rests at the first length");
        Brandor3D.removeRopePointAtStart(scene, id);
        steps(600);
        p = Brandor3D.queryRope(scene, id);
        assertEquals(9, p.length);
        assertEquals(-1.5, p[1], 0.06, "the new first link takes the first length");
    }

    @Test
    void addingAPointAtTheStartDropsTheStartFastening() {
        box(1, 0, 0, 0, 0.2, 1.0);
        long id = rope(horizontal(2, 0, 0), 1.0);
        Brandor3D.setRopeAttachment(scene, id, 1, false, 0, 0, 0);
        Brandor3D.setRopeAttachment(scene, id, 1, true, 0, 0, 0);
        assertArrayEquals(new long[] {2 * id, 2 * id + 1}, BrandorExt.ropesAttachedToCorvelBody(scene, 1));
        Brandor3D.addRopePointAtStart(scene, id, -1, 0, 0);
        assertArrayEquals(new long[] {2 * id + 1}, BrandorExt.ropesAttachedToCorvelBody(scene, 1));
        double[] p = Brandor3D.queryRope(scene, id);
        assertArrayEquals(new double[] {-1, 0, 0, 0, 0, 0, 1, 0, 0}, p, 1e-9);
    }

    @Test
    void onePointAndTwoPointRopesAtTheStart() {
        box(1, 0, 0, 0, 0.2, 1.0);
        long one = rope(new double[] {3, 4, 5}, 1.0);
        assertPanics("rope has no link at its start", () -> Brandor3D.removeRopePointAtStart(scene, one));
        assertPanics("rope has no link at its start", () -> Brandor3D.addRopePointAtStart(scene, one, 0, 0, 0));
        assertPanics("rope has no link at its start", () -> Brandor3D.setRopeFirstSegmentLength(scene, one, 2));
        assertArrayEquals(new double[] {3, 4, 5}, Brandor3D.queryRope(scene, one), 1e-9);
        Brandor3D.removeRope(scene, one);

        long two = rope(new double[] {0, 0, 0, 1, 0, 0}, 1.0);
        Brandor3D.setRopeAttachment(scene, two, 1, false, 0, 0, 0);
        Brandor3D.removeRopePointAtStart(scene, two);
        assertArrayEquals(new double[] {1, 0, 0}, Brandor3D.queryRope(scene, two), 1e-9);
        assertEquals(0, BrandorExt.ropesAttachedToCorvelBody(scene, 1).length, "the start fastening is gone");
        assertPanics("rope has no link at its start", () -> Brandor3D.removeRopePointAtStart(scene, two));
        steps(2);
        assertEquals(3, Brandor3D.queryRope(scene, two).length);
    }

    @Test
    void overstretchedRopesCompareStretchedWithRestLengthStrictly() {
        // Three segments 2 m apart: rest 1 + 1 = 2 m, stretched 4 m, quotient 2.
        long plain = rope(new double[] {0, 0, 0, 2, 0, 0, 4, 0, 0}, 1.0);
        assertArrayEquals(new long[] {plain}, BrandorExt.overstretchedRopes(scene, 1.9));
        assertArrayEquals(new long[0], BrandorExt.overstretchedRopes(scene, 2.0));
        // A fastening gap of 3 m adds to the stretched length only: quotient 3.5.
        Brandor3D.setRopeAttachment(scene, plain, GROUND, true, 4, 3, 0);
        assertArrayEquals(new long[] {plain}, BrandorExt.overstretchedRopes(scene, 3.4));
        assertArrayEquals(new long[0], BrandorExt.overstretchedRopes(scene, 3.5));
        // One segment, and a rest length at most 0.01 m, are never reported.
        rope(new double[] {0, 9, 0}, 1.0);
        rope(new double[] {0, 20, 0, 5, 20, 0}, 0.01);
        // A rope of another chart counts.
        long other = Brandor3D.initialize(0.0, -G, 0.0, 0.5);
        try {
            long far = Brandor3D.createRope(other, new double[] {0, 30, 0, 3, 30, 0}, 2, HALF, 1.0);
            assertArrayEquals(new long[] {plain, far}, BrandorExt.overstretchedRopes(scene, 2.9));
        } finally {
            Brandor3D.dispose(other);
        }
    }

    @Test
    void attachedEndsAreListedUntilTheirChartsUpkeepFindsTheBodyGone() {
        long other = Brandor3D.initialize(0.0, -G, 0.0, 0.5);
        try {
            box(1, 0, 0, 0, 0.2, 1.0);
            box(2, 9, 0, 0, 0.2, 1.0);
            long both = rope(horizontal(3, 0, 0), 1.0);
            Brandor3D.setRopeAttachment(scene, both, 1, false, 0, 0, 0);
            Brandor3D.setRopeAttachment(scene, both, 1, true, 0, 0, 0);
            long ground = rope(horizontal(2, 0, 0), 1.0);
            Brandor3D.setRopeAttachment(scene, ground, GROUND, true, 0, 0, 0);
            Brandor3D.setRopeAttachment(scene, ground, 1, false, 0, 0, 0);
            assertArrayEquals(new long[] {2 * both, 2 * both + 1, 2 * ground},
                    BrandorExt.ropesAttachedToCorvelBody(scene, 1));
            assertArrayEquals(new long[0], BrandorExt.ropesAttachedToCorvelBody(scene, GROUND));
            assertArrayEquals(new long[0], BrandorExt.ropesAttachedToCorvelBody(scene, 2));
            Brandor3D.removeBox(scene, 1);
            Brandor3D.stepChartOnly(other);
            assertEquals(3, BrandorExt.ropesAttachedToCorvelBody(scene, 1).length, "another chart's upkeep");
            Brandor3D.stepChartOnly(scene);
            assertArrayEquals(new long[0], BrandorExt.ropesAttachedToCorvelBody(scene, 1));
        } finally {
            Brandor3D.dispose(other);
        }
    }

    @Test
    void stepStepChartOnlyAndTickEachRunTheUpkeep() {
        String[] names = {"step", "stepChartOnly", "tick"};
        Runnable[] entries = {() -> Brandor3D.step(scene, DT), () -> Brandor3D.stepChartOnly(scene),
                () -> Brandor3D.tick(scene)};
        for (int i = 0; i < entries.length; i++) {
            int body = i + 1;
            box(body, 10 * body, 0, 0, 0.2, 1.0);
            long id = rope(horizontal(2, 10 * body, 0), 1.0);
            Brandor3D.setRopeAttachment(scene, id, body, true, 0, 0, 0);
            Brandor3D.removeBox(scene, body);
            assertArrayEquals(new long[] {2 * id + 1}, BrandorExt.ropesAttachedToCorvelBody(scene, body), names[i]);
            entries[i].run();
            assertArrayEquals(new long[0], BrandorExt.ropesAttachedToCorvelBody(scene, body), names[i]);
        }
    }

    @Test
    void remapRopeMovesPointsAndTurnsVelocities() {
        long id = rope(horizontal(3, 0, 10), 1.0);
        steps(29);
        double[] earlier = Brandor3D.queryRope(scene, id);
        steps(1);
        double[] before = Brandor3D.queryRope(scene, id);
        double fallSpeed = (before[1] - earlier[1]) / DT;
        assertTrue(fallSpeed < -3.0);
        // Half a turn about x: y becomes −y, z becomes −z; then 5 m up.
        BrandorExt.remapRope(scene, id, 0, 0, 5, 0, 1, 0, 0, 0);
        double[] after = Brandor3D.queryRope(scene, id);
        for (int i = 0; i < 3; i++) {
            assertEquals(before[3 * i], after[3 * i], 1e-5);
            assertEquals(5 - before[3 * i + 1], after[3 * i + 1], 1e-5);
            assertEquals(-before[3 * i + 2], after[3 * i + 2], 1e-5);
        }
        // Its fall is turned into a rise, slowed by one more step of gravity and damping.
        Brandor3D.step(scene, DT);
        double[] next = Brandor3D.queryRope(scene, id);
        double speed = (next[1] - after[1]) / DT;
        assertEquals(-fallSpeed, speed, G * DT + 0.1);
    }

    @Test
    void remapRopeHandsTheRopeToTheTargetChart() {
        long other = Brandor3D.initialize(0.0, -G, 0.0, 0.5);
        try {
            box(1, 0, 0, 0, 0.2, 1.0);
            long id = rope(horizontal(2, 0, 0), 1.0);
            Brandor3D.setRopeAttachment(scene, id, 1, true, 0, 0, 0);
            BrandorExt.remapRope(scene, id, other, 0, 0, 0, 0, 0, 0, 1);
            Brandor3D.removeBox(scene, 1);
            Brandor3D.stepChartOnly(scene);
            assertEquals(1, BrandorExt.ropesAttachedToCorvelBody(scene, 1).length, "no longer this chart's");
            Brandor3D.stepChartOnly(other);
            assertEquals(0, BrandorExt.ropesAttachedToCorvelBody(scene, 1).length);
        } finally {
            Brandor3D.dispose(other);
        }
        long disposed = Brandor3D.initialize(0.0, -G, 0.0, 0.5);
        Brandor3D.dispose(disposed);
        long id = rope(horizontal(1, 0, 0), 1.0);
        for (long bad : new long[] {disposed, 12345L, -1L}) {
            assertPanics("invalid scene handle", () -> BrandorExt.remapRope(scene, id, bad, 0, 0, 0, 0, 0, 0, 1));
        }
        assertArrayEquals(new double[] {0, 0, 0}, Brandor3D.queryRope(scene, id), 1e-9);
        // An unknown rope does nothing.
        BrandorExt.remapRope(scene, 99, 0, 1, 2, 3, 0, 0, 0, 1);
    }

    /**
     * Every chart's step moves every rope of the shared world, but only the rope's own chart keeps
     * its fastenings up: a new fastening holds its end where it says from the first step, whichever
     * chart takes it, and also on a rope whose chart has been disposed.
     */
    @Test
    void aNewFasteningHoldsItsEndWhereItSaysWhicheverChartSteps() {
        long other = Brandor3D.initialize(0.0, -G, 0.0, 0.5);
        try {
            long ground = rope(horizontal(2, 50, 10), 1.0);
            Brandor3D.setRopeAttachment(scene, ground, GROUND, false, 50, 10, 0);
            // A fixed box seen through a portal 5 m up: the end is held at prefix × (box pose × anchor).
            box(1, -20, 10, 0, 0.2, 1.0);
            BrandorExt.setBodyDormant(scene, 1, true);
            long prefixed = rope(horizontal(2, -19.5, 15), 1.0);
            Brandor3D.setRopeAttachment(scene, prefixed, 1, false, 0.5, 0, 0);
            BrandorExt.setRopePortalPrefix(scene, prefixed, false, true, 0, 5, 0, 0, 0, 0, 1);
            // A fixed sub-level at (30, 10, 0) whose blocks count from its centre of mass.
            Brandor3D.createSubLevel(scene, 2, new double[] {30, 10, 0, 0, 0, 0, 1});
            Brandor3D.setCenterOfMass(scene, 2, 100.5, 0.5, 0.5);
            BrandorExt.setBodyDormant(scene, 2, true);
            long level = rope(horizontal(2, 31, 10), 1.0);
            Brandor3D.setRopeAttachment(scene, level, 2, false, 101.5, 0.5, 0.5);
            long orphan = Brandor3D.createRope(other, horizontal(2, -50, 10), 2, HALF, 1.0);
            long gone = Brandor3D.initialize(0.0, -G, 0.0, 0.5);
            BrandorExt.remapRope(scene, orphan, gone, 0, 0, 0, 0, 0, 0, 1);
            Brandor3D.dispose(gone);
            Brandor3D.setRopeAttachment(other, orphan, GROUND, false, -50, 10, 0);

            for (int i = 0; i < 120; i++) Brandor3D.step(other, DT);
            record Held(String what, long rope, double x, double y) {}
            for (Held h : new Held[] {new Held("ground", ground, 50, 10), new Held("prefixed box", prefixed, -19.5, 15),
                    new Held("sub-level", level, 31, 10), new Held("disposed chart's rope", orphan, -50, 10)}) {
                double[] start = Arrays.copyOf(Brandor3D.queryRope(scene, h.rope), 3);
                assertArrayEquals(new double[] {h.x, h.y, 0}, start, 0.01, h.what);
            }
        } finally {
            Brandor3D.dispose(other);
        }
    }

    /** A portal prefix switched on after the body went leaves the end to go loose, as without it. */
    @Test
    void aPrefixOnAnEndWhoseBodyIsGoneLeavesItLoose() {
        box(1, -5, 10, 0, 0.2, 1.0);
        BrandorExt.setBodyDormant(scene, 1, true);
        long id = rope(new double[] {-5, 10, 0}, 1.0);
        Brandor3D.setRopeAttachment(scene, id, 1, false, 0, 0, 0);
        steps(30);
        Brandor3D.removeBox(scene, 1);
        BrandorExt.setRopePortalPrefix(scene, id, false, true, 0, 0, 0, 0, 0, 0, 1);
        steps(1);
        assertArrayEquals(new long[0], BrandorExt.ropesAttachedToCorvelBody(scene, 1));
        // Loose, the segment falls straight down: v' = -g - c v with the chart's damping c = 0.5 /s.
        steps(59);
        double c = 0.5;
        double t = 1.0;
        double fall = G / c * (t - (1 - Math.exp(-c * t)) / c);
        assertArrayEquals(new double[] {-5, 10 - fall, 0}, Brandor3D.queryRope(scene, id), 0.05);
    }

    @Test
    void portalPrefixRejoinsTheEndToTheGroundAndBack() {
        box(1, 3, 0, 0, 0.2, 1.0);
        BrandorExt.setBodyDormant(scene, 1, true);
        long id = rope(new double[] {3, 0, 0}, 1.0);
        Brandor3D.setRopeAttachment(scene, id, 1, true, 0.5, 0, 0);
        steps(60);
        assertArrayEquals(new double[] {3, 0, 0}, Brandor3D.queryRope(scene, id), 0.01);
        // Seen through a portal 5 m up: a box counts its block coordinates from the origin, so the
        // end is held at prefix × (box pose × anchor).
        BrandorExt.setRopePortalPrefix(scene, id, true, true, 0, 5, 0, 0, 0, 0, 2);
        steps(180);
        assertArrayEquals(new double[] {3.5, 5, 0}, Brandor3D.queryRope(scene, id), 0.02);
        BrandorExt.setRopePortalPrefix(scene, id, true, false, 0, 0, 0, 0, 0, 0, 0);
        steps(180);
        assertArrayEquals(new double[] {3, 0, 0}, Brandor3D.queryRope(scene, id), 0.02);
        assertArrayEquals(new long[] {2 * id + 1}, BrandorExt.ropesAttachedToCorvelBody(scene, 1));
        // A ground fastening and a loose end take no prefix.
        long loose = rope(new double[] {0, 0, 0}, 1.0);
        BrandorExt.setRopePortalPrefix(scene, loose, false, true, 0, 5, 0, 0, 0, 0, 1);
        BrandorExt.setRopePortalPrefix(scene, 77, false, true, 0, 5, 0, 0, 0, 0, 1);
    }

    @Test
    void badInputIsRefusedBeforeAnythingChanges() {
        assertPanics("capacity overflow", () -> Brandor3D.createRope(scene, new double[3], -1, HALF, 1));
        assertPanics("capacity overflow", () -> Brandor3D.createRope(scene, new double[3], 0, HALF, 1));
        assertPanics("points array too short: needs 9 values, has 8",
                () -> Brandor3D.createRope(scene, new double[8], 3, HALF, 1));
        // A huge count is compared with the array before anything is allocated.
        assertPanics("points array length is out of range",
                () -> Brandor3D.createRope(scene, new double[3], Integer.MAX_VALUE, HALF, 1));
        assertPanics("points array is null", () -> Brandor3D.createRope(scene, null, 1, HALF, 1));
        assertPanics("null scene handle", () -> Brandor3D.createRope(0, new double[3], 1, HALF, 1));
        String position = "position must be within -33554432 and 33554432 m";
        assertPanics(position, () -> Brandor3D.createRope(scene, new double[] {0, Double.NaN, 0}, 1, HALF, 1));
        assertPanics(position, () -> Brandor3D.createRope(scene, new double[] {4e7, 0, 0}, 1, HALF, 1));
        for (double half : new double[] {0, -1, Double.NaN, Double.POSITIVE_INFINITY}) {
            assertPanics("rope half size must be finite and greater than zero",
                    () -> Brandor3D.createRope(scene, new double[3], 1, half, 1));
        }
        assertPanics("half extents must be at most 33554432 m",
                () -> Brandor3D.createRope(scene, new double[3], 1, 4e7, 1));
        // The inertia of a cube this small overflows single precision when inverted.
        assertPanics("rope half size is too small to simulate",
                () -> Brandor3D.createRope(scene, new double[3], 1, 1e-8, 1));
        String length = "rope length must be within -33554432 and 33554432 m";
        assertPanics(length, () -> Brandor3D.createRope(scene, new double[3], 1, HALF, Double.POSITIVE_INFINITY));
        // Nothing above took a rope id.
        long id = rope(horizontal(2, 0, 0), 1.0);
        assertEquals(1, id);

        assertPanics(position, () -> Brandor3D.addRopePointAtStart(scene, id, Double.NaN, 0, 0));
        assertPanics(length, () -> Brandor3D.setRopeFirstSegmentLength(scene, id, Double.NaN));
        assertPanics("anchor must be within -33554432 and 33554432 m",
                () -> Brandor3D.setRopeAttachment(scene, id, GROUND, false, 0, Double.POSITIVE_INFINITY, 0));
        assertPanics("no entry found for key", () -> Brandor3D.setRopeAttachment(scene, id, 5, false, 0, 0, 0));
        assertPanics("no rope for id", () -> Brandor3D.setRopeAttachment(scene, 9, GROUND, false, 0, 0, 0));
        box(1, 0, 0, 0, 0.2, 1.0);
        Brandor3D.setRopeAttachment(scene, id, 1, false, 0, 0, 0);
        assertPanics("rotation quaternion must not have zero length",
                () -> BrandorExt.setRopePortalPrefix(scene, id, false, true, 0, 0, 0, 0, 0, 0, 0));
        assertPanics("pose must be finite",
                () -> BrandorExt.setRopePortalPrefix(scene, id, false, true, 0, 0, 0, Double.NaN, 0, 0, 1));
        assertPanics("rotation quaternion must not have zero length",
                () -> BrandorExt.remapRope(scene, id, 0, 0, 0, 0, 0, 0, 0, 0));
        assertPanics("pose must be finite",
                () -> BrandorExt.remapRope(scene, id, 0, Double.NaN, 0, 0, 0, 0, 0, 1));
        assertArrayEquals(new double[] {0, 0, 0, 1, 0, 0}, Brandor3D.queryRope(scene, id), 1e-9);
        assertArrayEquals(new long[] {2 * id}, BrandorExt.ropesAttachedToCorvelBody(scene, 1));

        for (long forged : new long[] {0, -1, 2, Long.MAX_VALUE}) {
            assertPanics("no rope for id", () -> Brandor3D.queryRope(scene, forged));
            assertPanics("no rope for id", () -> Brandor3D.wakeUpRope(scene, forged));
            assertPanics("no rope for id", () -> Brandor3D.removeRopePointAtStart(scene, forged));
            assertPanics("no rope for id", () -> Brandor3D.addRopePointAtStart(scene, forged, 0, 0, 0));
            assertPanics("no rope for id", () -> Brandor3D.setRopeFirstSegmentLength(scene, forged, 1));
        }
        assertPanics("null scene handle", () -> Brandor3D.queryRope(0, id));
        assertPanics("null scene handle", () -> BrandorExt.overstretchedRopes(0, 1));
        assertPanics("null scene handle", () -> BrandorExt.ropesAttachedToCorvelBody(0, 1));
        assertPanics("null scene handle", () -> BrandorExt.remapRope(0, id, 0, 0, 0, 0, 0, 0, 0, 1));
    }
}
