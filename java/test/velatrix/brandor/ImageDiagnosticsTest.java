package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/** The image-collider lines on standard error, read from a child JVM that runs ImageDiagnosticsScenario. */
class ImageDiagnosticsTest {
    @Test
    void standardErrorNamesEveryMissAndEveryImage() throws Exception {
        ChildJvm.Result result = ChildJvm.run(ImageDiagnosticsScenario.class);
        ChildJvm.assertExitedCleanly(result);
        assertEquals("[nuv-natives] createImageCollider MISS: body 7 unknown\n"
                     + "[nuv-natives] createImageCollider MISS: body 1234 unknown\n"
                     + "[nuv-natives] image collider created: body 3 chart 0 shift (1.0,-2.5,3.8)\n"
                     + "[nuv-natives] image collider created: body 3 chart 1 shift (-0.0,100.0,0.7)\n"
                     + "[nuv-natives] createImageCollider MISS: body 7 unknown\n"
                     + "image scenario finished\n",
                     result.stderr());
    }
}
