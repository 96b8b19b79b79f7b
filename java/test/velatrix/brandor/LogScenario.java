package velatrix.brandor;

import java.util.ArrayList;
import java.util.List;

/**
 * Child-process scenario of LogOutputTest: a world's charts from creation to the world's end, then
 * a new world with enough charts to wrap the collision-group bits. It writes nothing itself to
 * standard output, so everything there is the library's.
 */
public final class LogScenario {
    private LogScenario() {}

    public static void main(String[] args) {
        Natives.load();
        double g = -9.81;
        long first = Brandor3D.initialize(0.0, g, 0.0, 0.1);      // builds the world: chart 0
        long second = Brandor3D.initialize(0.0, g, 0.0, 0.1);     // same world: chart 1
        // One float step away from the world's gravity is within the tolerance: no notice.
        double nearby = Math.nextUp((float) g);
        long third = Brandor3D.initialize(0.0, nearby, 0.0, 0.1); // chart 2
        long mars = Brandor3D.initialize(0.0, -3.7, 0.0, 0.1);    // notice, chart 3
        for (int i = 0; i < 3; i++) {
            for (long chart : new long[] {first, second, third, mars}) Brandor3D.step(chart, 0.05);
        }
        Brandor3D.dispose(mars);
        Brandor3D.dispose(third);
        Brandor3D.dispose(second);
        Brandor3D.dispose(first);

        // The last chart took the world with it: a new one starts again at chart 0.
        List<Long> charts = new ArrayList<>();
        for (int i = 0; i <= 17; i++) charts.add(Brandor3D.initialize(0.0, g, 0.0, 0.0));
        for (long chart : charts) Brandor3D.step(chart, 0.05);
        for (long chart : charts) Brandor3D.dispose(chart);
        System.err.println("log scenario finished");
    }
}
