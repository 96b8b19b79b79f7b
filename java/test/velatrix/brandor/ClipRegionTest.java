package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BlockWorld.RESTING_Y;
import static velatrix.brandor.BlockWorld.kind;
import static velatrix.brandor.BlockWorld.upRegion;

import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Clip regions and body-pair exclusion through the host's methods: a sub-level whose contacts with
 * the floor lie inside one of its clip regions sinks through the floor, an anchored region follows
 * its anchor body, and two excluded sub-levels pass through each other. The clip switch, read once
 * per process, is tested in child JVMs.
 */
class ClipRegionTest {
    private BlockWorld world;
    private int solid;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void chart() {
        world = new BlockWorld();
        solid = kind(1.0, 0.0, null);
        world.floor(0, solid);
    }

    @AfterEach
    void disposeChart() {
        world.dispose();
    }

    @Test
    void aSubLevelSinksThroughTheFloorInsideItsClipRegionWhileOneWithoutRegionsRests() {
        world.subLevel(1, solid, 4.5, RESTING_Y, 4.5);
        world.subLevel(2, solid, 10.5, RESTING_Y, 4.5);
        // A region around the first level's floor contacts, in the short host form (range from just
        // behind the rectangle to everything in front of it), facing down so that it holds the floor.
        BrandorExt.setClipRegions(world.scene, 1, new double[] {4.5, 3, 4.5, 0, -1, 0, 1, 0, 0, 2, 0, 0, 1, 2});
        world.run(1.5);
        assertTrue(world.position(1)[1] < -1.0, "sinks through the floor: " + world.position(1)[1]);
        world.assertRestsAt(RESTING_Y, 2);
    }

    @Test
    void regionsThatCannotBeReadOrAreNotFiniteChangeNothing() {
        world.subLevel(1, solid, 4.5, RESTING_Y, 4.5);
        double[] sinking = upRegion(4.5, 1, 4.5, 2, 3);
        double[] notFinite = sinking.clone();
        notFinite[3] = Double.NaN;
        assertDoesNotThrow(() -> BrandorExt.setClipRegions(world.scene, 1, null));
        assertDoesNotThrow(() -> BrandorExt.setClipRegions(world.scene, 1, notFinite));
        assertDoesNotThrow(() -> BrandorExt.setImageClipRegions(world.scene, 1, 0, null));
        assertDoesNotThrow(() -> BrandorExt.setAnchoredClipRegions(world.scene, 1, -1, 1, null));
        assertDoesNotThrow(() -> BrandorExt.setAnchoredClipRegions(world.scene, 1, -1, 1, notFinite));
        world.run(1.0);
        world.assertRestsAt(RESTING_Y, 1);
        // An empty list clears the regions.
        BrandorExt.setClipRegions(world.scene, 1, sinking);
        BrandorExt.setClipRegions(world.scene, 1, new double[0]);
        world.run(1.0);
        world.assertRestsAt(RESTING_Y, 1);
    }

    @Test
    void anAnchoredRegionFollowsItsAnchor() {
        world.subLevel(1, solid, 4.5, RESTING_Y, 4.5);
        // The anchor: a box put to rest far from the floor, 20 m above the spot that clips level 1.
        Brandor3D.createBox(world.scene, 5, BodyProbe.at(100, 60, 0), 0.5, 0.5, 0.5, 1.0);
        BrandorExt.setBodyDormant(world.scene, 5, true);
        Brandor3D.teleportObject(world.scene, 5, 100, 60, 0, 0, 0, 0, 1);
        // In the anchor's frame: the region sits at the level's floor contacts while the anchor is at
        // (100, 40, 0).
        BrandorExt.setAnchoredClipRegions(world.scene, 1, -1, 5, upRegion(4.5 - 100, 1 - 40, 4.5, 2, 3));
        world.run(1.0);
        world.assertRestsAt(RESTING_Y, 1);
        Brandor3D.teleportObject(world.scene, 5, 100, 40, 0, 0, 0, 0, 1);
        world.run(1.5);
        assertTrue(world.position(1)[1] < -1.0, "sinks once the region has come down: " + world.position(1)[1]);
    }

    @Test
    void twoExcludedSubLevelsPassThroughEachOtherAndTwoOthersStack() {
        world.subLevel(1, solid, 4.5, RESTING_Y, 4.5);
        world.subLevel(2, solid, 4.5, RESTING_Y + 2, 4.5);
        world.subLevel(3, solid, 10.5, RESTING_Y, 4.5);
        world.subLevel(4, solid, 10.5, RESTING_Y + 2, 4.5);
        BrandorExt.setBodyPairExclusion(world.scene, 2, 1, true);
        world.run(1.5);
        world.assertRestsAt(RESTING_Y, 1);
        world.assertRestsAt(RESTING_Y, 2);
        world.assertRestsAt(RESTING_Y, 3);
        world.assertRestsAt(RESTING_Y + 1, 4);
    }

    private static ChildJvm.Result runWithClipSwitch(String value) throws Exception {
        java.io.File out = java.io.File.createTempFile("brandor-clip", ".out");
        java.io.File err = java.io.File.createTempFile("brandor-clip", ".err");
        try {
            ProcessBuilder builder = new ProcessBuilder(ChildJvm.command(ClipScenario.class))
                .redirectOutput(out).redirectError(err);
            if (value == null) builder.environment().remove("NUV_DISABLE_CLIP");
            else builder.environment().put("NUV_DISABLE_CLIP", value);
            int code = ChildJvm.waitFor(builder.start());
            ChildJvm.Result result = new ChildJvm.Result(code, ChildJvm.read(out), ChildJvm.read(err));
            ChildJvm.assertExitedCleanly(result);
            return result;
        } finally {
            out.delete();
            err.delete();
        }
    }

    private static double height(ChildJvm.Result result) {
        java.util.regex.Matcher m = Pattern.compile("height (\\S+)").matcher(result.stdout());
        assertTrue(m.find(), result.stdout());
        return Double.parseDouble(m.group(1));
    }

    private static final Pattern NOTICE =
        Pattern.compile("\\[nuv-natives\\] aperture clip ACTIVE: first neutralize, [1-9]\\d* contact\\(s\\) for body 7\n");

    @Test
    void clippingIsOnUnlessTheSwitchIsExactlyOneAndItsNoticeComesOnce() throws Exception {
        for (String value : new String[] {null, "0", "true"}) {
            ChildJvm.Result result = runWithClipSwitch(value);
            assertTrue(height(result) < -1.0, "clipping on with " + value);
            java.util.regex.Matcher notice = NOTICE.matcher(result.stderr());
            assertTrue(notice.find(), result.stderr());
            assertTrue(!notice.find(), "the notice comes once: " + result.stderr());
        }
        ChildJvm.Result off = runWithClipSwitch("1");
        assertEquals(RESTING_Y, height(off), BlockWorld.RESTING_TOLERANCE);
        assertTrue(!off.stderr().contains("aperture clip"), off.stderr());
    }
}
