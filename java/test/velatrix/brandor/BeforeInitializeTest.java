package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static velatrix.brandor.Natives.assertPanics;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * A process that has not called initialize: the physics state does not exist yet. No test of this
 * class may call initialize, since the state then lives until the JVM ends.
 */
class BeforeInitializeTest {
    @BeforeAll
    static void load() {
        Natives.load();
    }

    @Test
    void configurationNeedsThePhysicsState() {
        assertPanics("No physics state!", () -> Brandor3D.configFrequencyAndDamping(30.0, 5.0));
        assertPanics("No physics state!", () -> Brandor3D.configSolverIterations(4, 1, 1));
        assertPanics("No physics state!", () -> Brandor3D.configMinIslandSize(128));
    }

    @Test
    void theMissingStateIsReportedBeforeBadValues() {
        assertPanics("No physics state!", () -> Brandor3D.configFrequencyAndDamping(Double.NaN, 0.0));
        assertPanics("No physics state!", () -> Brandor3D.configSolverIterations(-1, -1, -1));
        assertPanics("No physics state!", () -> Brandor3D.configMinIslandSize(-1));
    }

    @Test
    void stepNeedsThePhysicsStateWhateverTheHandle() {
        assertPanics("No physics state!", () -> Brandor3D.step(0L, 0.05));
        assertPanics("No physics state!", () -> Brandor3D.step(0x7f00_1234_5678L, 0.05));
        assertPanics("No physics state!", () -> Brandor3D.step(0L, -1.0));
    }

    @Test
    void chartOnlyStepChecksItsHandle() {
        assertPanics("null scene handle", () -> Brandor3D.stepChartOnly(0L));
        assertPanics("invalid scene handle", () -> Brandor3D.stepChartOnly(0x7f00_1234_5678L));
    }

    @Test
    void disposeOfNoSceneDoesNothing() {
        assertDoesNotThrow(() -> Brandor3D.dispose(0L));
        assertDoesNotThrow(() -> Brandor3D.dispose(0x7f00_1234_5678L));
        assertDoesNotThrow(() -> Brandor3D.dispose(-1L));
    }

    @Test
    void aFailedCallLeavesTheNextOneWorking() {
        // Each call after a failure gets its own exception: nothing is left pending between calls.
        for (int i = 0; i < 3; i++) {
            assertPanics("No physics state!", () -> Brandor3D.configMinIslandSize(1));
            assertPanics("null scene handle", () -> Brandor3D.stepChartOnly(0L));
        }
    }
}
