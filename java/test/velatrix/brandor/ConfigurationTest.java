package velatrix.brandor;

import static velatrix.brandor.Natives.assertPanics;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The three configuration calls once the physics state exists: what they accept and refuse. */
class ConfigurationTest {
    private static long chart;

    @BeforeAll
    static void createState() {
        Natives.load();
        chart = Brandor3D.initialize(0.0, -9.81, 0.0, 0.1);
    }

    @AfterAll
    static void disposeChart() {
        Brandor3D.dispose(chart);
    }

    @Test
    void acceptedValuesTakeEffectWithoutComplaint() {
        Brandor3D.configSolverIterations(8, 2, 1);
        Brandor3D.configSolverIterations(0, 0, 0);
        Brandor3D.configMinIslandSize(0);
        Brandor3D.configMinIslandSize(Integer.MAX_VALUE);
        Brandor3D.configFrequencyAndDamping(30.0, 5.0);
        Brandor3D.configFrequencyAndDamping(0.0, 1.0);
        Brandor3D.configFrequencyAndDamping(1.0e6, 1e-3);
        Brandor3D.step(chart, 0.05);
        Brandor3D.configSolverIterations(4, 1, 1);
        Brandor3D.configMinIslandSize(128);
    }

    @Test
    void negativeIterationCountsAreRefused() {
        assertPanics("solver iterations must not be negative", () -> Brandor3D.configSolverIterations(-1, 1, 1));
        assertPanics("PGS iterations must not be negative", () -> Brandor3D.configSolverIterations(4, -1, 1));
        assertPanics("stabilization iterations must not be negative",
                     () -> Brandor3D.configSolverIterations(4, 1, Integer.MIN_VALUE));
        assertPanics("minimum island size must not be negative", () -> Brandor3D.configMinIslandSize(-128));
        Brandor3D.step(chart, 0.05);
    }

    @Test
    void unusableContactSoftnessIsRefused() {
        String frequency = "contact frequency must be finite and not negative";
        String ratio = "contact damping ratio must be finite and greater than zero";
        assertPanics(frequency, () -> Brandor3D.configFrequencyAndDamping(-1.0, 5.0));
        assertPanics(frequency, () -> Brandor3D.configFrequencyAndDamping(Double.NaN, 5.0));
        assertPanics(frequency, () -> Brandor3D.configFrequencyAndDamping(Double.POSITIVE_INFINITY, 5.0));
        assertPanics(frequency, () -> Brandor3D.configFrequencyAndDamping(1e40, 5.0));
        assertPanics(ratio, () -> Brandor3D.configFrequencyAndDamping(30.0, 0.0));
        assertPanics(ratio, () -> Brandor3D.configFrequencyAndDamping(30.0, -0.0));
        assertPanics(ratio, () -> Brandor3D.configFrequencyAndDamping(30.0, -5.0));
        assertPanics(ratio, () -> Brandor3D.configFrequencyAndDamping(30.0, Double.NaN));
        assertPanics(ratio, () -> Brandor3D.configFrequencyAndDamping(30.0, Double.NEGATIVE_INFINITY));
        assertPanics(ratio, () -> Brandor3D.configFrequencyAndDamping(30.0, 1e-300 /* 0 as a float */));
        // Finite, but beyond the ranges in which the contact softness stays finite.
        assertPanics("contact frequency must be at most 1e6 Hz", () -> Brandor3D.configFrequencyAndDamping(1e38, 5.0));
        assertPanics("contact damping ratio must be within 0.001 and 1e6",
                     () -> Brandor3D.configFrequencyAndDamping(30.0, 1e-30));
        // The refusals leave the physics-state lock usable.
        Brandor3D.configFrequencyAndDamping(30.0, 5.0);
        Brandor3D.step(chart, 0.05);
    }
}
