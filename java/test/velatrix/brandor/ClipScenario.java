package velatrix.brandor;

import static velatrix.brandor.BlockWorld.RESTING_Y;
import static velatrix.brandor.BlockWorld.kind;
import static velatrix.brandor.BlockWorld.upRegion;

/**
 * Run in a child JVM: a sub-level (id 7) over a block floor with a clip region around its floor
 * contacts; prints the height it has after 1.5 s.
 */
public final class ClipScenario {
    private ClipScenario() {}

    public static void main(String[] args) {
        Natives.load();
        BlockWorld world = new BlockWorld();
        world.floor(0, kind(1.0, 0.0, null));
        world.subLevel(7, kind(1.0, 0.0, null), 4.5, RESTING_Y, 4.5);
        BrandorExt.setClipRegions(world.scene, 7, upRegion(4.5, 1, 4.5, 2, 3));
        world.run(1.5);
        System.out.println("height " + world.position(7)[1]);
        world.dispose();
    }
}
