package velatrix.brandor;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Runs a main class of the test jar in a fresh JVM with the library, so that a test sees the
 * process's standard output and standard error as the host's console would.
 */
final class ChildJvm {
    private ChildJvm() {}

    /** What a child process left: its exit code and everything it wrote. */
    record Result(int exitCode, String stdout, String stderr) {}

    /** The command that runs {@code mainClass} like the host: same JVM, library and classes, JNI checks on. */
    static List<String> command(Class<?> mainClass) {
        String classPath = System.getProperty("brandor.test.classpath");
        if (classPath == null) throw new IllegalStateException("run with -Dbrandor.test.classpath=<host and test jars>");
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Dbrandor.library=" + System.getProperty("brandor.library"));
        command.add("-cp");
        command.add(classPath);
        command.add(mainClass.getName());
        return command;
    }

    /** Runs {@code mainClass} to its end, capturing both output streams in full. */
    static Result run(Class<?> mainClass) throws IOException, InterruptedException {
        File out = File.createTempFile("brandor-child", ".out");
        File err = File.createTempFile("brandor-child", ".err");
        try {
            Process child = new ProcessBuilder(command(mainClass))
                .redirectOutput(out)
                .redirectError(err)
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                .start();
            int code = waitFor(child);
            return new Result(code, read(out), read(err));
        } finally {
            out.delete();
            err.delete();
        }
    }

    /** Waits for a child; a child that hangs is killed and fails the test. */
    static int waitFor(Process child) throws InterruptedException {
        if (!child.waitFor(120, TimeUnit.SECONDS)) {
            child.destroyForcibly();
            fail("child JVM did not finish");
        }
        return child.exitValue();
    }

    static String read(File file) throws IOException {
        return new String(Files.readAllBytes(file.toPath()), StandardCharsets.UTF_8);
    }

    static void assertExitedCleanly(Result result) {
        assertTrue(result.exitCode() == 0,
                   "child failed with " + result.exitCode() + "\nstdout:\n" + result.stdout() + "\nstderr:\n" + result.stderr());
    }
}
