package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.Natives.assertPanics;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Body dormancy and joint-connected body sets through the real exports. */
class DormancyTest {
    private static final int GROUND = -1;

    private long scene;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void createChart() {
        scene = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);
    }

    @AfterEach
    void disposeChart() {
        Brandor3D.dispose(scene);
    }

    private void box(int id, double x, double y, double z) {
        Brandor3D.createBox(scene, id, new double[] {x, y, z, 0, 0, 0, 1}, 0.25, 0.25, 0.25, 1.0);
    }

    private void fixed(int a, int b) {
        Brandor3D.addFixedConstraint(scene, a, b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    }

    private double heightOf(int id) {
        double[] out = new double[7];
        Brandor3D.getPose(scene, id, out);
        return out[1];
    }

    private void steps(int n) {
        for (int i = 0; i < n; i++) Brandor3D.step(scene, 1.0 / 60.0);
    }

    @Test
    void chainOfFixedConstraintsReportsEveryMember() {
        box(3, 0, 0, 0);
        box(1, 0, 1, 0);
        box(2, 0, 2, 0);
        box(9, 5, 0, 0);
        fixed(2, 1);
        fixed(3, 1);
        int[] chain = {1, 2, 3};
        assertArrayEquals(chain, BrandorExt.connectedCorvelBodyIds(scene, 1, false));
        assertArrayEquals(chain, BrandorExt.connectedCorvelBodyIds(scene, 2, true));
        assertArrayEquals(chain, BrandorExt.connectedCorvelBodyIds(scene, 3, false));
        assertArrayEquals(new int[] {9}, BrandorExt.connectedCorvelBodyIds(scene, 9, false));
    }

    @Test
    void groundAndFreeJoints() {
        box(1, 0, 0, 0);
        box(2, 3, 0, 0);
        box(3, 6, 0, 0);
        fixed(1, GROUND);
        fixed(2, GROUND);
        assertArrayEquals(new int[] {1}, BrandorExt.connectedCorvelBodyIds(scene, 1, false));
        Brandor3D.addFreeConstraint(scene, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
        assertArrayEquals(new int[] {2, 3}, BrandorExt.connectedCorvelBodyIds(scene, 3, false));
        assertArrayEquals(new int[] {3}, BrandorExt.connectedCorvelBodyIds(scene, 3, true));
    }

    @Test
    void unknownIdsAndNullHandle() {
        box(1, 0, 0, 0);
        assertEquals(0, BrandorExt.connectedCorvelBodyIds(scene, 42, false).length);
        assertEquals(0, BrandorExt.connectedCorvelBodyIds(scene, -5, true).length);
        assertEquals(0, BrandorExt.connectedCorvelBodyIds(0, 1, false).length);
        BrandorExt.setBodyDormant(0, 1, true);
        BrandorExt.setBodyDormant(scene, 42, true);
        BrandorExt.setBodyDormant(scene, -5, false);
        assertPanics("invalid scene handle", () -> BrandorExt.connectedCorvelBodyIds(scene + 8, 1, false));
        assertPanics("invalid scene handle", () -> BrandorExt.setBodyDormant(scene + 8, 1, true));
    }

    @Test
    void dormantBodyStaysAndFallsWhenReleased() {
        box(1, 0, 10, 0);
        BrandorExt.setBodyDormant(scene, 1, true);
        double rest = heightOf(1);
        steps(30);
        assertEquals(rest, heightOf(1));
        BrandorExt.setBodyDormant(scene, 1, true);
        BrandorExt.setBodyDormant(scene, 1, false);
        steps(30);
        assertTrue(heightOf(1) < rest - 0.5, "released body falls");
        BrandorExt.setBodyDormant(scene, 1, false);
    }
}
