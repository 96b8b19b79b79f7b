package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static velatrix.brandor.Natives.assertPanics;

import java.lang.ref.WeakReference;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * The voxel collider table as the host fills it: indices handed out in order, boxes added and
 * cleared by index, callback objects checked for their onCollision method and kept alive. The table
 * is process-wide and only grows, so tests work relative to its end. The first test runs before
 * anything in this JVM has called initialize.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class VoxelColliderTest {
    private static final String NO_ON_COLLISION = "the callback object has no method onCollision(IIIIIIDDDDZ)[D";
    private static final double[] FULL_BLOCK = {0.0, 0.0, 0.0, 1.0, 1.0, 1.0};

    private static boolean initialized;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    /** Creates the physics state once; the chart itself is not needed. */
    private static void needPhysicsState() {
        if (initialized) return;
        Brandor3D.dispose(Brandor3D.initialize(0.0, -9.81, 0.0, 0.0));
        initialized = true;
    }

    /** A plain block kind: solid, no callback, neutral surface. */
    private static int newPlainCollider() {
        return Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
    }

    private static String outOfRange(int length, int index) {
        return "index out of bounds: the len is " + length + " but the index is " + index;
    }

    /** Has onCollision only through its superclass. */
    static class InheritedCallback extends CollisionCallback {
        InheritedCallback() {
            super(0.0, 0.0, 1.0, 0.0);
        }
    }

    /** Has a method of that name, but with the wrong result type. */
    static class WrongResult {
        public float[] onCollision(int x, int y, int z, int ox, int oy, int oz, double px, double py, double pz,
                                   double speed, boolean block) {
            return new float[4];
        }
    }

    /** Has a method of that name, but without the last parameter. */
    static class WrongParameters {
        public double[] onCollision(int x, int y, int z, int ox, int oy, int oz, double px, double py, double pz,
                                    double speed) {
            return new double[4];
        }
    }

    /** Has the right descriptor, but as a static method, which is no callback of an object. */
    static class StaticOnly {
        public static double[] onCollision(int x, int y, int z, int ox, int oy, int oz, double px, double py,
                                           double pz, double speed, boolean block) {
            return new double[4];
        }
    }

    @Test
    @Order(1)
    void everyExportNeedsThePhysicsState() {
        assumeTrue(!initialized, "the physics state already exists in this JVM");
        assertPanics("No physics state!", () -> Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0));
        assertPanics("No physics state!", () -> Brandor3D.newVoxelCollider(true, new Object(), true, 0, 0, 0));
        assertPanics("No physics state!", () -> Brandor3D.addVoxelColliderBox(0, FULL_BLOCK));
        assertPanics("No physics state!", () -> Brandor3D.addVoxelColliderBox(-1, null));
        assertPanics("No physics state!", () -> Brandor3D.clearVoxelColliderBoxes(0));
    }

    @Test
    @Order(2)
    void theFirstColliderOfTheProcessIsZeroAndIndicesCountUp() {
        needPhysicsState();
        int first = newPlainCollider();
        int second = Brandor3D.newVoxelCollider(true, null, true, 0.5, 1.0, 0.25);
        int third = Brandor3D.newVoxelCollider(false, new CollisionCallback(0, 0, 0, 0), false, 1.0, 0.0, 0.0);
        assertEquals(0, first);
        assertEquals(first + 1, second);
        assertEquals(first + 2, third);
    }

    @Test
    void boxesGoToTheirEntryEvenWhenRepeated() {
        needPhysicsState();
        int index = newPlainCollider();
        assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, FULL_BLOCK));
        assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, FULL_BLOCK));
        // Values past the sixth are not read.
        assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 0.5, 1, 42}));
        assertDoesNotThrow(() -> Brandor3D.clearVoxelColliderBoxes(index));
        assertDoesNotThrow(() -> Brandor3D.clearVoxelColliderBoxes(index));
        assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, FULL_BLOCK));
    }

    @Test
    void indicesOutsideTheTableAreOutOfRange() {
        needPhysicsState();
        int length = newPlainCollider() + 1;
        for (int index : new int[] {-1, length, length + 1, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            assertPanics(outOfRange(length, index), () -> Brandor3D.addVoxelColliderBox(index, FULL_BLOCK));
            assertPanics(outOfRange(length, index), () -> Brandor3D.clearVoxelColliderBoxes(index));
        }
        // The failures changed nothing: the next collider takes the next index.
        assertEquals(length, newPlainCollider());
    }

    @Test
    void badBoxArraysFailBeforeTheIndexIsLookedAt() {
        needPhysicsState();
        int index = newPlainCollider();
        assertPanics("box array is null", () -> Brandor3D.addVoxelColliderBox(index, null));
        assertPanics("box array is null", () -> Brandor3D.addVoxelColliderBox(-1, null));
        assertPanics("box array too short: needs 6 values, has 5",
                     () -> Brandor3D.addVoxelColliderBox(index, new double[5]));
        assertPanics("box array too short: needs 6 values, has 0",
                     () -> Brandor3D.addVoxelColliderBox(Integer.MAX_VALUE, new double[0]));
        assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, FULL_BLOCK));
    }

    @Test
    void numbersThatAreNotFiniteAreRefusedAndTakeNoIndex() {
        needPhysicsState();
        int next = newPlainCollider() + 1;
        double[] bad = {Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, 1e300};
        for (double value : bad) {
            assertPanics("friction must be finite",
                         () -> Brandor3D.newVoxelCollider(false, null, false, value, 0.0, 0.0));
            assertPanics("buoyancy must be finite",
                         () -> Brandor3D.newVoxelCollider(false, null, false, 1.0, value, 0.0));
            assertPanics("restitution must be finite",
                         () -> Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, value));
        }
        assertEquals(next, newPlainCollider());
    }

    @Test
    void boxesThatAreNotFiniteOrInsideOutAreRefused() {
        needPhysicsState();
        int index = newPlainCollider();
        String message = "box must be finite with its minimum not above its maximum";
        double[][] bad = {
            {Double.NaN, 0.0, 0.0, 1.0, 1.0, 1.0},
            {0.0, 0.0, 0.0, 1.0, Double.POSITIVE_INFINITY, 1.0},
            {0.0, 0.6, 0.0, 1.0, 0.4, 1.0},
        };
        for (double[] box : bad) {
            assertPanics(message, () -> Brandor3D.addVoxelColliderBox(index, box));
        }
        // A flat box is still a box.
        assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, new double[] {0.0, 0.5, 0.0, 1.0, 0.5, 1.0}));
    }

    @Test
    void aCallbackMustHaveTheInstanceMethodOnCollision() {
        needPhysicsState();
        int before = newPlainCollider();
        for (Object callback : new Object[] {new Object(), "a string", new WrongResult(), new WrongParameters(),
                                             new StaticOnly()}) {
            assertPanics(NO_ON_COLLISION, () -> Brandor3D.newVoxelCollider(false, callback, false, 1.0, 0.0, 0.0));
        }
        // Failed calls take no index.
        assertEquals(before + 1, Brandor3D.newVoxelCollider(false, new InheritedCallback(), false, 1.0, 0.0, 0.0));
        assertEquals(before + 2, Brandor3D.newVoxelCollider(true, new CollisionCallback(1, 2, 3, 4), true,
                                                            0.5, 0.0, 0.0));
    }

    @Test
    void theLibraryKeepsItsCallbackObjectsAlive() throws InterruptedException {
        needPhysicsState();
        WeakReference<Object> kept = new WeakReference<>(new CollisionCallback(0, 0, 0, 0));
        Brandor3D.newVoxelCollider(false, kept.get(), false, 1.0, 0.0, 0.0);
        WeakReference<Object> dropped = new WeakReference<>(new CollisionCallback(0, 0, 0, 0));
        for (int i = 0; i < 20 && dropped.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        assumeTrue(dropped.get() == null, "the collector did not run");
        assertNotNull(kept.get());
    }

    @Test
    void aFailedCallLeavesTheNextOneWorking() {
        needPhysicsState();
        for (int i = 0; i < 3; i++) {
            assertPanics(NO_ON_COLLISION, () -> Brandor3D.newVoxelCollider(false, new Object(), false, 1, 0, 0));
            assertPanics("box array is null", () -> Brandor3D.addVoxelColliderBox(0, null));
            int index = newPlainCollider();
            assertDoesNotThrow(() -> Brandor3D.addVoxelColliderBox(index, FULL_BLOCK));
        }
    }
}
