package demo;

import com.tamsel.sdk.controller.module.BaseSerialModule;
import java.util.ArrayList;
import java.util.List;

/**
 * A small app on the serial bus: opens the port, asks a station for a reply with send_recv, sends
 * a command whose reply arrives in onCmdRecvCallback, and one that times out and receives the
 * failure frame. Usage: {@code DemoApp DEVICE [REPLY_DELAY_MS]}.
 */
public final class DemoApp extends BaseSerialModule {
    private final List<byte[]> received = new ArrayList<>();

    @Override
    public void onCmdRecvCallback(byte[] data) {
        synchronized (received) {
            received.add(data);
        }
        System.out.printf("    onCmdRecvCallback on thread \"%s\": %s%n",
                Thread.currentThread().getName(), hex(data));
    }

    static String hex(byte[] b) {
        if (b == null) {
            return "null";
        }
        StringBuilder sb = new StringBuilder();
        for (byte x : b) {
            sb.append(String.format("%02X", x & 0xFF));
        }
        return sb.toString();
    }

    /** A command frame: head 0x55, tail 0xEF, a sequence number and a payload. */
    static byte[] command(int seq) {
        byte[] f = new byte[14];
        f[0] = 0x55;
        f[1] = 0x01;  // station address
        f[2] = (byte) seq;
        for (int i = 3; i < 13; i++) {
            f[i] = (byte) (0x30 + i);
        }
        f[13] = (byte) 0xEF;
        return f;
    }

    static void step(String text) {
        System.out.println();
        System.out.println("== " + text);
    }

    static boolean expect(boolean ok, String what) {
        System.out.println((ok ? "    ok: " : "    UNEXPECTED: ") + what);
        return ok;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: DemoApp DEVICE [REPLY_DELAY_MS]");
            System.exit(2);
        }
        String device = args[0];
        int replyDelay = args.length > 1 ? Integer.parseInt(args[1]) : 200;
        boolean allOk = true;
        DemoApp app = new DemoApp();

        step("open(" + device + ", gpio -1, level 0, 115200)");
        boolean opened = app.open(device, -1, 0, 115200);
        allOk &= expect(opened, "open returned " + opened);
        if (!opened) {
            System.exit(1);
        }

        byte[] cmd = command(1);
        step("send_recv(" + hex(cmd) + ", 14, 1000 ms)");
        byte[] reply = app.send_recv(cmd, 14, 1000);
        System.out.println("    reply: " + hex(reply));
        allOk &= expect(reply != null && reply.length == 14, "a 14-byte reply came back");

        cmd = command(2);
        step("write(" + hex(cmd) + ") with the default 500 ms timeout");
        boolean wrote = app.write(cmd);
        System.out.println("    write returned " + wrote);
        allOk &= expect(wrote && app.received.size() == 1,
                "the reply reached onCmdRecvCallback before write returned");

        cmd = command(3);
        int shortTimeout = Math.max(1, replyDelay / 4);
        step("write_wait(" + hex(cmd) + ", " + shortTimeout + " ms): shorter than the station's "
                + replyDelay + " ms");
        wrote = app.write_wait(cmd, shortTimeout);
        System.out.println("    write_wait returned " + wrote);
        byte[] last;
        synchronized (app.received) {
            last = app.received.get(app.received.size() - 1);
        }
        allOk &= expect(!wrote && last[0] == 1 && last.length == 14,
                "no reply in time: the failure frame " + hex(last) + " reached the callback");
        Thread.sleep(replyDelay + 100);  // the late reply arrives and is logged

        step("close()");
        app.close();
        System.out.println();
        System.out.println(allOk ? "demo finished: every step as expected" : "demo FAILED");
        System.exit(allOk ? 0 : 1);
    }
}
