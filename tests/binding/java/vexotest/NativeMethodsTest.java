package vexotest;

import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * The native methods of BaseSerialModule driven from Java over the virtual bus, as an app drives
 * them. Run one test per JVM: {@code java vexotest.NativeMethodsTest <testName>}.
 */
public final class NativeMethodsTest {
    static final byte[] FAILURE_FRAME = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static final int BAUD = 115200;

    // --- helpers ----------------------------------------------------------

    static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }

    static void checkEq(Object want, Object got, String what) {
        boolean same = want instanceof byte[] && got instanceof byte[]
                ? Arrays.equals((byte[]) want, (byte[]) got)
                : java.util.Objects.equals(want, got);
        if (!same) {
            throw new AssertionError(what + ": want " + show(want) + ", got " + show(got));
        }
    }

    static String show(Object o) {
        if (o instanceof byte[]) {
            StringBuilder sb = new StringBuilder();
            for (byte b : (byte[]) o) {
                sb.append(String.format("%02X", b & 0xFF));
            }
            return sb.toString();
        }
        return String.valueOf(o);
    }

    /** A 14-byte command: head 0x55, tail 0xEF, body from seed. */
    static byte[] command(int seed) {
        byte[] f = new byte[14];
        f[0] = 0x55;
        for (int i = 1; i < 13; i++) {
            f[i] = (byte) (seed + i);
        }
        f[13] = (byte) 0xEF;
        return f;
    }

    /** What the station answers to a 0x55/0xEF command. */
    static byte[] replyTo(byte[] command) {
        byte[] r = command.clone();
        r[0] = (byte) 0xAA;
        return r;
    }

    static int logCount(String line) {
        int n = 0;
        for (String l : TestBus.logs()) {
            if (l.equals(line)) {
                n++;
            }
        }
        return n;
    }

    static int logCountPrefix(String prefix) {
        int n = 0;
        for (String l : TestBus.logs()) {
            if (l.startsWith(prefix)) {
                n++;
            }
        }
        return n;
    }

    static void clearLogs() {
        TestBus.clearLogs();
    }

    static void waitUntil(java.util.function.BooleanSupplier cond, String what)
            throws InterruptedException {
        long until = System.nanoTime() + 3_000_000_000L;
        while (!cond.getAsBoolean()) {
            if (System.nanoTime() > until) {
                throw new AssertionError("timed out waiting for " + what);
            }
            Thread.sleep(5);
        }
    }

    interface Task<T> {
        T call() throws Exception;
    }

    /**
     * What task returns (or throws), run on a daemon thread and waited for ms at most. A task that
     * is still running then is stuck in the library, and so may be anything cleaning up after it:
     * the VM is halted on the spot.
     */
    static <T> T within(long ms, String what, Task<T> task) throws Exception {
        FutureTask<T> future = new FutureTask<>(task::call);
        Thread th = new Thread(future, what);
        th.setDaemon(true);
        th.start();
        try {
            return future.get(ms, TimeUnit.MILLISECONDS);
        } catch (TimeoutException e) {
            System.out.println("FAILED: " + what + " still running after " + ms + " ms");
            for (StackTraceElement frame : th.getStackTrace()) {
                System.out.println("  at " + frame);
            }
            printLogs();
            System.out.println("0 passed, 1 failed");
            System.out.flush();
            Runtime.getRuntime().halt(1);
            throw new AssertionError("unreachable");
        } catch (ExecutionException e) {
            Throwable cause = e.getCause();
            if (cause instanceof Exception) {
                throw (Exception) cause;
            }
            throw (Error) cause;
        }
    }

    // --- open ---------------------------------------------------------------

    public static void openWithAndWithoutDirectionPin() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            // gpio -1 or 0, whatever the level, and a level other than 0/1:
            // no pin path, so the port opens on the device alone.
            int[][] noPin = {{-1, 0}, {-1, 1}, {0, 0}, {0, 1}, {17, 2}, {17, -1}};
            for (int[] c : noPin) {
                RecordingModule m = new RecordingModule();
                TestBus.clearLogs();
                check(m.open(bus.device(), c[0], c[1], BAUD), "open gpio " + c[0] + " level " + c[1]);
                checkEq(0, logCount("6 serial_core: Cannot open rs485 control pin"), "no pin opened");
                m.close();
            }
            // A gpio with level 1 whose sysfs value file does not exist here: the
            // pin cannot be opened, so neither can the port. (A pin that opens:
            // gpioPinDrivesTheSysfsValueFile.)
            int absent = 17;
            while (Files.exists(Paths.get("/sys/class/gpio/gpio" + absent + "/value"))) {
                absent++;
            }
            RecordingModule m = new RecordingModule();
            TestBus.clearLogs();
            check(!m.open(bus.device(), absent, 1, BAUD), "open with gpio " + absent + ": refused");
            checkEq(1, logCount("6 serial_core: Cannot open rs485 control pin"),
                    "gpio " + absent + ": the pin refused");
            m.close();
            check(m.open(bus.device(), -1, 0, BAUD), "the port opens afterwards");
            m.close();
        }
    }

    public static void openWithUnsupportedBaudKeepsTheHostContextUntilClose() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            RecordingModule m = new RecordingModule();
            check(!m.open(bus.device(), -1, 0, 100), "baud 100 refused");
            checkEq(1, logCount("6 serial_core: Invalid baudrate"), "logged");
            check(TestBus.hostContextIs(m), "host context captured anyway");
            m.close();
            check(TestBus.hostContextIs(null), "released by close");
        }
    }

    public static void openWithANullPathFails() throws Exception {
        RecordingModule m = new RecordingModule();
        check(!m.open(null, -1, 0, BAUD), "null path refused");
        checkEq(0, TestBus.logs().length, "serial_open not reached");
        m.close();
    }

    public static void modulesMapToPortsByPath() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(5);
            RecordingModule first = new RecordingModule();
            RecordingModule second = new RecordingModule();
            check(first.open(bus.device(), -1, 0, BAUD), "first open");
            check(first.open(bus.device(), -1, 0, BAUD), "the same module again: true");
            check(!second.open("/nonexistent", 17, 1, 9600), "another path is a port of its own");
            check(TestBus.hostContextIs(first), "the first module keeps the context");
            check(first.write(command(1)), "write still works");
            checkEq(1, first.deliveries().size(), "reply to the first module");
            checkEq(0, second.deliveries().size(), "nothing to the second");
            second.close();
            check(first.write(command(2)), "a module that is not open closes nothing");

            // Settings that differ from the open port's: refused, with a line.
            RecordingModule third = new RecordingModule();
            clearLogs();
            check(!third.open(bus.device(), -1, 0, 9600), "other baud rate");
            checkEq(1, logCountPrefix("6 vexo_serial: " + bus.device() + " is open already"),
                    "the conflict is logged");
            check(third.open(bus.device(), -1, 0, BAUD), "same settings: joins the port");
            check(third.write(command(3)), "write on the shared port");
            checkEq(1, third.deliveries().size(), "its reply to the third module");
            checkEq(2, first.deliveries().size(), "none to the first");
            first.close();
            check(third.write(command(4)), "the port stays for the third module");
            checkEq(2, third.deliveries().size(), "delivered");
            third.close();
            check(!third.write(command(5)), "closed with the last module");
        }
    }

    // --- write and write_wait -------------------------------------------

    public static void writeAnsweredDeliversTheReplyOnTheCallingThreadFirst() throws Exception {
        try (TestBus bus = new TestBus(true)) {
            bus.answerAfter(20);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            byte[] cmd = command(3);
            check(m.write(cmd), "write true");
            List<RecordingModule.Delivery> d = m.deliveries();
            checkEq(1, d.size(), "delivered before write returned");
            checkEq(replyTo(cmd), d.get(0).data, "the reply frame");
            check(d.get(0).thread == Thread.currentThread(), "on the calling thread");
            m.close();
        }
    }

    // Replies reach onCmdRecvCallback on the thread that sent the command,
    // each logged "callback data" first; the library attaches no thread of
    // its own to the VM.
    public static void replyUpCallsRunOnTheSendersOwnThread() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(5);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            int threadsBefore = Thread.activeCount();
            check(m.write(command(14)), "first write");
            check(m.write_wait(command(15), 2000), "second write");
            List<RecordingModule.Delivery> d = m.deliveries();
            checkEq(2, d.size(), "both replies");
            for (RecordingModule.Delivery x : d) {
                check(x.thread == Thread.currentThread(), "on the sender's thread");
            }
            checkEq(2, logCount("4 vexo_serial: callback data"), "each up-call logged");
            checkEq(threadsBefore, Thread.activeCount(), "no thread attached meanwhile");
            m.close();
        }
    }

    public static void writeWithoutAnswerDeliversTheFailureFrameOnTheCallingThread()
            throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.staySilent();
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            check(m.set_write_timeout(200), "set_write_timeout true");
            check(!m.write(command(4)), "write false");
            List<RecordingModule.Delivery> d = m.deliveries();
            checkEq(1, d.size(), "one delivery");
            checkEq(FAILURE_FRAME, d.get(0).data, "the failure frame");
            check(d.get(0).thread == Thread.currentThread(), "on the calling thread");
            checkEq(1, d.get(0).readTimeoutsBefore, "after \"read to\"");
            checkEq(0, logCount("4 vexo_serial: callback data"), "no reply up-call");
            m.close();
        }
    }

    public static void failedTransmission() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            Thread.sleep(100);
            bus.hangUp();  // the device goes away: every call fails until close
            String hungUp = "6 serial_core: serial port hung up: " + bus.device() + ": ";
            for (int i = 0; i < 300 && logCountPrefix(hungUp) == 0; i++) {
                Thread.sleep(10);
            }
            check(!m.write(command(5)), "write false");
            check(!m.write_wait(command(6), 100), "write_wait false");
            check(m.send_recv(command(7), 14, 100) == null, "send_recv null");
            List<RecordingModule.Delivery> d = m.deliveries();
            checkEq(2, d.size(), "a failure frame per write, none for send_recv");
            for (RecordingModule.Delivery x : d) {
                checkEq(FAILURE_FRAME, x.data, "failure frame");
                check(x.thread == Thread.currentThread(), "calling thread");
            }
            checkEq(3, logCount("6 vexo_serial: uart send: " + bus.device()
                    + " hung up: nothing sent until it is closed"), "each logged");
            checkEq(0, logCount("6 vexo_serial: read to"), "no reply wait");
            m.close();
        }
    }

    // set_write_timeout is the calling module's: another module's writes keep
    // their own timeout, and a module keeps its own across a close and reopen
    // (also when set before its first open).
    public static void eachModuleHasItsOwnWriteTimeout() throws Exception {
        try (TestBus a = new TestBus(false); TestBus b = new TestBus(false)) {
            a.answerAfter(300);
            b.answerAfter(300);
            RecordingModule quick = new RecordingModule();
            RecordingModule patient = new RecordingModule();
            check(quick.set_write_timeout(100), "set before the open");
            check(quick.open(a.device(), -1, 0, BAUD), "open quick");
            check(patient.open(b.device(), -1, 0, BAUD), "open patient");
            check(!quick.write(command(50)), "100 ms: no reply in time");
            check(patient.write(command(51)), "the default 500 ms: its reply");
            check(patient.set_write_timeout(2000), "patient's own");
            a.answerAfter(300);
            check(!quick.write(command(52)), "still 100 ms");
            quick.close();
            check(quick.open(a.device(), -1, 0, BAUD), "reopen");
            Thread.sleep(1100);  // the late reply's bus frees
            check(!quick.write(command(53)), "kept across the reopen");
            quick.close();
            patient.close();
        }
    }

    public static void writeTimeoutSettings() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            bus.answerAfter(800);
            check(m.set_write_timeout(2000), "2000");
            check(m.write(command(8)), "answer after 800 ms within 2000");
            for (int t : new int[] {0, -1, Integer.MIN_VALUE}) {
                // Late enough that no reply is heard before the no-wait
                // deadline is looked at, on a loaded machine too.
                bus.answerAfter(300);
                m.clear();
                check(m.set_write_timeout(t), "set " + t);
                check(!m.write(command(9)), "timeout " + t + ": no wait");
                checkEq(FAILURE_FRAME, m.deliveries().get(0).data, "failure frame");
                Thread.sleep(400);  // the late reply finds the bus idle
            }
            m.close();
        }
    }

    public static void writeWaitUsesItsOwnTimeout() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            bus.answerAfter(600);
            m.set_write_timeout(1500);
            check(!m.write_wait(command(10), 300), "300 ms is too short");
            Thread.sleep(500);  // let the late reply pass
            check(m.write_wait(command(11), 1000), "1000 ms is enough");
            check(m.write(command(12)), "write_timeout_ms still 1500");
            m.close();
        }
    }

    /** Its callback outlasts the sender's deadline. */
    static final class SlowModule extends RecordingModule {
        @Override
        public void onCmdRecvCallback(byte[] data) {
            super.onCmdRecvCallback(data);
            try {
                Thread.sleep(400);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    public static void replyHandedOverAsTheDeadlinePassesCounts() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(10);
            SlowModule m = new SlowModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            // The reply arrives in time, but the up-call holds the transaction
            // until well past the 100 ms deadline: it still counts.
            check(m.write_wait(command(50), 100), "delivered reply counts");
            checkEq(1, m.deliveries().size(), "one delivery, the reply");
            checkEq(replyTo(command(50)), m.deliveries().get(0).data, "the reply frame");
            checkEq(0, logCount("6 vexo_serial: read to"), "no timeout");
            m.close();
        }
    }

    /** What ThrowingModule's callback throws. */
    static final class CallbackFailure extends RuntimeException {
        CallbackFailure(String message) {
            super(message);
        }
    }

    /** Its callback records the frame, then throws once armed. */
    static final class ThrowingModule extends RecordingModule {
        volatile boolean armed;

        @Override
        public void onCmdRecvCallback(byte[] data) {
            super.onCmdRecvCallback(data);
            if (armed) {
                armed = false;
                throw new CallbackFailure("frame " + show(data));
            }
        }
    }

    // onCmdRecvCallback runs on the calling thread inside the native call:
    // what it throws leaves the call, as from any method called there, and
    // the library carries on. Each way a frame reaches the callback: a
    // reply to write_wait, to write, to send_recv without a size, and the
    // failure frame of a write without a reply.
    public static void exceptionThrownByTheCallbackLeavesTheCall() throws Exception {
        interface Call {
            Object run(ThrowingModule m, byte[] cmd);
        }
        Object[][] cases = {
            {"write_wait", (Call) (m, c) -> m.write_wait(c, 2000), true},
            {"write", (Call) (m, c) -> m.write(c), true},
            {"send_recv size 0", (Call) (m, c) -> m.send_recv(c, 0, 2000), true},
            {"write_wait unanswered", (Call) (m, c) -> m.write_wait(c, 100), false},
        };
        for (int i = 0; i < cases.length; i++) {
            String what = (String) cases[i][0];
            Call call = (Call) cases[i][1];
            boolean answered = (Boolean) cases[i][2];
            clearLogs();
            try (TestBus bus = new TestBus(false)) {
                bus.answerAfter(5);
                ThrowingModule m = new ThrowingModule();
                check(m.open(bus.device(), -1, 0, BAUD), what + ": open");
                if (!answered) {
                    bus.staySilent();
                }
                byte[] cmd = command(41 + i);
                byte[] frame = answered ? replyTo(cmd) : FAILURE_FRAME;
                m.armed = true;
                Object thrown = within(10_000, what + " with a throwing callback", () -> {
                    try {
                        return "returned " + show(call.run(m, cmd));
                    } catch (CallbackFailure e) {
                        return e;
                    }
                });
                check(thrown instanceof CallbackFailure, what + ": the call threw, got " + thrown);
                checkEq("frame " + show(frame), ((Throwable) thrown).getMessage(),
                        what + ": what was thrown");
                checkEq(1, m.deliveries().size(), what + ": one delivery");
                // "read to" and the line that names the device and the wait.
                checkEq(answered ? 0 : 2, logCountPrefix("6 vexo_serial: "),
                        what + ": no error logged but the timeout's");
                checkEq(answered ? 0 : 1, logCount("6 vexo_serial: read to"), what + ": timeout");

                bus.answerAfter(5);
                byte[] next = command(45 + i);
                check(m.write_wait(next, 2000), what + ": the next write is answered");
                checkEq(2, m.deliveries().size(), what + ": the next reply delivered");
                checkEq(replyTo(next), m.deliveries().get(1).data, what + ": that reply");
                m.close();
            }
        }
    }

    /** Runs with a small Java heap (see the test's registration). */
    public static void sendRecvResultArrayCannotBeCreated() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            boolean outOfMemory = false;
            try {
                m.send_recv(command(51), 64 * 1024 * 1024, 500);
            } catch (OutOfMemoryError e) {
                outOfMemory = true;
            }
            check(outOfMemory, "the array could not be made: OutOfMemoryError reaches Java");
            checkEq(replyTo(command(52)), m.send_recv(command(52), 14, 500), "next call works");
            m.close();
        }
    }

    // --- send_recv ---------------------------------------------------------

    public static void sendRecvSizes() throws Exception {
        try (TestBus bus = new TestBus(true)) {
            bus.answerAfter(5);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            byte[] cmd = command(13);
            byte[] reply = replyTo(cmd);
            checkEq(reply, m.send_recv(cmd, 14, 500), "size 14");
            checkEq(Arrays.copyOf(reply, 4), m.send_recv(cmd, 4, 500), "size 4");
            byte[] longer = m.send_recv(cmd, 20, 500);
            checkEq(Arrays.copyOf(reply, 20), longer, "size 20: zero-filled past the frame");
            checkEq(0, m.deliveries().size(), "buffered replies do not reach the callback");
            check(m.send_recv(cmd, 0, 500) == null, "size 0: null");
            checkEq(1, m.deliveries().size(), "size 0: the reply went to the callback");
            checkEq(reply, m.deliveries().get(0).data, "that reply");
            check(m.send_recv(cmd, -5, 500) == null, "negative size: null");
            checkEq(2, m.deliveries().size(), "also to the callback");

            bus.staySilent();
            m.clear();
            check(m.send_recv(cmd, 14, 200) == null, "no reply: null");
            checkEq(0, m.deliveries().size(), "and no failure frame");
            m.close();
        }
    }

    public static void closeThenOpenAgain() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(5);
            for (int round = 0; round < 3; round++) {
                RecordingModule m = new RecordingModule();
                check(m.open(bus.device(), -1, 0, BAUD), "open round " + round);
                byte[] cmd = command(20 + round);
                checkEq(replyTo(cmd), m.send_recv(cmd, 14, 500), "send_recv round " + round);
                check(m.write(cmd), "write round " + round);
                checkEq(1, m.deliveries().size(), "this round's module got the reply");
                m.close();
                check(TestBus.hostContextIs(null), "released");
                check(m.send_recv(cmd, 14, 500) == null, "after close: null at once");
            }
        }
    }

    /** Needs /sys/class/gpio/gpio17/value, prepared by the test's runner. */
    public static void gpioPinDrivesTheSysfsValueFile() throws Exception {
        Path value = Paths.get("/sys/class/gpio/gpio17/value");
        check(Files.exists(value), "runner prepared " + value);
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(5);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), 17, 0, BAUD), "open with gpio 17 level 0");
            checkEq("0", Files.readString(value), "receive level at open");
            check(m.write(command(30)), "write");
            checkEq("010", Files.readString(value), "transmit, then receive");
            m.close();
        }
    }

    // --- leaks ---------------------------------------------------------------

    public static void manyCallsLeakNothing() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            // Large arrays make a leak per call show: a lost element copy or
            // reply buffer is kilobytes.
            byte[] big = new byte[4096];
            System.arraycopy(command(40), 0, big, 0, 14);
            Runnable round = () -> {
                check(m.write(big), "write");
                check(m.send_recv(big, 16384, 500) != null, "send_recv");
                check(m.send_recv(big, 0, 500) == null, "send_recv to the callback");
            };
            for (int i = 0; i < 100; i++) {
                round.run();
            }
            m.clear();
            System.gc();
            long before = TestBus.mallocInUse();
            for (int i = 0; i < 600; i++) {
                round.run();
                if (i % 100 == 0) {
                    m.clear();
                }
            }
            m.clear();
            System.gc();
            long grown = TestBus.mallocInUse() - before;
            check(grown < 1024L * 1024, "native heap grew by " + grown + " bytes");
            m.close();
        }
    }

    public static void openCloseCyclesLeakNoGlobalReference() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            WeakReference<?>[] refs = new WeakReference<?>[8];
            for (int i = 0; i < refs.length; i++) {
                RecordingModule m = new RecordingModule();
                boolean good = i % 2 == 0;
                checkEq(good, m.open(bus.device(), -1, 0, good ? BAUD : 100), "open " + i);
                if (i % 3 == 0) {
                    RecordingModule again = new RecordingModule();
                    again.open(bus.device(), -1, 0, BAUD);  // second open without close
                }
                m.close();
                refs[i] = new WeakReference<>(m);
            }
            for (int tries = 0; tries < 20; tries++) {
                System.gc();
                Thread.sleep(20);
            }
            for (int i = 0; i < refs.length; i++) {
                check(refs[i].get() == null, "module " + i + " still held by a global reference");
            }
        }
    }

    // --- bad input -------------------------------------------------------------

    public static void badArraysSizesAndTimeouts() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            // No frame in these: nobody answers. Large ones may not even be
            // written whole on a non-blocking port; either way: false / null.
            for (int len : new int[] {0, 1, 2048, 65536, 1 << 20}) {
                byte[] junk = new byte[len];
                m.clear();
                check(!m.write_wait(junk, 100), "write_wait of " + len + " bytes");
                checkEq(FAILURE_FRAME, m.deliveries().get(0).data, "failure frame for " + len);
                check(m.send_recv(junk, 14, 100) == null, "send_recv of " + len + " bytes");
            }
            byte[] cmd = command(60);
            for (int size : new int[] {0, -1, Integer.MIN_VALUE}) {
                check(m.send_recv(cmd, size, 500) == null, "reply size " + size + ": null");
            }
            boolean outOfMemory = false;
            try {
                m.send_recv(cmd, Integer.MAX_VALUE, 500);
            } catch (OutOfMemoryError e) {
                outOfMemory = true;  // the reply came, but Java cannot hold 2 GiB
            }
            check(outOfMemory, "reply size 2^31-1: OutOfMemoryError");
            checkEq(replyTo(cmd), m.send_recv(cmd, 14, Integer.MAX_VALUE), "timeout 2^31-1");
            check(m.write_wait(cmd, Integer.MAX_VALUE), "write_wait timeout 2^31-1");
            // A reply heard during the transmission would still count, so
            // the station answers well after the no-wait deadline.
            bus.answerAfter(1000);
            check(m.send_recv(cmd, 14, Integer.MIN_VALUE) == null, "timeout -2^31: no wait");
            check(!m.write_wait(null, 100), "null array");
            check(m.send_recv(null, 14, 100) == null, "null array");
            m.close();
        }
    }

    public static void badPathsAndPins() throws Exception {
        Path file = Files.createTempFile("vexo", ".notatty");
        Path dir = Files.createTempDirectory("vexo");
        try (TestBus bus = new TestBus(false)) {
            String dev = bus.device();
            Object[][] cases = {
                {null, -1, "nothing"},
                {"", -1, "Cannot open port"},
                {file.toString(), -1, "tcgetattr() failed"},
                {dir.toString(), -1, "Cannot open port"},
                {dev, -5, "Cannot open rs485 control pin"},
                {dev, Integer.MAX_VALUE, "Cannot open rs485 control pin"},
                {dev, Integer.MIN_VALUE, "Cannot open rs485 control pin"},
            };
            for (Object[] c : cases) {
                TestBus.clearLogs();
                RecordingModule m = new RecordingModule();
                String what = c[0] + " gpio " + c[1];
                check(!m.open((String) c[0], (Integer) c[1], 0, BAUD), what + ": false");
                if (!c[2].equals("nothing")) {
                    checkEq(1, logCount("6 serial_core: " + c[2]), what + " logged " + c[2]);
                }
                check(!m.write_wait(command(61), 100), what + ": write fails at once");
                m.close();
            }
            RecordingModule m = new RecordingModule();
            m.close();  // close without open, then twice
            m.close();
            check(m.open(dev, -1, 0, BAUD), "a good open after all that");
            m.close();
        } finally {
            Files.deleteIfExists(file);
            Files.deleteIfExists(dir);
        }
    }

    // --- runner --------------------------------------------------------------

    /** Runs the public static test method name of cls, with the library's log captured. */
    static void run(Class<?> cls, String name) throws Exception {
        TestBus.captureLogs();
        Method test = cls.getMethod(name);
        try {
            test.invoke(null);
        } catch (InvocationTargetException e) {
            System.out.println("FAILED " + name + ": " + e.getCause());
            e.getCause().printStackTrace(System.out);
            printLogs();
            System.out.println("0 passed, 1 failed");
            System.exit(1);
        }
        System.out.println("1 passed, 0 failed");
    }

    static void printLogs() {
        for (String line : TestBus.logs()) {
            System.out.println("  log " + line);
        }
    }

    /**
     * Run with VEXO_LOG_PRIORITY=warn in the environment: the library drops its debug and info
     * lines (the open's steps, every frame) and keeps its errors.
     */
    public static void logPriorityFromTheEnvironmentDropsTheLinesBelowIt() throws Exception {
        check("warn".equals(System.getenv("VEXO_LOG_PRIORITY")), "run with VEXO_LOG_PRIORITY=warn");
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            RecordingModule m = new RecordingModule();
            try {
                check(m.open(bus.device(), -1, 0, BAUD), "open");
                check(m.send_recv(command(1), 14, 1000) != null, "an exchange");
                bus.staySilent();
                check(!m.write_wait(command(2), 50), "a write without a reply");
            } finally {
                m.close();
            }
        }
        int below = 0;
        for (String l : TestBus.logs()) {
            below += l.startsWith("3 ") || l.startsWith("4 ") ? 1 : 0;
        }
        checkEq(0, below, "debug and info lines");
        checkEq(1, logCount("6 vexo_serial: read to"), "the error line stays");
    }

    public static void main(String[] args) throws Exception {
        run(NativeMethodsTest.class, args[0]);
    }
}
