package vexotest;

/** A virtual bus with one answering station, and the library's captured log. */
public final class TestBus implements AutoCloseable {
    static {
        System.loadLibrary("vexo_testbus");
    }

    private final long handle;

    public TestBus(boolean echo) {
        this(echo, 0.0);
    }

    /** noisePerSecond: noise bytes a second sprinkled onto the idle line. */
    public TestBus(boolean echo, double noisePerSecond) {
        this(echo, noisePerSecond, 0);
    }

    /** baud > 0: a timed line, on which simultaneous senders collide (echo implied). */
    public TestBus(boolean echo, double noisePerSecond, int baud) {
        handle = create(echo, noisePerSecond, baud);
    }

    public long collisions() { return collisions(handle); }

    /** Answers each command by the mode in its byte 1 (see the soak test). */
    public void soakStation(int lateMs) { soakStation(handle, lateMs); }

    public long noiseBytes() { return noiseBytes(handle); }

    public String device() { return device(handle); }

    public void answerAfter(int ms) { answerAfter(handle, ms); }

    public void staySilent() { staySilent(handle); }

    public int commandsHeard() { return commandsHeard(handle); }

    public void inject(byte[] bytes) { inject(handle, bytes); }

    public byte[] heard() { return heard(handle); }

    public void hangUp() { hangUp(handle); }

    @Override
    public void close() { destroy(handle); }

    private static native long create(boolean echo, double noisePerSecond, int baud);
    private static native long collisions(long h);
    private static native void soakStation(long h, int lateMs);
    private static native long noiseBytes(long h);
    private static native void destroy(long h);
    private static native String device(long h);
    private static native void answerAfter(long h, int ms);
    private static native void staySilent(long h);
    private static native int commandsHeard(long h);
    private static native void inject(long h, byte[] bytes);
    private static native byte[] heard(long h);
    private static native void hangUp(long h);

    public static native void captureLogs();
    public static native void clearLogs();
    /** Captured lines as "priority tag: text". */
    public static native String[] logs();
    public static native boolean hostContextIs(Object o);
    public static native long mallocInUse();
    /** The library's bus flag: 1 busy (or no reader thread), 0 free. */
    public static native int busStatus();

    // The C API's ports, as a native caller in the same process uses them.

    /** vexo_port_open: the port's handle, 0 when refused. pinPath null: no direction pin. */
    public static native long portOpen(String path, String pinPath, int level, int baud);
    /** vexo_port_open_options: direction a VEXO_DIRECTION_ number, pinPath null for none. */
    public static native long portOpenOptions(
            String path, int direction, String pinPath, int level, int baud);
    /**
     * vexo_port_transact without echo verification: reply null waits in callback mode, otherwise
     * the reply's first reply.length bytes are stored there. 1 reply, 0 none, negative: not sent.
     */
    public static native int portTransact(long port, byte[] command, byte[] reply, int timeout);
    public static native void portClose(long port);
    /** vexo_port_default. */
    public static native long defaultPort();
    /** vexo_port_same: both handles name the same open port. */
    public static native boolean samePort(long a, long b);
}
