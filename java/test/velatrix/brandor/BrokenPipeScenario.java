package velatrix.brandor;

import java.io.IOException;

/**
 * Child-process scenario of BrokenPipeTest: waits until the parent has closed the reading end of
 * its standard output, then creates, steps and disposes charts, all of which log.
 */
public final class BrokenPipeScenario {
    private BrokenPipeScenario() {}

    public static void main(String[] args) throws IOException {
        if (System.in.read() < 0) throw new IOException("parent gave no go-ahead");
        Natives.load();
        long first = Brandor3D.initialize(0.0, -9.81, 0.0, 0.1);
        long second = Brandor3D.initialize(0.0, -3.7, 0.0, 0.1);
        if (first == 0L || second == 0L || first == second) throw new IllegalStateException("bad handles");
        Brandor3D.step(first, 0.05);
        Brandor3D.dispose(second);
        Brandor3D.dispose(first);
        long again = Brandor3D.initialize(0.0, -9.81, 0.0, 0.1);
        Brandor3D.dispose(again);
        System.err.println("broken-pipe scenario: 3 charts created");
    }
}
