package velatrix.brandor;

/**
 * The native methods of the physics library {@code libvlx_brandor}: chart lifecycle, stepping and
 * configuration, bodies, voxel levels, ropes and constraints.
 *
 * <p>The class does not load the library; the host does, with {@code System.load} or
 * {@code System.loadLibrary}, before the first call. A scene handle names one chart from
 * {@link #initialize} until {@link #dispose}; 0 means none. Every failure reaches the caller as a
 * {@link RuntimeException} whose message begins with "Brandor native panic: ". Poses are seven
 * doubles x, y, z, qx, qy, qz, qw.
 */
public final class Brandor3D {
    private Brandor3D() {}

    // ---- World lifecycle, stepping and configuration ----

    /** Creates a chart in the shared world and returns its scene handle. Gravity in m/s². */
    public static native long initialize(double gravityX, double gravityY, double gravityZ, double bodyDamping);

    /** Releases a chart; its bodies, ropes and constraints stay in the shared world. */
    public static native void dispose(long scene);

    /** Advances the shared world by {@code timeStep} seconds. */
    public static native void step(long scene, double timeStep);

    /** Runs only the rope and constraint upkeep of a chart. */
    public static native void stepChartOnly(long scene);

    /** Clears the chart's sub-level forces and adds buoyancy and drag; call after {@link #step}. */
    public static native void tick(long scene);

    /** Sets the contact softness of every chart: natural frequency (Hz) and damping ratio. */
    public static native void configFrequencyAndDamping(double frequency, double dampingRatio);

    /** Sets the solver, internal PGS and internal stabilization iteration counts of every chart. */
    public static native void configSolverIterations(int solverIterations, int pgsIterations,
                                                     int stabilizationIterations);

    /** Sets the minimum island size of every chart. */
    public static native void configMinIslandSize(int minIslandSize);

    // ---- Bodies ----

    public static native void createBox(long scene, int id, double[] pose, double halfExtentX, double halfExtentY,
                                        double halfExtentZ, double mass);

    public static native void removeBox(long scene, int id);

    public static native void getPose(long scene, int id, double[] out);

    public static native void getLinearVelocity(long scene, int id, double[] out);

    public static native void getAngularVelocity(long scene, int id, double[] out);

    public static native void applyForce(long scene, int id, boolean wake, double pointX, double pointY,
                                         double pointZ, double forceX, double forceY, double forceZ);

    public static native void applyForceAndTorque(long scene, int id, boolean wake, double forceX, double forceY,
                                                  double forceZ, double torqueX, double torqueY, double torqueZ);

    public static native void addLinearAngularVelocities(long scene, int id, boolean wake, double linearX,
                                                         double linearY, double linearZ, double angularX,
                                                         double angularY, double angularZ);

    public static native void teleportObject(long scene, int id, double x, double y, double z, double qx, double qy,
                                             double qz, double qw);

    public static native void wakeUpObject(long scene, int id);

    public static native void setCenterOfMass(long scene, int id, double x, double y, double z);

    public static native void setMassProperties(long scene, int id, double[] centerOfMass, double[] inertia,
                                                double mass);

    // ---- Voxel colliders ----

    public static native int newVoxelCollider(boolean isFluid, Object callback, boolean perPosition, double friction,
                                              double buoyancy, double restitution);

    public static native void addVoxelColliderBox(int index, double[] box);

    public static native void clearVoxelColliderBoxes(int index);

    // ---- Collision reports ----

    public static native double[] clearCollisions(long scene);

    // ---- Sub-levels and kinematic contraptions ----

    public static native void createSubLevel(long scene, int id, double[] pose);

    public static native void removeSubLevel(long scene, int id);

    public static native void setLocalBounds(long scene, int id, int minX, int minY, int minZ, int maxX, int maxY,
                                             int maxZ);

    public static native void createKinematicContraption(long scene, int parent, int id);

    public static native void addKinematicContraptionChunkSection(long scene, int id, int sectionX, int sectionY,
                                                                  int sectionZ, int[] blocks);

    public static native void setKinematicContraptionTransform(long scene, int id, double[] origin, double[] pose,
                                                               double[] velocity);

    public static native void removeKinematicContraption(long scene, int id);

    // ---- Chunks and blocks ----

    public static native void addChunk(long scene, int sectionX, int sectionY, int sectionZ, int[] blocks,
                                       boolean chartOctree, int subLevel);

    public static native void changeBlock(long scene, int x, int y, int z, int entry);

    public static native void removeChunk(long scene, int sectionX, int sectionY, int sectionZ, boolean clearOctree);

    // ---- Ropes ----

    public static native long createRope(long scene, double[] points, int count, double halfSize,
                                         double firstSegmentLength);

    public static native void addRopePointAtStart(long scene, long ropeId, double x, double y, double z);

    public static native void removeRopePointAtStart(long scene, long ropeId);

    public static native void removeRope(long scene, long ropeId);

    public static native void setRopeFirstSegmentLength(long scene, long ropeId, double length);

    public static native void setRopeAttachment(long scene, long ropeId, int bodyId, boolean atEnd, double anchorX,
                                                double anchorY, double anchorZ);

    public static native double[] queryRope(long scene, long ropeId);

    public static native void wakeUpRope(long scene, long ropeId);

    // ---- Constraints ----

    public static native long addFixedConstraint(long scene, int idA, int idB, double anchorAX, double anchorAY,
                                                 double anchorAZ, double anchorBX, double anchorBY, double anchorBZ,
                                                 double qx, double qy, double qz, double qw);

    public static native long addFreeConstraint(long scene, int idA, int idB, double anchorAX, double anchorAY,
                                                double anchorAZ, double anchorBX, double anchorBY, double anchorBZ,
                                                double qx, double qy, double qz, double qw);

    public static native long addRotaryConstraint(long scene, int idA, int idB, double anchorAX, double anchorAY,
                                                  double anchorAZ, double anchorBX, double anchorBY, double anchorBZ,
                                                  double axisAX, double axisAY, double axisAZ, double axisBX,
                                                  double axisBY, double axisBZ);

    public static native long addGenericConstraint(long scene, int idA, int idB, int lockedAxes, double anchorAX,
                                                   double anchorAY, double anchorAZ, double rotationAX,
                                                   double rotationAY, double rotationAZ, double rotationAW,
                                                   double anchorBX, double anchorBY, double anchorBZ,
                                                   double rotationBX, double rotationBY, double rotationBZ,
                                                   double rotationBW);

    public static native void removeConstraint(long scene, long constraintId);

    public static native boolean isConstraintValid(long scene, long constraintId);

    public static native void lockConstraintAxes(long scene, long constraintId, int mask);

    public static native void setConstraintLimit(long scene, long constraintId, int axis, double min, double max);

    public static native void setConstraintMotor(long scene, long constraintId, int axis, double targetPosition,
                                                 double stiffness, double damping, boolean hasMaxForce,
                                                 double maxForce);

    public static native void setConstraintFrame(long scene, long constraintId, int side, double anchorX,
                                                 double anchorY, double anchorZ, double qx, double qy, double qz,
                                                 double qw);

    public static native void setConstraintContactsEnabled(long scene, long constraintId, boolean enabled);

    public static native void getConstraintImpulses(long scene, long constraintId, double[] out);
}
