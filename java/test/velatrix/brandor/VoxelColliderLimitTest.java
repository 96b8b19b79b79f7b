package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static velatrix.brandor.Natives.assertPanics;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Block entries keep the block id, voxel collider index + 1, in 16 bits: the table holds at most
 * 65,535 colliders, and the one after is refused. Its own JVM, since the table only grows.
 */
class VoxelColliderLimitTest {
    private static final int LARGEST_INDEX = 65_534;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @Test
    void theColliderWhoseBlockIdWouldNotFitSixteenBitsIsRefused() {
        long chart = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);
        try {
            int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
            while (index < LARGEST_INDEX) index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
            assertEquals(LARGEST_INDEX, index);
            String full = "too many voxel colliders: block ids hold at most 65535";
            assertPanics(full, () -> Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0));
            assertPanics(full, () -> Brandor3D.newVoxelCollider(true, new CollisionCallback(0, 0, 0, 0), false, 1.0,
                                                                0.0, 0.0));
            // The last collider is usable: a block with id 65535 finds it.
            Brandor3D.addVoxelColliderBox(LARGEST_INDEX, new double[] {0, 0, 0, 1, 1, 1});
            int[] blocks = new int[4096];
            blocks[0] = (LARGEST_INDEX + 1) << 16 | 1;
            Brandor3D.addChunk(chart, 0, 0, 0, blocks, true, -1);
            Brandor3D.step(chart, 0.05);
        } finally {
            Brandor3D.dispose(chart);
        }
    }
}
