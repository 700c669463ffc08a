package vexotest;

import static vexotest.NativeMethodsTest.BAUD;
import static vexotest.NativeMethodsTest.check;
import static vexotest.NativeMethodsTest.checkEq;
import static vexotest.NativeMethodsTest.command;
import static vexotest.NativeMethodsTest.logCountPrefix;
import static vexotest.NativeMethodsTest.replyTo;

import com.tamsel.sdk.controller.module.SerialCapture;
import java.io.File;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * SerialCapture from Java: a capture of a module's port, started and stopped by the device path,
 * read back record by record. Run one test per JVM: {@code java vexotest.CaptureTest <name>}.
 */
public final class CaptureTest {
    static final int SENT = 5;
    static final int REPLY = 2;

    /** One record: its kind and its bytes after the library's header. */
    static final class Record {
        final int port;
        final int kind;
        final byte[] bytes;

        Record(int port, int kind, byte[] bytes) {
            this.port = port;
            this.kind = kind;
            this.bytes = bytes;
        }
    }

    /** The records of a whole capture file of the library's (this machine's byte order). */
    static List<Record> read(File file) throws Exception {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(file.toPath()))
                .order(ByteOrder.nativeOrder());
        checkEq(0xA1B23C4D, b.getInt(0), "the nanosecond magic");
        checkEq(147, b.getInt(20), "link type DLT_USER0");
        List<Record> out = new ArrayList<>();
        int at = 24;
        while (at < b.limit()) {
            check(b.limit() - at >= 16, "a whole record header at " + at);
            int caplen = b.getInt(at + 8);
            checkEq(caplen, b.getInt(at + 12), "nothing cut off at " + at);
            check(caplen >= 8 && b.limit() - at - 16 >= caplen, "a whole record at " + at);
            int v = at + 16;
            checkEq(1, (int) b.get(v), "version");
            int port = (b.get(v + 2) & 0xFF) << 8 | (b.get(v + 3) & 0xFF);
            out.add(new Record(port, b.get(v + 4), Arrays.copyOfRange(b.array(), v + 8, v + caplen)));
            at += 16 + caplen;
        }
        return out;
    }

    static List<Record> ofKind(List<Record> all, int kind) {
        List<Record> out = new ArrayList<>();
        for (Record r : all) {
            if (r.kind == kind) {
                out.add(r);
            }
        }
        return out;
    }

    /**
     * A capture of the module's port by its path: each send_recv's command as sent and its reply
     * heard; a second start is refused while it runs; stop ends it once.
     */
    public static void aModulesPortIsCapturedByItsPath() throws Exception {
        File file = File.createTempFile("vexo_capture", ".pcap");
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(1);
            RecordingModule m = new RecordingModule();
            try {
                check(m.open(bus.device(), -1, 0, BAUD), "open");
                check(SerialCapture.start(bus.device(), file.getPath()), "start");
                check(!SerialCapture.start(bus.device(), file.getPath() + ".2"), "a second start");
                check(!new File(file.getPath() + ".2").exists(), "a refused start makes no file");
                for (int i = 0; i < 3; i++) {
                    checkEq(replyTo(command(i)), m.send_recv(command(i), 14, 1000), "exchange " + i);
                }
                check(SerialCapture.stop(bus.device()), "stop");
                check(!SerialCapture.stop(bus.device()), "a second stop");
            } finally {
                m.close();
            }
        }
        List<Record> all = read(file);
        List<Record> sent = ofKind(all, SENT);
        List<Record> replies = ofKind(all, REPLY);
        checkEq(3, sent.size(), "sent records");
        checkEq(3, replies.size(), "reply records");
        for (int i = 0; i < 3; i++) {
            checkEq(command(i), sent.get(i).bytes, "sent " + i);
            checkEq(replyTo(command(i)), replies.get(i).bytes, "reply " + i);
        }
        checkEq(0, all.get(0).port, "the first module's port is the default port");
        check(file.delete(), "removed");
    }

    /** The module's close ends the capture: the file is whole, and stop finds nothing. */
    public static void theLastModulesCloseEndsTheCapture() throws Exception {
        File file = File.createTempFile("vexo_capture", ".pcap");
        try (TestBus bus = new TestBus(false)) {
            bus.answerAfter(1);
            RecordingModule m = new RecordingModule();
            check(m.open(bus.device(), -1, 0, BAUD), "open");
            check(SerialCapture.start(bus.device(), file.getPath()), "start");
            checkEq(replyTo(command(7)), m.send_recv(command(7), 14, 1000), "an exchange");
            m.close();
            check(!SerialCapture.stop(bus.device()), "nothing to stop after the close");
            checkEq(1, logCountPrefix("4 vexo_serial: capture of " + bus.device() + " ended: "
                    + file.getPath() + ": "), "the end's line");
        }
        checkEq(1, ofKind(read(file), REPLY).size(), "the reply, in a whole file");
        check(file.delete(), "removed");
    }

    /** No port has the device open, or no path: refused, with the reason in the log. */
    public static void startAndStopNeedAnOpenPort() throws Exception {
        File file = File.createTempFile("vexo_capture", ".pcap");
        check(file.delete(), "no file yet");
        try (TestBus bus = new TestBus(false)) {
            check(!SerialCapture.start(bus.device(), file.getPath()), "a device nobody opened");
            checkEq(1, logCountPrefix("6 vexo_serial: SerialCapture.start: " + bus.device()
                    + " is not open"), "the reason");
            check(!SerialCapture.start(null, file.getPath()), "no device");
            check(!SerialCapture.start(bus.device(), null), "no file");
            check(!SerialCapture.stop(bus.device()), "stop");
            check(!SerialCapture.stop(null), "stop without a device");
        }
        check(!file.exists(), "no file made");
    }

    public static void main(String[] args) throws Exception {
        NativeMethodsTest.run(CaptureTest.class, args[0]);
    }
}
