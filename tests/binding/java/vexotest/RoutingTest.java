package vexotest;

import static vexotest.NativeMethodsTest.BAUD;
import static vexotest.NativeMethodsTest.check;
import static vexotest.NativeMethodsTest.checkEq;
import static vexotest.NativeMethodsTest.logCount;
import static vexotest.NativeMethodsTest.waitUntil;
import static vexotest.NativeMethodsTest.within;

import com.tamsel.sdk.controller.module.BaseSerialModule;
import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Replies and commands reach their own module whatever the timing: a synchronized callback with
 * close called under the same monitor, a synchronized sender beside a synchronized callback,
 * writers racing their module's close while another module opens another device, and modules
 * queued on one port. Run one test per JVM: {@code java vexotest.RoutingTest <testName>}.
 */
public final class RoutingTest {
    /** A module whose callback takes the module's monitor, as many apps write it. */
    static final class SynchronizedModule extends BaseSerialModule {
        final AtomicInteger calls = new AtomicInteger();
        volatile Thread thread;

        @Override
        public synchronized void onCmdRecvCallback(byte[] data) {
            thread = Thread.currentThread();
            calls.incrementAndGet();
        }
    }

    /**
     * The everyday pattern: a synchronized method sends and waits for the reply, and the
     * synchronized onCmdRecvCallback takes the reply, on the module's one monitor.
     */
    static final class LockedSenderModule extends BaseSerialModule {
        record Delivery(byte[] data, Thread thread, boolean duringTheCall) {}

        final List<Delivery> deliveries = new ArrayList<>();
        private Thread caller;

        /** write_wait(cmd, 200), or write(cmd) when timeout is negative, under the monitor. */
        synchronized boolean send(byte[] cmd, int timeout) {
            caller = Thread.currentThread();
            try {
                return timeout < 0 ? write(cmd) : write_wait(cmd, timeout);
            } finally {
                caller = null;
            }
        }

        @Override
        public synchronized void onCmdRecvCallback(byte[] data) {
            deliveries.add(new Delivery(data, Thread.currentThread(), caller != null));
        }

        synchronized List<Delivery> taken() {
            return new ArrayList<>(deliveries);
        }
    }

    static int openDescriptors() {
        String[] names = new File("/proc/self/fd").list();
        return names == null ? -1 : names.length;
    }

    /** A command with marker in byte 1 and n in bytes 2 to 4 (base 64 from 1). */
    static byte[] marked(int marker, int n) {
        byte[] f = new byte[14];
        f[0] = 0x55;
        f[1] = (byte) marker;
        f[2] = (byte) ((n >> 12 & 63) + 1);
        f[3] = (byte) ((n >> 6 & 63) + 1);
        f[4] = (byte) ((n & 63) + 1);
        for (int i = 5; i < 13; i++) {
            f[i] = (byte) (0x30 + i);
        }
        f[13] = (byte) 0xEF;
        return f;
    }

    /** Commands on a line whose byte 1 is marker. */
    static int commandsMarked(TestBus line, int marker) {
        byte[] h = line.heard();
        int n = 0;
        for (int at = 0; at + 14 <= h.length; at++) {
            if (h[at] == 0x55 && h[at + 13] == (byte) 0xEF) {
                n += h[at + 1] == (byte) marker ? 1 : 0;
                at += 13;
            }
        }
        return n;
    }

    /**
     * A write's reply comes while the closing thread holds the monitor of the synchronized
     * onCmdRecvCallback: the writer, its transaction over and the library let go of, blocks
     * entering the callback on its own thread, its write_wait not yet returned. close waits for
     * nobody and returns, the device opens again at once and works; once the monitor is free the
     * callback runs on the writer's thread, the write returns true, and the close left no
     * descriptor behind.
     */
    public static void closeUnderTheMonitorOfASynchronizedCallback() throws Exception {
        try (TestBus bus = new TestBus(true)) {
            bus.answerAfter(50);
            int fdsBefore = openDescriptors();
            SynchronizedModule m = new SynchronizedModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            AtomicReference<Boolean> wrote = new AtomicReference<>();
            Thread writer = new Thread(() -> wrote.set(m.write_wait(marked(1, 1), 3000)), "writer");
            long[] closeMs = {0};
            long[] reopenMs = {0};
            within(15_000, "close under the callback's monitor", () -> {
                synchronized (m) {
                    writer.start();
                    // Logged right before the call: the writer is at the monitor.
                    waitUntil(() -> logCount("4 vexo_serial: callback data") >= 1, "the up-call");
                    waitUntil(() -> writer.getState() == Thread.State.BLOCKED,
                            "the writer blocked entering the callback");
                    Thread.sleep(50);
                    long t0 = System.nanoTime();
                    m.close();
                    closeMs[0] = (System.nanoTime() - t0) / 1_000_000;
                    t0 = System.nanoTime();
                    check(m.open(bus.device(), -1, 0, BAUD), "reopen under the monitor");
                    reopenMs[0] = (System.nanoTime() - t0) / 1_000_000;
                    byte[] reply = m.send_recv(marked(1, 2), 14, 2000);
                    check(reply != null, "the reopened port answers");
                    checkEq(0, m.calls.get(), "no callback while the monitor is held");
                    checkEq(null, wrote.get(), "the write returns after its callback, not before");
                    checkEq(Thread.State.BLOCKED, writer.getState(), "the writer at the monitor");
                }
                return null;
            });
            check(closeMs[0] < 3000, "close returned: " + closeMs[0] + " ms");
            check(reopenMs[0] < 1000, "the device opened again at once: " + reopenMs[0] + " ms");
            writer.join(5000);
            checkEq(Boolean.TRUE, wrote.get(), "the write whose reply was handed over");
            checkEq(1, m.calls.get(), "the callback ran");
            check(m.thread == writer, "on the writer's thread");
            m.close();
            waitUntil(() -> openDescriptors() == fdsBefore, "the closed ports' descriptors");
            checkEq(1, m.calls.get(), "nothing more was delivered");
        }
    }

    /**
     * A synchronized sender and a synchronized onCmdRecvCallback on one monitor, write_wait and
     * write, 30 rounds each with the station answering after 0 to 30 ms (during the transmission
     * or well into the wait) and a random pause between rounds: every call returns true, its reply
     * delivered once, on the calling thread, while the call still runs.
     */
    public static void synchronizedSenderAndSynchronizedCallbackShareTheMonitor() throws Exception {
        Object[][] cases = {{"write_wait", 200}, {"write", -1}};
        for (int c = 0; c < cases.length; c++) {
            String how = (String) cases[c][0];
            int timeout = (Integer) cases[c][1];
            int marker = 0x21 + c;
            try (TestBus bus = new TestBus(false)) {
                LockedSenderModule m = new LockedSenderModule();
                check(m.open(bus.device(), -1, 0, BAUD), how + ": open");
                Random rng = new Random(marker);
                int rounds = 30;
                within(10_000, how + " under the module's monitor, " + rounds + " rounds", () -> {
                    for (int round = 0; round < rounds; round++) {
                        String what = how + " round " + round;
                        bus.answerAfter(rng.nextInt(31));
                        Thread.sleep(rng.nextInt(21));
                        byte[] cmd = marked(marker, round);
                        check(m.send(cmd, timeout), what + ": answered");
                        List<LockedSenderModule.Delivery> d = m.taken();
                        checkEq(round + 1, d.size(), what + ": deliveries so far");
                        LockedSenderModule.Delivery last = d.get(round);
                        checkEq(NativeMethodsTest.replyTo(cmd), last.data(), what + ": its reply");
                        check(last.thread() == Thread.currentThread(), what + ": calling thread");
                        check(last.duringTheCall(), what + ": delivered before the call returned");
                    }
                    return null;
                });
                Thread.sleep(100);  // a second delivery of a reply would come by now
                checkEq(rounds, m.taken().size(), how + ": each reply delivered once");
                m.close();
            }
        }
    }

    /**
     * Six threads write_wait on module A while another closes A, opens and closes B on another
     * device, and opens A again, for three seconds; with and without a module beside them on the
     * default port. B's device never hears A's commands, and A's callback never gets a reply that
     * is not to one of its own.
     */
    public static void writersRacingTheirModulesCloseStayOnTheirDevice() throws Exception {
        for (boolean beside : new boolean[] {false, true}) {
            String what = beside ? "beside the default port" : "A on the default port";
            try (PortsTest.Beside bystander = new PortsTest.Beside(beside);
                    TestBus one = new TestBus(false);
                    TestBus two = new TestBus(false)) {
                // A reply after 20 ms keeps A's writers queued behind each other, found
                // their port, while the closes and opens go on.
                one.answerAfter(20);
                two.answerAfter(0);
                AtomicInteger foreign = new AtomicInteger();
                BaseSerialModule a = new BaseSerialModule() {
                    @Override
                    public void onCmdRecvCallback(byte[] data) {
                        if (data.length == 14 && data[0] == 1) {
                            return;  // a failure frame
                        }
                        if (data.length != 14 || data[0] != (byte) 0xAA || data[1] != 0x7A) {
                            foreign.incrementAndGet();
                        }
                    }
                };
                RecordingModule b = new RecordingModule();
                check(a.open(one.device(), -1, 0, BAUD), what + ": A opens");
                AtomicBoolean stop = new AtomicBoolean();
                AtomicInteger answered = new AtomicInteger();
                Thread[] writers = new Thread[6];
                for (int w = 0; w < writers.length; w++) {
                    final int id = w;
                    writers[w] = new Thread(() -> {
                        for (int n = id; !stop.get(); n += writers.length) {
                            if (a.write_wait(marked(0x7A, n % 200_000), 200)) {
                                answered.incrementAndGet();
                            } else {
                                try {
                                    Thread.sleep(1);  // closed under it: no flood of refusals
                                } catch (InterruptedException e) {
                                    return;
                                }
                            }
                        }
                    }, "writer-" + w);
                    writers[w].start();
                }
                Random rng = new Random(11);
                long until = System.nanoTime() + 3_000_000_000L;
                int cycles = 0;
                while (System.nanoTime() < until) {
                    Thread.sleep(rng.nextInt(2));
                    a.close();
                    check(b.open(two.device(), -1, 0, BAUD), what + ": B opens");
                    b.close();
                    check(a.open(one.device(), -1, 0, BAUD), what + ": A opens again");
                    cycles++;
                    TestBus.clearLogs();
                }
                stop.set(true);
                for (Thread th : writers) {
                    th.join();
                }
                a.close();
                checkEq(0, commandsMarked(two, 0x7A), what + ": A's commands on B's device");
                checkEq(0, foreign.get(), what + ": replies to A that are not A's");
                checkEq(0, b.deliveries().size(), what + ": deliveries to B");
                check(answered.get() > 0, what + ": A's writes got through between the closes");
                bystander.checkUntouched(what);
                System.out.println(what + ": " + cycles + " cycles, " + answered + " answered");
            }
        }
    }

    /**
     * Four modules on one port, each sending with a 300 ms timeout to a station that never
     * answers: every call ends within its timeout plus the idle second plus its own reply wait,
     * however many calls queue before it.
     */
    public static void modulesQueuedOnOnePortWaitNoLongerThanTheirBound() throws Exception {
        try (TestBus bus = new TestBus(false)) {
            bus.staySilent();
            BaseSerialModule[] modules = new BaseSerialModule[4];
            for (int i = 0; i < modules.length; i++) {
                modules[i] = new RecordingModule();
                check(modules[i].open(bus.device(), -1, 0, BAUD), "module " + i + " opens");
            }
            long[] took = new long[modules.length];
            Thread[] senders = new Thread[modules.length];
            for (int i = 0; i < modules.length; i++) {
                final int id = i;
                senders[i] = new Thread(() -> {
                    long t0 = System.nanoTime();
                    modules[id].write_wait(marked(0x30 + id, id), 300);
                    took[id] = (System.nanoTime() - t0) / 1_000_000;
                }, "sender-" + i);
                senders[i].start();
            }
            for (Thread th : senders) {
                th.join(10_000);
            }
            for (int i = 0; i < modules.length; i++) {
                check(took[i] > 0 && took[i] < 300 + 1000 + 300 + 1000,
                        "module " + i + " took " + took[i] + " ms");
            }
            check(logCount("6 vexo_serial: uart send: bus stayed busy, nothing sent") > 0,
                    "the last in the queue gave up");
            for (BaseSerialModule m : modules) {
                m.close();
            }
        }
    }

    public static void main(String[] args) throws Exception {
        NativeMethodsTest.run(RoutingTest.class, args[0]);
    }
}
