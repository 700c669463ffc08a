package vexotest;

import static vexotest.NativeMethodsTest.BAUD;
import static vexotest.NativeMethodsTest.FAILURE_FRAME;
import static vexotest.NativeMethodsTest.check;
import static vexotest.NativeMethodsTest.checkEq;
import static vexotest.NativeMethodsTest.command;
import static vexotest.NativeMethodsTest.logCountPrefix;
import static vexotest.NativeMethodsTest.replyTo;
import static vexotest.NativeMethodsTest.waitUntil;
import static vexotest.NativeMethodsTest.within;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.FutureTask;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Several ports at once from Java: modules on separate buses in parallel, and one path opened by
 * a native caller through the C API and by a module. Run one test per JVM:
 * {@code java vexotest.PortsTest <testName>}.
 */
public final class PortsTest {
    /** The thread numbers (SoakTest.command's byte 3) of the commands heard on a line. */
    static List<Integer> sendersHeard(TestBus bus) {
        byte[] h = bus.heard();
        List<Integer> ids = new ArrayList<>();
        for (int at = 0; at + 14 <= h.length; at++) {
            if (h[at] == 0x55 && h[at + 13] == (byte) 0xEF) {
                ids.add(h[at + 3] - 1);
                at += 13;
            }
        }
        return ids;
    }

    static void joinAll(String what, List<Thread> threads) throws Exception {
        within(60_000, what, () -> {
            for (Thread th : threads) {
                th.join();
            }
            return null;
        });
    }

    // --- ports on separate buses -------------------------------------------------

    /**
     * A module per bus, three senders per module (two through write_wait, one through send_recv),
     * all at once. Every command is distinct: a reply names its sender, a command heard names its
     * thread.
     */
    public static void portsOnSeparateBusesRunInParallel() throws Exception {
        final int threadsPerBus = 3;
        final int perThread = 20;
        for (int count : new int[] {2, 8}) {
            List<TestBus> buses = new ArrayList<>();
            List<SoakTest.SoakModule> modules = new ArrayList<>();
            try {
                for (int b = 0; b < count; b++) {
                    TestBus bus = new TestBus(b % 2 == 0);  // with and without echo
                    buses.add(bus);
                    bus.answerAfter(1);
                    SoakTest.SoakModule m = new SoakTest.SoakModule();
                    modules.add(m);
                    check(m.open(bus.device(), -1, 0, BAUD), count + " ports: open " + b);
                }
                AtomicInteger wrong = new AtomicInteger();
                AtomicReference<Throwable> died = new AtomicReference<>();
                List<Thread> threads = new ArrayList<>();
                for (int b = 0; b < count; b++) {
                    SoakTest.SoakModule m = modules.get(b);
                    for (int t = 0; t < threadsPerBus; t++) {
                        int id = b * threadsPerBus + t;
                        boolean receiver = t == threadsPerBus - 1;
                        threads.add(new Thread(() -> {
                            for (int seq = 0; seq < perThread; seq++) {
                                byte[] cmd = SoakTest.command(id, seq, SoakTest.ANSWER, 1, 0);
                                if (receiver) {
                                    if (!Arrays.equals(replyTo(cmd), m.send_recv(cmd, 14, 3000))) {
                                        wrong.incrementAndGet();
                                    }
                                    continue;
                                }
                                SoakTest.SoakModule.Sent sent = m.sendExpectingReply(cmd, 3000);
                                if (!sent.ok() || !sent.delivered()) {
                                    wrong.incrementAndGet();
                                }
                            }
                        }, "sender-" + id));
                    }
                }
                for (Thread th : threads) {
                    th.setUncaughtExceptionHandler((t, e) -> died.compareAndSet(null, e));
                    th.start();
                }
                joinAll(count + " ports: the senders", threads);
                String what = count + " ports";
                checkEq(null, died.get(), what + ": a sender died");
                checkEq(0, wrong.get(), what + ": calls without their own reply");
                for (int b = 0; b < count; b++) {
                    SoakTest.SoakModule m = modules.get(b);
                    checkEq(0, m.misdelivered.get(), what + ": foreign replies to module " + b);
                    checkEq(0, m.failureFrames.get(), what + ": failure frames to module " + b);
                    TestBus bus = buses.get(b);
                    checkEq(threadsPerBus * perThread, bus.commandsHeard(),
                            what + ": commands on line " + b);
                    List<Integer> ids = sendersHeard(bus);
                    checkEq(threadsPerBus * perThread, ids.size(), what + ": frames on line " + b);
                    for (int id : ids) {
                        checkEq(b, id / threadsPerBus, what + ": a command of thread " + id
                                + " on line " + b);
                    }
                }
            } finally {
                for (SoakTest.SoakModule m : modules) {
                    m.close();
                }
                for (TestBus bus : buses) {
                    bus.close();
                }
            }
        }
    }

    /** A sender waiting for its reply on one port while the other port's senders go on. */
    public static void aReplyWaitOnOnePortHoldsUpNoOther() throws Exception {
        for (boolean defaultPortWaits : new boolean[] {true, false}) {
            String what = defaultPortWaits ? "the default port waits" : "a port of its own waits";
            try (TestBus first = new TestBus(false); TestBus second = new TestBus(false)) {
                // The first module to open has the default port.
                RecordingModule a = new RecordingModule();
                RecordingModule b = new RecordingModule();
                check(a.open(first.device(), -1, 0, BAUD), what + ": open a");
                check(b.open(second.device(), -1, 0, BAUD), what + ": open b");
                TestBus silentBus = defaultPortWaits ? first : second;
                TestBus answering = defaultPortWaits ? second : first;
                RecordingModule waiter = defaultPortWaits ? a : b;
                RecordingModule other = defaultPortWaits ? b : a;
                silentBus.staySilent();
                answering.answerAfter(0);
                FutureTask<Boolean> wait =
                        new FutureTask<>(() -> waiter.write_wait(command(1), 8000));
                Thread waiting = new Thread(wait, "waiting sender");
                waiting.start();
                waitUntil(() -> silentBus.heard().length >= 14, "the command on the silent line");
                for (int i = 0; i < 5; i++) {
                    byte[] cmd = command(10 + i);
                    checkEq(replyTo(cmd), other.send_recv(cmd, 14, 2000),
                            what + ": send_recv " + i + " on the other port");
                    check(other.write_wait(command(20 + i), 2000),
                            what + ": write_wait " + i + " on the other port");
                }
                check(waiting.isAlive(), what + ": the waiter still waits for its reply");
                checkEq(5, other.deliveries().size(), what + ": the other module's replies");
                boolean got = within(4000, what + ": close under the waiter", () -> {
                    waiter.close();
                    return wait.get();
                });
                check(!got, what + ": the waiter's write fails with the close");
                checkEq(1, waiter.deliveries().size(), what + ": one delivery to the waiter");
                checkEq(FAILURE_FRAME, waiter.deliveries().get(0).data, what + ": failure frame");
                checkEq(waiting, waiter.deliveries().get(0).thread, what + ": on its thread");
                checkEq(5, other.deliveries().size(), what + ": nothing more to the other");
                other.close();
            }
        }
    }

    // --- one path through both APIs ----------------------------------------------------

    /**
     * Where the shared port sits: with beside true, a bystander module holds the default port on
     * another line, so the shared port is a port of its own whoever opens first.
     */
    static final class Beside implements AutoCloseable {
        final TestBus bus;
        final RecordingModule module;

        Beside(boolean beside) {
            if (beside) {
                bus = new TestBus(false);
                bus.answerAfter(0);
                module = new RecordingModule();
                check(module.open(bus.device(), -1, 0, BAUD), "the bystander opens");
            } else {
                bus = null;
                module = null;
            }
        }

        void checkUntouched(String what) {
            if (module != null) {
                checkEq(0, module.deliveries().size(), what + ": to the bystander");
                checkEq(0, bus.commandsHeard(), what + ": on the bystander's line");
            }
        }

        @Override
        public void close() {
            if (module != null) {
                module.close();
                bus.close();
            }
        }
    }

    /** Who opens first and who closes first, on the default port and on a port of its own. */
    public static void aNativeOpenerAndAModuleShareOnePort() throws Exception {
        ModulesOnOneBusTest.Cases cases = new ModulesOnOneBusTest.Cases();
        for (boolean beside : new boolean[] {false, true}) {
            for (boolean nativeFirst : new boolean[] {true, false}) {
                for (boolean nativeClosesFirst : new boolean[] {true, false}) {
                    if (!beside && !nativeFirst && !nativeClosesFirst) {
                        continue;  // theDefaultPortStaysOpenForANativeOpenerAfterItsModuleCloses
                    }
                    cases.run(() -> shareOnePort(beside, nativeFirst, nativeClosesFirst));
                }
            }
        }
        cases.check();
    }

    /**
     * The module opens the default port, a native caller joins it, the module closes: the native
     * caller still holds the port, which must stay open for it.
     */
    public static void theDefaultPortStaysOpenForANativeOpenerAfterItsModuleCloses()
            throws Exception {
        shareOnePort(false, false, false);
    }

    /**
     * Native code opens the port with a direction control of its choosing (through the options); a
     * module naming no pin then joins it at the port's rate and talks through it, whatever that
     * control is, while a module naming a GPIO pin is refused. Without the options, a port with a
     * pin refuses a module without one, as always.
     */
    public static void aModuleWithoutAPinJoinsAPortNativeCodeOpenedWithOptions() throws Exception {
        java.nio.file.Path pin = java.nio.file.Files.createTempFile("vexo-pin", ".value");
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            final int sysfs = 1;
            for (boolean options : new boolean[] {true, false}) {
                String what = options ? "opened with options" : "opened without";
                long port = options
                        ? TestBus.portOpenOptions(bus.device(), sysfs, pin.toString(), 1, BAUD)
                        : TestBus.portOpen(bus.device(), pin.toString(), 1, BAUD);
                check(port != 0, what + ": native open");
                RecordingModule joins = new RecordingModule();
                RecordingModule pinned = new RecordingModule();
                try {
                    checkEq(options, joins.open(bus.device(), -1, 0, BAUD),
                            what + ": a module without a pin");
                    if (options) {
                        check(joins.write(NativeMethodsTest.command(9)), what + ": it writes");
                        checkEq("101", java.nio.file.Files.readString(pin),
                                what + ": through the port's direction control");
                    }
                    check(!pinned.open(bus.device(), 17, 0, BAUD),
                            what + ": a module naming another pin is refused");
                } finally {
                    joins.close();
                    pinned.close();
                    TestBus.portClose(port);
                }
                java.nio.file.Files.writeString(pin, "");
            }
        } finally {
            java.nio.file.Files.deleteIfExists(pin);
        }
    }

    static void shareOnePort(boolean beside, boolean nativeFirst, boolean nativeClosesFirst)
            throws Exception {
        String what = (beside ? "beside the default port" : "no other port")
                + (nativeFirst ? ", native opener first" : ", module first")
                + (nativeClosesFirst ? ", native closes first" : ", module closes first");
        try (Beside bystander = new Beside(beside); TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            RecordingModule m = new RecordingModule();
            long port = 0;
            try {
                if (nativeFirst) {
                    port = TestBus.portOpen(bus.device(), null, 0, BAUD);
                    check(port != 0, what + ": native open");
                    check(m.open(bus.device(), -1, 0, BAUD), what + ": module open");
                } else {
                    check(m.open(bus.device(), -1, 0, BAUD), what + ": module open");
                    port = TestBus.portOpen(bus.device(), null, 0, BAUD);
                    check(port != 0, what + ": native open");
                    // The first module of the process opens the default port, and the native
                    // caller is given that one.
                    checkEq(!beside, TestBus.samePort(port, TestBus.defaultPort()), what + ": the default port");
                }
                byte[] cmd = command(1);
                byte[] reply = new byte[14];
                checkEq(1, TestBus.portTransact(port, cmd, reply, 2000), what + ": transact");
                checkEq(replyTo(cmd), reply, what + ": the native caller's reply");
                cmd = command(2);
                check(m.write(cmd), what + ": module write");
                checkEq(1, m.deliveries().size(), what + ": the module's reply");
                checkEq(replyTo(cmd), m.deliveries().get(0).data, what + ": that reply");
                if (nativeFirst) {
                    // A native caller's reply in callback mode has no Java object to go to
                    // on a port other than the default one.
                    checkEq(1, TestBus.portTransact(port, command(3), null, 2000),
                            what + ": native transaction in callback mode");
                    checkEq(1, m.deliveries().size(), what + ": nothing of it to the module");
                }
                bothAtOnce(what, m, port);
                int heard = bus.commandsHeard();

                // The port stays open for whichever opener remains.
                if (nativeClosesFirst) {
                    TestBus.portClose(port);
                    port = 0;
                    byte[] next = command(4);
                    checkEq(replyTo(next), m.send_recv(next, 14, 2000),
                            what + ": the module after the native close");
                    check(m.write(command(5)), what + ": module write after the native close");
                } else {
                    m.close();
                    byte[] next = command(4);
                    byte[] got = new byte[14];
                    checkEq(1, TestBus.portTransact(port, next, got, 2000),
                            what + ": the native caller after the module's close");
                    checkEq(replyTo(next), got, what + ": its reply");
                }
                checkEq(heard + (nativeClosesFirst ? 2 : 1), bus.commandsHeard(),
                        what + ": sent after the first close");
            } finally {
                m.close();
                if (port != 0) {
                    TestBus.portClose(port);
                }
            }
            // Both gone: the device is free again, for any settings.
            RecordingModule fresh = new RecordingModule();
            check(fresh.open(bus.device(), -1, 0, 9600), what + ": the port closed with both");
            fresh.close();
            bystander.checkUntouched(what);
        }
    }

    /** A native caller and a module sending on their one port at once. */
    static void bothAtOnce(String what, RecordingModule m, long port)
            throws Exception {
        final int each = 20;
        AtomicInteger wrong = new AtomicInteger();
        int deliveredBefore = m.deliveries().size();
        List<Thread> threads = new ArrayList<>();
        threads.add(new Thread(() -> {
            for (int seq = 0; seq < each; seq++) {
                byte[] cmd = SoakTest.command(0, seq, SoakTest.ANSWER, 1, 0);
                byte[] got = new byte[14];
                if (TestBus.portTransact(port, cmd, got, 3000) != 1
                        || !Arrays.equals(replyTo(cmd), got)) {
                    wrong.incrementAndGet();
                }
            }
        }, "native sender"));
        threads.add(new Thread(() -> {
            for (int seq = 0; seq < each; seq++) {
                byte[] cmd = SoakTest.command(1, seq, SoakTest.ANSWER, 1, 0);
                if (!m.write_wait(cmd, 3000)
                        || !Arrays.equals(replyTo(cmd), m.deliveries().get(
                                m.deliveries().size() - 1).data)) {
                    wrong.incrementAndGet();
                }
            }
        }, "module sender"));
        threads.add(new Thread(() -> {
            for (int seq = 0; seq < each; seq++) {
                byte[] cmd = SoakTest.command(2, seq, SoakTest.ANSWER, 1, 0);
                if (!Arrays.equals(replyTo(cmd), m.send_recv(cmd, 14, 3000))) {
                    wrong.incrementAndGet();
                }
            }
        }, "module receiver"));
        for (Thread th : threads) {
            th.start();
        }
        joinAll(what + ": senders through both APIs", threads);
        checkEq(0, wrong.get(), what + ": calls without their own reply");
        checkEq(deliveredBefore + each, m.deliveries().size(),
                what + ": the module's write replies and nothing else");
    }

    public static void otherSettingsThanTheFirstOpenersAreRefused() throws Exception {
        String pin = "/sys/class/gpio/gpio17/value";
        // who opens first, the second opener's pin (null: none), its baud rate
        Object[][] cases = {
            {"native", null, 9600},
            {"native", pin, BAUD},
            {"module", null, 9600},
            {"module", pin, BAUD},
        };
        ModulesOnOneBusTest.Cases results = new ModulesOnOneBusTest.Cases();
        for (boolean beside : new boolean[] {false, true}) {
            for (Object[] c : cases) {
                results.run(() -> refuseOtherSettings(beside, c));
            }
        }
        results.check();
    }

    static void refuseOtherSettings(boolean beside, Object[] c) throws Exception {
        boolean nativeFirst = c[0].equals("native");
        String secondPin = (String) c[1];
        int secondBaud = (Integer) c[2];
        String what = (beside ? "beside the default port, " : "") + c[0]
                + " opener first, then pin " + secondPin + " baud " + secondBaud;
        try (Beside bystander = new Beside(beside); TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            RecordingModule m = new RecordingModule();
            long port = 0;
            try {
                if (nativeFirst) {
                    port = TestBus.portOpen(bus.device(), null, 0, BAUD);
                    check(port != 0, what + ": native open");
                    TestBus.clearLogs();
                    check(!m.open(bus.device(), secondPin != null ? 17 : -1, 1,
                            secondBaud), what + ": the module refused");
                } else {
                    check(m.open(bus.device(), -1, 0, BAUD), what + ": module open");
                    TestBus.clearLogs();
                    checkEq(0L, TestBus.portOpen(bus.device(), secondPin, 1, secondBaud),
                            what + ": the native opener refused");
                }
                checkEq(1, logCountPrefix("6 vexo_serial: " + bus.device()
                        + " is open already with baud " + BAUD + " and pin "),
                        what + ": the conflict logged");
                checkEq(0, logCountPrefix("6 serial_core: "), what + ": device untouched");
                byte[] cmd = command(1);
                if (nativeFirst) {
                    byte[] got = new byte[14];
                    checkEq(1, TestBus.portTransact(port, cmd, got, 2000),
                            what + ": the native caller still transacts");
                    checkEq(replyTo(cmd), got, what + ": its reply");
                    checkEq(0, m.deliveries().size(), what + ": nothing to the module");
                    TestBus.portClose(port);
                    port = 0;
                } else {
                    checkEq(replyTo(cmd), m.send_recv(cmd, 14, 2000),
                            what + ": the module still works");
                    m.close();
                }
            } finally {
                m.close();
                if (port != 0) {
                    TestBus.portClose(port);
                }
            }
            // The refused opener holds nothing: the first one's close freed the device.
            long again = TestBus.portOpen(bus.device(), null, 0, 9600);
            check(again != 0, what + ": the port closed with its first opener");
            TestBus.portClose(again);
            bystander.checkUntouched(what);
        }
    }

    /** The native caller and the module open the one path at the same moment, over and over. */
    public static void aNativeOpenerAndAModuleOpeningAtOnceShareOnePort() throws Exception {
        final int rounds = 150;
        StringBuilder refusals = new StringBuilder();
        for (boolean beside : new boolean[] {false, true}) {
            String what = beside ? "beside the default port" : "no other port";
            try (Beside bystander = new Beside(beside); TestBus bus = new TestBus(false)) {
                bus.answerAfter(0);
                CyclicBarrier start = new CyclicBarrier(2);
                int nativeRefused = 0;
                int moduleRefused = 0;
                Set<String> why = new HashSet<>();
                for (int round = 0; round < rounds; round++) {
                    TestBus.clearLogs();
                    FutureTask<Long> opener = new FutureTask<>(() -> {
                        start.await();
                        return TestBus.portOpen(bus.device(), null, 0, BAUD);
                    });
                    new Thread(opener, "native opener").start();
                    RecordingModule m = new RecordingModule();
                    start.await();
                    boolean opened = m.open(bus.device(), -1, 0, BAUD);
                    long port = within(10_000, what + ": the native open", opener::get);
                    nativeRefused += port == 0 ? 1 : 0;
                    moduleRefused += opened ? 0 : 1;
                    if (opened && port != 0) {
                        byte[] cmd = SoakTest.command(0, round, SoakTest.ANSWER, 1, 0);
                        byte[] got = new byte[14];
                        checkEq(1, TestBus.portTransact(port, cmd, got, 2000),
                                what + ": round " + round + ": native transaction");
                        checkEq(replyTo(cmd), m.send_recv(cmd, 14, 2000),
                                what + ": round " + round + ": module send_recv");
                    } else {
                        for (String line : TestBus.logs()) {
                            if (line.startsWith("6 ")) {
                                why.add(line.replace(bus.device(), "<path>"));
                            }
                        }
                    }
                    if (round % 2 == 0) {
                        m.close();
                        TestBus.portClose(port);
                    } else {
                        TestBus.portClose(port);
                        m.close();
                    }
                }
                if (nativeRefused + moduleRefused > 0) {
                    refusals.append(String.format("%n  %s: %d of %d rounds refused the native"
                            + " opener, %d the module; logged: %s", what, nativeRefused, rounds,
                            moduleRefused, why));
                }
                bystander.checkUntouched(what);
            }
        }
        checkEq("", refusals.toString(), "both opening the one path at once");
    }

    public static void main(String[] args) throws Exception {
        NativeMethodsTest.run(PortsTest.class, args[0]);
    }
}
