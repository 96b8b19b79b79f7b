package velatrix.brandor;

/**
 * Child-process scenario of ImageDiagnosticsTest: image colliders asked for bodies without a level,
 * made through two charts, and refused for numbers that make no pose. It writes nothing itself to
 * standard error before its last line, so every earlier line there is the library's.
 */
public final class ImageDiagnosticsScenario {
    private ImageDiagnosticsScenario() {}

    public static void main(String[] args) {
        Natives.load();
        long first = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);    // chart 0
        long second = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);   // chart 1, same world
        Brandor3D.createBox(first, 7, new double[] {0, 0, 0, 0, 0, 0, 1}, 0.5, 0.5, 0.5, 1.0);
        Brandor3D.createSubLevel(first, 3, new double[] {10, 0, 0, 0, 0, 0, 1});
        Brandor3D.setLocalBounds(first, 3, 0, 0, 0, 1, 1, 1);
        Brandor3D.setCenterOfMass(first, 3, 1, 1, 1);

        check(BrandorExt.createImageCollider(first, 7, 0, 0, 0, 0, 0, 0, 1) == -1);
        check(BrandorExt.createImageCollider(first, 1234, 0, 0, 0, 0, 0, 0, 1) == -1);
        check(BrandorExt.createImageCollider(first, -4, 0, 0, 0, 0, 0, 0, 1) == -1);        // no line
        check(BrandorExt.createImageCollider(0, 3, 0, 0, 0, 0, 0, 0, 1) == -1);             // no line
        check(BrandorExt.createImageCollider(first, 3, 0, 0, 0, 0, 0, 0, 0) == -1);         // no line
        check(BrandorExt.createImageCollider(first, 3, 1.0, -2.5, 3.75, 0, 0, 0, 1) >= 0);
        check(BrandorExt.createImageCollider(second, 3, -0.04, 100, 0.66, 0, 1, 0, 0) >= 0);
        // The unknown line comes on every such call.
        check(BrandorExt.createImageCollider(second, 7, 0, 0, 0, 0, 0, 0, 1) == -1);
        Brandor3D.dispose(second);
        Brandor3D.dispose(first);
        System.err.println("image scenario finished");
    }

    private static void check(boolean condition) {
        if (!condition) throw new AssertionError("unexpected image-collider id");
    }
}
