package velatrix.brandor.demo;

import velatrix.brandor.Brandor3D;

/**
 * A small host: loads the library, creates two charts of one world, drops a few boxes and prints
 * their fall, then disposes the charts. The library's own log lines appear on standard output
 * between the demo's lines.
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
    }
}
