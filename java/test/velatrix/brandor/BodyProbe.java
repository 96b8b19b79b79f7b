package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.Arrays;

/** Reads bodies back through the library and does the little vector algebra the body tests need. */
final class BodyProbe {
    private BodyProbe() {}

    /** Fills the arrays handed to the getters, so a getter that writes nothing leaves it visible. */
    static final double UNWRITTEN = 4242.0;

    /** A pose of seven doubles at (x, y, z) with the identity rotation. */
    static double[] at(double x, double y, double z) {
        return new double[] {x, y, z, 0.0, 0.0, 0.0, 1.0};
    }

    /** An array of {@code length} doubles, each {@link #UNWRITTEN}. */
    static double[] unwritten(int length) {
        double[] out = new double[length];
        Arrays.fill(out, UNWRITTEN);
        return out;
    }

    static double[] pose(long scene, int id) {
        double[] out = unwritten(7);
        Brandor3D.getPose(scene, id, out);
        return out;
    }

    static double[] linearVelocity(long scene, int id) {
        double[] out = unwritten(3);
        Brandor3D.getLinearVelocity(scene, id, out);
        return out;
    }

    static double[] angularVelocity(long scene, int id) {
        double[] out = unwritten(3);
        Brandor3D.getAngularVelocity(scene, id, out);
        return out;
    }

    /** Asserts that a getter wrote nothing into {@code out}. */
    static void assertUnwritten(double[] out) {
        double[] expected = unwritten(out.length);
        assertEquals(Arrays.toString(expected), Arrays.toString(out));
    }

    static void assertVector(double[] expected, double[] actual, double tolerance, String what) {
        for (int i = 0; i < expected.length; i++) {
            assertEquals(expected[i], actual[i], tolerance, what + " component " + i);
        }
    }

    static double[] cross(double[] a, double[] b) {
        return new double[] {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    }

    static double[] scale(double[] v, double s) {
        return new double[] {v[0] * s, v[1] * s, v[2] * s};
    }

    /** v rotated by the unit quaternion (qx, qy, qz, qw): v + 2w (u × v) + 2 u × (u × v). */
    static double[] rotate(double[] q, double[] v) {
        double[] u = {q[0], q[1], q[2]};
        double[] t = scale(cross(u, v), 2.0);
        double[] ut = cross(u, t);
        return new double[] {v[0] + q[3] * t[0] + ut[0], v[1] + q[3] * t[1] + ut[1], v[2] + q[3] * t[2] + ut[2]};
    }

    /** Principal moments (kg·m²) of a solid box of mass m with half extents h: m/3 (hy² + hz²), and so on. */
    static double[] boxInertia(double mass, double hx, double hy, double hz) {
        return new double[] {mass / 3.0 * (hy * hy + hz * hz), mass / 3.0 * (hx * hx + hz * hz),
                             mass / 3.0 * (hx * hx + hy * hy)};
    }
}
