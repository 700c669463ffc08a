package vexotest.bridge;

/**
 * Counts exceptions that reach the default uncaught-exception handler. A
 * native thread that detaches from the VM with an exception still pending
 * hands it to this handler.
 */
public final class Uncaught {
    private static int count;

    private Uncaught() {}

    public static void install() {
        Thread.setDefaultUncaughtExceptionHandler((thread, error) -> record());
    }

    private static synchronized void record() {
        count++;
    }

    public static synchronized int count() {
        return count;
    }
}
