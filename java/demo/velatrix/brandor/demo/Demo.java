package velatrix.brandor.demo;

import velatrix.brandor.Brandor3D;

/**
 * A small host: loads the library, creates two charts of one world, steps them and disposes them.
 * The library's own log lines appear on standard output between the demo's lines.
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

        double dt = 1.0 / 20.0;
        int steps = 10;
        for (int i = 1; i <= steps; i++) {
            Brandor3D.step(overworld, dt);
            Brandor3D.step(moon, dt);
        }
        System.out.printf("demo: stepped both charts %d times by %.3f s (%.2f s of simulated time)%n", steps, dt,
                          steps * dt);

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
