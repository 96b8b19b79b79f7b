package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import org.junit.jupiter.api.Test;

/**
 * The host classes declare exactly the native methods the library implements, with the JNI
 * descriptors the library's entry points are written against. A mismatch would only show as an
 * UnsatisfiedLinkError or a corrupted call at run time.
 */
class HostInterfaceTest {
    /** Method name and JNI descriptor of every native method of Brandor3D. */
    private static final String[][] BRANDOR_3D = {
        {"initialize", "(DDDD)J"},
        {"dispose", "(J)V"},
        {"step", "(JD)V"},
        {"stepChartOnly", "(J)V"},
        {"tick", "(J)V"},
        {"configFrequencyAndDamping", "(DD)V"},
        {"configSolverIterations", "(III)V"},
        {"configMinIslandSize", "(I)V"},
        {"createBox", "(JI[DDDDD)V"},
        {"removeBox", "(JI)V"},
        {"getPose", "(JI[D)V"},
        {"getLinearVelocity", "(JI[D)V"},
        {"getAngularVelocity", "(JI[D)V"},
        {"applyForce", "(JIZDDDDDD)V"},
        {"applyForceAndTorque", "(JIZDDDDDD)V"},
        {"addLinearAngularVelocities", "(JIZDDDDDD)V"},
        {"teleportObject", "(JIDDDDDDD)V"},
        {"wakeUpObject", "(JI)V"},
        {"setCenterOfMass", "(JIDDD)V"},
        {"setMassProperties", "(JI[D[DD)V"},
        {"newVoxelCollider", "(ZLjava/lang/Object;ZDDD)I"},
        {"addVoxelColliderBox", "(I[D)V"},
        {"clearVoxelColliderBoxes", "(I)V"},
        {"clearCollisions", "(J)[D"},
        {"createSubLevel", "(JI[D)V"},
        {"removeSubLevel", "(JI)V"},
        {"setLocalBounds", "(JIIIIIII)V"},
        {"createKinematicContraption", "(JII)V"},
        {"addKinematicContraptionChunkSection", "(JIIII[I)V"},
        {"setKinematicContraptionTransform", "(JI[D[D[D)V"},
        {"removeKinematicContraption", "(JI)V"},
        {"addChunk", "(JIII[IZI)V"},
        {"changeBlock", "(JIIII)V"},
        {"removeChunk", "(JIIIZ)V"},
        {"createRope", "(J[DIDD)J"},
        {"addRopePointAtStart", "(JJDDD)V"},
        {"removeRopePointAtStart", "(JJ)V"},
        {"removeRope", "(JJ)V"},
        {"setRopeFirstSegmentLength", "(JJD)V"},
        {"setRopeAttachment", "(JJIZDDD)V"},
        {"queryRope", "(JJ)[D"},
        {"wakeUpRope", "(JJ)V"},
        {"addFixedConstraint", "(JIIDDDDDDDDDD)J"},
        {"addFreeConstraint", "(JIIDDDDDDDDDD)J"},
        {"addRotaryConstraint", "(JIIDDDDDDDDDDDD)J"},
        {"addGenericConstraint", "(JIIIDDDDDDDDDDDDDD)J"},
        {"removeConstraint", "(JJ)V"},
        {"isConstraintValid", "(JJ)Z"},
        {"lockConstraintAxes", "(JJI)V"},
        {"setConstraintLimit", "(JJIDD)V"},
        {"setConstraintMotor", "(JJIDDDZD)V"},
        {"setConstraintFrame", "(JJIDDDDDDD)V"},
        {"setConstraintContactsEnabled", "(JJZ)V"},
        {"getConstraintImpulses", "(JJ[D)V"},
    };

    /** Method name and JNI descriptor of every native method of BrandorExt. */
    private static final String[][] BRANDOR_EXT = {
        {"setRopePortalPrefix", "(JJZZDDDDDDD)V"},
        {"overstretchedRopes", "(JD)[J"},
        {"ropesAttachedToCorvelBody", "(JI)[J"},
        {"remapRope", "(JJJDDDDDDD)V"},
        {"createPortalRim", "(JDDDD)I"},
        {"setPortalRimTransform", "(JIDDDDDDD)V"},
        {"removePortalRim", "(JI)V"},
        {"setBodyPairExclusion", "(JIIZ)V"},
        {"setClipRegions", "(JI[D)V"},
        {"setImageClipRegions", "(JIJ[D)V"},
        {"setAnchoredClipRegions", "(JIJI[D)V"},
        {"createImageCollider", "(JIDDDDDDD)J"},
        {"removeImageCollider", "(JIJ)V"},
        {"setImagePrefix", "(JJDDDDDDD)V"},
        {"setImageAnchor", "(JJIIDDDDDDD)V"},
        {"setParentFrame", "(JII)Z"},
        {"connectedCorvelBodyIds", "(JIZ)[I"},
        {"setBodyDormant", "(JIZ)V"},
    };

    @Test
    void brandor3dDeclaresEveryNativeWithItsDescriptor() {
        assertEquals(54, BRANDOR_3D.length);
        assertNatives(Brandor3D.class, BRANDOR_3D);
    }

    @Test
    void brandorExtDeclaresEveryNativeWithItsDescriptor() {
        assertEquals(18, BRANDOR_EXT.length);
        assertNatives(BrandorExt.class, BRANDOR_EXT);
    }

    @Test
    void descriptorsAreWrittenAsTheJvmSpellsThem() {
        assertEquals("(ZLjava/lang/Object;ZDDD)I", descriptor(method(Brandor3D.class, "newVoxelCollider")));
        assertEquals("(JIZ)[I", descriptor(method(BrandorExt.class, "connectedCorvelBodyIds")));
    }

    private static void assertNatives(Class<?> host, String[][] expected) {
        Map<String, String> wanted = new TreeMap<>();
        for (String[] row : expected) {
            assertEquals(null, wanted.put(row[0], row[1]), "listed twice: " + row[0]);
        }
        Map<String, String> declared = new TreeMap<>();
        List<String> problems = new ArrayList<>();
        for (Method m : host.getDeclaredMethods()) {
            int mod = m.getModifiers();
            if (!Modifier.isNative(mod)) continue;
            if (!Modifier.isPublic(mod) || !Modifier.isStatic(mod)) problems.add(m.getName() + " is not public static");
            if (declared.put(m.getName(), descriptor(m)) != null) problems.add(m.getName() + " is overloaded");
        }
        assertTrue(problems.isEmpty(), problems.toString());
        assertEquals(wanted, declared);
    }

    private static Method method(Class<?> host, String name) {
        return Arrays.stream(host.getDeclaredMethods()).filter(m -> m.getName().equals(name)).findFirst().orElseThrow();
    }

    /** The JNI descriptor of a method, e.g. "(JI[D)V". */
    static String descriptor(Method m) {
        StringBuilder text = new StringBuilder("(");
        for (Class<?> p : m.getParameterTypes()) text.append(typeDescriptor(p));
        return text.append(')').append(typeDescriptor(m.getReturnType())).toString();
    }

    private static String typeDescriptor(Class<?> type) {
        if (type.isArray()) return type.getName().replace('.', '/');
        if (type == void.class) return "V";
        if (type == boolean.class) return "Z";
        if (type == byte.class) return "B";
        if (type == char.class) return "C";
        if (type == short.class) return "S";
        if (type == int.class) return "I";
        if (type == long.class) return "J";
        if (type == float.class) return "F";
        if (type == double.class) return "D";
        return "L" + type.getName().replace('.', '/') + ";";
    }
}
