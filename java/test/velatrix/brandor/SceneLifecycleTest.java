package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static velatrix.brandor.Natives.assertPanics;

import java.util.HashSet;
import java.util.Set;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Charts from initialize to dispose, and every way a scene handle can be wrong. */
class SceneLifecycleTest {
    private static final double G = -9.81;
    private static final double[] POSE = {0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0};

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @Test
    void chartsGetDistinctNonZeroHandles() {
        long a = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        long b = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        try {
            assertNotEquals(0L, a);
            assertNotEquals(0L, b);
            assertNotEquals(a, b);
        } finally {
            Brandor3D.dispose(a);
            Brandor3D.dispose(b);
        }
    }

    @Test
    void chartsStepAndDispose() {
        long a = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        long b = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        for (int i = 0; i < 5; i++) {
            Brandor3D.step(a, 0.05);
            Brandor3D.stepChartOnly(b);
            Brandor3D.step(b, 1.0 / 60.0);
        }
        Brandor3D.step(a, 0.0);
        Brandor3D.dispose(a);
        // The other chart of the same world goes on after the first is gone.
        Brandor3D.step(b, 0.05);
        Brandor3D.dispose(b);
    }

    @Test
    void aDisposedHandleFailsCleanly() {
        long a = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        Brandor3D.dispose(a);
        assertPanics("invalid scene handle", () -> Brandor3D.step(a, 0.05));
        assertPanics("invalid scene handle", () -> Brandor3D.stepChartOnly(a));
        assertDoesNotThrow(() -> Brandor3D.dispose(a));
    }

    @Test
    void aForgedHandleNamesNoScene() {
        long a = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        try {
            for (long forged : new long[] {a + 8, a - 8, a + 1, -1L, Long.MAX_VALUE, Long.MIN_VALUE, 4096L}) {
                assertPanics("invalid scene handle", () -> Brandor3D.step(forged, 0.05));
                assertPanics("invalid scene handle", () -> Brandor3D.stepChartOnly(forged));
                assertDoesNotThrow(() -> Brandor3D.dispose(forged));
            }
            // The real chart is untouched by the failed calls and the no-op disposals.
            Brandor3D.step(a, 0.05);
        } finally {
            Brandor3D.dispose(a);
        }
    }

    @Test
    void theNullHandleHasItsOwnMessage() {
        long a = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        try {
            assertPanics("null scene handle", () -> Brandor3D.step(0L, 0.05));
            assertPanics("null scene handle", () -> Brandor3D.stepChartOnly(0L));
            assertDoesNotThrow(() -> Brandor3D.dispose(0L));
        } finally {
            Brandor3D.dispose(a);
        }
    }

    @Test
    void aTimeStepMustBeFiniteAndNotNegative() {
        long a = Brandor3D.initialize(0.0, G, 0.0, 0.1);
        try {
            double[] bad = {-0.05, -Double.MIN_VALUE, Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY,
                            1e300 /* beyond the float range */};
            for (double dt : bad) {
                assertPanics("time step must be finite and not negative", () -> Brandor3D.step(a, dt));
            }
            // The lock of the physics state is not poisoned by the rejected calls.
            Brandor3D.step(a, 0.05);
            Brandor3D.configMinIslandSize(128);
        } finally {
            Brandor3D.dispose(a);
        }
    }

    @Test
    void gravityAndDampingMustBeUsable() {
        double[] badGravity = {Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, 1e39};
        for (double g : badGravity) {
            assertPanics("gravity must be finite", () -> Brandor3D.initialize(0.0, g, 0.0, 0.1));
            assertPanics("gravity must be finite", () -> Brandor3D.initialize(g, G, 0.0, 0.1));
            assertPanics("gravity must be finite", () -> Brandor3D.initialize(0.0, G, g, 0.1));
        }
        for (double d : new double[] {-0.1, Double.NaN, Double.POSITIVE_INFINITY}) {
            assertPanics("body damping must be finite and not negative", () -> Brandor3D.initialize(0.0, G, 0.0, d));
        }
    }

    @Test
    void manyChartsComeAndGo() {
        Set<Long> handles = new HashSet<>();
        for (int i = 0; i < 40; i++) handles.add(Brandor3D.initialize(0.0, G, 0.0, 0.1));
        for (long h : handles) Brandor3D.step(h, 0.05);
        for (long h : handles) Brandor3D.dispose(h);
        for (long h : handles) assertPanics("invalid scene handle", () -> Brandor3D.step(h, 0.05));
    }

    // The freed scene record's memory is likely to hold one of the later scenes; the old handle must
    // still name no scene, whether its world went with it or another chart kept the world alive.
    @Test
    void aDisposedHandleStaysRefusedAfterAThousandNewCharts() {
        for (boolean worldKeptAlive : new boolean[] {false, true}) {
            long keeper = worldKeptAlive ? Brandor3D.initialize(0.0, G, 0.0, 0.1) : 0L;
            try {
                long disposed = Brandor3D.initialize(0.0, G, 0.0, 0.1);
                Brandor3D.dispose(disposed);
                for (int i = 0; i < 1000; i++) {
                    long other = Brandor3D.initialize(0.0, G, 0.0, 0.1);
                    assertNotEquals(disposed, other);
                    // Asked while the new scene lives, whatever memory it got.
                    assertPanics("invalid scene handle", () -> Brandor3D.stepChartOnly(disposed));
                    Brandor3D.dispose(other);
                }
                assertPanics("invalid scene handle", () -> Brandor3D.step(disposed, 0.05));
                assertPanics("invalid scene handle", () -> Brandor3D.stepChartOnly(disposed));
                assertPanics("invalid scene handle", () -> Brandor3D.createBox(disposed, 1, POSE, 0.5, 0.5, 0.5, 1.0));
                assertDoesNotThrow(() -> Brandor3D.dispose(disposed));
            } finally {
                if (keeper != 0L) Brandor3D.dispose(keeper);
            }
        }
    }
}
