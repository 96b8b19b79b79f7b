package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;

import java.util.HashSet;
import java.util.Set;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Bodies and sub-levels colliding with the host's blocks, through the host's methods: boxes resting
 * on block floors, a box falling through fluid, sub-levels stacked on the floor with their
 * collision reports, a box carried on a moving deck, and the pairing of physics-state codes.
 */
class VoxelCollisionTest {
    private static final double G = -9.81;
    private static final double DT = 0.05;
    /** Contact softness: natural frequency (Hz) and damping ratio. */
    private static final double FREQUENCY = 30.0;
    /** The penetration the solver leaves alone on purpose, metres. */
    private static final double ALLOWED_ERROR = 0.0025;
    /** Sub-level blocks live in the chart from this section on, far from the floor. */
    private static final int LEVEL_SECTION_X = 10;

    private long scene;
    private int solid;
    private int water;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void chart() {
        scene = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        Brandor3D.configFrequencyAndDamping(FREQUENCY, 5.0);
        solid = voxelCollider(false);
        water = voxelCollider(true);
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    private static int voxelCollider(boolean fluid) {
        int index = Brandor3D.newVoxelCollider(fluid, null, false, 1.0, 0.0, 0.0);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        return index + 1;
    }

    /**
     * The resting penetration of a soft contact under its own body's weight: the allowed error plus
     * the compression of the contact spring, g / ω² with ω = 2π f.
     */
    private static double restingPenetration() {
        double omega = 2.0 * Math.PI * FREQUENCY;
        return ALLOWED_ERROR + -G / (omega * omega);
    }

    /**
     * Fills layer y of the chart with blocks of {@code blockId} in state {@code state} over x and z in
     * [lo, hi), section by section; with {@code world} they belong to the chart's static level.
     */
    private void layer(int blockId, int state, int y, int lo, int hi, boolean world) {
        for (int sx = Math.floorDiv(lo, 16); sx <= Math.floorDiv(hi - 1, 16); sx++) {
            for (int sz = Math.floorDiv(lo, 16); sz <= Math.floorDiv(hi - 1, 16); sz++) {
                int[] blocks = new int[4096];
                for (int x = 0; x < 16; x++) {
                    for (int z = 0; z < 16; z++) {
                        int bx = sx * 16 + x;
                        int bz = sz * 16 + z;
                        if (bx >= lo && bx < hi && bz >= lo && bz < hi) {
                            blocks[x | z << 4 | Math.floorMod(y, 16) << 8] = blockId << 16 | state;
                        }
                    }
                }
                Brandor3D.addChunk(scene, sx, Math.floorDiv(y, 16), sz, blocks, world, -1);
            }
        }
    }

    /**
     * A sub-level {@code id} of n × 1 × n blocks of state {@code state} at {@code pose}, its blocks
     * stored in section {@code section} of the chart, weighing {@code mass} kg.
     */
    private void subLevel(int id, int section, int n, int state, double[] pose, double mass) {
        int bx = section * 16;
        int[] blocks = new int[4096];
        for (int x = 0; x < n; x++) {
            for (int z = 0; z < n; z++) blocks[x | z << 4] = solid << 16 | state;
        }
        Brandor3D.addChunk(scene, section, 0, 0, blocks, false, -1);
        Brandor3D.createSubLevel(scene, id, pose);
        Brandor3D.setCenterOfMass(scene, id, bx + n / 2.0, 0.5, n / 2.0);
        Brandor3D.setLocalBounds(scene, id, bx, 0, 0, bx + n - 1, 0, n - 1);
        double inertia = mass * (n * n + 1) / 12.0;
        Brandor3D.setMassProperties(scene, id, new double[3],
                                    new double[] {inertia, 0, 0, 0, mass * n * n / 6.0, 0, 0, 0, inertia}, mass);
    }

    private void steps(int count) {
        for (int i = 0; i < count; i++) Brandor3D.step(scene, DT);
    }

    @Test
    void boxesRestOnABlockFloorAcrossSectionBordersAndAtNegativeCoordinatesAndFallAsleep() {
        layer(solid, 1, -1, -16, 16, true);
        // On the corner of four sections, deep in negative coordinates, and on a section border.
        double[][] drops = {{0.0, 1.0, 0.0}, {-9.3, 0.8, -12.6}, {15.9, 1.2, -0.5}, {-16.0 + 0.6, 1.0, 7.0}};
        for (int i = 0; i < drops.length; i++) {
            Brandor3D.createBox(scene, i + 1, at(drops[i][0], drops[i][1], drops[i][2]), 0.5, 0.5, 0.5, 1.0);
        }
        steps(160);
        double expected = 0.5 - restingPenetration();
        for (int i = 0; i < drops.length; i++) {
            double[] p = pose(scene, i + 1);
            assertEquals(expected, p[1], 1e-3, "resting height of box " + (i + 1));
            assertEquals(drops[i][0], p[0], 0.25, "box " + (i + 1) + " stays where it fell");
            assertEquals(drops[i][2], p[2], 0.25, "box " + (i + 1) + " stays where it fell");
            // Asleep: no velocity, and further steps leave it exactly where it is.
            assertArrayEquals(new double[3], linearVelocity(scene, i + 1), "box " + (i + 1));
        }
        double[] before = pose(scene, 2);
        steps(5);
        assertArrayEquals(before, pose(scene, 2));
    }

    @Test
    void aBoxFallsThroughFluidBlocks() {
        layer(water, 1, -1, -8, 8, true);
        Brandor3D.createBox(scene, 1, at(0.5, 1.0, 0.5), 0.5, 0.5, 0.5, 1.0);
        steps(20);
        // Free fall for a second: about 4.9 m.
        assertTrue(pose(scene, 1)[1] < -3.0, "the box fell through the water");
    }

    @Test
    void subLevelsStackOnTheFloorAndTheirReportsNameBoth() {
        layer(solid, 3, -1, -8, 8, true);
        subLevel(1, LEVEL_SECTION_X, 2, 1, at(0.0, 1.0, 0.0), 4.0);
        subLevel(2, LEVEL_SECTION_X + 1, 1, 3, at(0.2, 2.5, 0.1), 1.0);
        steps(100);
        double pen = restingPenetration();
        double[] lower = pose(scene, 1);
        double[] upper = pose(scene, 2);
        assertEquals(0.5, lower[1], pen + 1e-3, "the lower sub-level rests on the floor");
        assertEquals(lower[1] + 1.0, upper[1], pen + 1e-3, "the upper sub-level rests on the lower one");
        assertArrayEquals(new double[3], linearVelocity(scene, 2), 1e-3);

        // One step's reports: one per contact point, at most 100 per drain.
        Brandor3D.wakeUpObject(scene, 1);
        Brandor3D.wakeUpObject(scene, 2);
        steps(1);
        Brandor3D.clearCollisions(scene);
        steps(1);
        double[] reports = Brandor3D.clearCollisions(scene);
        assertTrue(reports.length > 0, "the resting sub-levels are reported");
        assertEquals(0, reports.length % 15);
        Set<String> pairs = new HashSet<>();
        for (int r = 0; r < reports.length; r += 15) {
            pairs.add((int) reports[r] + "/" + (int) reports[r + 1]);
            assertTrue(reports[r + 2] >= 0.1, "reported force");
        }
        assertTrue(pairs.contains("1/-1") || pairs.contains("-1/1"), "the floor and the lower sub-level: " + pairs);
        assertTrue(pairs.contains("1/2") || pairs.contains("2/1"), "the two sub-levels: " + pairs);
    }

    @Test
    void aBoxIsCarriedOnAMovingDeck() {
        // A heavy deck held up against gravity, drifting along x. The host's push is an impulse: the
        // weight of deck and box times the step, once per step.
        double deckMass = 1000.0;
        double boxMass = 1.0;
        subLevel(1, LEVEL_SECTION_X, 5, 1, at(0.0, 10.0, 0.0), deckMass);
        Brandor3D.addLinearAngularVelocities(scene, 1, true, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0);
        Brandor3D.createBox(scene, 2, at(0.0, 11.0, 0.0), 0.5, 0.5, 0.5, boxMass);
        double fastestApart = 0.0;
        for (int k = 0; k < 60; k++) {
            // The deck's mass takes effect in the first step, which the first push precedes, so the
            // deck sinks at the speed it gained in that step.
            Brandor3D.applyForceAndTorque(scene, 1, true, 0.0, -G * (deckMass + boxMass) * DT, 0.0, 0.0, 0.0, 0.0);
            steps(1);
            // Once the box has settled on the deck it moves up and down with it.
            if (k >= 10) {
                double apart = linearVelocity(scene, 2)[1] - linearVelocity(scene, 1)[1];
                fastestApart = Math.max(fastestApart, Math.abs(apart));
            }
        }
        assertEquals(G * DT, linearVelocity(scene, 1)[1], 1e-3, "the deck is held up");
        assertTrue(fastestApart < 0.05, "the box stays on the deck: vertical speeds " + fastestApart + " apart");
        double[] deck = pose(scene, 1);
        double[] box = pose(scene, 2);
        double[] deckVelocity = linearVelocity(scene, 1);
        double[] boxVelocity = linearVelocity(scene, 2);
        assertEquals(deckVelocity[0], boxVelocity[0], 0.02, "the box moves with the deck");
        assertTrue(box[0] > 2.0, "the box was carried along x: " + box[0]);
        assertEquals(deck[0], box[0], 0.2, "the box stays on the deck");
        assertEquals(deck[1] + 1.0, box[1], 0.02, "the box rests on the deck");
    }

    @Test
    void physicsStateCodesPairAsTheRuleSays() {
        // Sub-level blocks in state 1 pass through floor blocks in state 2 and rest on state 3.
        layer(solid, 2, -1, -8, 0, true);
        layer(solid, 3, -1, 8, 16, true);
        subLevel(1, LEVEL_SECTION_X, 1, 1, at(-4.5, 1.0, -4.5), 1.0);
        subLevel(2, LEVEL_SECTION_X + 1, 1, 1, at(12.5, 1.0, 12.5), 1.0);
        steps(30);
        assertTrue(pose(scene, 1)[1] < -2.0, "state 1 on state 2 does not collide");
        assertEquals(0.5, pose(scene, 2)[1], 0.01, "state 1 on state 3 rests");
    }
}
