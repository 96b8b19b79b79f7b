package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;

/**
 * A chart with floors of blocks and one-block sub-levels, built through the host's methods, for the
 * tests of block parameters, clip regions and pair exclusion.
 */
final class BlockWorld {
    static final double G = -9.81;
    static final double DT = 1.0 / 60.0;
    /** Every block here takes part in level-versus-level contacts with every other (state 3). */
    static final int STATE = 3;
    /** A one-block sub-level resting on a floor (top at y = 1) has its centre this high. */
    static final double RESTING_Y = 1.5;
    /** A resting level sinks into the soft contacts by a few millimetres at most. */
    static final double RESTING_TOLERANCE = 0.02;

    final long scene;

    BlockWorld() {
        scene = Brandor3D.initialize(0, G, 0, 0);
    }

    void dispose() {
        Brandor3D.dispose(scene);
    }

    /** A full-block kind with this friction and restitution factor and callback (or null); its block id. */
    static int kind(double friction, double restitution, Object callback) {
        int index = Brandor3D.newVoxelCollider(false, callback, false, friction, 0.0, restitution);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        return index + 1;
    }

    static int entry(int blockId) {
        return blockId << 16 | STATE;
    }

    /** The y = 0 layer of chart section (sectionX, 0, 0) made of {@code blockId}: a floor whose top is y = 1. */
    void floor(int sectionX, int blockId) {
        int[] blocks = new int[4096];
        for (int i = 0; i < 256; i++) blocks[i] = entry(blockId);
        Brandor3D.addChunk(scene, sectionX, 0, 0, blocks, true, -1);
    }

    /**
     * A one-block sub-level of kind {@code blockId} and mass 1 kg with its centre at (x, y, z). Its
     * block is kept in a chart section of its own, far from every floor.
     */
    void subLevel(int id, int blockId, double x, double y, double z) {
        int sectionX = 40 + id;
        int bx = sectionX * 16;
        Brandor3D.createSubLevel(scene, id, new double[] {x, y, z, 0, 0, 0, 1});
        Brandor3D.setCenterOfMass(scene, id, bx + 0.5, 0.5, 0.5);
        Brandor3D.setLocalBounds(scene, id, bx, 0, 0, bx, 0, 0);
        int[] blocks = new int[4096];
        blocks[0] = entry(blockId);
        Brandor3D.addChunk(scene, sectionX, 0, 0, blocks, false, id);
        double inertia = 1.0 / 6.0;
        Brandor3D.setMassProperties(scene, id, new double[3], new double[] {inertia, 0, 0, 0, inertia, 0, 0, 0, inertia},
                                    1.0);
    }

    void run(double seconds) {
        for (int i = 0; i < Math.round(seconds / DT); i++) Brandor3D.step(scene, DT);
    }

    double[] position(int id) {
        double[] out = new double[7];
        Brandor3D.getPose(scene, id, out);
        return out;
    }

    double[] velocity(int id) {
        double[] out = new double[3];
        Brandor3D.getLinearVelocity(scene, id, out);
        return out;
    }

    void assertRestsAt(double y, int id) {
        assertEquals(y, position(id)[1], RESTING_TOLERANCE, "resting height of body " + id);
        assertEquals(0.0, velocity(id)[1], 0.05, "vertical speed of body " + id);
    }

    /** A region record of 16 doubles: a rectangle at `origin` facing up, half extents `half`, reaching `range` below and above. */
    static double[] upRegion(double x, double y, double z, double half, double range) {
        return new double[] {x, y, z, 0, 1, 0, 1, 0, 0, half, 0, 0, 1, half, range, range};
    }
}
