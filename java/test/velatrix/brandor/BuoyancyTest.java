package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static velatrix.brandor.Natives.assertPanics;

import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The buoyancy tick and the collision reports through the host's methods: a sub-level in the
 * chart's fluid blocks is lifted and slowed at the next step by the forces the tick prepares, and
 * a chart without reports drains an empty array. Each test builds its own world without gravity.
 */
class BuoyancyTest {
    /** Lift per submerged cubic metre and unit of buoyancy, N. */
    private static final double LIFT = 10.5;
    /** Drag per submerged cubic metre and metre per second, N. */
    private static final double DRAG = 1.7;
    private static final double MASS = 2.0;
    private static final double DT = 0.05;
    /** The sub-level's block lives in this section of the chart, far from the fluid. */
    private static final int LEVEL_SECTION_X = 10;

    private long scene;
    private int fluid;
    private int floating;
    private int sinking;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void chart() {
        scene = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        fluid = voxelCollider(true, 0.0);
        floating = voxelCollider(false, 1.0);
        sinking = voxelCollider(false, 0.0);
        // Section (0, 0, 0) of the chart is all fluid.
        int[] blocks = new int[4096];
        Arrays.fill(blocks, entry(fluid));
        Brandor3D.addChunk(scene, 0, 0, 0, blocks, true, -1);
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    private static int entry(int blockId) {
        return blockId << 16 | 1;
    }

    /** A full-block voxel collider; its block id. */
    private static int voxelCollider(boolean isFluid, double buoyancy) {
        int index = Brandor3D.newVoxelCollider(isFluid, null, false, 0.5, buoyancy, 0.0);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        return index + 1;
    }

    /** A one-block sub-level of kind {@code blockId} with its centre at (x, y, z) and mass {@link #MASS}. */
    private void subLevel(int id, int blockId, double x, double y, double z) {
        int bx = LEVEL_SECTION_X * 16;
        Brandor3D.createSubLevel(scene, id, new double[] {x, y, z, 0, 0, 0, 1});
        Brandor3D.setCenterOfMass(scene, id, bx + 0.5, 0.5, 0.5);
        Brandor3D.setLocalBounds(scene, id, bx, 0, 0, bx, 0, 0);
        int[] blocks = new int[4096];
        blocks[0] = entry(blockId);
        Brandor3D.addChunk(scene, LEVEL_SECTION_X, 0, 0, blocks, false, id);
        Brandor3D.setMassProperties(scene, id, new double[3], new double[] {1, 0, 0, 0, 1, 0, 0, 0, 1}, MASS);
    }

    private double[] velocity(int id) {
        double[] out = new double[3];
        Brandor3D.getLinearVelocity(scene, id, out);
        return out;
    }

    @Test
    void submergedSubLevelRisesByItsBuoyancy() {
        subLevel(1, floating, 5.5, 5.5, 5.5);
        Brandor3D.tick(scene);
        Brandor3D.step(scene, DT);
        // One cubic metre submerged: a lift of 10.5 N for the whole step.
        assertArrayEquals(new double[] {0, LIFT / MASS * DT, 0}, velocity(1), 1e-5);
    }

    @Test
    void halfSubmergedSubLevelGetsHalfTheLift() {
        subLevel(1, floating, 5.5, 16.0, 5.5);
        Brandor3D.tick(scene);
        Brandor3D.step(scene, DT);
        assertArrayEquals(new double[] {0, 0.5 * LIFT / MASS * DT, 0}, velocity(1), 1e-5);
    }

    @Test
    void dragOpposesVelocity() {
        subLevel(1, sinking, 5.5, 5.5, 5.5);
        Brandor3D.addLinearAngularVelocities(scene, 1, true, 1, 0, 0, 0, 0, 0);
        Brandor3D.tick(scene);
        Brandor3D.step(scene, DT);
        // The force is prepared from the velocity at the tick and held through the step.
        assertArrayEquals(new double[] {1 - DRAG / MASS * DT, 0, 0}, velocity(1), 1e-5);
    }

    @Test
    void subLevelOutOfTheFluidIsNotPushed() {
        subLevel(1, floating, 5.5, 40.5, 5.5);
        Brandor3D.tick(scene);
        Brandor3D.step(scene, DT);
        assertArrayEquals(new double[] {0, 0, 0}, velocity(1), 0.0);
    }

    @Test
    void tickWithoutSubLevelsDoesNothing() {
        Brandor3D.tick(scene);
    }

    @Test
    void nullHandlesFail() {
        assertPanics("null scene handle", () -> Brandor3D.tick(0));
        assertPanics("null scene handle", () -> Brandor3D.clearCollisions(0));
    }

    @Test
    void missingCentreOfMassAndBoundsFail() {
        Brandor3D.createSubLevel(scene, 2, new double[] {5.5, 5.5, 5.5, 0, 0, 0, 1});
        assertPanics("No center of mass for body!", () -> Brandor3D.tick(scene));
        Brandor3D.setCenterOfMass(scene, 2, 0.5, 0.5, 0.5);
        assertPanics("No local bounds for body!", () -> Brandor3D.tick(scene));
    }

    @Test
    void chartWithoutReportsDrainsAnEmptyArray() {
        subLevel(1, floating, 5.5, 5.5, 5.5);
        Brandor3D.tick(scene);
        Brandor3D.step(scene, DT);
        assertEquals(0, Brandor3D.clearCollisions(scene).length);
        assertEquals(0, Brandor3D.clearCollisions(scene).length);
    }
}
