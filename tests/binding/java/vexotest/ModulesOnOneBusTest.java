package vexotest;

import static vexotest.NativeMethodsTest.BAUD;
import static vexotest.NativeMethodsTest.FAILURE_FRAME;
import static vexotest.NativeMethodsTest.check;
import static vexotest.NativeMethodsTest.checkEq;
import static vexotest.NativeMethodsTest.command;
import static vexotest.NativeMethodsTest.logCount;
import static vexotest.NativeMethodsTest.logCountPrefix;
import static vexotest.NativeMethodsTest.replyTo;
import static vexotest.NativeMethodsTest.within;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Several modules opened on one path: one multi-drop bus, one port, each module with its own
 * replies and failure frames; close orders; opens whose settings disagree with the open port's.
 * Each test runs in two layouts: the shared port is the default port (its first module is the
 * first to open anything), or a port of its own while a bystander module holds the default port
 * on another bus. Run one test per JVM: {@code java vexotest.ModulesOnOneBusTest <testName>}.
 */
public final class ModulesOnOneBusTest {
    static final boolean[] LAYOUTS = {false, true};

    /** A multi-drop line, and the bystander module of the second layout on a line of its own. */
    static final class Line implements AutoCloseable {
        final TestBus bus;
        final TestBus otherBus;
        final RecordingModule bystander;
        final String layout;
        final List<RecordingModule> modules = new ArrayList<>();

        Line(boolean withBystander) {
            bus = new TestBus(false);
            bus.answerAfter(0);
            if (withBystander) {
                otherBus = new TestBus(false);
                otherBus.answerAfter(0);
                bystander = new RecordingModule();
                check(bystander.open(otherBus.device(), -1, 0, BAUD), "the bystander opens");
                layout = "beside the default port: ";
            } else {
                otherBus = null;
                bystander = null;
                layout = "on the default port: ";
            }
        }

        String device() {
            return bus.device();
        }

        /** n modules opened on the line with the same settings. */
        List<RecordingModule> open(int n) {
            for (int i = 0; i < n; i++) {
                RecordingModule m = new RecordingModule();
                check(m.open(device(), -1, 0, BAUD), layout + "module " + i + " opens");
                modules.add(m);
            }
            check(TestBus.hostContextIs(bystander != null ? bystander : modules.get(0)),
                    layout + "the module that opened the default port is the host context");
            return new ArrayList<>(modules);
        }

        /** Nothing reached the bystander, and nothing was sent on its line. */
        void checkBystanderUntouched(String what) {
            if (bystander != null) {
                checkEq(0, bystander.deliveries().size(), layout + what + ": to the bystander");
                checkEq(0, otherBus.commandsHeard(), layout + what + ": on the bystander's line");
            }
        }

        @Override
        public void close() {
            for (RecordingModule m : modules) {
                m.close();
            }
            if (bystander != null) {
                bystander.close();
                otherBus.close();
            }
            bus.close();
        }
    }

    interface Case {
        void run() throws Exception;
    }

    /**
     * Runs every case of a table and fails afterwards with all the cases that failed, so one
     * fault does not hide the cases after it.
     */
    static final class Cases {
        private final List<String> failed = new ArrayList<>();

        void run(Case c) throws Exception {
            try {
                c.run();
            } catch (AssertionError e) {
                failed.add(e.getMessage());
            }
        }

        void check() {
            if (!failed.isEmpty()) {
                throw new AssertionError(failed.size() + " case(s) failed:\n  "
                        + String.join("\n  ", failed));
            }
        }
    }

    static int[] counts(List<? extends RecordingModule> modules) {
        int[] n = new int[modules.size()];
        for (int i = 0; i < n.length; i++) {
            n[i] = modules.get(i).deliveries().size();
        }
        return n;
    }

    /** Every module but module `except` has the deliveries it had before. */
    static void othersUnchanged(List<? extends RecordingModule> modules, int[] before, int except,
            String what) {
        for (int i = 0; i < modules.size(); i++) {
            if (i != except) {
                checkEq(before[i], modules.get(i).deliveries().size(),
                        what + ": deliveries of module " + i);
            }
        }
    }

    static RecordingModule.Delivery last(RecordingModule m) {
        List<RecordingModule.Delivery> d = m.deliveries();
        return d.get(d.size() - 1);
    }

    // --- replies and failure frames ------------------------------------------

    public static void eachModuleGetsTheRepliesToItsOwnCommands() throws Exception {
        for (boolean withBystander : LAYOUTS) {
            for (int n : new int[] {2, 4}) {
                try (Line line = new Line(withBystander)) {
                    List<RecordingModule> ms = line.open(n);
                    for (int i = 0; i < n; i++) {
                        RecordingModule m = ms.get(i);
                        String what = line.layout + n + " modules, module " + i;
                        int[] before = counts(ms);

                        byte[] cmd = command(4 * i + 1);
                        check(m.write(cmd), what + ": write");
                        checkEq(before[i] + 1, m.deliveries().size(), what + ": write's reply");
                        checkEq(replyTo(cmd), last(m).data, what + ": the reply to its command");
                        check(last(m).thread == Thread.currentThread(), what + ": on the caller");

                        cmd = command(4 * i + 2);
                        check(m.write_wait(cmd, 2000), what + ": write_wait");
                        checkEq(before[i] + 2, m.deliveries().size(), what + ": its reply");
                        checkEq(replyTo(cmd), last(m).data, what + ": the reply to write_wait");

                        cmd = command(4 * i + 3);
                        checkEq(replyTo(cmd), m.send_recv(cmd, 14, 2000), what + ": send_recv");
                        checkEq(before[i] + 2, m.deliveries().size(),
                                what + ": send_recv's reply only returned");
                        othersUnchanged(ms, before, i, what);
                    }
                    checkEq(3 * n, line.bus.commandsHeard(), line.layout + "all sent on the line");
                    line.checkBystanderUntouched("replies");
                }
            }
        }
    }

    public static void eachModuleGetsItsOwnFailureFrameOnTheCallingThread() throws Exception {
        // A foreign station's reply frees the bus that a command without an answer left busy,
        // so the next module need not wait out the idle second.
        byte[] foreignReply = replyTo(command(40));
        for (boolean withBystander : LAYOUTS) {
            for (int n : new int[] {2, 4}) {
                try (Line line = new Line(withBystander)) {
                    List<RecordingModule> ms = line.open(n);
                    line.bus.staySilent();
                    check(ms.get(0).set_write_timeout(100), "write timeout");
                    for (int i = 0; i < n; i++) {
                        RecordingModule m = ms.get(i);
                        String what = line.layout + n + " modules, module " + i;
                        int[] before = counts(ms);

                        check(!m.write(command(4 * i + 1)), what + ": write unanswered");
                        line.bus.inject(foreignReply);
                        checkEq(before[i] + 1, m.deliveries().size(), what + ": a failure frame");
                        checkEq(FAILURE_FRAME, last(m).data, what + ": the failure frame");
                        check(last(m).thread == Thread.currentThread(), what + ": calling thread");

                        check(!m.write_wait(command(4 * i + 2), 100),
                                what + ": write_wait unanswered");
                        line.bus.inject(foreignReply);
                        checkEq(before[i] + 2, m.deliveries().size(), what + ": another one");
                        checkEq(FAILURE_FRAME, last(m).data, what + ": write_wait's failure frame");
                        check(last(m).thread == Thread.currentThread(), what + ": calling thread");

                        check(m.send_recv(command(4 * i + 3), 14, 100) == null,
                                what + ": send_recv unanswered");
                        line.bus.inject(foreignReply);
                        checkEq(before[i] + 2, m.deliveries().size(),
                                what + ": send_recv delivers no failure frame");
                        othersUnchanged(ms, before, i, what);
                    }
                    checkEq(3 * n, line.bus.commandsHeard(), line.layout + "all sent on the line");
                    line.checkBystanderUntouched("failure frames");
                }
            }
        }
    }

    /**
     * Two senders per module at once, one through write_wait and one through send_recv, on every
     * module of the line. Every command is distinct, so a reply names its sender.
     */
    public static void sendersOnAllModulesAtOnce() throws Exception {
        final int perThread = 25;
        for (boolean withBystander : LAYOUTS) {
            for (int n : new int[] {2, 4}) {
                try (Line line = new Line(withBystander)) {
                    String what = line.layout + n + " modules";
                    List<SoakTest.SoakModule> ms = new ArrayList<>();
                    for (int i = 0; i < n; i++) {
                        SoakTest.SoakModule m = new SoakTest.SoakModule();
                        check(m.open(line.device(), -1, 0, BAUD), what + ": open " + i);
                        line.modules.add(m);
                        ms.add(m);
                    }
                    AtomicInteger wrong = new AtomicInteger();
                    AtomicReference<Throwable> died = new AtomicReference<>();
                    List<Thread> threads = new ArrayList<>();
                    for (int i = 0; i < n; i++) {
                        SoakTest.SoakModule m = ms.get(i);
                        int writerId = 2 * i;
                        int receiverId = 2 * i + 1;
                        threads.add(new Thread(() -> {
                            for (int seq = 0; seq < perThread; seq++) {
                                byte[] cmd = SoakTest.command(writerId, seq, SoakTest.ANSWER, 1, 0);
                                SoakTest.SoakModule.Sent sent = m.sendExpectingReply(cmd, 3000);
                                // Its reply reached this module before write_wait returned.
                                if (!sent.ok() || !sent.delivered()) {
                                    wrong.incrementAndGet();
                                }
                            }
                        }, "writer-" + writerId));
                        threads.add(new Thread(() -> {
                            for (int seq = 0; seq < perThread; seq++) {
                                byte[] cmd =
                                        SoakTest.command(receiverId, seq, SoakTest.ANSWER, 1, 0);
                                if (!Arrays.equals(replyTo(cmd), m.send_recv(cmd, 14, 3000))) {
                                    wrong.incrementAndGet();
                                }
                            }
                        }, "receiver-" + receiverId));
                    }
                    for (Thread th : threads) {
                        th.setUncaughtExceptionHandler((t, e) -> died.compareAndSet(null, e));
                        th.start();
                    }
                    within(60_000, what + ": the senders", () -> {
                        for (Thread th : threads) {
                            th.join();
                        }
                        return null;
                    });
                    checkEq(null, died.get(), what + ": a sender died");
                    checkEq(0, wrong.get(), what + ": calls without their own reply");
                    for (int i = 0; i < n; i++) {
                        SoakTest.SoakModule m = ms.get(i);
                        checkEq(0, m.misdelivered.get(), what + ": others' replies to module " + i);
                        checkEq(0, m.failureFrames.get(), what + ": failure frames to module " + i);
                        checkEq(0, m.delivered.size(), what + ": replies nobody took, module " + i);
                    }
                    checkEq(2 * n * perThread, line.bus.commandsHeard(), what + ": all sent");
                    line.checkBystanderUntouched("senders at once");
                }
            }
        }
    }

    // --- close ---------------------------------------------------------------

    public static void closeOrdersLeaveThePortToTheOthersAndCloseItWithTheLast()
            throws Exception {
        int[][] orders = {{0, 1}, {1, 0}, {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}};
        Cases cases = new Cases();
        for (boolean withBystander : LAYOUTS) {
            for (int[] order : orders) {
                cases.run(() -> closeInOrder(withBystander, order));
            }
        }
        cases.check();
    }

    static void closeInOrder(boolean withBystander, int[] order) throws Exception {
        try (Line line = new Line(withBystander)) {
            String what = line.layout + "close order " + Arrays.toString(order);
            List<RecordingModule> ms = line.open(order.length);
            boolean[] closed = new boolean[order.length];
            int seed = 1;
            for (int step = 0; step < order.length; step++) {
                ms.get(order[step]).close();
                closed[order[step]] = true;
                for (int i = 0; i < ms.size(); i++) {
                    if (closed[i]) {
                        continue;
                    }
                    String which = what + ", after " + (step + 1) + " closed, module " + i;
                    int[] before = counts(ms);
                    byte[] cmd = command(seed++);
                    check(ms.get(i).write(cmd), which + ": write");
                    checkEq(before[i] + 1, ms.get(i).deliveries().size(), which + ": reply");
                    checkEq(replyTo(cmd), last(ms.get(i)).data, which + ": its reply");
                    othersUnchanged(ms, before, i, which);
                    checkEq(replyTo(cmd), ms.get(i).send_recv(cmd, 14, 2000),
                            which + ": send_recv");
                }
            }
            // The port closed with the last module: nothing is sent any more.
            int heard = line.bus.commandsHeard();
            for (int i = 0; i < ms.size(); i++) {
                int[] before = counts(ms);
                check(!ms.get(i).write(command(seed++)), what + ": write by " + i
                        + " after the last close");
                othersUnchanged(ms, before, i, what + ": that write");
            }
            checkEq(heard, line.bus.commandsHeard(), what + ": sent after the last close");
            line.checkBystanderUntouched(what);
        }
    }

    /**
     * A module that is not on the port (closed while the others stay, or whose open was refused)
     * sends nothing, gets no reply, and never reaches another module.
     */
    public static void aClosedOrRefusedModuleSendsNothingAndReachesNoOtherModule()
            throws Exception {
        String[] table = {"closed while the others stay open", "refused for another baud rate"};
        Cases cases = new Cases();
        for (boolean withBystander : LAYOUTS) {
            for (String c : table) {
                cases.run(() -> offThePort(withBystander, c));
            }
        }
        cases.check();
    }

    static void offThePort(boolean withBystander, String c) throws Exception {
        try (Line line = new Line(withBystander)) {
            String what = line.layout + "a module " + c;
            List<RecordingModule> ms = line.open(2);
            RecordingModule off;
            if (c.startsWith("closed")) {
                off = ms.get(0);
                off.close();
            } else {
                off = new RecordingModule();
                check(!off.open(line.device(), -1, 0, 9600), what + ": refused");
                line.modules.add(off);
                ms.add(off);
            }
            int offIndex = ms.indexOf(off);
            int[] before = counts(ms);
            int heard = line.bus.commandsHeard();
            check(!off.write(command(1)), what + ": write false");
            check(!off.write_wait(command(2), 200), what + ": write_wait false");
            check(off.send_recv(command(3), 14, 200) == null, what + ": send_recv null");
            checkEq(heard, line.bus.commandsHeard(), what + ": sent on the line");
            othersUnchanged(ms, before, offIndex, what);
            line.checkBystanderUntouched(what);
            RecordingModule stays = ms.get(1);
            check(stays.write(command(4)), what + ": the module on the port still works");
        }
    }

    // --- opening a path that is open already -----------------------------------

    public static void openOfAnOpenPathJoinsWhenTheSettingsAgreeAndIsRefusedOtherwise()
            throws Exception {
        Path dir = Files.createTempDirectory("vexo");
        Path link = dir.resolve("tty");
        try {
            // what, through the link, gpio, level, baud, joins
            Object[][] cases = {
                {"the same settings", false, -1, 0, BAUD, true},
                {"gpio 0: no pin either", false, 0, 1, BAUD, true},
                {"level 2: no pin either", false, 17, 2, BAUD, true},
                {"the same device through a symlink", true, -1, 0, BAUD, true},
                {"another baud rate", false, -1, 0, 9600, false},
                {"a baud rate the port cannot have", false, -1, 0, 100, false},
                {"a direction pin", false, 17, 1, BAUD, false},
                {"another baud rate through a symlink", true, -1, 0, 9600, false},
            };
            Cases results = new Cases();
            for (boolean withBystander : LAYOUTS) {
                for (Object[] c : cases) {
                    results.run(() -> joinOrRefuse(withBystander, c, link));
                }
            }
            results.check();
        } finally {
            Files.deleteIfExists(link);
            Files.deleteIfExists(dir);
        }
    }

    static void joinOrRefuse(boolean withBystander, Object[] c, Path link) throws Exception {
        try (Line line = new Line(withBystander)) {
            String what = line.layout + c[0];
            Files.deleteIfExists(link);
            Files.createSymbolicLink(link, Paths.get(line.device()));
            String path = (Boolean) c[1] ? link.toString() : line.device();
            List<RecordingModule> ms = line.open(1);
            RecordingModule first = ms.get(0);
            RecordingModule joiner = new RecordingModule();
            line.modules.add(joiner);
            TestBus.clearLogs();
            boolean joined = joiner.open(path, (Integer) c[2], (Integer) c[3],
                    (Integer) c[4]);
            checkEq(c[5], joined, what + ": open");
            if (joined) {
                byte[] cmd = command(1);
                check(joiner.write(cmd), what + ": the joiner writes");
                checkEq(replyTo(cmd), last(joiner).data, what + ": its reply");
                checkEq(0, first.deliveries().size(), what + ": none to the first");
                checkEq(1, line.bus.commandsHeard(), what + ": on the one line");
                return;
            }
            checkEq(1, logCountPrefix("6 vexo_serial: " + path
                    + " is open already with baud " + BAUD + " and pin "),
                    what + ": the conflict logged");
            checkEq(0, logCountPrefix("6 serial_core: "),
                    what + ": the refused open did not reach the device or the pin");
            // The port is untouched: its module works, and its settings still join.
            byte[] cmd = command(2);
            check(first.write(cmd), what + ": the first module still writes");
            checkEq(replyTo(cmd), last(first).data, what + ": and gets its reply");
            RecordingModule third = new RecordingModule();
            line.modules.add(third);
            check(third.open(line.device(), -1, 0, BAUD),
                    what + ": the port's own settings still join");
            check(third.write(command(3)), what + ": the third module writes");
            // The refused open holds nothing: with the others closed the device
            // is free, and opens afresh at another baud rate.
            first.close();
            third.close();
            RecordingModule fresh = new RecordingModule();
            line.modules.add(fresh);
            check(fresh.open(line.device(), -1, 0, 9600),
                    what + ": the port closed with its last module");
            check(fresh.write(command(4)), what + ": the new port works");
        }
    }

    public static void aModuleOpeningAgainChangesNothing() throws Exception {
        for (boolean withBystander : LAYOUTS) {
            try (Line line = new Line(withBystander); TestBus elsewhere = new TestBus(false)) {
                elsewhere.answerAfter(0);
                RecordingModule m = line.open(1).get(0);
                String what = line.layout + "open again";
                check(m.open(line.device(), -1, 0, BAUD), what + ": the same settings");
                check(m.open(line.device(), -1, 0, 9600), what + ": another baud rate");
                check(m.open(elsewhere.device(), -1, 0, BAUD), what + ": another path");
                byte[] cmd = command(1);
                checkEq(replyTo(cmd), m.send_recv(cmd, 14, 2000), what + ": send_recv");
                checkEq(1, line.bus.commandsHeard(), what + ": on its line");
                checkEq(0, elsewhere.commandsHeard(), what + ": nothing on the other path");
                // The other path was never opened, and the module counts once on its port.
                RecordingModule other = new RecordingModule();
                line.modules.add(other);
                check(other.open(elsewhere.device(), -1, 0, 9600),
                        what + ": the other path is free for any settings");
                other.close();
                m.close();
                RecordingModule fresh = new RecordingModule();
                line.modules.add(fresh);
                check(fresh.open(line.device(), -1, 0, 9600),
                        what + ": one close closed the module's port");
            }
        }
    }

    /** Needs /sys/class/gpio/gpio17/value, prepared by the test's runner. */
    public static void modulesOnOneBusShareItsDirectionPin() throws Exception {
        Path value = Paths.get("/sys/class/gpio/gpio17/value");
        check(Files.exists(value), "runner prepared " + value);
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(0);
            List<RecordingModule> ms = new ArrayList<>();
            try {
                RecordingModule a = new RecordingModule();
                RecordingModule b = new RecordingModule();
                ms.add(a);
                ms.add(b);
                check(a.open(bus.device(), 17, 0, BAUD), "a opens with gpio 17 level 0");
                check(b.open(bus.device(), 17, 0, BAUD), "b joins with the same pin");
                checkEq("0", Files.readString(value), "the pin set once, at the port's open");
                check(b.write(command(1)), "b writes");
                checkEq("010", Files.readString(value), "b's write switches the shared pin");
                check(a.write(command(2)), "a writes");
                checkEq("01010", Files.readString(value), "and a's");
                // gpio and level: no pin, the pin at the other level, another pin
                int[][] refused = {{-1, 0}, {17, 1}, {18, 0}};
                for (int[] r : refused) {
                    String what = "gpio " + r[0] + " level " + r[1];
                    RecordingModule m = new RecordingModule();
                    ms.add(m);
                    TestBus.clearLogs();
                    check(!m.open(bus.device(), r[0], r[1], BAUD), what + ": refused");
                    checkEq(1, logCountPrefix("6 vexo_serial: " + bus.device()
                            + " is open already with baud " + BAUD + " and pin \"" + value),
                            what + ": the conflict logged");
                    checkEq(0, logCount("6 serial_core: Cannot open rs485 control pin"),
                            what + ": no pin opened");
                }
                checkEq("01010", Files.readString(value), "the refused opens left the pin alone");
                b.close();
                check(a.write(command(3)), "a writes after b's close");
                checkEq("0101010", Files.readString(value), "the pin stays with the port");
            } finally {
                for (RecordingModule m : ms) {
                    m.close();
                }
            }
        }
    }

    public static void main(String[] args) throws Exception {
        NativeMethodsTest.run(ModulesOnOneBusTest.class, args[0]);
    }
}
