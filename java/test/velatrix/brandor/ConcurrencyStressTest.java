package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Eight host threads call the library at once for a bounded time: they step a shared chart and
 * charts of their own, make, push and remove boxes and sub-levels, add and change constraints,
 * make, fasten and remove ropes, load and edit chunks, change the configuration, and make and
 * dispose charts. A watchdog dumps every thread's stack when the threads do not finish in time (a
 * deadlock); every exception is a failure unless it is the answer that call was made to provoke; at
 * the end every body of the world is finite.
 */
class ConcurrencyStressTest {
    private static final int THREADS = 8;
    private static final long RUN_NANOS = 15_000_000_000L;
    /** How long past the run the threads may take to notice the end, before the watchdog speaks. */
    private static final long WATCHDOG_SECONDS = 60;
    private static final String PREFIX = "Brandor native panic: ";
    private static final double G = -9.81;
    private static final String LINEAR = "linear velocity must stay within -10000 and 10000 m/s";
    private static final String ANGULAR = "angular velocity must stay within -10000 and 10000 rad/s";

    private long shared;
    private int solidBlock;
    private final ConcurrentLinkedQueue<String> unexpected = new ConcurrentLinkedQueue<>();
    private final AtomicLong calls = new AtomicLong();
    /**
     * The host finishes a sub-level (bounds and centre of mass) before any chart of the world steps
     * again: the world refuses to step while a sub-level's collider has no box.
     */
    private final ReentrantReadWriteLock building = new ReentrantReadWriteLock();

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @Test
    void eightThreadsCallingAtOnceNeitherDeadlockNorBreakTheWorld() throws Exception {
        shared = Brandor3D.initialize(0.0, G, 0.0, 0.05);
        int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        solidBlock = (index + 1) << 16 | 1;
        Brandor3D.addChunk(shared, 0, -1, 0, floor(), true, -1);

        long end = System.nanoTime() + RUN_NANOS;
        CountDownLatch done = new CountDownLatch(THREADS);
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            final int worker = t;
            Thread thread = new Thread(() -> {
                try {
                    work(worker, end);
                } catch (Throwable e) {
                    unexpected.add("thread " + worker + ": " + e);
                } finally {
                    done.countDown();
                }
            }, "brandor-stress-" + t);
            thread.setDaemon(true);
            workers.add(thread);
        }
        workers.forEach(Thread::start);
        if (!done.await(RUN_NANOS / 1_000_000_000L + WATCHDOG_SECONDS, TimeUnit.SECONDS)) {
            StringBuilder dump = new StringBuilder("the threads did not finish: deadlock?\n");
            for (ThreadInfo info : ManagementFactory.getThreadMXBean().dumpAllThreads(true, true)) {
                dump.append(info);
                for (StackTraceElement frame : info.getStackTrace()) dump.append("\tat ").append(frame).append('\n');
            }
            System.out.println(dump);
            fail(dump.toString());
        }
        System.out.println(calls.get() + " calls from " + THREADS + " threads");
        assertTrue(unexpected.isEmpty(), "unexpected failures: " + List.copyOf(unexpected));

        // Every body of the world is finite; the shared chart still steps.
        Brandor3D.step(shared, 0.05);
        for (int worker = 0; worker < THREADS; worker++) {
            for (int k = 0; k < 8; k++) {
                for (double v : BodyProbe.pose(shared, worker * 1000 + k)) assertTrue(Double.isFinite(v));
                for (double v : BodyProbe.linearVelocity(shared, worker * 1000 + k)) assertTrue(Double.isFinite(v));
                for (double v : BodyProbe.angularVelocity(shared, worker * 1000 + k)) assertTrue(Double.isFinite(v));
            }
        }
        Brandor3D.dispose(shared);
    }

    private int[] floor() {
        int[] blocks = new int[4096];
        for (int x = 0; x < 16; x++) {
            for (int z = 0; z < 16; z++) blocks[x | z << 4 | 15 << 8] = solidBlock;
        }
        return blocks;
    }

    /** One thread's share: ids worker·1000 + 0 … 7 are its own, so no other thread removes them. */
    private void work(int worker, long end) {
        Random random = new Random(worker);
        int base = worker * 1000;
        long own = Brandor3D.initialize(0.0, G, 0.0, 0.05);
        List<Long> constraints = new ArrayList<>();
        List<Long> ropes = new ArrayList<>();
        try {
            while (System.nanoTime() < end) {
                calls.incrementAndGet();
                int id = base + random.nextInt(8);
                long scene = random.nextBoolean() ? shared : own;
                switch (random.nextInt(17)) {
                    case 0 -> stepping(() -> Brandor3D.step(scene, 1.0 / 60.0));
                    case 1 -> stepping(() -> Brandor3D.tick(scene));
                    case 2 -> stepping(() -> Brandor3D.stepChartOnly(scene));
                    case 3 -> {
                        double[] pose = BodyProbe.at(random.nextDouble() * 14, 1 + random.nextDouble() * 4,
                                                     random.nextDouble() * 14);
                        Brandor3D.createBox(scene, id, pose, 0.3, 0.3, 0.3, 1.0);
                    }
                    case 4 -> expect(() -> Brandor3D.removeBox(scene, id), "no entry found for key");
                    case 5 -> {
                        // A joint whose body was teleported away may fling the pair past the speed
                        // range: pushing it further is refused.
                        expect(() -> Brandor3D.applyForce(scene, id, true, 0, 0, 0, random.nextGaussian(), 1, 0),
                               LINEAR, ANGULAR);
                        Brandor3D.teleportObject(scene, id, random.nextDouble() * 14, 3, random.nextDouble() * 14, 0, 0,
                                                 0, 1);
                        BodyProbe.pose(scene, id);
                        BodyProbe.linearVelocity(scene, id);
                    }
                    case 6 -> {
                        int other = base + random.nextInt(8);
                        try {
                            constraints.add(Brandor3D.addFixedConstraint(scene, id, other, 0, 0.5, 0, 0, -0.5, 0, 0, 0,
                                                                         0, 1));
                        } catch (RuntimeException e) {
                            allow(e, "no entry found for key");
                        }
                    }
                    case 7 -> {
                        if (constraints.isEmpty()) break;
                        long c = constraints.get(random.nextInt(constraints.size()));
                        Brandor3D.isConstraintValid(scene, c);
                        // Its body may be gone: the record then stays until the upkeep prunes it.
                        expect(() -> Brandor3D.setConstraintLimit(scene, c, 0, -1, 1), "constraint has no joint");
                        expect(() -> Brandor3D.getConstraintImpulses(scene, c, new double[6]),
                               "constraint has no joint", "no constraint for id");
                        if (random.nextInt(4) == 0) {
                            Brandor3D.removeConstraint(scene, c);
                            constraints.remove(c);
                        }
                    }
                    case 8 -> {
                        int sub = base + 8 + random.nextInt(2);
                        int plot = 100 + worker * 4;
                        int[] blocks = new int[4096];
                        blocks[0] = solidBlock;
                        double x = random.nextDouble() * 14;
                        double z = random.nextDouble() * 14;
                        building.writeLock().lock();
                        try {
                            Brandor3D.createSubLevel(scene, sub, BodyProbe.at(x, 4, z));
                            Brandor3D.setLocalBounds(scene, sub, plot * 16, 0, plot * 16, plot * 16, 0, plot * 16);
                            Brandor3D.setCenterOfMass(scene, sub, plot * 16 + 0.5, 0.5, plot * 16 + 0.5);
                        } finally {
                            building.writeLock().unlock();
                        }
                        Brandor3D.addChunk(scene, plot, 0, plot, blocks, false, sub);
                    }
                    case 9 -> Brandor3D.removeSubLevel(scene, base + 8 + random.nextInt(2));
                    case 10 -> {
                        int sx = 2 + worker;
                        Brandor3D.addChunk(own, sx, 0, 0, floorSection(random), true, -1);
                        Brandor3D.changeBlock(own, sx * 16 + random.nextInt(16), random.nextInt(16), random.nextInt(16),
                                              random.nextBoolean() ? solidBlock : 0);
                        if (random.nextInt(3) == 0) Brandor3D.removeChunk(own, sx, 0, 0, true);
                    }
                    case 11 -> {
                        Brandor3D.dispose(own);
                        own = Brandor3D.initialize(0.0, G, 0.0, 0.05);
                    }
                    case 12 -> {
                        Brandor3D.configSolverIterations(4, 1, 1);
                        Brandor3D.configFrequencyAndDamping(30.0, 5.0);
                    }
                    case 13 -> Brandor3D.clearCollisions(scene);
                    case 14 -> expect(() -> Brandor3D.step(scene, Double.NaN),
                                      "time step must be finite and not negative");
                    case 15 -> {
                        // A rope of this thread's own, fastened to one of its bodies if that is there.
                        if (ropes.size() < 3) {
                            double x = random.nextDouble() * 14;
                            ropes.add(Brandor3D.createRope(scene, new double[] {x, 6, 2, x, 5, 2, x, 4, 2}, 3, 0.1,
                                                           1.0));
                        }
                        long rope = ropes.get(random.nextInt(ropes.size()));
                        expect(() -> Brandor3D.setRopeAttachment(scene, rope, id, random.nextBoolean(), 0, 0, 0),
                               "no entry found for key");
                        Brandor3D.queryRope(scene, rope);
                        BrandorExt.ropesAttachedToCorvelBody(scene, id);
                        if (random.nextInt(4) == 0) {
                            Brandor3D.removeRope(scene, rope);
                            ropes.remove(rope);
                        }
                    }
                    default -> {
                        Brandor3D.wakeUpObject(scene, id);
                        expect(() -> Brandor3D.addLinearAngularVelocities(scene, id, true, 0, 0.1, 0, 0, 0, 0.1),
                               "No rigid body for id", LINEAR, ANGULAR);
                    }
                }
            }
        } catch (RuntimeException e) {
            unexpected.add("thread " + worker + ": " + e.getMessage());
        } finally {
            Brandor3D.dispose(own);
        }
    }

    private int[] floorSection(Random random) {
        int[] blocks = floor();
        blocks[random.nextInt(4096)] = solidBlock;
        return blocks;
    }

    /** Runs a step, tick or chart-only step while no sub-level is half built. */
    private void stepping(Runnable call) {
        building.readLock().lock();
        try {
            call.run();
        } finally {
            building.readLock().unlock();
        }
    }

    /** Runs {@code call}; it may succeed or fail with exactly one of {@code messages}, nothing else. */
    private void expect(Runnable call, String... messages) {
        try {
            call.run();
        } catch (RuntimeException e) {
            allow(e, messages);
        }
    }

    private void allow(RuntimeException e, String... messages) {
        if (e.getClass() == RuntimeException.class) {
            for (String message : messages) {
                if ((PREFIX + message).equals(e.getMessage())) return;
            }
        }
        unexpected.add(Thread.currentThread().getName() + ": " + e);
    }
}
