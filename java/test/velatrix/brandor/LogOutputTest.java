package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * What a host's console shows: the library's log lines on standard output and its one-time
 * warning on standard error, read from a child JVM that runs LogScenario.
 */
class LogOutputTest {
    private static final String ESC = "\u001b";
    /** "[timestamp] [ESC[32mINFOESC[0m] (target) message": the exact shape of an Info line. */
    private static final Pattern INFO_LINE = Pattern.compile(
        "\\[(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(?:\\.\\d{9})?Z)\\] \\[" + Pattern.quote(ESC + "[32mINFO" + ESC + "[0m")
        + "\\] \\((vlx_brandor)\\) (.*)");
    private static final String WARNING = "[nuv-natives] WARNING: chart id 16 exceeds 16 group bits; charts 16 apart "
                                          + "share a collision-group bit and are no longer isolated\n";

    private static ChildJvm.Result result;
    private static Instant started;
    private static Instant finished;

    @BeforeAll
    static void runScenario() throws Exception {
        started = Instant.now().truncatedTo(ChronoUnit.SECONDS);
        result = ChildJvm.run(LogScenario.class);
        finished = Instant.now();
        ChildJvm.assertExitedCleanly(result);
    }

    private static List<String> expectedMessages() {
        List<String> messages = new ArrayList<>();
        messages.add("NUV atlas: world created");
        messages.add("Brandor scene initialized (atlas chart 0)");
        messages.add("Brandor scene initialized (atlas chart 1)");
        messages.add("Brandor scene initialized (atlas chart 2)");
        messages.add("NUV atlas: chart gravity Vec3(0.0, -3.7, 0.0) differs from world gravity Vec3(0.0, -9.81, 0.0) "
                     + "\u2014 the world steps with the FIRST chart's gravity (assert-uniform, spec v3 \u00a75)");
        messages.add("Brandor scene initialized (atlas chart 3)");
        messages.add("NUV atlas: world created");
        for (int i = 0; i <= 17; i++) messages.add("Brandor scene initialized (atlas chart " + i + ")");
        return messages;
    }

    @Test
    void standardOutputHoldsExactlyTheLogLines() {
        String out = result.stdout();
        assertTrue(out.endsWith("\n"), "every line ends with a line feed");
        String[] lines = out.substring(0, out.length() - 1).split("\n", -1);
        List<String> messages = new ArrayList<>();
        for (String line : lines) {
            Matcher m = INFO_LINE.matcher(line);
            assertTrue(m.matches(), "not a log line: " + line.replace(ESC, "ESC"));
            messages.add(m.group(3));
        }
        assertEquals(expectedMessages(), messages);
    }

    @Test
    void levelNamesCarryTheirColourEscapes() {
        String first = result.stdout().substring(0, result.stdout().indexOf('\n') + 1);
        int close = first.indexOf("] ");
        assertEquals("[\u001b[32mINFO\u001b[0m] (vlx_brandor) NUV atlas: world created\n", first.substring(close + 2));
    }

    @Test
    void timestampsAreTheCurrentUtcTime() {
        for (String line : result.stdout().split("\n")) {
            Matcher m = INFO_LINE.matcher(line);
            assertTrue(m.matches(), line);
            Instant stamp = Instant.parse(m.group(1));
            assertFalse(stamp.isBefore(started), "stamp " + stamp + " before the run began at " + started);
            assertFalse(stamp.isAfter(finished), "stamp " + stamp + " after the run ended at " + finished);
        }
    }

    @Test
    void chartSixteenWarnsOnceOnStandardError() {
        String err = result.stderr();
        int at = err.indexOf(WARNING);
        assertTrue(at >= 0, "missing warning in:\n" + err);
        assertEquals(-1, err.indexOf("[nuv-natives]", at + 1), "warned more than once:\n" + err);
        assertEquals(at, err.indexOf("[nuv-natives]"), "another diagnostic before the warning:\n" + err);
        assertTrue(err.contains("log scenario finished"), err);
    }
}
