package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BlockWorld.RESTING_Y;
import static velatrix.brandor.BlockWorld.kind;
import static velatrix.brandor.BlockWorld.upRegion;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Clip regions on ropes: a rope fastened to a sub-level takes that sub-level's clip regions for its
 * contacts with other levels, but never for its contacts with the chart's floor.
 */
class RopeClipTest {
    private static final double HALF = 0.1;
    private static final int GROUND = -1;

    private BlockWorld world;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void chart() {
        world = new BlockWorld();
        int solid = kind(1.0, 0.0, null);
        world.floor(0, solid);
        // Two one-block sub-levels side by side on the floor: the owner 1 over x 4…5, and 3 over x 5…6.
        world.subLevel(1, solid, 4.5, RESTING_Y, 4.5);
        world.subLevel(3, solid, 5.5, RESTING_Y, 4.5);
    }

    @AfterEach
    void disposeChart() {
        world.dispose();
    }

    /** Fastens the start of `rope` to sub-level 1 at `local` (metres from its centre of mass). */
    private void fastenToOwner(long rope, double x, double y, double z) {
        // BlockWorld keeps sub-level 1's block at x = 41·16, its centre of mass half a block inside.
        double originX = 41 * 16 + 0.5;
        Brandor3D.setRopeAttachment(world.scene, rope, 1, false, originX + x, 0.5 + y, 0.5 + z);
    }

    private double heightOfEnd(long rope) {
        double[] p = Brandor3D.queryRope(world.scene, rope);
        return p[p.length - 2];
    }

    @Test
    void aSegmentOnAnotherSubLevelInsideItsOwnersClipRegionSinks() {
        // Two ropes lying in the same place (segments never meet): the start held on top of the owner,
        // the end on top of sub-level 3. One is fastened to the owner, the other to the ground.
        double[] points = {4.5, 2 + HALF, 4.5, 5.5, 2 + HALF, 4.5};
        long owned = Brandor3D.createRope(world.scene, points, 2, HALF, 1.0);
        fastenToOwner(owned, 0, 0.5 + HALF, 0);
        long held = Brandor3D.createRope(world.scene, points, 2, HALF, 1.0);
        Brandor3D.setRopeAttachment(world.scene, held, GROUND, false, 4.5, 2 + HALF, 4.5);
        // The owner's region holds the top of sub-level 3, and none of the owner's own contacts.
        BrandorExt.setClipRegions(world.scene, 1, upRegion(5.5, 2, 4.5, 0.4, 1.0));
        world.run(1.0);
        assertEquals(2 + HALF, heightOfEnd(held), 0.02, "a rope without an owner rests on sub-level 3");
        assertTrue(heightOfEnd(owned) < 1.9, "the owned rope sinks into sub-level 3: " + heightOfEnd(owned));
        world.assertRestsAt(RESTING_Y, 1);
        world.assertRestsAt(RESTING_Y, 3);
    }

    @Test
    void aSegmentOnTheChartsFloorInsideItsOwnersClipRegionRests() {
        // The start held on the owner's −x face, the end on the floor beside it.
        long owned = Brandor3D.createRope(world.scene, new double[] {3.9, 1.5, 4.5, 3.0, 1 + HALF, 4.5}, 2, HALF, 1.0);
        fastenToOwner(owned, -0.5 - HALF, 0, 0);
        // The region holds the end's floor contacts, and none of the owner's own.
        BrandorExt.setClipRegions(world.scene, 1, upRegion(3.0, 1, 4.5, 0.4, 0.3));
        world.run(1.0);
        assertEquals(1 + HALF, heightOfEnd(owned), 0.02, "the floor is never clipped for a rope");
        world.assertRestsAt(RESTING_Y, 1);
    }

    @Test
    void aLooseSegmentOnASubLevelInsideThatSubLevelsClipRegionSinks() {
        // One-segment ropes on top of each sub-level; only sub-level 3's top lies in its own region.
        long clipped = Brandor3D.createRope(world.scene, new double[] {5.5, 2 + HALF, 4.5}, 1, HALF, 1.0);
        long resting = Brandor3D.createRope(world.scene, new double[] {4.5, 2 + HALF, 4.5}, 1, HALF, 1.0);
        BrandorExt.setClipRegions(world.scene, 3, upRegion(5.5, 2, 4.5, 0.4, 1.0));
        world.run(1.0);
        assertEquals(2 + HALF, heightOfEnd(resting), 0.02, "outside every region the segment rests on its sub-level");
        // Through sub-level 3's block, down onto the chart's floor.
        assertEquals(1 + HALF, heightOfEnd(clipped), 0.02, "inside the region it sinks through the sub-level");
        world.assertRestsAt(RESTING_Y, 3);
    }
}
