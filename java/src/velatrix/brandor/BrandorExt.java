package velatrix.brandor;

/**
 * The native methods of {@code libvlx_brandor} for portals and rope extensions: portal rims, clip
 * regions, image colliders and their anchors, parent frames, rope remapping and portal prefixes,
 * over-stretched ropes, body-pair exclusion, dormancy and joint-connected body sets.
 *
 * <p>Like {@link Brandor3D}, the class does not load the library; every failure reaches the caller
 * as a {@link RuntimeException} whose message begins with "Brandor native panic: ".
 */
public final class BrandorExt {
    private BrandorExt() {}

    // ---- Ropes ----

    public static native void setRopePortalPrefix(long scene, long ropeId, boolean atEnd, boolean enable, double x,
                                                  double y, double z, double qx, double qy, double qz, double qw);

    public static native long[] overstretchedRopes(long scene, double ratio);

    public static native long[] ropesAttachedToCorvelBody(long scene, int bodyId);

    public static native void remapRope(long scene, long ropeId, long targetScene, double x, double y, double z,
                                        double qx, double qy, double qz, double qw);

    // ---- Portal rims, pair exclusion and clip regions ----

    public static native int createPortalRim(long scene, double a, double b, double c, double d);

    public static native void setPortalRimTransform(long scene, int rimId, double x, double y, double z, double qx,
                                                    double qy, double qz, double qw);

    public static native void removePortalRim(long scene, int rimId);

    public static native void setBodyPairExclusion(long scene, int a, int b, boolean exclude);

    public static native void setClipRegions(long scene, int bodyId, double[] regions);

    public static native void setImageClipRegions(long scene, int bodyId, long imageColliderId, double[] regions);

    public static native void setAnchoredClipRegions(long scene, int bodyId, long colliderId, int anchorBodyId,
                                                     double[] regions);

    // ---- Image colliders and parent frames ----

    public static native long createImageCollider(long scene, int bodyId, double shiftX, double shiftY,
                                                  double shiftZ, double qx, double qy, double qz, double qw);

    public static native void removeImageCollider(long scene, int bodyId, long imageColliderId);

    public static native void setImagePrefix(long scene, long imageColliderId, double x, double y, double z,
                                             double qx, double qy, double qz, double qw);

    public static native void setImageAnchor(long scene, long imageColliderId, int anchorBodyId, int mode,
                                             double shiftX, double shiftY, double shiftZ, double qx, double qy,
                                             double qz, double qw);

    public static native boolean setParentFrame(long scene, int bodyId, int frame);

    // ---- Dormancy and connected bodies ----

    public static native int[] connectedCorvelBodyIds(long scene, int bodyId, boolean rigidOnly);

    public static native void setBodyDormant(long scene, int bodyId, boolean dormant);
}
