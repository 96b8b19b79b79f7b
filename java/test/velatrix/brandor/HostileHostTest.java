package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static velatrix.brandor.BodyProbe.at;
import static velatrix.brandor.BodyProbe.linearVelocity;
import static velatrix.brandor.BodyProbe.pose;
import static velatrix.brandor.Natives.assertPanics;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * A host that shares handles between its threads carelessly: handles disposed on one thread and
 * used on others, a chart disposed while another thread steps it, one handle disposed by many
 * threads at once, and arrays far longer than a call reads.
 */
class HostileHostTest {
    private static final String PREFIX = "Brandor native panic: ";
    private static final String INVALID = PREFIX + "invalid scene handle";
    private static final double G = -9.81;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    /** Runs `work` on `count` threads started together; the failures they met, by thread. */
    private static List<String> onThreads(int count, ThrowingTask work) throws InterruptedException {
        ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<>();
        CountDownLatch start = new CountDownLatch(1);
        CountDownLatch done = new CountDownLatch(count);
        for (int t = 0; t < count; t++) {
            final int thread = t;
            Thread worker = new Thread(() -> {
                try {
                    start.await();
                    work.run(thread);
                } catch (Throwable e) {
                    failures.add("thread " + thread + ": " + e);
                } finally {
                    done.countDown();
                }
            }, "brandor-hostile-" + t);
            worker.setDaemon(true);
            worker.start();
        }
        start.countDown();
        if (!done.await(60, TimeUnit.SECONDS)) fail("the threads did not finish: deadlock?");
        return new ArrayList<>(failures);
    }

    @FunctionalInterface
    private interface ThrowingTask {
        void run(int thread) throws Exception;
    }

    /** Asserts that `call` is refused with the message of a handle that names no live chart. */
    private static void assertInvalid(Runnable call) {
        try {
            call.run();
        } catch (RuntimeException e) {
            assertEquals(RuntimeException.class, e.getClass());
            assertEquals(INVALID, e.getMessage());
            return;
        }
        fail("a disposed handle was accepted");
    }

    @Test
    void aHandleDisposedOnOneThreadIsRefusedOnEveryOther() throws Exception {
        long keeper = Brandor3D.initialize(0.0, G, 0.0, 0.05);
        try {
            long stale = Brandor3D.initialize(0.0, G, 0.0, 0.05);
            Brandor3D.createBox(stale, 1, at(0, 5, 0), 0.5, 0.5, 0.5, 1.0);
            Thread disposer = new Thread(() -> Brandor3D.dispose(stale));
            disposer.start();
            disposer.join();
            List<String> failures = onThreads(8, thread -> {
                for (int i = 0; i < 200; i++) {
                    assertInvalid(() -> Brandor3D.step(stale, 0.05));
                    assertInvalid(() -> Brandor3D.getPose(stale, 1, new double[7]));
                    assertInvalid(() -> Brandor3D.createBox(stale, 10 + thread, at(0, 9, 0), 0.5, 0.5, 0.5, 1.0));
                    assertInvalid(() -> Brandor3D.clearCollisions(stale));
                    Brandor3D.dispose(stale);  // a second dispose does nothing
                }
            });
            assertEquals(List.of(), failures);
            // The box the disposed chart made stays in the world, falling freely.
            Brandor3D.step(keeper, 0.05);
            assertEquals(G * 0.05, linearVelocity(keeper, 1)[1], 1e-5);
        } finally {
            Brandor3D.dispose(keeper);
        }
    }

    @Test
    void aChartDisposedWhileAnotherThreadStepsItEndsItsStepsCleanly() throws Exception {
        long keeper = Brandor3D.initialize(0.0, G, 0.0, 0.05);
        try {
            Brandor3D.createBox(keeper, 1, at(0, 0, 0), 0.5, 0.5, 0.5, 1.0);
            for (int round = 0; round < 20; round++) {
                long doomed = Brandor3D.initialize(0.0, G, 0.0, 0.05);
                Brandor3D.createBox(doomed, 100 + round, at(3, 0, 0), 0.5, 0.5, 0.5, 1.0);
                AtomicBoolean stepping = new AtomicBoolean(true);
                final int r = round;
                List<String> failures = onThreads(4, thread -> {
                    if (thread == 0) {
                        Thread.sleep(2 + r % 5);
                        Brandor3D.dispose(doomed);
                        return;
                    }
                    // Steps, reads and writes through the chart until its handle is refused.
                    while (stepping.get()) {
                        try {
                            Brandor3D.step(doomed, 0.01);
                            Brandor3D.tick(doomed);
                            Brandor3D.applyForce(doomed, 1, true, 0, 0, 0, 0, 0.01, 0);
                            Brandor3D.clearCollisions(doomed);
                        } catch (RuntimeException e) {
                            if (!INVALID.equals(e.getMessage())) throw e;
                            stepping.set(false);
                        }
                    }
                });
                assertEquals(List.of(), failures, "round " + round);
            }
            // The world the disposed charts shared goes on with the chart that stayed.
            double before = linearVelocity(keeper, 1)[1];
            Brandor3D.step(keeper, 0.05);
            assertEquals(before + G * 0.05, linearVelocity(keeper, 1)[1], 1e-4);
            for (double v : pose(keeper, 1)) assertTrue(Double.isFinite(v));
        } finally {
            Brandor3D.dispose(keeper);
        }
    }

    @Test
    void oneHandleDisposedByEightThreadsAtOnceIsDisposedOnce() throws Exception {
        long keeper = Brandor3D.initialize(0.0, G, 0.0, 0.05);
        try {
            for (int round = 0; round < 50; round++) {
                long doomed = Brandor3D.initialize(0.0, G, 0.0, 0.05);
                assertEquals(List.of(), onThreads(8, thread -> Brandor3D.dispose(doomed)));
                assertInvalid(() -> Brandor3D.stepChartOnly(doomed));
            }
            Brandor3D.step(keeper, 0.05);
        } finally {
            Brandor3D.dispose(keeper);
        }
    }

    @Test
    void arraysFarLongerThanACallReadsAreReadToWhatItNeeds() {
        long scene = Brandor3D.initialize(0.0, G, 0.0, 0.05);
        try {
            double[] longPose = new double[20_000_000];
            longPose[1] = 2.0;
            longPose[6] = 1.0;
            Brandor3D.createBox(scene, 1, longPose, 0.5, 0.5, 0.5, 1.0);
            double[] out = new double[20_000_000];
            Brandor3D.getPose(scene, 1, out);
            assertEquals(2.0, out[1]);
            assertEquals(0.0, out[7]);
            int[] blocks = new int[1 << 24];
            Brandor3D.addChunk(scene, 0, -1, 0, blocks, true, -1);
            Brandor3D.createSubLevel(scene, 2, at(5, 5, 5));
            Brandor3D.setLocalBounds(scene, 2, 0, 0, 0, 0, 0, 0);
            Brandor3D.setCenterOfMass(scene, 2, 0.5, 0.5, 0.5);
            // 200,000 clip regions: read whole, and every contact of the sub-level meets them.
            double[] regions = new double[16 * 200_000];
            BrandorExt.setClipRegions(scene, 2, regions);
            Brandor3D.step(scene, 0.05);
            for (double v : pose(scene, 2)) assertTrue(Double.isFinite(v));
            assertFalse(Double.isNaN(linearVelocity(scene, 1)[1]));
            assertPanics("pose array too short: needs 7 values, has 6",
                         () -> Brandor3D.createBox(scene, 3, new double[6], 0.5, 0.5, 0.5, 1.0));
        } finally {
            Brandor3D.dispose(scene);
        }
    }
}
