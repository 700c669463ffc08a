package vexotest;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * Many threads send through send_recv and write while the station answers at once, in split
 * pieces, late, after a foreign station's command, or never, with noise before its answers; once
 * midway the device vanishes mid-transaction and the app reopens on a new bus; then the same while
 * another thread closes and reopens the module again and again; then the same on a line timed at
 * 115200 baud where the station's answer collides with another station's frame; then on two lines
 * at once with two modules on each, every module with senders of its own. Every reply that comes
 * in time must reach the sender that waits for it, exactly once; nothing else may reach anyone;
 * afterwards no descriptor, thread or native heap is left behind.
 */
public final class SoakTest {
    static final int TOTAL = 10_000;
    static final int THREADS = 6;
    static final int TIMEOUT_MS = 80;
    static final int LATE_MS = TIMEOUT_MS + 60;
    static final int BAUD = 115200;

    static final int ANSWER = 0;
    static final int SPLIT = 1;
    static final int LATE = 2;
    static final int FOREIGN_FIRST = 3;
    static final int SILENT = 4;
    static final int COLLIDE = 5;
    /** Then while the module is closed and reopened under the senders. */
    static final int CYCLING_TOTAL = 2400;
    /**
     * How long the module stays closed: longer than the station takes to answer, so a reply to a
     * command sent before a close is waiting in the tty at the reopen (where the library discards
     * it) rather than still on its way, to arrive as if it answered the next command.
     */
    static final int CLOSED_MS = 30;
    static volatile boolean cyclingPhase;
    /** From just before a close until its reopen: sends fail then, and count as the outage's. */
    static volatile boolean portClosed;
    static final AtomicInteger closeCycles = new AtomicInteger();
    static final AtomicInteger reopenFailures = new AtomicInteger();
    /** Then, on a line timed at 115200 baud, with collisions. */
    static final int TIMED_TOTAL = 600;
    static volatile boolean timedPhase;
    /** Then on two lines, two modules on each (the first line's on the default port). */
    static final int PORTS_TOTAL = 2000;
    static final int PORT_THREADS = 8;

    /** Receives write replies on the writing threads and checks each against the waiting write. */
    static final class SoakModule extends RecordingModule {
        final Set<Integer> waiting = ConcurrentHashMap.newKeySet();
        final Set<Integer> delivered = ConcurrentHashMap.newKeySet();
        final AtomicInteger misdelivered = new AtomicInteger();
        final AtomicInteger failureFrames = new AtomicInteger();
        /** write_wait calls that returned false, as the two-line phase's senders count them. */
        final AtomicInteger failedWrites = new AtomicInteger();

        /** What a write returned, and whether its reply had reached this module by then. */
        record Sent(boolean ok, boolean delivered) {}

        /**
         * write_wait(cmd, timeout), or write(cmd) for a negative timeout, with cmd's reply
         * expected meanwhile. The reply is taken out of delivered again: a second delivery of it
         * counts as misdelivered.
         */
        Sent sendExpectingReply(byte[] cmd, int timeout) {
            int key = keyOf(cmd);
            waiting.add(key);
            boolean ok = timeout < 0 ? write(cmd) : write_wait(cmd, timeout);
            waiting.remove(key);
            return new Sent(ok, delivered.remove(key));
        }

        @Override
        public void onCmdRecvCallback(byte[] data) {
            if (data.length == 14 && data[0] == 1) {
                failureFrames.incrementAndGet();  // on the calling thread
                return;
            }
            int key = keyOf(data);
            if (data.length != 14 || data[0] != (byte) 0xAA || !waiting.contains(key)
                    || !delivered.add(key)) {
                misdelivered.incrementAndGet();
            }
        }
    }

    /** Sequence numbers in base 64 from 1: body bytes never equal a head or tail. */
    static byte[] command(int thread, int seq, int mode, int cut, int noise) {
        byte[] f = new byte[14];
        f[0] = 0x55;
        f[1] = (byte) mode;
        f[2] = (byte) cut;
        f[3] = (byte) (thread + 1);
        f[4] = (byte) ((seq >> 12 & 63) + 1);
        f[5] = (byte) ((seq >> 6 & 63) + 1);
        f[6] = (byte) ((seq & 63) + 1);
        f[7] = (byte) noise;
        for (int i = 8; i < 13; i++) {
            f[i] = (byte) (0x30 + i);
        }
        f[13] = (byte) 0xEF;
        return f;
    }

    static int keyOf(byte[] f) {
        return (f[3] << 24) | ((f[4] - 1) << 12) | ((f[5] - 1) << 6) | (f[6] - 1);
    }

    static int mode(Random rng, int seq) {
        if (cyclingPhase) {
            // Prompt answers only: see CLOSED_MS.
            int r = rng.nextInt(100);
            return r < 55 ? ANSWER : r < 85 ? SPLIT : FOREIGN_FIRST;
        }
        if (timedPhase) {
            int r = rng.nextInt(100);
            return r < 50 ? ANSWER : r < 75 ? SPLIT : r < 85 ? FOREIGN_FIRST : COLLIDE;
        }
        if (seq % 1000 == 999) {
            return SILENT;  // costs the bus a second of silence: rare
        }
        int r = rng.nextInt(100);
        return r < 55 ? ANSWER : r < 83 ? SPLIT : r < 98 ? FOREIGN_FIRST : LATE;
    }

    static int count(String dir) {
        String[] names = new File(dir).list();
        return names == null ? -1 : names.length;
    }

    static final AtomicInteger next = new AtomicInteger();
    static final AtomicInteger wrong = new AtomicInteger();
    static final AtomicInteger lost = new AtomicInteger();
    static final AtomicInteger lateDelivered = new AtomicInteger();
    static final AtomicInteger outageFailures = new AtomicInteger();
    /**
     * Sends that gave up before transmitting: a sender waits for the transactions before its own
     * and a free bus no longer than its timeout plus the idle second (a silent command keeps the
     * bus busy for that second, and the senders queued behind it may run out of time).
     */
    static final AtomicInteger busyGiveUps = new AtomicInteger();
    static final AtomicLong epoch = new AtomicLong();
    /** While the device is gone: sends fail at once then, and count as the outage's. */
    static volatile boolean deviceGone;
    static final ReentrantReadWriteLock reopen = new ReentrantReadWriteLock();
    static volatile SoakModule module;
    static volatile TestBus bus;

    static void send(int thread, Random rng) {
        int seq = next.getAndIncrement();
        int mode = mode(rng, seq);
        byte[] cmd = command(thread, seq, mode, 1 + seq % 13, rng.nextInt(4));
        int key = keyOf(cmd);
        boolean inTime = mode == ANSWER || mode == SPLIT || mode == FOREIGN_FIRST;
        long collisionsBefore = bus.collisions();
        reopen.readLock().lock();
        try {
            long before = epoch.get();
            SoakModule m = module;
            boolean ok;
            if (rng.nextBoolean()) {
                byte[] reply = m.send_recv(cmd, 14, TIMEOUT_MS);
                ok = reply != null;
                if (ok) {
                    byte[] want = cmd.clone();
                    want[0] = (byte) 0xAA;
                    if (!java.util.Arrays.equals(want, reply)) {
                        wrong.incrementAndGet();
                    }
                }
            } else {
                m.waiting.add(key);
                ok = m.write_wait(cmd, TIMEOUT_MS);
                m.waiting.remove(key);
                if (ok != m.delivered.contains(key)) {
                    wrong.incrementAndGet();
                }
            }
            boolean outage = epoch.get() != before || deviceGone || portClosed;
            if (inTime && bus.collisions() != collisionsBefore) {
                outage = true;  // a collision of another transaction's late bytes
            }
            if (ok && !inTime) {
                lateDelivered.incrementAndGet();
            } else if (!ok && inTime) {
                if (outage) {
                    outageFailures.incrementAndGet();
                } else if (!heardOn(bus, cmd)) {
                    busyGiveUps.incrementAndGet();
                } else {
                    lost.incrementAndGet();
                }
            }
        } finally {
            reopen.readLock().unlock();
        }
        if (deviceGone) {
            sleepQuietly(5);  // sends fail at once: don't use up the run on the outage
        }
        while (portClosed) {
            sleepQuietly(1);  // likewise, till the reopen
        }
    }

    static void sleepQuietly(int ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** The device vanishes under the senders, then the app reopens on a new bus. */
    static void vanishAndReopen() throws Exception {
        deviceGone = true;
        epoch.incrementAndGet();
        bus.hangUp();
        Thread.sleep(50);
        epoch.incrementAndGet();
        reopen.writeLock().lock();
        try {
            epoch.incrementAndGet();
            SoakModule old = module;
            old.close();
            bus.close();
            bus = new TestBus(true);
            bus.soakStation(LATE_MS);
            SoakModule fresh = new SoakModule();
            NativeMethodsTest.check(fresh.open(bus.device(), -1, 0, BAUD), "reopen");
            accumulate(old);
            module = fresh;
            deviceGone = false;
        } finally {
            reopen.writeLock().unlock();
        }
    }

    /** Closes and reopens the module, open for a random while between, until stop. */
    static void closeAndReopen(AtomicBoolean stop) {
        Random rng = new Random(3000);
        while (!stop.get()) {
            sleepQuietly(20 + rng.nextInt(60));
            epoch.incrementAndGet();
            portClosed = true;
            module.close();
            sleepQuietly(CLOSED_MS);
            if (!module.open(bus.device(), -1, 0, BAUD)) {
                reopenFailures.incrementAndGet();
            }
            portClosed = false;
            epoch.incrementAndGet();
            closeCycles.incrementAndGet();
        }
    }

    /** A sender of the two-line phase: its thread number, module and line. */
    static final class PortSender {
        final int id;
        final SoakModule module;
        final TestBus line;

        PortSender(int id, SoakModule module, TestBus line) {
            this.id = id;
            this.module = module;
            this.line = line;
        }
    }

    /** One transaction of the two-line phase: nothing closes or goes away under it. */
    static void sendOnItsLine(PortSender s, Random rng) {
        int seq = next.getAndIncrement();
        int mode = mode(rng, seq);
        byte[] cmd = command(s.id, seq, mode, 1 + seq % 13, rng.nextInt(4));
        boolean inTime = mode == ANSWER || mode == SPLIT || mode == FOREIGN_FIRST;
        SoakModule m = s.module;
        boolean ok;
        if (rng.nextBoolean()) {
            byte[] reply = m.send_recv(cmd, 14, TIMEOUT_MS);
            ok = reply != null;
            byte[] want = cmd.clone();
            want[0] = (byte) 0xAA;
            if (ok && !java.util.Arrays.equals(want, reply)) {
                wrong.incrementAndGet();
            }
        } else {
            SoakModule.Sent sent = m.sendExpectingReply(cmd, TIMEOUT_MS);
            ok = sent.ok();
            if (ok != sent.delivered()) {
                wrong.incrementAndGet();
            }
            if (!ok) {
                m.failedWrites.incrementAndGet();
            }
        }
        if (ok && !inTime) {
            lateDelivered.incrementAndGet();
        } else if (!ok && inTime) {
            if (heardOn(s.line, cmd)) {
                lost.incrementAndGet();
            } else {
                busyGiveUps.incrementAndGet();
            }
        }
    }

    /** Whether the line carried cmd: a command never sent has no reply to lose. */
    static boolean heardOn(TestBus line, byte[] cmd) {
        byte[] h = line.heard();
        for (int at = 0; at + cmd.length <= h.length; at++) {
            if (java.util.Arrays.equals(h, at, at + cmd.length, cmd, 0, cmd.length)) {
                return true;
            }
        }
        return false;
    }

    /** Commands heard on line whose sender (byte 3) is not one of ids. */
    static int foreignCommands(TestBus line, Set<Integer> ids) {
        byte[] h = line.heard();
        int foreign = 0;
        for (int at = 0; at + 14 <= h.length; at++) {
            if (h[at] == 0x55 && h[at + 13] == (byte) 0xEF) {
                foreign += ids.contains(h[at + 3] - 1) ? 0 : 1;
                at += 13;
            }
        }
        return foreign;
    }

    /**
     * Two lines, two modules on each, PORT_THREADS senders spread over the modules. Returns the
     * problems found beyond the shared counters: failure frames that reached a module other than
     * the sender's, and commands heard on a line none of its modules sent.
     */
    static int twoLinesFourModules(int until) throws Exception {
        List<TestBus> lines = new ArrayList<>();
        List<SoakModule> modules = new ArrayList<>();
        List<PortSender> senders = new ArrayList<>();
        int problems = 0;
        try {
            for (int l = 0; l < 2; l++) {
                TestBus line = new TestBus(true);
                line.soakStation(LATE_MS);
                lines.add(line);
                for (int k = 0; k < 2; k++) {
                    SoakModule m = new SoakModule();
                    NativeMethodsTest.check(m.open(line.device(), -1, 0, BAUD),
                            "open module " + k + " on line " + l);
                    modules.add(m);
                }
            }
            NativeMethodsTest.check(TestBus.hostContextIs(modules.get(0)),
                    "the first line's first module has the default port");
            for (int t = 0; t < PORT_THREADS; t++) {
                SoakModule m = modules.get(t % modules.size());
                senders.add(new PortSender(t, m, lines.get(modules.indexOf(m) / 2)));
            }
            List<Thread> threads = new ArrayList<>();
            for (PortSender s : senders) {
                Thread th = new Thread(() -> {
                    Random rng = new Random(4000 + s.id);
                    while (next.get() < until) {
                        sendOnItsLine(s, rng);
                    }
                }, "port-sender-" + s.id);
                threads.add(th);
                th.start();
            }
            for (Thread th : threads) {
                th.join();
            }
            int failureFrames = 0;
            for (int i = 0; i < modules.size(); i++) {
                SoakModule m = modules.get(i);
                failureFrames += m.failureFrames.get();
                if (m.failureFrames.get() != m.failedWrites.get()) {
                    System.out.printf("soak: module %d got %d failure frames for %d failed"
                            + " writes%n", i, m.failureFrames.get(), m.failedWrites.get());
                    problems++;
                }
            }
            System.out.printf("soak: %d failure frames on the two lines%n", failureFrames);
            for (int l = 0; l < lines.size(); l++) {
                Set<Integer> ids = new java.util.HashSet<>();
                for (PortSender s : senders) {
                    if (s.line == lines.get(l)) {
                        ids.add(s.id);
                    }
                }
                int foreign = foreignCommands(lines.get(l), ids);
                if (foreign != 0) {
                    System.out.printf("soak: %d commands of the other line's senders heard on"
                            + " line %d%n", foreign, l);
                    problems += foreign;
                }
            }
        } finally {
            for (SoakModule m : modules) {
                accumulate(m);
                m.close();
            }
            for (TestBus line : lines) {
                line.close();
            }
        }
        return problems;
    }

    static final AtomicInteger misdeliveredTotal = new AtomicInteger();
    /** Threads ended by an exception (a native method throwing, say). */
    static final AtomicInteger died = new AtomicInteger();

    /**
     * Native heap in use. The VM gives back a few megabytes it takes around a collection within
     * a moment or two, so the least of a few samples is what stays.
     */
    static long settledHeap() throws InterruptedException {
        long least = Long.MAX_VALUE;
        for (int i = 0; i < 4; i++) {
            if (i > 0) {
                Thread.sleep(400);
            }
            least = Math.min(least, TestBus.mallocInUse());
        }
        return least;
    }

    static void accumulate(SoakModule m) {
        misdeliveredTotal.addAndGet(m.misdelivered.get());
    }

    public static void main(String[] args) throws Exception {
        TestBus.captureLogs();
        Thread.setDefaultUncaughtExceptionHandler((th, e) -> {
            died.incrementAndGet();
            System.out.println("soak: " + th.getName() + " died: " + e);
            e.printStackTrace(System.out);
        });
        // A first open and close, so what the VM and the library set up once
        // is there before counting.
        try (TestBus warm = new TestBus(true)) {
            warm.answerAfter(0);
            SoakModule m = new SoakModule();
            m.open(warm.device(), -1, 0, BAUD);
            for (int i = 0; i < 200; i++) {
                m.send_recv(command(0, i, ANSWER, 1, 0), 14, 500);
                m.write(command(0, i, ANSWER, 1, 0));
            }
            m.close();
        }
        TestBus.clearLogs();
        System.gc();
        int fdsBefore = count("/proc/self/fd");
        int threadsBefore = count("/proc/self/task");
        long heapBefore = settledHeap();

        bus = new TestBus(true);
        bus.soakStation(LATE_MS);
        module = new SoakModule();
        NativeMethodsTest.check(module.open(bus.device(), -1, 0, BAUD), "open");
        List<Thread> senders = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            final int id = t;
            Thread th = new Thread(() -> {
                Random rng = new Random(1000 + id);
                while (next.get() < TOTAL) {
                    send(id, rng);
                }
            }, "sender-" + t);
            senders.add(th);
            th.start();
        }
        boolean vanished = false;
        int reported = 0;
        while (senders.stream().anyMatch(Thread::isAlive)) {
            if (!vanished && next.get() > TOTAL / 2) {
                vanishAndReopen();
                vanished = true;
            }
            Thread.sleep(20);
            int done = next.get();
            if (done / 1000 != reported) {
                reported = done / 1000;
                TestBus.clearLogs();
                System.out.printf("soak: %d sent, %d lost so far%n", done, lost.get());
            }
        }
        for (Thread th : senders) {
            th.join();
        }
        int untimed = next.get();

        // The same while another thread closes and reopens the module.
        cyclingPhase = true;
        AtomicBoolean stopCycling = new AtomicBoolean();
        Thread cycler = new Thread(() -> closeAndReopen(stopCycling), "close-reopen");
        cycler.start();
        senders.clear();
        for (int t = 0; t < THREADS; t++) {
            final int id = t;
            Thread th = new Thread(() -> {
                Random rng = new Random(3000 + id);
                while (next.get() < untimed + CYCLING_TOTAL) {
                    send(id, rng);
                }
            }, "cycling-sender-" + t);
            senders.add(th);
            th.start();
        }
        for (Thread th : senders) {
            th.join();
        }
        stopCycling.set(true);
        cycler.join();
        cyclingPhase = false;
        int cycled = next.get();
        TestBus.clearLogs();

        // The same on a timed line, where senders collide.
        reopen.writeLock().lock();
        try {
            accumulate(module);
            module.close();
            bus.close();
            bus = new TestBus(true, 0.0, BAUD);
            bus.soakStation(LATE_MS);
            module = new SoakModule();
            NativeMethodsTest.check(module.open(bus.device(), -1, 0, BAUD), "open timed");
            timedPhase = true;
        } finally {
            reopen.writeLock().unlock();
        }
        senders.clear();
        for (int t = 0; t < THREADS; t++) {
            final int id = t;
            Thread th = new Thread(() -> {
                Random rng = new Random(2000 + id);
                while (next.get() < cycled + TIMED_TOTAL) {
                    send(id, rng);
                }
            }, "timed-sender-" + t);
            senders.add(th);
            th.start();
        }
        for (Thread th : senders) {
            th.join();
        }
        long collided = bus.collisions();
        accumulate(module);
        module.close();
        bus.close();
        timedPhase = false;
        TestBus.clearLogs();

        // The same on two lines at once, two modules on each.
        int timed = next.get();
        long portsStart = System.nanoTime();
        int portProblems = twoLinesFourModules(timed + PORTS_TOTAL);
        long portsMs = (System.nanoTime() - portsStart) / 1_000_000;
        TestBus.clearLogs();
        module = null;
        System.gc();
        Thread.sleep(200);

        int fdsAfter = count("/proc/self/fd");
        int threadsAfter = count("/proc/self/task");
        long heapGrowth = settledHeap() - heapBefore;
        System.out.printf("soak: %d transactions, %d lost, %d wrong, %d misdelivered, %d late"
                        + " delivered, %d failed in the outage or by a collision, %d gave up on a"
                        + " busy bus without sending%n",
                next.get(), lost.get(), wrong.get(), misdeliveredTotal.get(), lateDelivered.get(),
                outageFailures.get(), busyGiveUps.get());
        System.out.printf("soak: %d closes and reopens under the senders, %d reopens failed, %d"
                        + " threads died%n", closeCycles.get(), reopenFailures.get(), died.get());
        System.out.printf("soak: %d bytes garbled by collisions on the timed line%n", collided);
        System.out.printf("soak: %d transactions on two lines with four modules in %d ms, %d"
                + " failure frames or commands off their module or line%n", next.get() - timed,
                portsMs, portProblems);
        System.out.printf("soak: descriptors %d -> %d, threads %d -> %d, native heap %+d bytes%n",
                fdsBefore, fdsAfter, threadsBefore, threadsAfter, heapGrowth);
        boolean ok = lost.get() == 0 && wrong.get() == 0 && misdeliveredTotal.get() == 0
                && lateDelivered.get() == 0
                && next.get() >= TOTAL + CYCLING_TOTAL + TIMED_TOTAL + PORTS_TOTAL
                && portProblems == 0
                && closeCycles.get() >= 10 && reopenFailures.get() == 0 && died.get() == 0
                && collided > 0
                && fdsAfter <= fdsBefore
                && threadsAfter <= threadsBefore && heapGrowth < 2L * 1024 * 1024;
        System.out.println(ok ? "1 passed, 0 failed" : "FAILED soak\n0 passed, 1 failed");
        System.exit(ok ? 0 : 1);
    }
}
