package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeSet;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * A seeded random walk over every native method the library exports, as a careless or hostile host
 * would call them: mostly sensible arguments, often one of them replaced by a bad value of its kind
 * (0, stale and forged scene handles, unknown and extreme ids, NaN, infinities, 1e300, −0.0 and the
 * ends of the accepted ranges, null, empty, short and long arrays, odd callback objects).
 *
 * <p>Every failure must be the library's RuntimeException, a refused call must leave the world as it
 * was (poses, velocities, which constraints are valid), and after every step, tick and chart-only
 * step no pose or velocity may be NaN or infinite. The walk is fixed by its seed, which it prints
 * together with the failing call; {@code -Dbrandor.fuzz.seed=N} and {@code -Dbrandor.fuzz.calls=N}
 * replay or lengthen it, and {@code -Dbrandor.fuzz.stepEvery=1} steps after every call to find the
 * one that broke a step.
 */
class FuzzTest {
    private static final String PREFIX = "Brandor native panic: ";
    private static final long DEFAULT_SEED = 0x5eed_b0a7_2026L;
    private static final int DEFAULT_CALLS = 300_000;
    /** The walk stops early after this much wall time, so that a slow machine keeps CI bounded. */
    private static final long TIME_BUDGET_NANOS = 70_000_000_000L;
    /** How long past the budget the watchdog waits for the call in progress. */
    private static final long WATCHDOG_MILLIS = 30_000L;

    /** The accepted ranges of host numbers that the library documents, their ends and just beyond. */
    private static final double REACH = 33_554_432.0;
    private static final double[] RANGE_ENDS = {
        REACH, -REACH, REACH * 1.0001, -REACH * 1.0001, 1e4, -1e4, 1.0001e4, 1e12, 1.0001e12, 10.0, 10.001,
        1e6, 1.0001e6, 1e-3, 9.99e-4, 1e18, -1e18, 1.0001e18, 16.0, -16.0, 16.001,
    };
    private static final double[] BAD_DOUBLES = {
        Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, 1e300, -1e300, -0.0, 0.0, 3.4e38, -3.4e38,
        Double.MAX_VALUE, -Double.MAX_VALUE, Double.MIN_VALUE, 1e-45, 1e20, -1e20, 1e30, -1e30, 1e-40,
    };
    private static final int[] BAD_INTS = {
        Integer.MIN_VALUE, Integer.MAX_VALUE, -1, -2, 0, 4096, 65535, 65536, -65536, 1 << 30, -(1 << 30), 999_999,
    };

    /** Ids of the bodies the walk makes: boxes, sub-levels and contraptions. */
    private static final int[] BOX_IDS = {1, 2, 3, 4, 5, 6};
    private static final int[] SUB_LEVEL_IDS = {100, 101, 102};
    private static final int[] CONTRAPTION_IDS = {200, 201};
    private static final int[] ALL_IDS = {1, 2, 3, 4, 5, 6, 100, 101, 102, 200, 201};

    /** The argument kinds of each export, one letter per argument after the environment and class. */
    private static final Map<String, String> ROLES = new LinkedHashMap<>();

    static {
        // S scene, B body id, n small count, i small int, C voxel collider index, s section coordinate,
        // k block coordinate, e block entry, X joint axis, M axis mask, W frame side, Y portal rim id,
        // L constraint id, R rope id, Q image collider id, Z boolean, O callback object,
        // a acceleration, d non-negative number, t time step, f frequency, z damping ratio, p position,
        // c block-space position, q quaternion component, u axis component, h half extent, m mass,
        // v velocity, F impulse, r material factor, l limit;
        // 7 pose array, 3 vector array, 6 six-double array, 9 inertia array, b box array, o output
        // array of 7, w output array of 3, x output array of 6, P rope points, G clip regions,
        // I section of 4096 block entries.
        ROLES.put("initialize", "aaad");
        ROLES.put("dispose", "S");
        ROLES.put("step", "St");
        ROLES.put("stepChartOnly", "S");
        ROLES.put("tick", "S");
        ROLES.put("configFrequencyAndDamping", "fz");
        ROLES.put("configSolverIterations", "nnn");
        ROLES.put("configMinIslandSize", "n");
        ROLES.put("createBox", "SB7hhhm");
        ROLES.put("removeBox", "SB");
        ROLES.put("getPose", "SBo");
        ROLES.put("getLinearVelocity", "SBw");
        ROLES.put("getAngularVelocity", "SBw");
        ROLES.put("applyForce", "SBZpppFFF");
        ROLES.put("applyForceAndTorque", "SBZFFFFFF");
        ROLES.put("addLinearAngularVelocities", "SBZvvvvvv");
        ROLES.put("teleportObject", "SBpppqqqq");
        ROLES.put("wakeUpObject", "SB");
        ROLES.put("setCenterOfMass", "SBccc");
        ROLES.put("setMassProperties", "SB39m");
        ROLES.put("newVoxelCollider", "ZOZrrr");
        ROLES.put("addVoxelColliderBox", "Cb");
        ROLES.put("clearVoxelColliderBoxes", "C");
        ROLES.put("clearCollisions", "S");
        ROLES.put("createSubLevel", "SB7");
        ROLES.put("removeSubLevel", "SB");
        ROLES.put("setLocalBounds", "SBkkkkkk");
        ROLES.put("createKinematicContraption", "SBB");
        ROLES.put("addKinematicContraptionChunkSection", "SBsssI");
        ROLES.put("setKinematicContraptionTransform", "SB376");
        ROLES.put("removeKinematicContraption", "SB");
        ROLES.put("addChunk", "SsssIZB");
        ROLES.put("changeBlock", "Skkke");
        ROLES.put("removeChunk", "SsssZ");
        ROLES.put("createRope", "SPndd");
        ROLES.put("addRopePointAtStart", "SRppp");
        ROLES.put("removeRopePointAtStart", "SR");
        ROLES.put("removeRope", "SR");
        ROLES.put("setRopeFirstSegmentLength", "SRd");
        ROLES.put("setRopeAttachment", "SRBZccc");
        ROLES.put("queryRope", "SR");
        ROLES.put("wakeUpRope", "SR");
        ROLES.put("addFixedConstraint", "SBBccccccqqqq");
        ROLES.put("addFreeConstraint", "SBBccccccqqqq");
        ROLES.put("addRotaryConstraint", "SBBccccccuuuuuu");
        ROLES.put("addGenericConstraint", "SBBMcccqqqqcccqqqq");
        ROLES.put("removeConstraint", "SL");
        ROLES.put("isConstraintValid", "SL");
        ROLES.put("lockConstraintAxes", "SLM");
        ROLES.put("setConstraintLimit", "SLXll");
        ROLES.put("setConstraintMotor", "SLXlddZd");
        ROLES.put("setConstraintFrame", "SLWcccqqqq");
        ROLES.put("setConstraintContactsEnabled", "SLZ");
        ROLES.put("getConstraintImpulses", "SLx");
        ROLES.put("setRopePortalPrefix", "SRZZpppqqqq");
        ROLES.put("overstretchedRopes", "Sd");
        ROLES.put("ropesAttachedToCorvelBody", "SB");
        ROLES.put("remapRope", "SRSpppqqqq");
        ROLES.put("createPortalRim", "Sdddd");
        ROLES.put("setPortalRimTransform", "SYpppqqqq");
        ROLES.put("removePortalRim", "SY");
        ROLES.put("setBodyPairExclusion", "SBBZ");
        ROLES.put("setClipRegions", "SBG");
        ROLES.put("setImageClipRegions", "SBQG");
        ROLES.put("setAnchoredClipRegions", "SBQBG");
        ROLES.put("createImageCollider", "SBpppqqqq");
        ROLES.put("removeImageCollider", "SBQ");
        ROLES.put("setImagePrefix", "SQpppqqqq");
        ROLES.put("setImageAnchor", "SQBipppqqqq");
        ROLES.put("setParentFrame", "SBi");
        ROLES.put("connectedCorvelBodyIds", "SBZ");
        ROLES.put("setBodyDormant", "SBZ");
    }

    /** Exports that the walk calls less often: they make charts, worlds or table entries for good. */
    private static final Map<String, Integer> RARE = Map.of("initialize", 200, "dispose", 100,
                                                           "newVoxelCollider", 50);

    /** One export: its method and its argument kinds. */
    private record Export(Method method, String roles) {}

    /** A host object with the callback method, answering calmly. */
    public static final class CalmCallback {
        public double[] onCollision(int x, int y, int z, int ox, int oy, int oz, double px, double py, double pz,
                                    double speed, boolean otherIsBlock) {
            return new double[] {0.0, 0.0, 0.0, 0.0};
        }
    }

    /** What the callback of the walk's callback blocks does, chosen anew before each step. */
    enum Mood {
        CALM(false), THROW(true), NULL_ANSWER(true), SHORT_ANSWER(true), LONG_ANSWER(false), HUGE_ANSWER(true),
        NAN_ANSWER(true), RE_ENTER(false);

        /** Whether the answer fails the step that asked for it. */
        final boolean failsTheStep;

        Mood(boolean failsTheStep) {
            this.failsTheStep = failsTheStep;
        }
    }

    /** Thrown by the walk's callback when it is in the mood to throw. */
    static final class CallbackFailure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        CallbackFailure() {
            super("the host's callback failed");
        }
    }

    private static final String FROM_CALLBACK = PREFIX + "called from inside a host callback";
    private static volatile Mood mood = Mood.CALM;
    private static volatile long reentryScene;
    /** How often the callback was asked in each mood. */
    private static final int[] ASKED = new int[Mood.values().length];
    /** The first call back into the library that was not refused as it must be, or null. */
    private static volatile String reentryFault;

    /** The host callback of the walk's callback blocks: it answers as the current mood says. */
    public static final class MoodyCallback {
        public double[] onCollision(int x, int y, int z, int ox, int oy, int oz, double px, double py, double pz,
                                    double speed, boolean otherIsBlock) {
            Mood now = mood;
            ASKED[now.ordinal()]++;
            return switch (now) {
                case CALM -> new double[] {0.5, 0.0, -0.5, 0.0};
                case THROW -> throw new CallbackFailure();
                case NULL_ANSWER -> null;
                case SHORT_ANSWER -> new double[] {1.0, 2.0};
                case LONG_ANSWER -> Arrays.copyOf(new double[] {0.0, 0.0, 1.0, 0.0}, 10_000);
                case HUGE_ANSWER -> new double[] {1e300, -1e30, 3e38, 1e300};
                case NAN_ANSWER -> new double[] {Double.NaN, Double.NaN, Double.NaN, Double.NaN};
                case RE_ENTER -> {
                    reenter();
                    yield new double[] {0.0, 0.0, 0.0, 0.0};
                }
            };
        }

        /** Calls the library back from inside the step: every call is refused at once. */
        private static void reenter() {
            long scene = reentryScene;
            Map<String, Runnable> calls = new LinkedHashMap<>();
            calls.put("getPose", () -> Brandor3D.getPose(scene, 1, new double[7]));
            calls.put("step", () -> Brandor3D.step(scene, 0.05));
            calls.put("dispose", () -> Brandor3D.dispose(scene));
            calls.put("createBox", () -> Brandor3D.createBox(scene, 6, BodyProbe.at(0, 3, 0), 0.5, 0.5, 0.5, 1));
            calls.put("clearCollisions", () -> Brandor3D.clearCollisions(scene));
            calls.put("newVoxelCollider", () -> Brandor3D.newVoxelCollider(false, null, false, 1, 0, 0));
            calls.put("initialize", () -> Brandor3D.initialize(0, -9.81, 0, 0.05));
            calls.forEach((name, call) -> {
                try {
                    call.run();
                    reentryFault = name + " from inside the callback was accepted";
                } catch (RuntimeException e) {
                    if (!FROM_CALLBACK.equals(e.getMessage())) {
                        reentryFault = name + " from inside the callback threw " + e;
                    }
                }
            });
        }
    }

    private static final List<Export> EXPORTS = new ArrayList<>();
    private static Export STEP;
    private static Export TICK;
    private static final List<String> MISSING = new ArrayList<>();

    /** The time spent in each export. */
    private static final Map<String, Long> NANOS = new LinkedHashMap<>();
    /** Accepted calls printed with a failure. */
    private static final int RECENT = 30;
    /** -Dbrandor.fuzz.alarm=N also fails on values beyond N, to find where a world starts to run away. */
    private static final double ALARM = Double.parseDouble(System.getProperty("brandor.fuzz.alarm", "Infinity"));
    private final java.util.ArrayDeque<String> recent = new java.util.ArrayDeque<>();
    private Random random;
    private final List<Long> scenes = new ArrayList<>();
    private final List<Long> staleScenes = new ArrayList<>();
    private final List<Long> constraints = new ArrayList<>();
    private final List<Long> staleConstraints = new ArrayList<>();
    private final List<Long> ropes = new ArrayList<>();
    private final List<Long> images = new ArrayList<>();
    private final List<Integer> rims = new ArrayList<>();
    private int voxelColliders;
    private int solidBlock;
    private int callbackBlock;

    @BeforeAll
    static void findExports() throws Exception {
        Natives.load();
        for (Class<?> host : new Class<?>[] {Brandor3D.class, BrandorExt.class}) {
            for (Method method : host.getDeclaredMethods()) {
                if (!Modifier.isNative(method.getModifiers())) continue;
                String roles = ROLES.get(method.getName());
                assertTrue(roles != null, "no argument kinds for " + method.getName());
                assertEquals(method.getParameterCount(), roles.length(), "argument kinds of " + method.getName());
                if (isLinked(method)) {
                    EXPORTS.add(new Export(method, roles));
                } else {
                    MISSING.add(method.getName());
                }
            }
        }
        // The walk covers the whole host interface: every native method of both host classes.
        assertEquals(List.of(), MISSING, "native methods the library does not export");
        assertEquals(72, EXPORTS.size(), "native methods of the host classes");
        // -Dbrandor.fuzz.skip=name,name leaves exports out, to find the one behind a failure.
        List<String> skipped = Arrays.asList(System.getProperty("brandor.fuzz.skip", "").split(","));
        EXPORTS.removeIf(export -> skipped.contains(export.method().getName()));
        EXPORTS.sort((a, b) -> a.method().getName().compareTo(b.method().getName()));
        for (Export export : EXPORTS) {
            if (export.method().getName().equals("step")) STEP = export;
            if (export.method().getName().equals("tick")) TICK = export;
        }
        System.out.println("fuzzing " + EXPORTS.size() + " exports");
    }

    /**
     * Whether the library has the export: a call with arguments every export refuses (a null handle,
     * −1 counts and indices, NaN numbers, null arrays) ends in anything but a missing native.
     */
    private static boolean isLinked(Method method) throws IllegalAccessException {
        Class<?>[] types = method.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < types.length; i++) {
            Class<?> t = types[i];
            if (t == long.class) args[i] = 0L;
            else if (t == int.class) args[i] = -1;
            else if (t == double.class) args[i] = Double.NaN;
            else if (t == boolean.class) args[i] = false;
            else args[i] = null;
        }
        try {
            method.invoke(null, args);
        } catch (InvocationTargetException e) {
            if (e.getCause() instanceof UnsatisfiedLinkError) return false;
        }
        return true;
    }

    /** The call being made, for the watchdog. */
    private volatile String current = "";

    @Test
    void aSeededRandomWalkOverEveryExportKeepsTheWorldSoundAndEveryFailureClean() throws Throwable {
        // The walk runs on a thread of its own, so that a call that never returns fails the test by name.
        Throwable[] failed = new Throwable[1];
        Thread walker = new Thread(() -> {
            try {
                walk();
            } catch (Throwable e) {
                failed[0] = e;
            }
        }, "brandor-fuzz");
        walker.setDaemon(true);
        walker.start();
        walker.join(TIME_BUDGET_NANOS / 1_000_000 + WATCHDOG_MILLIS);
        if (walker.isAlive()) fail("a call did not return: " + current);
        if (failed[0] != null) throw failed[0];
    }

    private void walk() throws Exception {
        long seed = Long.getLong("brandor.fuzz.seed", DEFAULT_SEED);
        int calls = Integer.getInteger("brandor.fuzz.calls", DEFAULT_CALLS);
        int stepEvery = Integer.getInteger("brandor.fuzz.stepEvery", 25);
        System.out.println("fuzz seed " + seed + ", " + calls + " calls");
        random = new Random(seed);
        newWorld();
        long start = System.nanoTime();
        Map<String, int[]> tally = new LinkedHashMap<>();
        int made = 0;
        for (; made < calls && System.nanoTime() - start < TIME_BUDGET_NANOS; made++) {
            Export export = EXPORTS.get(random.nextInt(EXPORTS.size()));
            String name = export.method().getName();
            Integer rarity = RARE.get(name);
            if (rarity != null && random.nextInt(rarity) != 0) continue;
            if (random.nextInt(5000) == 0) newWorld();
            boolean bad = random.nextInt(2) == 0;
            call(export, arguments(export, bad), tally.computeIfAbsent(name, k -> new int[2]), seed, made);
            // Regular steps let every accepted value meet the solver.
            if (made % stepEvery == 0) {
                call(STEP, new Object[] {scenes.get(0), 0.05}, tally.computeIfAbsent("step", k -> new int[2]), seed,
                     made);
                call(TICK, new Object[] {scenes.get(0)}, tally.computeIfAbsent("tick", k -> new int[2]), seed, made);
            }
        }
        for (long scene : scenes) Brandor3D.dispose(scene);
        scenes.clear();
        System.out.println("fuzz made " + made + " calls in " + (System.nanoTime() - start) / 1_000_000 + " ms");
        StringBuilder table = new StringBuilder("accepted/refused per export:");
        tally.forEach((name, c) -> table.append(' ').append(name).append('=').append(c[0]).append('/').append(c[1]));
        System.out.println(table);
        long total = tally.values().stream().mapToLong(c -> c[0] + c[1]).sum();
        System.out.println("calls made: " + total);
        StringBuilder slowest = new StringBuilder("most time, ms:");
        NANOS.entrySet().stream().sorted((a, b) -> Long.compare(b.getValue(), a.getValue())).limit(8)
            .forEach(e -> slowest.append(' ').append(e.getKey()).append('=').append(e.getValue() / 1_000_000));
        System.out.println(slowest);
        StringBuilder asked = new StringBuilder("callback answers per mood:");
        for (Mood m : Mood.values()) asked.append(' ').append(m).append('=').append(ASKED[m.ordinal()]);
        System.out.println(asked);
        // A walk of CI's length reaches the callback in every mood, or it tests less than it claims.
        if (total >= 50_000) {
            for (Mood m : Mood.values()) assertTrue(ASKED[m.ordinal()] > 0, "the callback was never asked " + m);
        }
    }

    /**
     * Makes one call and checks what the host sees: a clean exception that left the world as it was,
     * or success, after which a step has left every pose and velocity finite.
     */
    private void call(Export export, Object[] args, int[] counts, long seed, int index) throws Exception {
        String name = export.method().getName();
        if (name.equals("step")) {
            mood = random.nextBoolean() ? Mood.values()[random.nextInt(Mood.values().length)] : Mood.CALM;
            reentryScene = scenes.get(0);
        }
        String call = describe(name, args) + (name.equals("step") ? " with the callback " + mood : "");
        current = "fuzz seed " + seed + ", call " + index + ": " + call;
        Snapshot before = snapshot();
        Object result;
        long started = System.nanoTime();
        try {
            result = export.method().invoke(null, args);
        } catch (IllegalArgumentException e) {
            throw new AssertionError("the walk made arguments of the wrong kinds: " + call, e);
        } catch (InvocationTargetException e) {
            NANOS.merge(name, System.nanoTime() - started, Long::sum);
            Throwable cause = e.getCause();
            if (cause.getClass() != RuntimeException.class || cause.getMessage() == null
                || !cause.getMessage().startsWith(PREFIX)) {
                throw new AssertionError(failure(seed, index, call, "threw " + cause), cause);
            }
            checkReentry(seed, index, call);
            counts[1]++;
            // A step whose host callback answered badly runs to its end and then fails, with the
            // host's exception, if it threw one, as the cause.
            if (name.equals("step") && mood.failsTheStep) {
                if (cause.getCause() != null && !(mood == Mood.THROW && cause.getCause() instanceof CallbackFailure)) {
                    throw new AssertionError(failure(seed, index, call, "failed with the cause " + cause.getCause()),
                                             cause);
                }
                String broken = snapshot().nonFinite();
                if (broken != null) fail(failure(seed, index, call, "left " + broken));
                return;
            }
            Snapshot after = snapshot();
            if (!before.equals(after)) {
                fail(failure(seed, index, call, "refused with \"" + cause.getMessage()
                                                    + "\" but changed the world: " + before.difference(after)));
            }
            return;
        }
        NANOS.merge(name, System.nanoTime() - started, Long::sum);
        checkReentry(seed, index, call);
        counts[0]++;
        accepted(call);
        remember(name, args, result);
        if (name.equals("step") || name.equals("tick") || name.equals("stepChartOnly")) {
            String broken = snapshot().nonFinite();
            if (broken != null) fail(failure(seed, index, call, "left " + broken + "\nbefore it: " + before.values()
                .entrySet().stream().map(e -> e.getKey() + " " + Arrays.toString(e.getValue())).toList()));
        }
    }

    private void checkReentry(long seed, int index, String call) {
        String fault = reentryFault;
        if (fault != null) fail(failure(seed, index, call, "met a callback that found: " + fault));
    }

    private String failure(long seed, int index, String call, String what) {
        return "fuzz seed " + seed + ", call " + index + ": " + call + " " + what
            + "\nthe calls accepted before it:\n  " + String.join("\n  ", recent);
    }

    /** Remembers an accepted call; the last few are printed with a failure. */
    private void accepted(String call) {
        recent.addLast(call);
        if (recent.size() > RECENT) recent.removeFirst();
    }

    // ---- The walk's world ----

    /** Disposes every chart, so the world goes, and builds a new one with a few bodies of each kind. */
    private void newWorld() {
        for (long scene : scenes) Brandor3D.dispose(scene);
        staleScenes.addAll(scenes);
        scenes.clear();
        staleConstraints.addAll(constraints);
        constraints.clear();
        ropes.clear();
        images.clear();
        rims.clear();
        long a = Brandor3D.initialize(0.0, -9.81, 0.0, 0.05);
        long b = Brandor3D.initialize(0.0, -9.81, 0.0, 0.05);
        scenes.add(a);
        scenes.add(b);
        if (solidBlock == 0) {
            int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
            Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
            // State 3: the blocks collide with the blocks of other levels too.
            solidBlock = (index + 1) << 16 | 3;
            int moody = Brandor3D.newVoxelCollider(false, new MoodyCallback(), false, 0.8, 0.0, 0.2);
            Brandor3D.addVoxelColliderBox(moody, new double[] {0, 0, 0, 1, 1, 1});
            callbackBlock = (moody + 1) << 16 | 3;
            voxelColliders = moody + 1;
        }
        // A floor under the origin, half of it of blocks that ask the host about each contact.
        int[] floor = new int[4096];
        for (int x = 0; x < 16; x++) {
            for (int z = 0; z < 16; z++) floor[x | z << 4 | 15 << 8] = x < 8 ? solidBlock : callbackBlock;
        }
        Brandor3D.addChunk(a, 0, -1, 0, floor, true, -1);
        for (int i = 0; i < 3; i++) {
            Brandor3D.createBox(a, BOX_IDS[i], BodyProbe.at(2 + i, 1 + i, 3), 0.4, 0.4, 0.4, 1.0);
        }
        // A sub-level of one block kept in a plot of the chart's block space.
        Brandor3D.createSubLevel(a, 100, BodyProbe.at(8.5, 2.5, 8.5));
        Brandor3D.setLocalBounds(a, 100, 1600, 0, 1600, 1600, 0, 1600);
        Brandor3D.setCenterOfMass(a, 100, 1600.5, 0.5, 1600.5);
        // Its block asks the host too, wherever it touches.
        int[] plot = new int[4096];
        plot[0] = callbackBlock;
        Brandor3D.addChunk(a, 100, 0, 100, plot, false, 100);
        Brandor3D.createKinematicContraption(b, -1, 200);
        remember("createKinematicContraption", new Object[] {b, -1, 200}, null);
        constraints.add(Brandor3D.addFixedConstraint(a, 1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
        constraints.add(Brandor3D.addRotaryConstraint(a, 3, -1, 0, 0, 0, 4, 4, 3, 0, 0, 1, 0, 0, 1));
    }

    /** Keeps the handles, ids and counts that successful calls hand out or take away. */
    private void remember(String name, Object[] args, Object result) {
        switch (name) {
            case "initialize" -> {
                scenes.add((Long) result);
                if (scenes.size() > 4) dispose(scenes.get(scenes.size() - 1));
            }
            case "dispose" -> {
                long handle = (Long) args[0];
                if (scenes.remove(handle)) staleScenes.add(handle);
                if (scenes.isEmpty()) newWorld();
            }
            case "newVoxelCollider" -> voxelColliders = Math.max(voxelColliders, (Integer) result + 1);
            case "addFixedConstraint", "addFreeConstraint", "addRotaryConstraint", "addGenericConstraint" ->
                constraints.add((Long) result);
            case "removeConstraint" -> {
                Long id = (Long) args[1];
                if (constraints.remove(id)) staleConstraints.add(id);
            }
            case "createSubLevel" -> {
                // As a host does before the next step: a sub-level's collider has no box until then.
                long scene = (Long) args[0];
                int id = (Integer) args[1];
                Brandor3D.setLocalBounds(scene, id, 1600, 0, 1600, 1600, 0, 1600);
                Brandor3D.setCenterOfMass(scene, id, 1600.5, 0.5, 1600.5);
            }
            case "createKinematicContraption" -> {
                long scene = (Long) args[0];
                int id = (Integer) args[2];
                Brandor3D.setKinematicContraptionTransform(scene, id, new double[] {0.5, 0.5, 0.5},
                                                           BodyProbe.at(-6, 1, -6), new double[6]);
                Brandor3D.setLocalBounds(scene, id, 0, 0, 0, 0, 0, 0);
            }
            case "createRope" -> {
                ropes.add((Long) result);
                // A few ropes at a time, as for charts: each is many bodies, and every step meets them.
                if (ropes.size() > 6) Brandor3D.removeRope((Long) args[0], ropes.remove(0));
            }
            case "removeRope" -> ropes.remove((Long) args[1]);
            case "createImageCollider" -> images.add((Long) result);
            case "createPortalRim" -> rims.add((Integer) result);
            default -> {}
        }
    }

    private void dispose(long scene) {
        Brandor3D.dispose(scene);
        scenes.remove(scene);
        staleScenes.add(scene);
    }

    // ---- Arguments ----

    private Object[] arguments(Export export, boolean bad) {
        String roles = export.roles();
        Object[] args = new Object[roles.length()];
        for (int i = 0; i < roles.length(); i++) {
            char role = roles.charAt(i);
            if (role == 'q' && (i == 0 || roles.charAt(i - 1) != 'q')) {
                double[] q = unitQuaternion();
                for (int k = 0; k < 4; k++) args[i + k] = q[k];
                i += 3;
                continue;
            }
            args[i] = good(role);
        }
        if (bad) {
            int badCount = 1 + (random.nextInt(4) == 0 ? 1 : 0);
            for (int n = 0; n < badCount; n++) {
                int slot = random.nextInt(roles.length());
                args[slot] = badValue(roles.charAt(slot), args[slot]);
            }
        }
        return args;
    }

    private Object good(char role) {
        return switch (role) {
            case 'S' -> pick(scenes);
            case 'B' -> random.nextInt(10) == 0 ? -1 : ALL_IDS[random.nextInt(ALL_IDS.length)];
            case 'n' -> random.nextInt(6);
            case 'i' -> random.nextInt(4) - 1;
            case 'C' -> random.nextInt(Math.max(1, voxelColliders));
            case 's' -> random.nextInt(5) - 2;
            case 'k' -> random.nextInt(40) - 8;
            case 'e' -> switch (random.nextInt(4)) {
                case 0 -> 0;
                case 1 -> callbackBlock;
                default -> solidBlock;
            };
            case 'X' -> random.nextInt(6);
            case 'M' -> random.nextInt(64);
            case 'W' -> random.nextInt(2);
            case 'Y' -> rims.isEmpty() ? -2 : rims.get(random.nextInt(rims.size()));
            case 'L' -> constraints.isEmpty() ? 1L : pick(constraints);
            case 'R' -> ropes.isEmpty() ? 1L : pick(ropes);
            case 'Q' -> images.isEmpty() ? 1L : pick(images);
            case 'Z' -> random.nextBoolean();
            case 'O' -> switch (random.nextInt(4)) {
                case 0 -> new CalmCallback();
                case 1 -> new MoodyCallback();
                default -> null;
            };
            case 'a' -> random.nextGaussian() * 5.0;
            case 'd' -> random.nextDouble() * 2.0;
            case 't' -> random.nextDouble() * 0.1;
            case 'f' -> random.nextDouble() * 60.0;
            case 'z' -> 0.1 + random.nextDouble() * 10.0;
            case 'p' -> random.nextGaussian() * 10.0;
            case 'c' -> random.nextDouble() * 4.0 + (random.nextBoolean() ? 1600.0 : 0.0);
            case 'u' -> random.nextDouble() * 2.0 - 1.0;
            case 'h' -> 0.1 + random.nextDouble() * 2.0;
            case 'm' -> 0.1 + random.nextDouble() * 10.0;
            case 'v' -> random.nextGaussian() * 5.0;
            case 'F' -> random.nextGaussian() * 5.0;
            case 'r' -> random.nextDouble();
            case 'l' -> random.nextDouble() * 4.0 - 2.0;
            case '7' -> pose();
            case '3' -> new double[] {random.nextDouble(), random.nextDouble(), random.nextDouble()};
            case '6' -> new double[] {random.nextGaussian(), random.nextGaussian(), random.nextGaussian(),
                                      random.nextGaussian(), random.nextGaussian(), random.nextGaussian()};
            case '9' -> {
                double a = 0.1 + random.nextDouble();
                yield new double[] {a, 0, 0, 0, a, 0, 0, 0, a};
            }
            case 'b' -> new double[] {0.0, 0.0, 0.0, 0.5 + random.nextDouble() * 0.5, 1.0, 1.0};
            case 'o' -> new double[7];
            case 'w' -> new double[3];
            case 'x' -> new double[6];
            case 'P' -> {
                double[] points = new double[3 * (2 + random.nextInt(4))];
                for (int i = 0; i < points.length; i++) points[i] = random.nextGaussian() * 3.0;
                yield points;
            }
            case 'G' -> {
                double[] regions = new double[random.nextInt(3) * 16];
                for (int i = 0; i < regions.length; i++) regions[i] = random.nextGaussian();
                yield regions;
            }
            case 'I' -> section();
            default -> throw new IllegalArgumentException("no kind " + role);
        };
    }

    private Object badValue(char role, Object valid) {
        if (valid instanceof Boolean b) return !b;
        if (role == 'O') {
            return switch (random.nextInt(3)) {
                case 0 -> new Object();
                case 1 -> "not a callback";
                default -> null;
            };
        }
        // An array already spoiled to null stays null.
        if (valid == null) return null;
        if (valid instanceof Long) {
            if (role == 'S') {
                long live = scenes.get(0);
                long[] bad = {0L, live + 8, live - 8, live + 1, -1L, Long.MAX_VALUE, Long.MIN_VALUE, 4096L};
                if (!staleScenes.isEmpty() && random.nextBoolean()) return pick(staleScenes);
                return bad[random.nextInt(bad.length)];
            }
            long[] bad = {0L, -1L, Long.MAX_VALUE, Long.MIN_VALUE, random.nextLong(), 1L << 32, (1L << 32) + 1};
            if (!staleConstraints.isEmpty() && random.nextBoolean()) return pick(staleConstraints);
            return bad[random.nextInt(bad.length)];
        }
        if (valid instanceof Integer) {
            if (role == 'B' && random.nextBoolean()) {
                // An id of another kind of body than the export may expect.
                int[][] kinds = {BOX_IDS, SUB_LEVEL_IDS, CONTRAPTION_IDS};
                int[] kind = kinds[random.nextInt(kinds.length)];
                return kind[random.nextInt(kind.length)];
            }
            return BAD_INTS[random.nextInt(BAD_INTS.length)];
        }
        if (valid instanceof Double) return badDouble();
        if (valid instanceof double[] values) {
            return switch (random.nextInt(6)) {
                case 0 -> null;
                case 1 -> new double[0];
                case 2 -> Arrays.copyOf(values, Math.max(0, values.length - 1));
                case 3 -> Arrays.copyOf(values, values.length + 1 + random.nextInt(4));
                default -> {
                    double[] spoiled = values.clone();
                    if (spoiled.length > 0) spoiled[random.nextInt(spoiled.length)] = badDouble();
                    yield spoiled;
                }
            };
        }
        if (valid instanceof int[] values) {
            return switch (random.nextInt(5)) {
                case 0 -> null;
                case 1 -> new int[0];
                case 2 -> Arrays.copyOf(values, 4095);
                case 3 -> Arrays.copyOf(values, 4096 + 1 + random.nextInt(100));
                default -> {
                    int[] spoiled = values.length > 0 ? values.clone() : new int[4096];
                    spoiled[random.nextInt(spoiled.length)] = BAD_INTS[random.nextInt(BAD_INTS.length)];
                    yield spoiled;
                }
            };
        }
        return valid;
    }

    private double badDouble() {
        return random.nextInt(3) == 0 ? RANGE_ENDS[random.nextInt(RANGE_ENDS.length)]
                                      : BAD_DOUBLES[random.nextInt(BAD_DOUBLES.length)];
    }

    private double[] unitQuaternion() {
        double[] q = {random.nextGaussian(), random.nextGaussian(), random.nextGaussian(), random.nextGaussian()};
        double length = Math.sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (int i = 0; i < 4; i++) q[i] /= length;
        return q;
    }

    private double[] pose() {
        double[] q = unitQuaternion();
        return new double[] {random.nextGaussian() * 5.0, 1.0 + random.nextDouble() * 5.0, random.nextGaussian() * 5.0,
                             q[0], q[1], q[2], q[3]};
    }

    private int[] section() {
        int[] blocks = new int[4096];
        int filled = random.nextInt(20);
        for (int n = 0; n < filled; n++) blocks[random.nextInt(4096)] = solidBlock;
        return blocks;
    }

    private <T> T pick(List<T> values) {
        return values.get(random.nextInt(values.size()));
    }

    private static String describe(String name, Object[] args) {
        StringBuilder out = new StringBuilder(name).append('(');
        for (int i = 0; i < args.length; i++) {
            if (i > 0) out.append(", ");
            Object a = args[i];
            if (a instanceof double[] d) {
                out.append(d.length <= 16 ? Arrays.toString(d) : "double[" + d.length + "]");
            } else if (a instanceof int[] v) {
                out.append("int[").append(v.length).append(']');
            } else if (a instanceof CalmCallback || a instanceof MoodyCallback) {
                out.append("callback");
            } else if (a instanceof String s) {
                out.append('"').append(s).append('"');
            } else {
                out.append(a);
            }
        }
        return out.append(')').toString();
    }

    // ---- What the world looks like to the host ----

    /** The poses and velocities of every id the walk uses and the validity of every constraint id. */
    private record Snapshot(Map<String, double[]> values, Map<Long, Boolean> valid) {
        boolean equalsTo(Snapshot other) {
            if (!valid.equals(other.valid) || !values.keySet().equals(other.values.keySet())) return false;
            for (Map.Entry<String, double[]> e : values.entrySet()) {
                if (!Arrays.equals(e.getValue(), other.values.get(e.getKey()))) return false;
            }
            return true;
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof Snapshot s && equalsTo(s);
        }

        @Override
        public int hashCode() {
            return valid.hashCode();
        }

        String difference(Snapshot other) {
            TreeSet<String> changed = new TreeSet<>();
            for (Map.Entry<String, double[]> e : values.entrySet()) {
                double[] then = other.values.get(e.getKey());
                if (!Arrays.equals(e.getValue(), then)) {
                    changed.add(e.getKey() + " " + Arrays.toString(e.getValue()) + " -> " + Arrays.toString(then));
                }
            }
            for (Map.Entry<Long, Boolean> e : valid.entrySet()) {
                if (!e.getValue().equals(other.valid.get(e.getKey()))) changed.add("constraint " + e.getKey());
            }
            return changed.toString();
        }

        /** The first value that is NaN, infinite or larger than {@code ALARM}, or null. */
        String nonFinite() {
            for (Map.Entry<String, double[]> e : values.entrySet()) {
                for (double v : e.getValue()) {
                    if (!(Math.abs(v) <= ALARM)) return e.getKey() + " = " + Arrays.toString(e.getValue());
                }
            }
            return null;
        }
    }

    private Snapshot snapshot() {
        Map<String, double[]> values = new LinkedHashMap<>();
        Map<Long, Boolean> valid = new LinkedHashMap<>();
        // Every chart of the world sees the same bodies and constraints.
        long scene = scenes.get(0);
        for (int id : ALL_IDS) {
            values.put("pose " + id, BodyProbe.pose(scene, id));
            values.put("linear velocity " + id, BodyProbe.linearVelocity(scene, id));
            values.put("angular velocity " + id, BodyProbe.angularVelocity(scene, id));
        }
        for (long id : constraints) valid.put(id, Brandor3D.isConstraintValid(scene, id));
        return new Snapshot(values, valid);
    }
}
