package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static velatrix.brandor.Natives.assertPanics;

import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The chunk and block methods as the host calls them: loading sections, changing single blocks and
 * unloading sections, for the chart's own world and for sub-levels, with the library's messages for
 * bad input. Whether a section is stored shows through changeBlock: a state code above 4 fails only
 * for a block whose section is loaded, and changes nothing otherwise.
 */
class ChunkMethodsTest {
    private static final int SECTION_BLOCKS = 4096;
    private static final String BAD_STATE = "index out of bounds: the len is 5 but the index is 5";

    private static int solid;
    private static int fluid;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
        Brandor3D.dispose(Brandor3D.initialize(0.0, -9.81, 0.0, 0.0));
        solid = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
        Brandor3D.addVoxelColliderBox(solid, new double[] {0.0, 0.0, 0.0, 1.0, 1.0, 1.0});
        fluid = Brandor3D.newVoxelCollider(true, null, false, 1.0, 1.0, 0.0);
        Brandor3D.addVoxelColliderBox(fluid, new double[] {0.0, 0.0, 0.0, 1.0, 0.9, 1.0});
    }

    @BeforeEach
    void createScene() {
        scene = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);
    }

    @AfterEach
    void disposeScene() {
        Brandor3D.dispose(scene);
    }

    /** A host block entry: block id (voxel collider index + 1) in the high 16 bits, state code below. */
    private static int entry(int colliderIndex, int state) {
        return (colliderIndex + 1) << 16 | state;
    }

    /** A section of the given entry at every block. */
    private static int[] filled(int value) {
        int[] blocks = new int[SECTION_BLOCKS];
        Arrays.fill(blocks, value);
        return blocks;
    }

    /** The index of block (x, y, z) of its section: x fastest, then z, then y. */
    private static int index(int x, int y, int z) {
        return (x & 15) | (z & 15) << 4 | (y & 15) << 8;
    }

    /** The collider index one past the end of the process-wide table. */
    private static int pastTheTable() {
        return Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0) + 1;
    }

    private static String outOfRange(int length, int index) {
        return "index out of bounds: the len is " + length + " but the index is " + index;
    }

    private void assertLoaded(int x, int y, int z) {
        assertPanics(BAD_STATE, () -> Brandor3D.changeBlock(scene, x, y, z, entry(solid, 5)));
    }

    private void assertNotLoaded(int x, int y, int z) {
        assertDoesNotThrow(() -> Brandor3D.changeBlock(scene, x, y, z, entry(solid, 5)));
    }

    @Test
    void loadedSectionTakesBlockChangesUntilItIsRemoved() {
        int[] blocks = filled(0);
        blocks[index(3, 0, 4)] = entry(solid, 1);
        blocks[index(5, 1, 2)] = entry(fluid, 2);
        Brandor3D.addChunk(scene, -1, 4, 2, blocks, true, -1);
        // Section (−1, 4, 2) holds blocks −16 .. −1, 64 .. 79 and 32 .. 47.
        assertLoaded(-16, 64, 32);
        assertLoaded(-1, 79, 47);
        assertNotLoaded(0, 64, 32);
        assertNotLoaded(-17, 64, 32);

        for (int changed : new int[] {entry(fluid, 1), entry(solid, 0), entry(solid, 4), 0, entry(solid, 3)}) {
            Brandor3D.changeBlock(scene, -13, 64, 36, changed);
        }
        Brandor3D.removeChunk(scene, -1, 4, 2, false);
        assertNotLoaded(-16, 64, 32);
        // Removing again, with or without the octree cells, and sections never loaded, do nothing.
        Brandor3D.removeChunk(scene, -1, 4, 2, true);
        Brandor3D.removeChunk(scene, 1000, -1000, 7, true);
    }

    @Test
    void reAddingASectionReplacesIt() {
        Brandor3D.addChunk(scene, 0, 0, 0, filled(entry(solid, 1)), true, -1);
        Brandor3D.addChunk(scene, 0, 0, 0, filled(0), false, -1);
        assertLoaded(7, 7, 7);
        Brandor3D.removeChunk(scene, 0, 0, 0, true);
        assertNotLoaded(7, 7, 7);
    }

    @Test
    void chartsKeepTheirOwnSections() {
        long other = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);
        try {
            Brandor3D.addChunk(scene, 2, 3, 4, filled(0), true, -1);
            assertDoesNotThrow(() -> Brandor3D.changeBlock(other, 32, 48, 64, entry(solid, 5)));
            assertLoaded(32, 48, 64);
            Brandor3D.removeChunk(other, 2, 3, 4, true);
            assertLoaded(32, 48, 64);
        } finally {
            Brandor3D.dispose(other);
        }
    }

    @Test
    void sectionArraysShorterThanASectionAreRefused() {
        for (int length : new int[] {0, 16, SECTION_BLOCKS - 1}) {
            assertPanics("Invalid block count: " + length,
                         () -> Brandor3D.addChunk(scene, 0, 0, 0, new int[length], true, -1));
        }
        assertPanics("blocks array is null", () -> Brandor3D.addChunk(scene, 0, 0, 0, null, true, -1));
        assertNotLoaded(0, 0, 0);
    }

    @Test
    void badBlockEntriesFailAndStoreNothing() {
        int[] badState = filled(0);
        badState[index(9, 9, 9)] = entry(solid, 5);
        assertPanics(BAD_STATE, () -> Brandor3D.addChunk(scene, 0, 0, 0, badState, true, -1));
        assertNotLoaded(0, 0, 0);

        int past = pastTheTable();
        int[] unknown = filled(entry(solid, 1));
        unknown[index(15, 15, 15)] = entry(past, 0);
        assertPanics(outOfRange(past, past), () -> Brandor3D.addChunk(scene, 0, 0, 0, unknown, true, -1));
        assertNotLoaded(0, 0, 0);
        // Without the chart's octrees the ids are only stored.
        Brandor3D.addChunk(scene, 0, 0, 0, unknown, false, -1);
        assertLoaded(0, 0, 0);
    }

    @Test
    void badBlockChangesFailAndChangeNothing() {
        Brandor3D.addChunk(scene, 0, 0, 0, filled(0), true, -1);
        int past = pastTheTable();
        assertPanics(outOfRange(past, past), () -> Brandor3D.changeBlock(scene, 1, 2, 3, entry(past, 1)));
        assertPanics(outOfRange(past, past), () -> Brandor3D.changeBlock(scene, 1, 2, 3, entry(past, 0)));
        assertPanics("index out of bounds: the len is 5 but the index is 65535",
                     () -> Brandor3D.changeBlock(scene, 1, 2, 3, -1));
        // A block outside every loaded section is not looked at.
        assertDoesNotThrow(() -> Brandor3D.changeBlock(scene, 100, 2, 3, entry(past, 1)));
    }

    @Test
    void subLevelsTakeTheirSectionsBlocks() {
        Brandor3D.createSubLevel(scene, 41, new double[] {0.0, 10.0, 0.0, 0.0, 0.0, 0.0, 1.0});
        // A sub-level without bounds cannot take blocks yet; nothing is stored.
        assertPanics("Level record has no block bounds",
                     () -> Brandor3D.addChunk(scene, 6, 0, 6, filled(entry(solid, 1)), false, 41));
        assertNotLoaded(96, 0, 96);

        Brandor3D.setLocalBounds(scene, 41, 96, 0, 96, 99, 3, 99);
        int[] blocks = filled(0);
        blocks[index(0, 0, 0)] = entry(solid, 1);
        blocks[index(1, 0, 0)] = entry(fluid, 1);
        Brandor3D.addChunk(scene, 6, 0, 6, blocks, false, 41);
        assertLoaded(96, 0, 96);

        // Inside the bounds a change goes to the sub-level; a bad id there fails as well.
        Brandor3D.changeBlock(scene, 97, 1, 98, entry(solid, 2));
        Brandor3D.changeBlock(scene, 97, 1, 98, 0);
        int past = pastTheTable();
        assertPanics(outOfRange(past, past), () -> Brandor3D.changeBlock(scene, 97, 1, 98, entry(past, 4)));

        // Unloading the section keeps the sub-level's blocks; removing the sub-level keeps the section.
        Brandor3D.removeChunk(scene, 6, 0, 6, true);
        assertNotLoaded(96, 0, 96);
        Brandor3D.addChunk(scene, 6, 0, 6, blocks, false, 41);
        Brandor3D.removeSubLevel(scene, 41);
        assertLoaded(96, 0, 96);
    }

    @Test
    void unknownSubLevelFailsAndStoresNothing() {
        assertPanics("No level record for id", () -> Brandor3D.addChunk(scene, 0, 0, 0, filled(0), false, 77));
        assertNotLoaded(0, 0, 0);
        // With the chart's octrees the sub-level id is not used.
        Brandor3D.addChunk(scene, 0, 0, 0, filled(0), true, 77);
        assertLoaded(0, 0, 0);
    }

    @Test
    void scenesMustBeLive() {
        long disposed = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);
        Brandor3D.dispose(disposed);
        int[] blocks = filled(0);
        for (long handle : new long[] {0L, disposed}) {
            String message = handle == 0L ? "null scene handle" : "invalid scene handle";
            assertPanics(message, () -> Brandor3D.addChunk(handle, 0, 0, 0, blocks, true, -1));
            assertPanics(message, () -> Brandor3D.changeBlock(handle, 0, 0, 0, 0));
            assertPanics(message, () -> Brandor3D.removeChunk(handle, 0, 0, 0, true));
        }
        // The section is read and checked before the scene.
        assertPanics("Invalid block count: 3", () -> Brandor3D.addChunk(0L, 0, 0, 0, new int[3], true, -1));
    }
}
