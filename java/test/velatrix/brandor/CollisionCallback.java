package velatrix.brandor;

import java.util.ArrayList;
import java.util.List;

/**
 * A host callback object as the host registers it with a block kind: it answers every contact with
 * the same surface velocity and drop request, and remembers what it was asked. The library calls it
 * from the thread that is inside step.
 */
public class CollisionCallback {
    /** The arguments of one onCollision call, in the order the library passes them. */
    public record Contact(int x, int y, int z, int otherX, int otherY, int otherZ, double pointX, double pointY,
                          double pointZ, double impactSpeed, boolean otherIsBlock) {}

    private final double[] answer;
    private final List<Contact> contacts = new ArrayList<>();

    /** Answers with surface velocity (vx, vy, vz) in m/s and the drop request {@code drop}. */
    public CollisionCallback(double vx, double vy, double vz, double drop) {
        answer = new double[] {vx, vy, vz, drop};
    }

    /**
     * The host callback: this block, the other block (zeros when the other side is not a block), the
     * contact point in block coordinates, the impact speed (m/s) and whether the other side is a block.
     */
    public double[] onCollision(int x, int y, int z, int otherX, int otherY, int otherZ, double pointX, double pointY,
                                double pointZ, double impactSpeed, boolean otherIsBlock) {
        contacts.add(new Contact(x, y, z, otherX, otherY, otherZ, pointX, pointY, pointZ, impactSpeed, otherIsBlock));
        return answer.clone();
    }

    /** The contacts asked about so far, oldest first. */
    public List<Contact> contacts() {
        return List.copyOf(contacts);
    }
}
