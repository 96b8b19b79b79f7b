package velatrix.brandor.demo;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.Polygon;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.imageio.ImageIO;
import velatrix.brandor.Brandor3D;

/**
 * A small host: loads the library, creates two charts of one world, drops a few boxes and prints
 * their fall, then disposes the charts. Then it makes a new world in zero gravity and collides two
 * boxes head-on. Last, boxes and a small block structure (a sub-level) fall onto a floor of blocks
 * and come to rest; a side view of that fall at a few moments is written to {@code demo.png} (or the
 * path in the system property {@code brandor.demo.picture}). The library's own log lines appear on
 * standard output between the demo's lines.
 */
public final class Demo {
    private Demo() {}

    public static void main(String[] args) {
        String library = System.getProperty("brandor.library");
        if (library == null) {
            System.err.println("usage: java -Dbrandor.library=<path of libvlx_brandor> velatrix.brandor.demo.Demo");
            System.exit(2);
        }
        library = java.nio.file.Path.of(library).toAbsolutePath().toString();
        System.load(library);
        System.out.println("demo: loaded " + library);

        long overworld = Brandor3D.initialize(0.0, -9.81, 0.0, 0.05);
        System.out.println("demo: chart 'overworld' has scene handle 0x" + Long.toHexString(overworld));
        long moon = Brandor3D.initialize(0.0, -1.62, 0.0, 0.05);
        System.out.println("demo: chart 'moon' has scene handle 0x" + Long.toHexString(moon)
                           + " and steps with the overworld's gravity, since both share one world");

        Brandor3D.configSolverIterations(8, 1, 1);
        System.out.println("demo: solver iterations set to 8 for every chart");

        // Three boxes of different sizes and masses, dropped from different heights. Nothing stops
        // them yet: they fall freely, all at the same rate whatever their mass.
        double[][] boxes = {
            // x, height, half extent, mass
            {0.0, 10.0, 0.5, 1.0},
            {3.0, 15.0, 0.25, 0.2},
            {6.0, 20.0, 1.0, 8.0},
        };
        for (int i = 0; i < boxes.length; i++) {
            double[] b = boxes[i];
            Brandor3D.createBox(overworld, i + 1, new double[] {b[0], b[1], 0.0, 0.0, 0.0, 0.0, 1.0}, b[2], b[2], b[2],
                                b[3]);
        }
        System.out.printf("demo: dropped %d boxes in the overworld%n", boxes.length);

        double dt = 1.0 / 20.0;
        int steps = 20;
        double[] pose = new double[7];
        double[] velocity = new double[3];
        for (int i = 1; i <= steps; i++) {
            // Both charts share one world: stepping it through one chart moves every body, so the
            // other chart only runs its own upkeep.
            Brandor3D.step(overworld, dt);
            Brandor3D.stepChartOnly(moon);
            if (i % 5 != 0) continue;
            StringBuilder line = new StringBuilder(String.format("demo: t = %.2f s", i * dt));
            for (int id = 1; id <= boxes.length; id++) {
                Brandor3D.getPose(overworld, id, pose);
                Brandor3D.getLinearVelocity(overworld, id, velocity);
                line.append(String.format("  box %d at height %7.3f m falling at %6.3f m/s", id, pose[1], -velocity[1]));
            }
            System.out.println(line);
        }
        System.out.printf("demo: stepped the shared world %d times by %.3f s (%.2f s of simulated time)%n", steps,
                          dt, steps * dt);

        // A box can be pushed, teleported and removed.
        Brandor3D.applyForce(overworld, 1, true, 0.0, 0.0, 0.0, 0.0, 20.0, 0.0);
        Brandor3D.getLinearVelocity(overworld, 1, velocity);
        System.out.printf("demo: an upward impulse of 20 N·s gives box 1 a vertical velocity of %.3f m/s%n", velocity[1]);
        Brandor3D.teleportObject(overworld, 2, 3.0, 15.0, 0.0, 0.0, 0.0, 0.0, 1.0);
        Brandor3D.getPose(overworld, 2, pose);
        System.out.printf("demo: box 2 teleported back to height %.3f m%n", pose[1]);
        Brandor3D.removeBox(overworld, 3);
        try {
            Brandor3D.removeBox(overworld, 3);
        } catch (RuntimeException expected) {
            System.out.println("demo: box 3 removed; removing it again fails: " + expected.getMessage());
        }

        try {
            Brandor3D.step(0L, dt);
        } catch (RuntimeException expected) {
            System.out.println("demo: stepping no chart fails as it should: " + expected.getMessage());
        }

        Brandor3D.dispose(moon);
        Brandor3D.dispose(overworld);
        System.out.println("demo: both charts disposed; the world went with the last of them");
        try {
            Brandor3D.step(overworld, dt);
        } catch (RuntimeException expected) {
            System.out.println("demo: the disposed handle is refused: " + expected.getMessage());
        }

        collideInZeroGravity();
        fallOntoBlocks(System.getProperty("brandor.demo.picture", "demo.png"));
    }

    /**
     * Two boxes meet head-on in a new world without gravity.
     * Boxes have restitution 0, so they leave together at the common velocity
     * (m1 u1 + m2 u2) / (m1 + m2), and their total momentum stays what it was.
     */
    private static void collideInZeroGravity() {
        long space = Brandor3D.initialize(0.0, 0.0, 0.0, 0.0);
        System.out.println("demo: chart 'space' has scene handle 0x" + Long.toHexString(space)
                           + " in a new world without gravity");
        // More velocity and stabilization passes than the default single one make the solver
        // converge, so the boxes do not drift apart after they meet.
        Brandor3D.configSolverIterations(4, 4, 4);
        System.out.println("demo: solver set to 4 substeps of 4 velocity and 4 stabilization passes");

        double[] masses = {3.0, 1.0};
        double[] halfExtents = {0.5, 0.25};
        double[] speeds = {1.0, -1.0};
        double gap = 0.5;
        Brandor3D.createBox(space, 1, new double[] {-halfExtents[0] - gap / 2, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
                            halfExtents[0], halfExtents[0], halfExtents[0], masses[0]);
        Brandor3D.createBox(space, 2, new double[] {halfExtents[1] + gap / 2, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0},
                            halfExtents[1], halfExtents[1], halfExtents[1], masses[1]);
        for (int id = 1; id <= 2; id++) {
            Brandor3D.addLinearAngularVelocities(space, id, true, speeds[id - 1], 0.0, 0.0, 0.0, 0.0, 0.0);
        }
        double before = masses[0] * speeds[0] + masses[1] * speeds[1];
        System.out.printf("demo: box 1 (%.1f kg) at %+.2f m/s and box 2 (%.1f kg) at %+.2f m/s approach along x,"
                          + " %.2f m apart; total momentum %.4f kg·m/s%n",
                          masses[0], speeds[0], masses[1], speeds[1], gap, before);

        double dt = 1.0 / 60.0;
        int steps = 60;
        double[] pose1 = new double[7];
        double[] pose2 = new double[7];
        double[] velocity1 = new double[3];
        double[] velocity2 = new double[3];
        for (int i = 1; i <= steps; i++) {
            Brandor3D.step(space, dt);
            if (i % 10 != 0) continue;
            Brandor3D.getPose(space, 1, pose1);
            Brandor3D.getPose(space, 2, pose2);
            Brandor3D.getLinearVelocity(space, 1, velocity1);
            Brandor3D.getLinearVelocity(space, 2, velocity2);
            double between = pose2[0] - pose1[0] - halfExtents[0] - halfExtents[1];
            System.out.printf("demo: t = %.2f s  box 1 at x = %+.3f m moving at %+.3f m/s  box 2 at x = %+.3f m"
                              + " moving at %+.3f m/s  gap %+.4f m%n",
                              i * dt, pose1[0], velocity1[0], pose2[0], velocity2[0], between);
        }
        double after = masses[0] * velocity1[0] + masses[1] * velocity2[0];
        System.out.printf("demo: total momentum after the collision %.4f kg·m/s; they part at %.5f m/s and move"
                          + " together at %.4f m/s, as (m1 u1 + m2 u2) / (m1 + m2) = %.4f m/s predicts%n",
                          after, velocity2[0] - velocity1[0], after / (masses[0] + masses[1]),
                          before / (masses[0] + masses[1]));

        Brandor3D.dispose(space);
        System.out.println("demo: chart 'space' disposed");
    }

    // ---- Boxes and a sub-level on a floor of blocks ----

    /** The floor's blocks: x in [-FLOOR, FLOOR), z in [-2, 2), at y = -1, so its top is at y = 0. */
    private static final int FLOOR = 8;
    /** The sub-level's blocks are kept in this section of the chart, far from the floor. */
    private static final int LEVEL_SECTION_X = 10;
    /** The sub-level's blocks, relative to its lowest corner: an L of four blocks. */
    private static final int[][] LEVEL_BLOCKS = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}};
    /** Boxes: x, y, angle about z (degrees), half extent, mass. */
    private static final double[][] FALLING_BOXES = {
        {2.0, 2.0, 0.0, 0.5, 1.0}, {4.6, 4.0, 35.0, 0.35, 0.5}, {2.3, 4.5, 10.0, 0.5, 2.0},
    };
    /** The moments shown in the picture, seconds. */
    private static final double[] MOMENTS = {0.0, 0.6, 1.2, 4.0};

    /** What the picture shows of one moment: the outline of every body in the side view. */
    private record Moment(double time, List<double[][]> boxes, List<double[][]> levelBlocks) {}

    private static void fallOntoBlocks(String picture) {
        long chart = Brandor3D.initialize(0.0, -9.81, 0.0, 0.0);
        Brandor3D.configSolverIterations(4, 1, 1);
        int index = Brandor3D.newVoxelCollider(false, null, false, 1.0, 0.0, 0.0);
        Brandor3D.addVoxelColliderBox(index, new double[] {0, 0, 0, 1, 1, 1});
        int entry = (index + 1) << 16 | 3;
        for (int sx = -1; sx <= 0; sx++) {
            for (int sz = -1; sz <= 0; sz++) {
                int[] blocks = new int[4096];
                for (int x = 0; x < 16; x++) {
                    for (int z = 0; z < 16; z++) {
                        int bx = sx * 16 + x;
                        int bz = sz * 16 + z;
                        if (bx >= -FLOOR && bx < FLOOR && bz >= -2 && bz < 2) blocks[x | z << 4 | 15 << 8] = entry;
                    }
                }
                Brandor3D.addChunk(chart, sx, -1, sz, blocks, true, -1);
            }
        }
        System.out.printf("demo: chart 'blocks' has a floor of %d blocks, its top at y = 0%n", 2 * FLOOR * 4);

        // The sub-level: its blocks in the chart, its centre of mass, its bounds and its mass.
        int[] levelSection = new int[4096];
        double[] centre = new double[3];
        for (int[] b : LEVEL_BLOCKS) {
            levelSection[b[0] | b[2] << 4 | b[1] << 8] = entry;
            for (int k = 0; k < 3; k++) centre[k] += (b[k] + 0.5) / LEVEL_BLOCKS.length;
        }
        int bx = LEVEL_SECTION_X * 16;
        Brandor3D.addChunk(chart, LEVEL_SECTION_X, 0, 0, levelSection, false, -1);
        double[] levelPose = rotationZ(-3.0, 3.0, 20.0);
        Brandor3D.createSubLevel(chart, 100, levelPose);
        double[] origin = {bx + centre[0], centre[1], centre[2]};
        Brandor3D.setCenterOfMass(chart, 100, origin[0], origin[1], origin[2]);
        Brandor3D.setLocalBounds(chart, 100, bx, 0, 0, bx + 2, 1, 0);
        double mass = LEVEL_BLOCKS.length;
        Brandor3D.setMassProperties(chart, 100, new double[3], new double[] {1.2, 0, 0, 0, 2.8, 0, 0, 0, 3.4}, mass);
        for (int i = 0; i < FALLING_BOXES.length; i++) {
            double[] b = FALLING_BOXES[i];
            Brandor3D.createBox(chart, i + 1, rotationZ(b[0], b[1], b[2]), b[3], b[3], b[3], b[4]);
        }
        System.out.printf("demo: dropped %d boxes and a sub-level of %d blocks onto it%n", FALLING_BOXES.length,
                          LEVEL_BLOCKS.length);

        double dt = 1.0 / 60.0;
        int steps = (int) Math.round(MOMENTS[MOMENTS.length - 1] / dt);
        List<Moment> moments = new ArrayList<>();
        moments.add(snapshot(chart, 0.0, origin));
        int next = 1;
        for (int i = 1; i <= steps; i++) {
            Brandor3D.step(chart, dt);
            double t = i * dt;
            if (next < MOMENTS.length && t >= MOMENTS[next] - 1e-9) {
                moments.add(snapshot(chart, t, origin));
                next++;
                StringBuilder line = new StringBuilder(String.format("demo: t = %.2f s", t));
                double[] pose = new double[7];
                for (int id = 1; id <= FALLING_BOXES.length; id++) {
                    Brandor3D.getPose(chart, id, pose);
                    line.append(String.format("  box %d at height %.3f m", id, pose[1]));
                }
                Brandor3D.getPose(chart, 100, pose);
                line.append(String.format("  sub-level at height %.3f m", pose[1]));
                System.out.println(line);
            }
        }
        double[] velocity = new double[3];
        double fastest = 0.0;
        for (int id : new int[] {1, 2, 3, 100}) {
            Brandor3D.getLinearVelocity(chart, id, velocity);
            fastest = Math.max(fastest, Math.sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1]
                                                  + velocity[2] * velocity[2]));
        }
        System.out.printf("demo: after %.1f s everything rests on the blocks; the fastest body moves at %.4f m/s%n",
                          steps * dt, fastest);
        Brandor3D.dispose(chart);

        try {
            File file = new File(picture);
            draw(moments, file);
            System.out.println("demo: wrote the side view of the fall to " + file.getPath());
        } catch (IOException | RuntimeException failure) {
            System.out.println("demo: could not write the picture: " + failure);
        }
    }

    /** A pose at (x, y, 0) turned by {@code degrees} about z. */
    private static double[] rotationZ(double x, double y, double degrees) {
        double half = Math.toRadians(degrees) / 2.0;
        return new double[] {x, y, 0.0, 0.0, 0.0, Math.sin(half), Math.cos(half)};
    }

    /** The side view (x, y) of every body of the fall at time t. */
    private static Moment snapshot(long chart, double time, double[] origin) {
        double[] pose = new double[7];
        List<double[][]> boxes = new ArrayList<>();
        for (int id = 1; id <= FALLING_BOXES.length; id++) {
            Brandor3D.getPose(chart, id, pose);
            double h = FALLING_BOXES[id - 1][3];
            boxes.add(outline(pose, new double[] {-h, -h, -h}, new double[] {h, h, h}));
        }
        Brandor3D.getPose(chart, 100, pose);
        List<double[][]> levelBlocks = new ArrayList<>();
        for (int[] b : LEVEL_BLOCKS) {
            double[] lo = {LEVEL_SECTION_X * 16 + b[0] - origin[0], b[1] - origin[1], b[2] - origin[2]};
            double[] hi = {lo[0] + 1, lo[1] + 1, lo[2] + 1};
            levelBlocks.add(outline(pose, lo, hi));
        }
        return new Moment(time, boxes, levelBlocks);
    }

    /** The outline in the x-y plane of the box lo … hi (body frame) placed at {@code pose}. */
    private static double[][] outline(double[] pose, double[] lo, double[] hi) {
        List<double[]> corners = new ArrayList<>();
        for (int i = 0; i < 8; i++) {
            double[] c = {(i & 1) == 0 ? lo[0] : hi[0], (i & 2) == 0 ? lo[1] : hi[1], (i & 4) == 0 ? lo[2] : hi[2]};
            double[] w = rotate(pose, c);
            corners.add(new double[] {w[0] + pose[0], w[1] + pose[1]});
        }
        return hull(corners);
    }

    /** The quaternion of {@code pose} applied to v: v + 2w (q × v) + 2 q × (q × v). */
    private static double[] rotate(double[] pose, double[] v) {
        double[] q = {pose[3], pose[4], pose[5]};
        double w = pose[6];
        double[] t = cross(q, v);
        double[] u = cross(q, t);
        return new double[] {v[0] + 2 * (w * t[0] + u[0]), v[1] + 2 * (w * t[1] + u[1]), v[2] + 2 * (w * t[2] + u[2])};
    }

    private static double[] cross(double[] a, double[] b) {
        return new double[] {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    }

    /** The convex hull of points in the plane, counter-clockwise (monotone chain). */
    private static double[][] hull(List<double[]> points) {
        double[][] p = points.toArray(new double[0][]);
        Arrays.sort(p, (a, b) -> a[0] != b[0] ? Double.compare(a[0], b[0]) : Double.compare(a[1], b[1]));
        double[][] out = new double[2 * p.length][];
        int k = 0;
        for (int pass = 0; pass < 2; pass++) {
            int start = k;
            for (int j = 0; j < p.length; j++) {
                double[] c = pass == 0 ? p[j] : p[p.length - 1 - j];
                while (k >= start + 2 && turn(out[k - 2], out[k - 1], c) <= 0) k--;
                out[k++] = c;
            }
            k--;
        }
        return Arrays.copyOf(out, Math.max(k, 1));
    }

    private static double turn(double[] o, double[] a, double[] b) {
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
    }

    // Picture layout: one panel per moment, side by side, with a legend and a scale below.
    private static final double VIEW_LEFT = -5.5;
    private static final double VIEW_RIGHT = 6.5;
    private static final double VIEW_BOTTOM = -1.5;
    private static final double VIEW_TOP = 6.0;
    private static final int PIXELS_PER_METRE = 26;
    private static final int MARGIN = 12;
    private static final int TITLE = 22;
    private static final int LEGEND = 44;
    private static final Color CHART_BLOCKS = new Color(120, 120, 120);
    private static final Color SUB_LEVEL = new Color(226, 132, 40);
    private static final Color BOXES = new Color(52, 110, 200);

    private static void draw(List<Moment> moments, File file) throws IOException {
        // Drawn off screen: no display is needed.
        System.setProperty("java.awt.headless", "true");
        int panelWidth = (int) Math.round((VIEW_RIGHT - VIEW_LEFT) * PIXELS_PER_METRE);
        int panelHeight = (int) Math.round((VIEW_TOP - VIEW_BOTTOM) * PIXELS_PER_METRE);
        int width = MARGIN + moments.size() * (panelWidth + MARGIN);
        int height = MARGIN + TITLE + panelHeight + LEGEND;
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = image.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
        g.setColor(Color.WHITE);
        g.fillRect(0, 0, width, height);
        for (int m = 0; m < moments.size(); m++) {
            int left = MARGIN + m * (panelWidth + MARGIN);
            int top = MARGIN + TITLE;
            g.setClip(left, top, panelWidth, panelHeight);
            g.setColor(new Color(245, 247, 250));
            g.fillRect(left, top, panelWidth, panelHeight);
            // The floor's blocks, seen from the side: one square per column.
            for (int x = -FLOOR; x < FLOOR; x++) {
                double[][] square = {{x, -1}, {x + 1, -1}, {x + 1, 0}, {x, 0}};
                fill(g, square, left, top, CHART_BLOCKS);
            }
            Moment moment = moments.get(m);
            for (double[][] block : moment.levelBlocks()) fill(g, block, left, top, SUB_LEVEL);
            for (double[][] box : moment.boxes()) fill(g, box, left, top, BOXES);
            g.setClip(null);
            g.setColor(new Color(200, 200, 200));
            g.drawRect(left, top, panelWidth, panelHeight);
            label(g, String.format("t = %.1f s", moment.time()), left + 4, MARGIN + TITLE - 6);
        }
        // Legend and scale.
        int y = MARGIN + TITLE + panelHeight + 14;
        int x = MARGIN;
        Color[] colours = {CHART_BLOCKS, SUB_LEVEL, BOXES};
        String[] names = {"blocks of the chart (floor)", "sub-level (4 blocks)", "boxes"};
        for (int i = 0; i < colours.length; i++) {
            g.setColor(colours[i]);
            g.fillRect(x, y, 14, 14);
            label(g, names[i], x + 20, y + 12);
            x += 40 + 9 * names[i].length();
        }
        int bar = PIXELS_PER_METRE;
        g.setColor(Color.BLACK);
        g.setStroke(new BasicStroke(2f));
        g.drawLine(x, y + 7, x + bar, y + 7);
        g.drawLine(x, y + 2, x, y + 12);
        g.drawLine(x + bar, y + 2, x + bar, y + 12);
        label(g, "1 m  (side view, x to the right, y up)", x + bar + 8, y + 12);
        g.dispose();
        ImageIO.write(image, "png", file);
    }

    /** Fills and outlines a polygon of world points (x, y) in the panel at (left, top). */
    private static void fill(Graphics2D g, double[][] points, int left, int top, Color colour) {
        Polygon polygon = new Polygon();
        for (double[] p : points) {
            polygon.addPoint(left + (int) Math.round((p[0] - VIEW_LEFT) * PIXELS_PER_METRE),
                             top + (int) Math.round((VIEW_TOP - p[1]) * PIXELS_PER_METRE));
        }
        g.setColor(colour);
        g.fillPolygon(polygon);
        g.setColor(colour.darker());
        g.setStroke(new BasicStroke(1f));
        g.drawPolygon(polygon);
    }

    /** Writes a label; without usable fonts (a bare headless machine) the picture goes without it. */
    private static void label(Graphics2D g, String text, int x, int y) {
        try {
            g.setColor(Color.BLACK);
            g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, 13));
            g.drawString(text, x, y);
        } catch (RuntimeException | Error noFonts) {
            // The shapes carry the picture; the labels are a courtesy.
        }
    }
}
