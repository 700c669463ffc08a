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
 * <p>Both may be called from any thread, {@code onCmdRecvCallback} included (it runs on the
 * thread that called write or write_wait, never on a reader thread). Only native code running on
 * a port's reader thread (a frame handler of a table of its own) is refused: both then return
 * false at once.
 */
public final class SerialCapture {
    static {
        System.loadLibrary("vexo_serial");
    }

    private SerialCapture() {}

    /**
     * Starts recording the port open on devicePath into file (created, or emptied). False, with
     * the reason in the log, when no port has the device open, a capture of it runs already, or
     * the file cannot be opened; false for a null argument.
     *
     * @param devicePath the device path a module opened the port with, or another path of it
     * @param file the pcap file to write, e.g. under the app's getFilesDir()
     * @return true when the capture runs
     */
    public static native boolean start(String devicePath, String file);

    /**
     * Ends the capture of the port open on devicePath, its file written out and closed (a file
     * that takes nothing is given up after about a second). False when no capture of it ran, no
     * port has the device open, or devicePath is null.
     *
     * @param devicePath the device path of the port, as for start
     * @return true when it ended a capture
     */
    public static native boolean stop(String devicePath);
}
