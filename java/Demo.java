package velatrix.brandor.demo;

import velatrix.brandor.Brandor3D;

/**
 * A small host: loads the library, creates two charts of one world, drops a few boxes and prints
 * their fall, then disposes the charts. Then it makes a new world in zero gravity and collides two
 * boxes head-on. The library's own log lines appear on standard output between the demo's lines.
 */
public final class Demo {
    private Demo() {}

    public static void main(String[] args) {
        String library = System.getProperty("brandor.library");
        if (library == null) {
            System.err.println("usage: java -Dbrandor.library=<path of libvlx_brandor> velatrix.brandor.demo.Demo");
            System.exit(2);
        }
        library = java.nio.file.Path.of(library).toAbsolutePath().toString();
        System.load(library);
        System.out.println("demo: loaded " + library);

        long overworld = Brandor3D.initialize(0.0, -9.81, 0.0, 0.05);
        System.out.println("demo: chart 'overworld' has scene handle 0x" + Long.toHexString(overworld));
        long moon = Brandor3D.initialize(0.0, -1.62, 0.0, 0.05);
        System.out.println("demo: chart 'moon' has scene handle 0x" + Long.toHexString(moon)
                           + " and steps with the overworld's gravity, since both share one world");

        Brandor3D.configSolverIterations(8, 1, 1);
        System.out.println("demo: solver iterations set to 8 for every chart");

        // Three boxes of different sizes and masses, dropped from different heights. Nothing stops
        // them yet: they fall freely, all at the same rate whatever their mass.
        double[][] boxes = {
            // x, height, half extent, mass
            {0.0, 10.0, 0.5, 1.0},
            {3.0, 15.0, 0.25, 0.2},
            {6.0, 20.0, 1.0, 8.0},
        };
        for (int i = 0; i < boxes.length; i++) {
            double[] b = boxes[i];
            Brandor3D.createBox(overworld, i + 1, new double[] {b[0], b[1], 0.0, 0.0, 0.0, 0.0, 1.0}, b[2], b[2], b[2],
                                b[3]);
        }
        System.out.printf("demo: dropped %d boxes in the overworld%n", boxes.length);

        double dt = 1.0 / 20.0;
        int steps = 20;
        double[] pose = new double[7];
        double[] velocity = new double[3];
        for (int i = 1; i <= steps; i++) {
            // Both charts share one world: stepping it through one chart moves every body, so the
            // other chart only runs its own upkeep.
            Brandor3D.step(overworld, dt);
            Brandor3D.stepChartOnly(moon);
            if (i % 5 != 0) continue;
            StringBuilder line = new StringBuilder(String.format("demo: t = %.2f s", i * dt));
            for (int id = 1; id <= boxes.length; id++) {
                Brandor3D.getPose(overworld, id, pose);
                Brandor3D.getLinearVelocity(overworld, id, velocity);
                line.append(String.format("  box %d at height %7.3f m falling at %6.3f m/s", id, pose[1], -velocity[1]));
            }
            System.out.println(line);
        }
        System.out.printf("demo: stepped the shared world %d times by %.3f s (%.2f s of simulated time)%n", steps,
                          dt, steps * dt);

        // A box can be pushed, teleported and removed.
        Brandor3D.applyForce(overworld, 1, true, 0.0, 0.0, 0.0, 0.0, 20.0, 0.0);
        Brandor3D.getLinearVelocity(overworld, 1, velocity);
        System.out.printf("demo: an upward impulse of 20 N·s gives box 1 a vertical velocity of %.3f m/s%n", velocity[1]);
        Brandor3D.teleportObject(overworld, 2, 3.0, 15.0, 0.0, 0.0, 0.0, 0.0, 1.0);
        Brandor3D.getPose(overworld, 2, pose);
        System.out.printf("demo: box 2 teleported back to height %.3f m%n", pose[1]);
        Brandor3D.removeBox(overworld, 3);
        try {
            Brandor3D.removeBox(overworld, 3);
        } catch (RuntimeException expected) {
            System.out.println("demo: box 3 removed; removing it again fails: " + expected.getMessage());
        }

        try {
            Brandor3D.step(0L, dt);
        } catch (RuntimeException expected) {
            System.out.println("demo: stepping no chart fails as it should: " + expected.getMessage());
        }

        Brandor3D.dispose(moon);
        Brandor3D.dispose(overworld);
        System.out.println("demo: both charts disposed; the world went with the last of them");
        try {
            Brandor3D.step(overworld, dt);
        } catch (RuntimeException expected) {
            System.out.println("demo: the disposed handle is refused: " + expected.getMessage());
        }

        collideInZeroGravity();
    }

    /**
     * Two boxes meet head-on in a new world without gravity (there is no floor to rest on yet).
     * Boxes have restitution 0, so they leave together at the common velocity
     * (m1 u1 + m2 u2) / (m1 + m2), and their total momentum stays what it was.
     */
    private static void collideInZeroGravity() {
        long space = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        System.out.println("demo: chart 'space' has scene handle 0x" + Long.toHexString(space)
                           + " in a new world without gravity");
        // More velocity and stabilization passes than the default single one make the solver
        // converge, so the boxes do not drift apart after they meet.
        Brandor3D.configSolverIterations(4, 4, 4);
        System.out.println("demo: solver set to 4 substeps of 4 velocity and 4 stabilization passes");

        double[] masses = {3.0, 1.0};
        double[] halfExtents = {0.5, 0.25};
        double[] speeds = {1.0, -1.0};
        double gap = 0.5;
        Brandor3D.createBox(space, 1, new double[] {-halfExtents[0] - gap / 2, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
                            halfExtents[0], halfExtents[0], halfExtents[0], masses[0]);
        Brandor3D.createBox(space, 2, new double[] {halfExtents[1] + gap / 2, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
                            halfExtents[1], halfExtents[1], halfExtents[1], masses[1]);
        for (int id = 1; id <= 2; id++) {
            Brandor3D.addLinearAngularVelocities(space, id, true, speeds[id - 1], 0.0, 0.0, 0.0, 0.0, 0.0);
        }
        double before = masses[0] * speeds[0] + masses[1] * speeds[1];
        System.out.printf("demo: box 1 (%.1f kg) at %+.2f m/s and box 2 (%.1f kg) at %+.2f m/s approach along x,"
                          + " %.2f m apart; total momentum %.4f kg·m/s%n",
                          masses[0], speeds[0], masses[1], speeds[1], gap, before);

        double dt = 1.0 / 60.0;
        int steps = 60;
        double[] pose1 = new double[7];
        double[] pose2 = new double[7];
        double[] velocity1 = new double[3];
        double[] velocity2 = new double[3];
        for (int i = 1; i <= steps; i++) {
            Brandor3D.step(space, dt);
            if (i % 10 != 0) continue;
            Brandor3D.getPose(space, 1, pose1);
            Brandor3D.getPose(space, 2, pose2);
            Brandor3D.getLinearVelocity(space, 1, velocity1);
            Brandor3D.getLinearVelocity(space, 2, velocity2);
            double between = pose2[0] - pose1[0] - halfExtents[0] - halfExtents[1];
            System.out.printf("demo: t = %.2f s  box 1 at x = %+.3f m moving at %+.3f m/s  box 2 at x = %+.3f m"
                              + " moving at %+.3f m/s  gap %+.4f m%n",
                              i * dt, pose1[0], velocity1[0], pose2[0], velocity2[0], between);
        }
        double after = masses[0] * velocity1[0] + masses[1] * velocity2[0];
        System.out.printf("demo: total momentum after the collision %.4f kg·m/s; they part at %.5f m/s and move"
                          + " together at %.4f m/s, as (m1 u1 + m2 u2) / (m1 + m2) = %.4f m/s predicts%n",
                          after, velocity2[0] - velocity1[0], after / (masses[0] + masses[1]),
                          before / (masses[0] + masses[1]));

        Brandor3D.dispose(space);
        System.out.println("demo: chart 'space' disposed");
    }
}
