package vexobench;

/**
 * A virtual bus (a pseudo-terminal, echo off) with one station that answers every command at once,
 * and the CPU clocks the benchmark reads.
 */
final class InstantLine implements AutoCloseable {
    static {
        System.loadLibrary("vexo_jvm_bench");
    }

    private final long handle = create();

    String device() { return device(handle); }

    @Override
    public void close() { destroy(handle); }

    private static native long create();
    private static native String device(long h);
    private static native void destroy(long h);

    /** The library's log lines are formatted, then dropped. */
    static native void dropLogs();
    /** CLOCK_PROCESS_CPUTIME_ID: every thread of the process, in ns. */
    static native long processCpuNs();
    /** CLOCK_THREAD_CPUTIME_ID of the calling thread, in ns. */
    static native long threadCpuNs();
}
