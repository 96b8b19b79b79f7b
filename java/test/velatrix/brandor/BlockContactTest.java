package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static velatrix.brandor.BlockWorld.DT;
import static velatrix.brandor.BlockWorld.G;
import static velatrix.brandor.BlockWorld.RESTING_Y;
import static velatrix.brandor.BlockWorld.kind;

import java.util.ArrayList;
import java.util.List;
import java.util.function.IntFunction;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Block parameters through the host's methods: block friction and restitution factors, the host's
 * onCollision answers (surface velocity and drop requests), contraption blocks that never ask the
 * host, and what a callback that fails or calls the library back does to the step.
 */
class BlockContactTest {
    /** Speed (m/s) given to sliding bodies. */
    private static final double SLIDE_SPEED = 3.0;
    /** Friction of a sub-level's collider and of a chart's level collider; the pair takes their average. */
    private static final double SUB_LEVEL_FRICTION = 0.525;
    private static final double CHART_FRICTION = 0.5;

    private BlockWorld world;

    @BeforeAll
    static void load() {
        Natives.load();
    }

    @BeforeEach
    void chart() {
        world = new BlockWorld();
    }

    @AfterEach
    void disposeChart() {
        world.dispose();
    }

    /** A callback that answers from a function of the call count and records every call. */
    public static class HostBlock {
        final List<double[]> points = new ArrayList<>();
        final List<int[]> blocks = new ArrayList<>();
        final List<Boolean> otherIsBlock = new ArrayList<>();
        private final IntFunction<double[]> answer;

        HostBlock(IntFunction<double[]> answer) {
            this.answer = answer;
        }

        static HostBlock answering(double vx, double vy, double vz, double drop) {
            return new HostBlock(n -> new double[] {vx, vy, vz, drop});
        }

        public double[] onCollision(int x, int y, int z, int otherX, int otherY, int otherZ, double pointX,
                                    double pointY, double pointZ, double impactSpeed, boolean other) {
            points.add(new double[] {pointX, pointY, pointZ});
            blocks.add(new int[] {x, y, z});
            otherIsBlock.add(other);
            return answer.apply(points.size());
        }
    }

    /** Distance a body slides along x from {@code SLIDE_SPEED} until it stops. */
    private double slide(int id) {
        world.run(0.3);
        double start = world.position(id)[0];
        Brandor3D.addLinearAngularVelocities(world.scene, id, true, SLIDE_SPEED, 0, 0, 0, 0, 0);
        world.run(3.0);
        assertEquals(0.0, world.velocity(id)[0], 0.01, "body " + id + " has stopped");
        return world.position(id)[0] - start;
    }

    /** Coulomb friction stops a body from speed v within v² / (2 μ g). */
    private static double stoppingDistance(double mu) {
        return SLIDE_SPEED * SLIDE_SPEED / (2 * mu * -G);
    }

    @Test
    void blockFrictionFactorsMultiplyIntoTheFrictionOfTheLevelsThatSlide() {
        int plain = kind(1.0, 0.0, null);
        int ice = kind(0.4, 0.0, null);
        int rubber = kind(0.5, 0.0, null);
        world.floor(0, plain);
        world.floor(1, ice);
        double pair = (SUB_LEVEL_FRICTION + CHART_FRICTION) / 2;
        world.subLevel(1, plain, 2.5, RESTING_Y, 4.5);
        world.subLevel(2, plain, 18.5, RESTING_Y, 4.5);
        world.subLevel(3, rubber, 18.5, RESTING_Y, 10.5);
        // {id, friction factor}: 1 without block parameters, the floor's 0.4, and 0.5 × 0.4.
        double[][] cases = {{1, 1.0}, {2, 0.4}, {3, 0.5 * 0.4}};
        for (double[] c : cases) {
            int id = (int) c[0];
            double expected = stoppingDistance(pair * c[1]);
            assertEquals(expected, slide(id), 0.05 * expected, "stopping distance of sub-level " + id);
        }
    }

    @Test
    void aBouncyBlockGivesItsRestitutionAndAPlainOneNone() {
        int plain = kind(1.0, 0.0, null);
        world.floor(0, plain);
        world.floor(1, kind(1.0, 0.6, null));
        double drop = 1.0;
        world.subLevel(1, plain, 4.5, RESTING_Y + drop, 4.5);
        world.subLevel(2, plain, 20.5, RESTING_Y + drop, 4.5);
        double[] peak = {0, 0};
        boolean[] bounced = {false, false};
        for (int i = 0; i < 90; i++) {
            Brandor3D.step(world.scene, DT);
            for (int b = 0; b < 2; b++) {
                if (world.velocity(b + 1)[1] > 0.1) bounced[b] = true;
                if (bounced[b]) peak[b] = Math.max(peak[b], world.position(b + 1)[1] - RESTING_Y);
            }
        }
        // A rebound at e times the impact speed climbs e² times the drop: 0.36 m for e = 0.6. The soft
        // contact also pushes out what the impact sank in, so allow e from 0.5 to 0.75; restitution
        // 1 would climb the whole metre back.
        assertTrue(peak[1] > 0.25 && peak[1] < 0.56, "bounce on restitution 0.6: " + peak[1]);
        assertTrue(peak[0] < 0.02, "a plain block does not bounce: " + peak[0]);
    }

    @Test
    void aCallbackFloorCarriesASubLevelAlongItsSurfaceVelocityInTheBlocksFrame() {
        HostBlock conveyor = HostBlock.answering(0, 0, 2, 0);
        world.floor(0, kind(1.0, 0.0, conveyor));
        world.subLevel(1, kind(1.0, 0.0, null), 4.5, RESTING_Y, 4.5);
        world.run(1.0);
        double[] v = world.velocity(1);
        assertEquals(2.0, v[2], 0.05, "carried along +z at the surface speed");
        assertEquals(0.0, v[0], 0.05);
        world.assertRestsAt(RESTING_Y, 1);
        assertTrue(!conveyor.points.isEmpty());
        // Asked in the floor's block coordinates at its top face, about another block.
        double[] point = conveyor.points.get(conveyor.points.size() - 1);
        assertEquals(1.0, point[1], 0.02);
        assertTrue(conveyor.otherIsBlock.get(0));
    }

    @Test
    void aDropRequestLetsTheBodyFallThroughTheFloor() {
        HostBlock trapdoor = HostBlock.answering(0, 0, 0, 0.5);
        HostBlock solid = HostBlock.answering(0, 0, 0, 0.0);
        world.floor(0, kind(1.0, 0.0, solid));
        world.floor(1, kind(1.0, 0.0, trapdoor));
        world.subLevel(1, kind(1.0, 0.0, null), 4.5, RESTING_Y, 4.5);
        world.subLevel(2, kind(1.0, 0.0, null), 20.5, RESTING_Y, 4.5);
        world.run(1.5);
        world.assertRestsAt(RESTING_Y, 1);
        assertTrue(world.position(2)[1] < -1.0, "falls through: " + world.position(2)[1]);
        assertTrue(!trapdoor.points.isEmpty());
    }

    @Test
    void aDropRequestWaitsUntilTheHostWasAskedAboutEveryContactOfTheManifold() {
        HostBlock trapdoor = HostBlock.answering(0, 0, 0, 0.5);
        world.floor(1, kind(1.0, 0.0, trapdoor));
        // A block falling flat onto floor block (20, 0, 4): their faces meet at several points.
        world.subLevel(1, kind(1.0, 0.0, null), 20.5, RESTING_Y + 0.05, 4.5);
        for (int s = 0; s < 60 && trapdoor.points.isEmpty(); s++) Brandor3D.step(world.scene, DT);
        long asked = trapdoor.blocks.stream().filter(b -> b[0] == 20 && b[1] == 0 && b[2] == 4).count();
        assertTrue(asked > 1, "the block under the sub-level was asked " + asked + " time(s) in the first step");
    }

    @Test
    void aKinematicContraptionsBlocksNeverCallTheHostButGiveTheirFriction() {
        HostBlock never = HostBlock.answering(0, 0, 5, 0);
        int kind = kind(0.4, 0.0, never);
        Brandor3D.createKinematicContraption(world.scene, -1, 9);
        int[] blocks = new int[4096];
        blocks[0] = BlockWorld.entry(kind);
        Brandor3D.addKinematicContraptionChunkSection(world.scene, 9, 0, 0, 0, blocks);
        Brandor3D.setKinematicContraptionTransform(world.scene, 9, new double[] {0.5, 0.5, 0.5},
                                                   new double[] {0, 5, 0, 0, 0, 0, 1}, new double[6]);
        Brandor3D.setLocalBounds(world.scene, 9, 0, 0, 0, 0, 0, 0);
        Brandor3D.createBox(world.scene, 1, BodyProbe.at(0, 5.75, 0), 0.25, 0.25, 0.25, 1.0);
        world.run(1.0);
        world.assertRestsAt(5.75, 1);
        assertEquals(0, never.points.size());
    }

    /** A chart floor of a callback kind with a sub-level resting on it. */
    private void restingOn(Object callback) {
        world.floor(0, kind(1.0, 0.0, callback));
        world.subLevel(1, kind(1.0, 0.0, null), 4.5, RESTING_Y, 4.5);
    }

    @Test
    void aCallbackThatCallsTheLibraryBackFailsAtOnceAndNothingBlocks() {
        List<String> refusals = new ArrayList<>();
        restingOn(new HostBlock(n -> {
            try {
                Brandor3D.getPose(world.scene, 1, new double[7]);
            } catch (RuntimeException e) {
                refusals.add(e.getMessage());
            }
            return new double[] {0, 0, 0, 0};
        }));
        world.run(0.5);
        assertTrue(!refusals.isEmpty());
        for (String message : refusals) assertEquals("Brandor native panic: called from inside a host callback", message);
        world.assertRestsAt(RESTING_Y, 1);
    }

    @Test
    void aCallbackThatLetsTheRefusalEscapeFailsThatStepWithItAsTheCause() {
        int[] calls = {0};
        restingOn(new HostBlock(n -> {
            if (calls[0]++ == 0) Brandor3D.step(world.scene, DT);
            return new double[] {0, 0, 0, 0};
        }));
        RuntimeException failure = assertThrows(RuntimeException.class, () -> world.run(0.5));
        assertEquals("Brandor native panic: onCollision threw an exception", failure.getMessage());
        assertEquals("Brandor native panic: called from inside a host callback", failure.getCause().getMessage());
        world.run(0.5);
        world.assertRestsAt(RESTING_Y, 1);
    }

    @Test
    void aCallbackThatThrowsFailsThatOneStepAndTheWorldGoesOn() {
        IllegalStateException boom = new IllegalStateException("boom");
        int[] calls = {0};
        restingOn(new HostBlock(n -> {
            if (calls[0]++ == 10) throw boom;
            return new double[] {0, 0, 0, 0};
        }));
        int failed = 0;
        for (int i = 0; i < 60; i++) {
            try {
                Brandor3D.step(world.scene, DT);
            } catch (RuntimeException e) {
                failed++;
                assertEquals(RuntimeException.class, e.getClass());
                assertEquals("Brandor native panic: onCollision threw an exception", e.getMessage());
                assertSame(boom, e.getCause());
            }
        }
        assertEquals(1, failed);
        // The failed call's contact kept the block's own parameters: the level never fell through.
        world.assertRestsAt(RESTING_Y, 1);
    }

    @Test
    void badAnswersFailTheStepWithoutACause() {
        String[] expected = {"onCollision result array is null",
                             "onCollision result array too short: needs 4 values, has 2"};
        double[][] answers = {null, {1, 2}};
        int[] which = {0};
        int[] calls = {0};
        restingOn(new HostBlock(n -> calls[0]++ == 20 ? answers[which[0]] : new double[] {0, 0, 0, 0}));
        for (int c = 0; c < answers.length; c++) {
            which[0] = c;
            calls[0] = 0;
            RuntimeException failure = assertThrows(RuntimeException.class, () -> world.run(1.0));
            assertEquals("Brandor native panic: " + expected[c], failure.getMessage());
            assertNull(failure.getCause());
        }
        world.run(0.5);
        world.assertRestsAt(RESTING_Y, 1);
    }
}
