package vexotest;

import static vexotest.NativeMethodsTest.BAUD;
import static vexotest.NativeMethodsTest.check;
import static vexotest.NativeMethodsTest.checkEq;
import static vexotest.NativeMethodsTest.command;
import static vexotest.NativeMethodsTest.logCount;
import static vexotest.NativeMethodsTest.logCountPrefix;
import static vexotest.NativeMethodsTest.replyTo;
import static vexotest.NativeMethodsTest.waitUntil;
import static vexotest.NativeMethodsTest.within;

import com.tamsel.sdk.controller.module.BaseSerialModule;
import java.util.Arrays;
import java.util.Random;
import java.util.concurrent.FutureTask;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * close while other threads are inside the native methods, close under a sender that waits for
 * the bus or its reply, and the native methods called from onCmdRecvCallback (on the thread
 * whose write got the reply). Run one test per JVM:
 * {@code java vexotest.CloseAndReentryTest <testName>}.
 */
public final class CloseAndReentryTest {
    /** Threads looping write(); one more loops send_recv. */
    static final int WRITERS = 3;
    static final byte[] STRAY = {0};

    // --- close and open against senders on other threads --------------------

    static final class RaceCounts {
        int cycles;
        final AtomicInteger writes = new AtomicInteger();
        final AtomicInteger writesAnswered = new AtomicInteger();
        final AtomicInteger receives = new AtomicInteger();
        final AtomicInteger repliesReceived = new AtomicInteger();
        /** A write whose result disagrees with its delivery, or a reply to another command. */
        final AtomicInteger wrong = new AtomicInteger();
        final AtomicReference<Throwable> died = new AtomicReference<>();

        @Override
        public String toString() {
            return cycles + " close/open cycles, " + writes + " writes (" + writesAnswered
                    + " answered), " + receives + " send_recv (" + repliesReceived + " answered)";
        }
    }

    /**
     * Three seconds of close(), a pause of closedMs, open(), up to openMs open, on this thread,
     * while WRITERS threads loop write() with a 1 ms reply timeout and another loops send_recv,
     * all on m. Every command is distinct, so a reply identifies the command it answers.
     */
    static RaceCounts closeOpenCycles(TestBus bus, SoakTest.SoakModule m, int closedMs, int openMs)
            throws Exception {
        RaceCounts c = new RaceCounts();
        AtomicBoolean stop = new AtomicBoolean();
        check(m.set_write_timeout(1), "write timeout 1 ms");
        Thread[] threads = new Thread[WRITERS + 1];
        for (int w = 0; w < WRITERS; w++) {
            final int id = w;
            threads[w] = new Thread(() -> writeLoop(m, id, stop, c), "writer-" + w);
        }
        threads[WRITERS] = new Thread(() -> receiveLoop(m, WRITERS, stop, c), "receiver");
        for (Thread th : threads) {
            th.setUncaughtExceptionHandler((t, e) -> c.died.compareAndSet(null, e));
            th.start();
        }
        Random rng = new Random(5);
        long until = System.nanoTime() + 3_000_000_000L;
        try {
            while (System.nanoTime() < until) {
                // A stray byte (no frame starts with 0) wakes the reader whatever else would:
                // the cycles come as fast as close and open allow.
                bus.inject(STRAY);
                m.close();
                if (closedMs > 0) {
                    Thread.sleep(closedMs);
                }
                check(m.open(bus.device(), -1, 0, BAUD), "reopen " + c.cycles);
                c.cycles++;
                Thread.sleep(rng.nextInt(openMs));  // sometimes no time at all
                if (c.cycles % 8 == 0) {
                    TestBus.clearLogs();  // thousands of opens and failed sends
                }
            }
        } finally {
            stop.set(true);
        }
        // A last close ends the senders' waits for a bus their own writes left busy.
        m.close();
        within(10_000, "the senders' last calls", () -> {
            for (Thread th : threads) {
                th.join();
            }
            return null;
        });
        System.out.println(c);
        checkEq(null, c.died.get(), "a sender thread died");
        check(m.open(bus.device(), -1, 0, BAUD), "open after the race");
        return c;
    }

    // Sequence numbers wrap at 2^18 (SoakTest.command's range): a key is checked and forgotten
    // long before it comes round again.

    static void writeLoop(SoakTest.SoakModule m, int id, AtomicBoolean stop, RaceCounts c) {
        for (int seq = 0; !stop.get(); seq = (seq + 1) & 0x3FFFF) {
            byte[] cmd = SoakTest.command(id, seq, SoakTest.ANSWER, 1, 0);
            SoakTest.SoakModule.Sent sent = m.sendExpectingReply(cmd, -1);
            boolean ok = sent.ok();
            // A reply reaches onCmdRecvCallback before write returns true, and only then.
            if (ok != sent.delivered()) {
                c.wrong.incrementAndGet();
            }
            c.writes.incrementAndGet();
            if (ok) {
                c.writesAnswered.incrementAndGet();
            }
        }
    }

    static void receiveLoop(SoakTest.SoakModule m, int id, AtomicBoolean stop, RaceCounts c) {
        for (int seq = 0; !stop.get(); seq = (seq + 1) & 0x3FFFF) {
            byte[] cmd = SoakTest.command(id, seq, SoakTest.ANSWER, 1, 0);
            byte[] reply = m.send_recv(cmd, 14, 20);
            c.receives.incrementAndGet();
            if (reply != null) {
                c.repliesReceived.incrementAndGet();
                if (!Arrays.equals(replyTo(cmd), reply)) {
                    c.wrong.incrementAndGet();
                }
            }
        }
    }

    /** After the race, the module receives again and a reply comes. */
    static void portWorksAfterwards(TestBus bus, SoakTest.SoakModule m) throws Exception {
        check(TestBus.hostContextIs(m), "the module keeps the host context");
        bus.answerAfter(5);
        byte[] cmd = command(70);
        checkEq(replyTo(cmd), m.send_recv(cmd, 14, 3000), "send_recv after the race");
        m.close();
    }

    public static void writersAndCloseOpenCyclesOnASilentStation() throws Exception {
        // With echo, a write's own echo marks the bus busy: while a close stops the reader, the
        // writers give up at once, over and over, each handing the failure frame to Java on its
        // own thread as close deletes the reference to the module.
        try (TestBus bus = new TestBus(true)) {
            bus.staySilent();
            SoakTest.SoakModule m = new SoakTest.SoakModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            RaceCounts c = closeOpenCycles(bus, m, 0, 4);
            checkEq(0, c.writesAnswered.get(), "nobody answers");
            checkEq(0, c.repliesReceived.get(), "nobody answers send_recv");
            checkEq(0, c.wrong.get(), "writes delivered a reply");
            checkEq(0, m.misdelivered.get(), "frames in onCmdRecvCallback besides failure frames");
            check(m.failureFrames.get() > 0, "failure frames reached the writer");
            portWorksAfterwards(bus, m);
        }
    }

    public static void writersAndCloseOpenCyclesOnAnAnsweringStation() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            SoakTest.SoakModule m = new SoakTest.SoakModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            // Closed for longer than the station takes to answer, so a reply to a command sent
            // before the close is waiting in the tty at the reopen, where the library discards it.
            // (One arriving after the reopen would look like a reply to the next command.)
            RaceCounts c = closeOpenCycles(bus, m, 30, 20);
            checkEq(0, c.wrong.get(), "replies to other commands, or write results off");
            checkEq(0, m.misdelivered.get(), "replies in onCmdRecvCallback nobody waited for");
            check(c.repliesReceived.get() > 0, "send_recv got replies between the closes");
            portWorksAfterwards(bus, m);
        }
    }

    // --- close under a waiting sender -----------------------------------------

    interface Call {
        Object run(RecordingModule m, byte[] cmd);
    }

    static final class Waiter {
        final String name;
        /** Another station keeps the bus busy: the call waits for a free bus, not a reply. */
        final boolean busyLine;
        final Call call;
        final Object failed;
        final String logged;

        Waiter(String name, boolean busyLine, Call call, Object failed, String logged) {
            this.name = name;
            this.busyLine = busyLine;
            this.call = call;
            this.failed = failed;
            this.logged = logged;
        }
    }

    static final String CLOSED_IN_REPLY_WAIT =
            "6 vexo_serial: uart send: port closed while waiting for the reply";
    static final String CLOSED_IN_BUS_WAIT = "6 vexo_serial: uart send: serial port not open";

    public static void closeEndsTheWaitOfASenderOnAnotherThread() throws Exception {
        Waiter[] waiters = {
            new Waiter("write_wait for its reply", false, (m, c) -> m.write_wait(c, 8000), false,
                    CLOSED_IN_REPLY_WAIT),
            new Waiter("write for its reply", false, (m, c) -> m.write(c), false,
                    CLOSED_IN_REPLY_WAIT),
            new Waiter("send_recv for its reply", false, (m, c) -> m.send_recv(c, 14, 8000), null,
                    CLOSED_IN_REPLY_WAIT),
            new Waiter("write_wait for the bus", true, (m, c) -> m.write_wait(c, 8000), false,
                    CLOSED_IN_BUS_WAIT),
            new Waiter("send_recv for the bus", true, (m, c) -> m.send_recv(c, 14, 8000), null,
                    CLOSED_IN_BUS_WAIT),
        };
        // A command of another station, repeated faster than the idle second.
        byte[] foreign = command(90);
        for (Waiter w : waiters) {
            TestBus.clearLogs();
            try (TestBus bus = new TestBus(false)) {
                bus.staySilent();
                RecordingModule m = new RecordingModule();
                check(m.open(bus.device(), -1, 0, BAUD), w.name + ": open");
                check(m.set_write_timeout(8000), "write timeout");
                AtomicBoolean quiet = new AtomicBoolean();
                Thread chatter = new Thread(() -> {
                    while (!quiet.get()) {
                        bus.inject(foreign);
                        try {
                            Thread.sleep(200);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }, "chatter");
                if (w.busyLine) {
                    waitUntil(() -> TestBus.busStatus() == 0, "the reader ready");
                    chatter.start();
                    waitUntil(() -> TestBus.busStatus() == 1, "the bus busy");
                }
                byte[] cmd = command(80);
                FutureTask<Object> call = new FutureTask<>(() -> w.call.run(m, cmd));
                new Thread(call, "waiting sender").start();
                if (w.busyLine) {
                    Thread.sleep(300);
                    checkEq(0, bus.heard().length, w.name + ": nothing sent on a busy bus");
                } else {
                    waitUntil(() -> bus.heard().length >= 14, "the command on the line");
                    Thread.sleep(50);  // into the reply wait
                }
                // The caller's 8 s never run out: close ends the wait, and returns.
                Object got = within(4000, "close under " + w.name, () -> {
                    m.close();
                    return call.get();
                });
                checkEq(w.failed, got, w.name + ": result");
                checkEq(1, logCount(w.logged), w.name + ": " + w.logged);
                quiet.set(true);
                if (w.busyLine) {
                    chatter.join();
                    checkEq(0, bus.heard().length, w.name + ": nothing sent after the close");
                }

                check(m.open(bus.device(), -1, 0, BAUD), w.name + ": reopen");
                bus.answerAfter(5);
                byte[] next = command(81);
                checkEq(replyTo(next), m.send_recv(next, 14, 3000), w.name + ": reply after");
                m.close();
            }
        }
    }

    // --- native methods from onCmdRecvCallback -----------------------------------

    /** Calls back into the library from onCmdRecvCallback on the first reply it receives. */
    static final class ReentrantModule extends RecordingModule {
        interface Action {
            Object run(ReentrantModule m);
        }

        volatile String device;
        volatile Action onReply;
        volatile Object result = "not called";
        volatile Thread thread;

        @Override
        public void onCmdRecvCallback(byte[] data) {
            super.onCmdRecvCallback(data);
            Action action = onReply;
            if (action != null && data[0] == (byte) 0xAA) {
                onReply = null;
                thread = Thread.currentThread();
                result = action.run(this);
            }
        }
    }

    // onCmdRecvCallback runs on the thread whose write got the reply, once
    // the library has let go of everything of the transaction: every native
    // method works from it as from anywhere else (a reply it waits for
    // reaches it there, nested).
    public static void nativeMethodsFromOnCmdRecvCallbackWorkAsAnywhere() throws Exception {
        Object[][] cases = {
            // what the callback calls, what it gets, commands on the line, replies delivered
            {"close", (ReentrantModule.Action) m -> {
                m.close();
                return "returned";
            }, "returned", 1, 1},
            {"open", (ReentrantModule.Action) m -> m.open(m.device, -1, 0, BAUD), true, 1, 1},
            {"write", (ReentrantModule.Action) m -> m.write(command(31)), true, 2, 2},
            {"write_wait", (ReentrantModule.Action) m -> m.write_wait(command(32), 2000), true,
                2, 2},
            {"send_recv", (ReentrantModule.Action) m -> m.send_recv(command(33), 14, 2000) != null,
                true, 2, 1},
        };
        for (Object[] c : cases) {
            String what = c[0] + " from onCmdRecvCallback";
            TestBus.clearLogs();
            try (TestBus bus = new TestBus(false)) {
                bus.answerAfter(5);
                ReentrantModule m = new ReentrantModule();
                m.device = bus.device();
                check(m.open(m.device, -1, 0, BAUD), what + ": open");
                m.onReply = (ReentrantModule.Action) c[1];
                byte[] cmd = command(30);
                Thread[] sender = new Thread[1];
                boolean ok = within(10_000, "a write whose reply's callback calls " + c[0], () -> {
                    sender[0] = Thread.currentThread();
                    return m.write(cmd);
                });
                check(ok, what + ": the write that got the reply returns true");
                check(m.thread == sender[0], what + ": ran on the sender's thread");
                checkEq(c[2], m.result, what + ": result");
                checkEq(0, logCountPrefix("6 vexo_serial: "), what + ": no error logged");
                checkEq(c[4], m.deliveries().size(), what + ": replies, no failure frame");
                checkEq(replyTo(cmd), m.deliveries().get(0).data, what + ": the reply");
                checkEq(c[3], bus.commandsHeard(), what + ": commands sent");

                byte[] next = command(34);
                if (c[0].equals("close")) {
                    check(m.send_recv(next, 14, 200) == null, what + ": closed");
                    check(m.open(m.device, -1, 0, BAUD), what + ": opens again");
                }
                checkEq(replyTo(next), m.send_recv(next, 14, 2000), what + ": send_recv after");
                m.close();
            }
        }
    }

    // A module whose callback sends the next command on every reply, as a
    // polling loop does: each nested write's reply reaches the callback once
    // the callback in progress has returned, on the same thread, so the
    // stack stays flat however long the loop runs (here on a thread with a
    // small stack, which a level per reply would overflow).
    static final class PollingModule extends BaseSerialModule {
        final int rounds;
        int replies;
        int nestedFailures;
        int depth;
        int deepest;

        PollingModule(int rounds) {
            this.rounds = rounds;
        }

        @Override
        public void onCmdRecvCallback(byte[] data) {
            depth++;
            deepest = Math.max(deepest, depth);
            if (data[0] == (byte) 0xAA && ++replies < rounds) {
                if (!write(command(40 + replies % 50))) {
                    nestedFailures++;
                }
            }
            depth--;
        }
    }

    public static void aCallbackThatSendsOnEveryReplyKeepsItsStackFlat() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            PollingModule m = new PollingModule(400);
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            boolean[] first = new boolean[1];
            Throwable[] thrown = new Throwable[1];
            Thread small = new Thread(null, () -> {
                try {
                    first[0] = m.write(command(40));
                } catch (Throwable t) {
                    thrown[0] = t;
                }
            }, "small stack", 256 * 1024);
            small.start();
            small.join(60_000);
            check(!small.isAlive(), "the loop ended");
            check(thrown[0] == null, "no error: " + thrown[0]);
            check(first[0], "the first write got its reply");
            checkEq(400, m.replies, "every reply of the loop delivered");
            checkEq(0, m.nestedFailures, "every nested write got its reply");
            checkEq(1, m.deepest, "one callback at a time on the thread");
            checkEq(400, bus.commandsHeard(), "every command sent");
            m.close();
        }
    }

    public static void main(String[] args) throws Exception {
        NativeMethodsTest.run(CloseAndReentryTest.class, args[0]);
    }
}
