package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.function.Executable;

/** Loads the built library as the host does and checks the library's exceptions. */
final class Natives {
    private Natives() {}

    private static boolean loaded;

    /** Loads the library named by the system property brandor.library, once per JVM. */
    static synchronized void load() {
        if (loaded) return;
        String path = System.getProperty("brandor.library");
        if (path == null) throw new IllegalStateException("run with -Dbrandor.library=<path of libvlx_brandor>");
        System.load(java.nio.file.Path.of(path).toAbsolutePath().toString());
        loaded = true;
    }

    /** Asserts that {@code call} throws exactly RuntimeException "Brandor native panic: {text}". */
    static void assertPanics(String text, Executable call) {
        RuntimeException thrown = assertThrows(RuntimeException.class, call);
        assertEquals(RuntimeException.class, thrown.getClass());
        assertEquals("Brandor native panic: " + text, thrown.getMessage());
    }
}
