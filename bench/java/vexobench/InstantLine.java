package vexobench;

/**
 * A virtual bus (a pseudo-terminal) with one station that answers every command at once, and the
 * CPU clocks the benchmark reads.
 */
final class InstantLine implements AutoCloseable {
    static {
        System.loadLibrary("vexo_jvm_bench");
    }

    private final long handle;

    /** echo: the port hears its own transmissions. */
    InstantLine(boolean echo) {
        handle = create(echo);
    }

    String device() { return device(handle); }

    int commandsHeard() { return commandsHeard(handle); }

    @Override
    public void close() { destroy(handle); }

    private static native long create(boolean echo);
    private static native String device(long h);
    private static native int commandsHeard(long h);
    private static native void destroy(long h);

    /** The library's log lines are formatted, then dropped. */
    static native void dropLogs();
    /** CLOCK_PROCESS_CPUTIME_ID: every thread of the process, in ns. */
    static native long processCpuNs();
    /** CLOCK_THREAD_CPUTIME_ID of the calling thread, in ns. */
    static native long threadCpuNs();
}
