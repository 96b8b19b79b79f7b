package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.Natives.assertPanics;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Kinematic contraptions through the host's methods: their lifecycle, how they answer unknown ids
 * and bad arrays, and that a placed contraption lets the world step.
 */
class ContraptionTest {
    private static final String NO_CONTRAPTION = "No kinematic contraption with given ID!";
    private static final String NO_ENTRY = "no entry found for key";
    private static final double[] ORIGIN = {0.5, 0.5, 0.5};
    private static final double[] IDENTITY = {0, 0, 0, 0, 0, 0, 1};
    private static final double[] AT_REST = new double[6];

    private long scene;
    private int solid;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void chart() {
        scene = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);
        int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        solid = index + 1;
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    /** A section of air with one solid block at local (0, 0, 0). */
    private int[] oneBlock() {
        int[] blocks = new int[4096];
        blocks[0] = solid << 16 | 1;
        return blocks;
    }

    @Test
    void aContraptionLivesFromCreationToRemoval() {
        assertDoesNotThrow(() -> {
            Brandor3D.createKinematicContraption(scene, -1, 3);
            Brandor3D.addKinematicContraptionChunkSection(scene, 3, 0, 0, 0, oneBlock());
            Brandor3D.setKinematicContraptionTransform(scene, 3, ORIGIN, new double[] {0, 10, 0, 0, 0, 0, 1},
                                                       AT_REST);
            Brandor3D.setLocalBounds(scene, 3, 0, 0, 0, 0, 0, 0);
            Brandor3D.step(scene, 0.05);
            Brandor3D.setKinematicContraptionTransform(scene, 3, ORIGIN, new double[] {0.1, 10, 0, 0, 0, 0, 1},
                                                       new double[] {2, 0, 0, 0, 0, 0});
            Brandor3D.step(scene, 0.05);
            Brandor3D.removeKinematicContraption(scene, 3);
        });
        assertPanics(NO_CONTRAPTION, () -> Brandor3D.setKinematicContraptionTransform(scene, 3, ORIGIN, IDENTITY,
                                                                                     AT_REST));
    }

    @Test
    void aContraptionMayRideOnASubLevel() {
        Brandor3D.createSubLevel(scene, 1, IDENTITY);
        assertDoesNotThrow(() -> {
            Brandor3D.createKinematicContraption(scene, 1, 2);
            Brandor3D.setKinematicContraptionTransform(scene, 2, ORIGIN, new double[] {0, 3, 0, 0, 0, 0, 1},
                                                       AT_REST);
            Brandor3D.removeKinematicContraption(scene, 2);
        });
    }

    @Test
    void unknownIdsFailWithTheirMessages() {
        assertPanics(NO_ENTRY, () -> Brandor3D.createKinematicContraption(scene, 42, 1));
        assertPanics(NO_CONTRAPTION, () -> Brandor3D.addKinematicContraptionChunkSection(scene, 1, 0, 0, 0,
                                                                                        oneBlock()));
        assertPanics(NO_CONTRAPTION, () -> Brandor3D.setKinematicContraptionTransform(scene, 1, ORIGIN, IDENTITY,
                                                                                     AT_REST));
        assertPanics(NO_ENTRY, () -> Brandor3D.removeKinematicContraption(scene, 1));
        assertPanics("null scene handle", () -> Brandor3D.createKinematicContraption(0, -1, 1));
        assertPanics("null scene handle", () -> Brandor3D.removeKinematicContraption(0, 1));
    }

    @Test
    void badArraysFailAndLeaveTheContraptionUsable() {
        Brandor3D.createKinematicContraption(scene, -1, 4);
        assertPanics("Invalid block count: 4095",
                     () -> Brandor3D.addKinematicContraptionChunkSection(scene, 4, 0, 0, 0, new int[4095]));
        RuntimeException nullSection = org.junit.jupiter.api.Assertions.assertThrows(RuntimeException.class,
            () -> Brandor3D.addKinematicContraptionChunkSection(scene, 4, 0, 0, 0, null));
        assertTrue(nullSection.getMessage().startsWith("Brandor native panic: "));
        for (double[][] arrays : new double[][][] {
                 {new double[2], IDENTITY, AT_REST},
                 {ORIGIN, new double[6], AT_REST},
                 {ORIGIN, IDENTITY, new double[5]},
                 {ORIGIN, null, AT_REST}}) {
            RuntimeException thrown = org.junit.jupiter.api.Assertions.assertThrows(RuntimeException.class,
                () -> Brandor3D.setKinematicContraptionTransform(scene, 4, arrays[0], arrays[1], arrays[2]));
            assertEquals(RuntimeException.class, thrown.getClass());
        }
        assertDoesNotThrow(() -> {
            Brandor3D.addKinematicContraptionChunkSection(scene, 4, 0, 0, 0, oneBlock());
            Brandor3D.setKinematicContraptionTransform(scene, 4, ORIGIN, IDENTITY, AT_REST);
            Brandor3D.removeKinematicContraption(scene, 4);
        });
    }
}
