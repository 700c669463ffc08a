package com.tamsel.sdk.controller.module;

/**
 * A capture of a serial port's traffic into a pcap file, for Wireshark (with the library's
 * dissector, share/vexo_serial/wireshark/vexo_serial.lua) and {@code vexo-serial replay}: every
 * frame heard, the bytes discarded, every transmission, the bus flag's changes and a hang-up, each
 * a record with its time in nanoseconds.
 *
 * <p>The port is named by the device path a {@link BaseSerialModule} opened it with (or any path
 * of the same device). The capture runs until {@link #stop} or until the port closes (with its
 * last module). Recording never holds up the bus: the records go through a buffer of their own to
 * a thread of the library's that writes the file; when the file falls behind, records are dropped
 * and the drop is recorded.
 *
 * <p>Neither method may be called from {@code onCmdRecvCallback} while it runs on the reader
 * thread (both then return false).
 */
public final class SerialCapture {
    static {
        System.loadLibrary("vexo_serial");
    }

    private SerialCapture() {}

    /**
     * Starts recording the port open on devicePath into file (created, or emptied). False, with
     * the reason in the log, when no port has the device open, a capture of it runs already, or
     * the file cannot be opened.
     */
    public static native boolean start(String devicePath, String file);

    /** Ends the capture of the port open on devicePath, its file written out; false when none ran. */
    public static native boolean stop(String devicePath);
}
