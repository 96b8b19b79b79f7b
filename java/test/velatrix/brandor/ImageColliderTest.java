package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;
import static velatrix.brandor.Natives.assertPanics;

import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Image colliders through the host's methods: a sub-level's blocks repeated behind a portal prefix
 * hold boxes up, anchored images move and carry what rests on them, and sub-levels in different
 * parent frames pass through each other. Standard-error lines are checked by ImageDiagnosticsTest.
 */
class ImageColliderTest {
    private static final double G = -9.81;
    private static final double DT = 1.0 / 60.0;
    private static final int GROUND = -1;
    private static final double HALF = 0.25;
    /** The library's contact softness: natural frequency (Hz); and the penetration it leaves alone, metres. */
    private static final double FREQUENCY = 30.0;
    private static final double ALLOWED_ERROR = 0.0025;
    /**
     * How far a resting body sinks into what holds it, metres: the allowed error plus the compression
     * of the contact spring under the body's weight, g / ω², ω = 2π f.
     */
    private static final double PENETRATION = ALLOWED_ERROR - G / Math.pow(2.0 * Math.PI * FREQUENCY, 2);
    /** Where a box of half size HALF rests on a block top at height 0.5, metres. */
    private static final double REST_Y = 0.5 + HALF - PENETRATION;
    private static final double REST_TOLERANCE = 1e-3;
    /** Every translational and rotational axis but x: a frictionless slider along x. */
    private static final int ALL_BUT_X = 2 | 4 | 8 | 16 | 32;

    /** The block id of a full solid block; the voxel collider table lives as long as the process. */
    private static int solid;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void chart() {
        scene = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        if (solid == 0) {
            int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
            Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
            solid = index + 1;
        }
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    /** A host block entry of a solid block that collides with every other state. */
    private static int solidEntry() {
        return solid << 16 | 3;
    }

    /** A section whose layer y = 0 holds n × n solid blocks from its corner. */
    private static int[] layer(int n, int y) {
        int[] blocks = new int[4096];
        for (int x = 0; x < n; x++) {
            for (int z = 0; z < n; z++) blocks[x | z << 4 | y << 8] = solidEntry();
        }
        return blocks;
    }

    /**
     * A sub-level {@code id} of n × 1 × n blocks, kept in a section of its own far from everything
     * else, at {@code pose}: its body origin is the centre of its blocks, so they span ±n/2 around it
     * and ±0.5 vertically.
     */
    private void slab(int id, int n, double[] pose) {
        int sx = 64 + 2 * id;
        int sz = 64;
        Brandor3D.addChunk(scene, sx, 0, sz, layer(n, 0), false, -1);
        Brandor3D.createSubLevel(scene, id, pose);
        Brandor3D.setLocalBounds(scene, id, 16 * sx, 0, 16 * sz, 16 * sx + n - 1, 0, 16 * sz + n - 1);
        Brandor3D.setCenterOfMass(scene, id, 16 * sx + n / 2.0, 0.5, 16 * sz + n / 2.0);
    }

    /** A slab that does not move. */
    private void fixedSlab(int id, int n, double[] pose) {
        slab(id, n, pose);
        BrandorExt.setBodyDormant(scene, id, true);
    }

    /** A chart floor of 16 × 16 blocks whose top is at y = -10. */
    private void floor() {
        Brandor3D.addChunk(scene, 0, -1, 0, layer(16, 5), true, -1);
    }

    private void box(int id, double x, double y, double z) {
        Brandor3D.createBox(scene, id, at(x, y, z), HALF, HALF, HALF, 1.0);
    }

    private void stepFor(double seconds) {
        int steps = (int) Math.round(seconds / DT);
        for (int s = 0; s < steps; s++) Brandor3D.step(scene, DT);
    }

    private void assertRestsAt(int id, double y, String what) {
        double[] p = pose(scene, id);
        assertEquals(y, p[1], REST_TOLERANCE, what + ": height");
        assertEquals(0.0, linearVelocity(scene, id)[1], 0.05, what + ": vertical speed");
    }

    /** The slab of sub-level 1 placed at (100.5, 50, 100.5) and shown by its image around (0.5, 0, 0.5). */
    private long slabShownAtTheOrigin(int n) {
        fixedSlab(1, n, at(100.5, 50, 100.5));
        long image = BrandorExt.createImageCollider(scene, 1, -100, -50, -100, 0, 0, 0, 1);
        assertTrue(image >= 0);
        return image;
    }

    @Test
    void aBoxRestsOnAnImageAndFallsOnceOnlyTheRightIdRemovesIt() {
        floor();
        long image = slabShownAtTheOrigin(5);
        box(2, 0.5, 1.5, 0.5);
        stepFor(3.0);
        assertRestsAt(2, REST_Y, "on the image");

        // A wrong body id, a box's id, a guessed collider id (0: the chart floor) remove nothing.
        BrandorExt.removeImageCollider(scene, 99, image);
        BrandorExt.removeImageCollider(scene, 2, image);
        BrandorExt.removeImageCollider(scene, 1, 0L);
        BrandorExt.removeImageCollider(scene, 1, image + (1L << 32));
        stepFor(1.0);
        assertRestsAt(2, REST_Y, "after wrong removals");

        BrandorExt.removeImageCollider(scene, 1, image);
        double fall = 0.5;
        stepFor(fall);
        assertEquals(REST_Y + 0.5 * G * fall * fall, pose(scene, 2)[1], 0.05, "falls freely once the image is gone");
        assertEquals(G * fall, linearVelocity(scene, 2)[1], 0.05, "speed of the free fall");
        stepFor(3.0);
        assertRestsAt(2, -10 + HALF - PENETRATION, "on the chart floor, which is still there");
    }

    @Test
    void anImageTurnedByItsPrefixHoldsTheBoxWhereThePrefixPutsIt() {
        // A prefix with a quarter turn about y: a strip of three blocks along x is shown along z.
        Brandor3D.addChunk(scene, 70, 0, 64, stripAlongX(), false, -1);
        Brandor3D.createSubLevel(scene, 3, at(100, 50, 100));
        Brandor3D.setLocalBounds(scene, 3, 16 * 70, 0, 16 * 64, 16 * 70 + 2, 0, 16 * 64);
        Brandor3D.setCenterOfMass(scene, 3, 16 * 70 + 1.5, 0.5, 16 * 64 + 0.5);
        BrandorExt.setBodyDormant(scene, 3, true);
        double s = Math.sqrt(0.5);
        // Prefix R_y(90°) then shift: (100, 50, 100) turns to (100, 50, -100); the shift brings it to the origin.
        long image = BrandorExt.createImageCollider(scene, 3, -100, -50, 100, 0, s, 0, s);
        assertTrue(image >= 0);
        box(4, 0, 1.5, 1.2);   // over the turned strip's end (it spans z in [-1.5, 1.5])
        box(5, 1.2, 1.5, 0);   // where the unturned strip would be: nothing there
        stepFor(2.0);
        assertRestsAt(4, REST_Y, "on the turned image");
        assertTrue(pose(scene, 5)[1] < -5, "the unturned place holds nothing");
    }

    private static int[] stripAlongX() {
        int[] blocks = new int[4096];
        for (int x = 0; x < 3; x++) blocks[x] = solidEntry();
        return blocks;
    }

    @Test
    void imageIdsPutTheArenaIndexInTheHighWord() {
        fixedSlab(1, 3, at(100.5, 50, 100.5));
        long first = BrandorExt.createImageCollider(scene, 1, 0, 0, 0, 0, 0, 0, 1);
        BrandorExt.removeImageCollider(scene, 1, first);
        long second = BrandorExt.createImageCollider(scene, 1, 0, 0, 0, 0, 0, 0, 1);
        // The freed slot is taken again under the next generation: the low word counts up by one.
        assertEquals(first >>> 32, second >>> 32);
        assertTrue(first >>> 32 > 0, "chart colliders and the sub-level's own collider come first");
        assertEquals(1L, second - first);
    }

    @Test
    void numbersThatCannotMakeAPoseAreRefused() {
        fixedSlab(1, 3, at(100.5, 50, 100.5));
        double nan = Double.NaN;
        double inf = Double.POSITIVE_INFINITY;
        double[][] refused = {
            {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1e-30, 0, 0, 0}, {0, 0, 0, nan, 0, 0, 1}, {0, 0, 0, 0, 0, inf, 1},
            {nan, 0, 0, 0, 0, 0, 1}, {0, -inf, 0, 0, 0, 0, 1}, {0, 0, 1e300, 0, 0, 0, 1},
        };
        for (double[] r : refused) {
            assertEquals(-1L, BrandorExt.createImageCollider(scene, 1, r[0], r[1], r[2], r[3], r[4], r[5], r[6]));
        }
        assertEquals(-1L, BrandorExt.createImageCollider(0, 1, 0, 0, 0, 0, 0, 0, 1));
        assertEquals(-1L, BrandorExt.createImageCollider(scene, -1, 0, 0, 0, 0, 0, 0, 1));

        // setImagePrefix and setImageAnchor ignore them: the image stays where it was and holds the box.
        long image = slabShownAtTheOrigin(5);
        box(2, 0.5, 1.5, 0.5);
        Brandor3D.createBox(scene, 3, at(40, 0, 0), 0.5, 0.5, 0.5, 1.0);
        for (double[] r : refused) {
            BrandorExt.setImagePrefix(scene, image, r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
            BrandorExt.setImageAnchor(scene, image, 3, 1, r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
        }
        stepFor(2.0);
        assertRestsAt(2, REST_Y, "on the image");
    }

    @Test
    void setImagePrefixMovesTheImageAtOnce() {
        long image = slabShownAtTheOrigin(3);
        box(2, 20.5, 1.5, 0.5);
        BrandorExt.setImagePrefix(scene, image, -80, -50, -100, 0, 0, 0, 2);   // the rotation is normalised
        stepFor(2.0);
        assertRestsAt(2, REST_Y, "on the moved image");
    }

    /** Body {@code id}: a box held at (0, 20, 0) on a frictionless slider along x. */
    private void slider(int id) {
        Brandor3D.createBox(scene, id, at(0, 20, 0), 0.5, 0.5, 0.5, 1.0);
        Brandor3D.addGenericConstraint(scene, GROUND, id, ALL_BUT_X, 0, 20, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1);
    }

    /**
     * Ties the image of {@link #slabShownAtTheOrigin} to the unturned body {@code anchor} with the
     * offset that keeps its prefix (-100, -50, -100) for the anchor's place a: the offset is the
     * prefix less a with mode 1 (prefix = a + offset), plus a with any other (prefix = offset − a).
     */
    private void tieInPlace(long image, int anchor, int mode) {
        double[] a = pose(scene, anchor);
        double sign = mode == 1 ? -1.0 : 1.0;
        BrandorExt.setImageAnchor(scene, image, anchor, mode, -100 + sign * a[0], -50 + sign * a[1],
                                  -100 + sign * a[2], 0, 0, 0, 1);
    }

    /**
     * A box on an image anchored to a body that slides along x at 1 m/s: with mode 1 the image moves
     * with the anchor, with any other mode against it (the offset composed with the anchor's
     * inverse), and the box is carried along by friction. Untied, the image stays where it last was:
     * the box comes to rest on it.
     */
    @Test
    void anAnchoredImageMovesAndCarriesWhatRestsOnIt() {
        record Case(int mode, double direction) {}
        for (Case c : List.of(new Case(1, 1.0), new Case(0, -1.0), new Case(2, -1.0))) {
            String what = "mode " + c.mode;
            long image = slabShownAtTheOrigin(9);
            int anchor = 3;
            slider(anchor);
            box(2, 0.5, 1.0, 0.5);
            stepFor(1.0);
            assertRestsAt(2, REST_Y, what + ": before the anchor moves");

            double[] a = pose(scene, anchor);
            tieInPlace(image, anchor, c.mode);
            Brandor3D.addLinearAngularVelocities(scene, anchor, true, 1.0, 0, 0, 0, 0, 0);
            double startX = pose(scene, 2)[0];
            stepFor(3.0);
            double moved = pose(scene, anchor)[0] - a[0];
            assertEquals(3.0, moved, 0.1, what + ": the anchor slides freely");
            assertEquals(c.direction, linearVelocity(scene, 2)[0], 0.05, what + ": carried at the image's speed");
            assertEquals(c.direction * moved, pose(scene, 2)[0] - startX, 0.25, what + ": carried with the image");
            assertRestsAt(2, REST_Y, what + ": on the moving image");

            BrandorExt.setImageAnchor(scene, image, -1, 0, 0, 0, 0, 0, 0, 0, 1);
            double untiedX = pose(scene, 2)[0];
            stepFor(2.0);
            assertEquals(0.0, linearVelocity(scene, 2)[0], 0.02, what + ": stopped on the image at rest");
            assertEquals(untiedX, pose(scene, 2)[0], 0.3, what + ": friction stops it within a short way");
            assertRestsAt(2, REST_Y, what + ": the image keeps its last pose");

            Brandor3D.removeBox(scene, 2);
            Brandor3D.removeBox(scene, anchor);
            Brandor3D.removeSubLevel(scene, 1);
        }
    }

    @Test
    void anImageWhoseAnchorIsRemovedStaysWhereItLastWasAndStandsStill() {
        long image = slabShownAtTheOrigin(9);
        int anchor = 3;
        slider(anchor);
        box(2, 0.5, 1.0, 0.5);
        stepFor(0.5);
        tieInPlace(image, anchor, 1);
        Brandor3D.addLinearAngularVelocities(scene, anchor, true, 1.0, 0, 0, 0, 0, 0);
        stepFor(2.0);
        assertEquals(1.0, linearVelocity(scene, 2)[0], 0.05, "carried");

        Brandor3D.removeBox(scene, anchor);
        double removedX = pose(scene, 2)[0];
        stepFor(2.0);
        assertEquals(0.0, linearVelocity(scene, 2)[0], 0.02, "the image no longer moves the box");
        assertEquals(removedX, pose(scene, 2)[0], 0.3, "friction stops it within a short way");
        assertRestsAt(2, REST_Y, "the image keeps its last pose");
    }

    /** Sub-level 2 (one block) dropped onto fixed sub-level 1 (a slab), each in its parent frame. */
    @Test
    void subLevelsInDifferentNonZeroParentFramesPassThroughEachOther() {
        record Case(int lower, int upper, boolean collide) {}
        List<Case> cases = List.of(new Case(0, 0, true), new Case(4, 4, true), new Case(0, 4, true),
                                   new Case(4, 0, true), new Case(4, 5, false), new Case(-1, 1, false));
        for (Case c : cases) {
            String what = "frames " + c.lower + " and " + c.upper;
            fixedSlab(1, 5, at(0.5, 0, 0.5));
            slab(2, 1, at(0.5, 3, 0.5));
            Brandor3D.setMassProperties(scene, 2, new double[3], new double[] {1.0 / 6, 0, 0, 0, 1.0 / 6, 0, 0, 0, 1.0 / 6},
                                        1.0);
            assertTrue(BrandorExt.setParentFrame(scene, 1, c.lower));
            assertTrue(BrandorExt.setParentFrame(scene, 2, c.upper));
            stepFor(2.0);
            if (c.collide) {
                assertRestsAt(2, 1.0 - PENETRATION, what + ": the block rests on the slab");
            } else {
                assertTrue(pose(scene, 2)[1] < -5, what + ": the block passes through");
            }
            Brandor3D.removeSubLevel(scene, 1);
            Brandor3D.removeSubLevel(scene, 2);
        }
    }

    @Test
    void theNullHandleDoesNothingAndADisposedOneIsRefused() {
        assertEquals(-1L, BrandorExt.createImageCollider(0L, 1, 0, 0, 0, 0, 0, 0, 1));
        BrandorExt.removeImageCollider(0L, 1, 1L << 32);
        BrandorExt.setImagePrefix(0L, 1L << 32, 0, 0, 0, 0, 0, 0, 1);
        BrandorExt.setImageAnchor(0L, 1L << 32, 1, 1, 0, 0, 0, 0, 0, 0, 1);
        assertFalse(BrandorExt.setParentFrame(0L, 1, 1));

        long disposed = Brandor3D.initialize(0.0, G, 0.0, 0.0);
        Brandor3D.dispose(disposed);
        Executable[] calls = {
            () -> BrandorExt.createImageCollider(disposed, 1, 0, 0, 0, 0, 0, 0, 1),
            () -> BrandorExt.removeImageCollider(disposed, 1, 1L << 32),
            () -> BrandorExt.setImagePrefix(disposed, 1L << 32, 0, 0, 0, 0, 0, 0, 1),
            () -> BrandorExt.setImageAnchor(disposed, 1L << 32, 1, 1, 0, 0, 0, 0, 0, 0, 1),
            () -> BrandorExt.setParentFrame(disposed, 1, 1),
        };
        for (Executable call : calls) assertPanics("invalid scene handle", call);
    }

    @Test
    void onlyLevelsHaveAParentFrame() {
        fixedSlab(1, 3, at(0, 0, 0));
        box(2, 5, 0, 0);
        assertTrue(BrandorExt.setParentFrame(scene, 1, 7));
        assertFalse(BrandorExt.setParentFrame(scene, 2, 7));
        assertFalse(BrandorExt.setParentFrame(scene, 42, 7));
        assertFalse(BrandorExt.setParentFrame(scene, -2, 7));
        assertFalse(BrandorExt.setParentFrame(0, 1, 7));
    }
}
