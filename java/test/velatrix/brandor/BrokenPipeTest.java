package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.OutputStream;
import org.junit.jupiter.api.Test;

/** A host whose standard output is a pipe nobody reads any more still runs: lost log lines are no failure. */
class BrokenPipeTest {
    @Test
    void initializeSucceedsWithStandardOutputClosedAtTheReadingEnd() throws Exception {
        File err = File.createTempFile("brandor-child", ".err");
        try {
            Process child = new ProcessBuilder(ChildJvm.command(BrokenPipeScenario.class))
                .redirectOutput(ProcessBuilder.Redirect.PIPE)
                .redirectError(err)
                .start();
            // Close our end of the child's standard output before it writes anything, then let it go.
            child.getInputStream().close();
            try (OutputStream go = child.getOutputStream()) {
                go.write('\n');
            }
            int code = ChildJvm.waitFor(child);
            String stderr = ChildJvm.read(err);
            assertEquals(0, code, stderr);
            assertTrue(stderr.contains("broken-pipe scenario: 3 charts created"), stderr);
            assertFalse(stderr.contains("could not be written"), stderr);
        } finally {
            err.delete();
        }
    }
}
