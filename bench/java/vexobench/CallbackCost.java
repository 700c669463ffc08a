package vexobench;

import com.tamsel.sdk.controller.module.BaseSerialModule;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/**
 * What a reply through onCmdRecvCallback costs against a reply returned: write_wait against
 * send_recv, one module on a virtual bus whose station answers at once (echo off), in a real JVM.
 * After a warm-up of each, rounds of a fixed number of calls of each method, the order swapped
 * from round to round so the machine's swings hit both alike. Per method: the process's CPU time
 * per call (every thread: the caller, the library's reader, the bus and station, the VM's own)
 * and the calling thread's, medians over the rounds; the latency of a call, median and p99 over
 * every call; and write_wait / send_recv of the process CPU per call against the target ratio.
 *
 * <pre>
 * java -Djava.library.path=... -cp vexo_jvm_bench.jar:vexo_serial.jar vexobench.CallbackCost
 *     [--rounds R] [--per-round N] [--warmup W] [--json PATH]
 * </pre>
 *
 * Exits 1 when a call got no reply (or write_wait's reply did not reach the callback once before
 * the call returned), 2 on a bad command line; the target ratio is reported, not enforced.
 */
public final class CallbackCost {
    static final double TARGET_RATIO = 1.2;
    static final int TIMEOUT_MS = 500;
    static final String[] METHODS = {"write_wait", "send_recv"};

    /** A module whose callback takes the reply as an app's would: keeps it, counts it. */
    static final class Module extends BaseSerialModule {
        byte[] last;
        long frames;

        @Override
        public void onCmdRecvCallback(byte[] data) {
            last = data;
            frames++;
        }
    }

    /** One method's figures as the rounds add them, then their medians. */
    static final class Figures {
        final List<Double> processUs = new ArrayList<>();
        final List<Double> threadUs = new ArrayList<>();
        final long[] latencyNs;
        int calls;
        long failures;
        double process, thread, latencyMedian, latencyP99;

        Figures(int total) {
            latencyNs = new long[total];
        }

        void summarise() {
            long[] sorted = latencyNs.clone();
            Arrays.sort(sorted);
            process = median(processUs);
            thread = median(threadUs);
            latencyMedian = quantileUs(sorted, 0.5);
            latencyP99 = quantileUs(sorted, 0.99);
        }
    }

    static final byte[] COMMAND = {0x55, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
        0x0A, 0x0B, 0x0C, (byte) 0xEF};
    static final byte[] REPLY = COMMAND.clone();

    static {
        REPLY[0] = (byte) 0xAA;
    }

    /** One call of method; true when its reply came back as that method delivers it. */
    static boolean call(int method, Module m) {
        if (method == 0) {
            long before = m.frames;
            // The reply reaches onCmdRecvCallback once, before write_wait returns.
            return m.write_wait(COMMAND, TIMEOUT_MS) && m.frames == before + 1
                    && Arrays.equals(REPLY, m.last);
        }
        return Arrays.equals(REPLY, m.send_recv(COMMAND, 14, TIMEOUT_MS));
    }

    /** n calls of method; latencies into f when f is not null (a measured round). */
    static void run(int method, Module m, int n, Figures f) {
        long process0 = InstantLine.processCpuNs();
        long thread0 = InstantLine.threadCpuNs();
        long failures = 0;
        for (int i = 0; i < n; i++) {
            long t0 = System.nanoTime();
            boolean ok = call(method, m);
            long t1 = System.nanoTime();
            if (f != null) {
                f.latencyNs[f.calls++] = t1 - t0;
            }
            failures += ok ? 0 : 1;
        }
        long thread1 = InstantLine.threadCpuNs();
        long process1 = InstantLine.processCpuNs();
        if (f != null) {
            f.processUs.add((process1 - process0) / 1e3 / n);
            f.threadUs.add((thread1 - thread0) / 1e3 / n);
            f.failures += failures;
        } else if (failures > 0) {
            throw new IllegalStateException(METHODS[method] + ": " + failures + " of the "
                    + n + " warm-up calls got no reply");
        }
    }

    static double median(List<Double> values) {
        double[] v = values.stream().mapToDouble(Double::doubleValue).sorted().toArray();
        int n = v.length;
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    static double min(List<Double> values) {
        return values.stream().mapToDouble(Double::doubleValue).min().orElse(Double.NaN);
    }

    static double max(List<Double> values) {
        return values.stream().mapToDouble(Double::doubleValue).max().orElse(Double.NaN);
    }

    /** The q quantile of the sorted values, in µs (nearest rank). */
    static double quantileUs(long[] sorted, double q) {
        int at = (int) Math.ceil(q * sorted.length) - 1;
        return sorted[Math.max(0, Math.min(sorted.length - 1, at))] / 1e3;
    }

    static String num(double v) {
        return Double.isFinite(v) ? String.format(Locale.ROOT, "%.2f", v) : "null";
    }

    /** "median (min .. max)" of a round's figures. */
    static String spread(double median, List<Double> values) {
        return num(median) + " (" + num(min(values)) + " .. " + num(max(values)) + ")";
    }

    public static void main(String[] args) throws IOException {
        int rounds = 10;
        int perRound = 2000;
        int warmup = 2000;
        String json = null;
        try {
            for (int i = 0; i < args.length; i += 2) {
                String v = i + 1 < args.length ? args[i + 1] : null;
                switch (v == null ? "" : args[i]) {
                    case "--rounds" -> rounds = Integer.parseInt(v);
                    case "--per-round" -> perRound = Integer.parseInt(v);
                    case "--warmup" -> warmup = Integer.parseInt(v);
                    case "--json" -> json = v;
                    default -> throw new IllegalArgumentException(
                            v == null ? args[i] + " needs a value" : "unknown option " + args[i]);
                }
            }
            if (rounds < 1 || perRound < 1 || warmup < 0) {
                throw new IllegalArgumentException("rounds and per-round must be >= 1");
            }
        } catch (IllegalArgumentException e) {
            System.err.println("CallbackCost: " + e.getMessage());
            System.err.println(
                    "usage: CallbackCost [--rounds R] [--per-round N] [--warmup W] [--json PATH]");
            System.exit(2);
            return;
        }
        InstantLine.dropLogs();
        Figures[] figures = new Figures[METHODS.length];
        List<Double> ratios = new ArrayList<>();
        try (InstantLine line = new InstantLine()) {
            Module m = new Module();
            if (!m.open(line.device(), -1, 0, 115200)) {
                System.err.println("CallbackCost: cannot open " + line.device());
                System.exit(1);
                return;
            }
            try {
                for (int k = 0; k < METHODS.length; k++) {
                    figures[k] = new Figures(rounds * perRound);
                    run(k, m, warmup, null);
                }
                for (int r = 0; r < rounds; r++) {
                    for (int j = 0; j < METHODS.length; j++) {
                        int k = (j + r) % METHODS.length;
                        run(k, m, perRound, figures[k]);
                    }
                    ratios.add(figures[0].processUs.get(r) / figures[1].processUs.get(r));
                }
            } finally {
                m.close();
            }
        }
        long failures = 0;
        for (Figures f : figures) {
            f.summarise();
            failures += f.failures;
        }
        double ratio = figures[0].process / figures[1].process;
        double threadRatio = figures[0].thread / figures[1].thread;
        boolean met = ratio <= TARGET_RATIO;

        System.out.printf(Locale.ROOT, "%d rounds of %d calls of each method after %d warm-up;"
                + " station answers at once, echo off; %s %s%n", rounds, perRound, warmup,
                System.getProperty("java.vm.name"), System.getProperty("java.version"));
        String row = "%-11s %-26s %-24s %10s %10s %9s%n";
        System.out.printf(Locale.ROOT, row, "method", "process CPU µs/call", "caller CPU µs/call",
                "median µs", "p99 µs", "failures");
        for (int k = 0; k < METHODS.length; k++) {
            Figures f = figures[k];
            System.out.printf(Locale.ROOT, row, METHODS[k], spread(f.process, f.processUs),
                    spread(f.thread, f.threadUs), num(f.latencyMedian), num(f.latencyP99),
                    f.failures);
        }
        System.out.printf(Locale.ROOT,
                "write_wait / send_recv, process CPU per call: %s (rounds %s .. %s), target <= %s:"
                        + " %s; caller CPU: %s%n",
                num(ratio), num(min(ratios)), num(max(ratios)), num(TARGET_RATIO),
                met ? "met" : "missed", num(threadRatio));
        System.out.println("CPU: medians over rounds (min .. max); latency over every call.");

        if (json != null) {
            try (PrintWriter w = new PrintWriter(
                         Files.newBufferedWriter(Paths.get(json), StandardCharsets.UTF_8))) {
                w.printf(Locale.ROOT, "{\"rounds\": %d, \"per_round\": %d, \"warmup\": %d,"
                        + " \"echo\": false, \"java\": \"%s\",%n", rounds, perRound, warmup,
                        System.getProperty("java.version"));
                w.println(" \"methods\": {");
                for (int k = 0; k < METHODS.length; k++) {
                    Figures f = figures[k];
                    w.printf(Locale.ROOT, "  \"%s\": {\"process_cpu_us_per_call\": %s,"
                            + " \"process_cpu_us_min\": %s, \"process_cpu_us_max\": %s,"
                            + " \"caller_cpu_us_per_call\": %s, \"median_latency_us\": %s,"
                            + " \"p99_latency_us\": %s, \"failures\": %d}%s%n", METHODS[k],
                            num(f.process), num(min(f.processUs)), num(max(f.processUs)),
                            num(f.thread), num(f.latencyMedian), num(f.latencyP99), f.failures,
                            k + 1 < METHODS.length ? "," : "");
                }
                w.println(" },");
                w.printf(Locale.ROOT, " \"ratio_process_cpu\": %s, \"ratio_rounds_min\": %s,"
                        + " \"ratio_rounds_max\": %s, \"ratio_caller_cpu\": %s,"
                        + " \"target_ratio\": %s, \"met\": %b}%n", num(ratio), num(min(ratios)),
                        num(max(ratios)), num(threadRatio), num(TARGET_RATIO), met);
            }
        }
        if (failures > 0) {
            System.err.println("CallbackCost: " + failures + " calls got no reply");
            System.exit(1);
        }
    }
}
