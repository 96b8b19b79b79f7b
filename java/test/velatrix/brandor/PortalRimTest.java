package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * Portal rims through the host's methods: a horizontal frame of four bars (the opening faces up,
 * along y) that boxes rest on like on any wall, that a box falls through where the opening is, and
 * whose bars a box passes once the host lets it through that rim.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class PortalRimTest {
    private static final double G = -9.81;
    private static final double DT = 1.0 / 60.0;
    /** Opening 2 m by 2 m, bars 0.5 m thick and 0.5 m deep (half depth 0.25 m). */
    private static final double OPENING = 2.0;
    private static final double BAR = 0.5;
    private static final double HALF_DEPTH = 0.25;
    /** Where the rim is placed, and the centre line of its +x bar. */
    private static final double RIM_X = 10.0;
    private static final double BAR_X = RIM_X + OPENING / 2 + BAR / 2;
    private static final double BOX_HALF = 0.2;
    private static final double START_Y = 1.0;
    /** A box resting on a bar has its centre this high: the bar's top plus the box's half height. */
    private static final double RESTING_Y = HALF_DEPTH + BOX_HALF;
    /**
     * The soft contacts let a resting box sink by a few millimetres at most; a box that rests on
     * nothing would be metres lower by the time this is checked.
     */
    private static final double RESTING_TOLERANCE = 0.01;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @AfterEach
    void disposeChart() {
        if (scene != 0) Brandor3D.dispose(scene);
        scene = 0;
    }

    private static void run(long scene, double seconds) {
        for (int i = 0; i < Math.round(seconds / DT); i++) Brandor3D.step(scene, DT);
    }

    /** The library's default solver settings split each step into 4 substeps. */
    private static final int SUBSTEPS = 4;

    /**
     * The height after {@code steps} steps of free fall from rest at {@code y0}, as the integrator
     * takes them: n substeps of h seconds fall g h² n (n + 1) / 2.
     */
    private static double freeFall(double y0, int steps) {
        double h = DT / SUBSTEPS;
        long n = (long) steps * SUBSTEPS;
        return y0 + G * h * h * n * (n + 1) / 2.0;
    }

    private int placedRim() {
        int rim = BrandorExt.createPortalRim(scene, OPENING, OPENING, BAR, HALF_DEPTH);
        // The first placement teleports the rim.
        BrandorExt.setPortalRimTransform(scene, rim, RIM_X, 0, 0, 0, 0, 0, 1);
        return rim;
    }

    private void assertResting(int id) {
        assertEquals(RESTING_Y, pose(scene, id)[1], RESTING_TOLERANCE, "resting height of box " + id);
        assertEquals(0.0, linearVelocity(scene, id)[1], 0.01, "vertical speed of box " + id);
    }

    @Test
    @Order(1)
    void rimIdsCountDownFromMinusTwoAcrossWorldsAndARefusedSizeTakesNone() {
        scene = Brandor3D.initialize(0, G, 0, 0);
        double[][] refused = {
            {0, 1, 1, 1}, {1, -1, 1, 1}, {1, 1, Double.NaN, 1}, {1, 1, 1, Double.POSITIVE_INFINITY},
            {1e300, 1, 1, 1},   // beyond single precision
            {1, 1, 1, 4e7},     // beyond the reach of a box's half extents
            {1, 1e-50, 1, 1},   // rounds to 0 in single precision
        };
        for (double[] s : refused) assertEquals(-1, BrandorExt.createPortalRim(scene, s[0], s[1], s[2], s[3]));
        assertEquals(-1, BrandorExt.createPortalRim(0, 1, 1, 1, 1));
        assertEquals(-2, BrandorExt.createPortalRim(scene, 1, 1, 1, 1));
        // The last chart of the world goes, so the next one builds a new world.
        Brandor3D.dispose(scene);
        scene = Brandor3D.initialize(0, G, 0, 0);
        assertEquals(-3, BrandorExt.createPortalRim(scene, 1, 1, 1, 1));
        assertEquals(-4, BrandorExt.createPortalRim(scene, 1, 1, 1, 1));
    }

    @Test
    void aBoxRestsOnABarAndFallsThroughTheOpening() {
        scene = Brandor3D.initialize(0, G, 0, 0);
        placedRim();
        Brandor3D.createBox(scene, 1, at(BAR_X, START_Y, 0), BOX_HALF, BOX_HALF, BOX_HALF, 1.0);
        Brandor3D.createBox(scene, 2, at(RIM_X, START_Y, 0), BOX_HALF, BOX_HALF, BOX_HALF, 1.0);
        run(scene, 1.0);
        assertResting(1);
        assertEquals(freeFall(START_Y, 60), pose(scene, 2)[1], 1e-3, "the box over the opening falls freely");
    }

    @Test
    void aBoxLetThroughARimPassesItsBarsAndCollidesAgainOnceTheExclusionIsRemoved() {
        scene = Brandor3D.initialize(0, G, 0, 0);
        int rim = placedRim();
        // {let through with (rim, box)? , collide again with (rim, box)?}: both orders of the ids.
        boolean[][] orders = {{true, false}, {false, true}};
        int id = 1;
        for (boolean[] order : orders) {
            Brandor3D.createBox(scene, id, at(BAR_X, START_Y, 0), BOX_HALF, BOX_HALF, BOX_HALF, 1.0);
            run(scene, 0.5);
            assertResting(id);

            if (order[0]) BrandorExt.setBodyPairExclusion(scene, rim, id, true);
            else BrandorExt.setBodyPairExclusion(scene, id, rim, true);
            double before = pose(scene, id)[1];
            run(scene, 1.0);
            assertEquals(freeFall(before, 60), pose(scene, id)[1], 0.02, "box " + id + " falls through the bar");

            if (order[1]) BrandorExt.setBodyPairExclusion(scene, rim, id, false);
            else BrandorExt.setBodyPairExclusion(scene, id, rim, false);
            Brandor3D.teleportObject(scene, id, BAR_X, START_Y, 0, 0, 0, 0, 1);
            Brandor3D.addLinearAngularVelocities(scene, id, true, 0, -linearVelocity(scene, id)[1], 0, 0, 0, 0);
            run(scene, 1.0);
            assertResting(id);
            Brandor3D.removeBox(scene, id);
            id++;
        }
    }

    @Test
    void pairsThatNameNoBodyAndRimDoNothing() {
        scene = Brandor3D.initialize(0, G, 0, 0);
        int rim = placedRim();
        Brandor3D.createBox(scene, 5, at(BAR_X, START_Y, 0), BOX_HALF, BOX_HALF, BOX_HALF, 1.0);
        assertDoesNotThrow(() -> BrandorExt.setBodyPairExclusion(scene, 5, 5, true));
        assertDoesNotThrow(() -> BrandorExt.setBodyPairExclusion(scene, rim, rim - 1, true));
        assertDoesNotThrow(() -> BrandorExt.setBodyPairExclusion(scene, rim, 99, true));
        assertDoesNotThrow(() -> BrandorExt.setBodyPairExclusion(scene, rim - 100, 5, true));
        assertDoesNotThrow(() -> BrandorExt.setBodyPairExclusion(0, rim, 5, true));
        run(scene, 1.0);
        assertResting(5);
    }

    @Test
    void laterPlacementsMoveTheRimOverTheNextStepAndBadPlacementsAreIgnored() {
        scene = Brandor3D.initialize(0, G, 0, 0);
        int rim = placedRim();
        Brandor3D.createBox(scene, 1, at(BAR_X, START_Y, 0), BOX_HALF, BOX_HALF, BOX_HALF, 1.0);
        run(scene, 0.5);
        assertResting(1);
        // A zero or non-finite rotation and a translation that is not finite, or beyond the reach of
        // positions, place nothing.
        BrandorExt.setPortalRimTransform(scene, rim, RIM_X, 0, 0, 0, 0, 0, 0);
        BrandorExt.setPortalRimTransform(scene, rim, RIM_X, 0, 0, Double.NaN, 0, 0, 1);
        BrandorExt.setPortalRimTransform(scene, rim, Double.POSITIVE_INFINITY, 0, 0, 0, 0, 0, 1);
        BrandorExt.setPortalRimTransform(scene, rim, RIM_X, 4e7, 0, 0, 0, 0, 1);
        BrandorExt.setPortalRimTransform(scene, rim - 50, 0, -100, 0, 0, 0, 0, 1);
        run(scene, 0.5);
        assertResting(1);
        // Moved kinematically 0.1 m up, 2 mm a step (with a quaternion that is not of unit length), it
        // lifts the box.
        for (int i = 1; i <= 50; i++) {
            BrandorExt.setPortalRimTransform(scene, rim, RIM_X, 0.002 * i, 0, 0, 0, 0, 2);
            Brandor3D.step(scene, DT);
        }
        run(scene, 0.5);
        assertEquals(RESTING_Y + 0.1, pose(scene, 1)[1], RESTING_TOLERANCE);
        // Removed, the rim lets the box fall.
        BrandorExt.removePortalRim(scene, rim);
        BrandorExt.removePortalRim(scene, rim);
        double before = pose(scene, 1)[1];
        run(scene, 0.5);
        assertTrue(pose(scene, 1)[1] < before - 1.0, "the box falls once the rim is gone");
    }

    @Test
    void aRimOfAWorldThatIsGoneLetsNoBodyOfTheNextWorldThrough() {
        // In both worlds the rim body and the box get the same arena slots.
        for (int world = 0; world < 2; world++) {
            scene = Brandor3D.initialize(0, G, 0, 0);
            int rim = placedRim();
            Brandor3D.createBox(scene, 1, at(BAR_X, START_Y, 0), BOX_HALF, BOX_HALF, BOX_HALF, 1.0);
            if (world == 0) {
                BrandorExt.setBodyPairExclusion(scene, rim, 1, true);
                Brandor3D.dispose(scene);
                continue;
            }
            run(scene, 1.0);
            assertResting(1);
        }
    }
}
