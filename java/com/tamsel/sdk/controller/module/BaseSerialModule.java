package com.tamsel.sdk.controller.module;

/**
 * Access to the half-duplex serial bus through libvexo_serial.
 *
 * <p>Replies to {@link #write} and {@link #write_wait} arrive in {@link #onCmdRecvCallback} on the
 * library's reader thread; a write that gets no reply, or cannot be sent, delivers the failure
 * frame {@code 01 00 .. 00} (14 bytes) there on the calling thread instead; {@link #send_recv}
 * returns null and delivers no frame. The one write without a failure frame is one refused on the
 * reader thread (made from onCmdRecvCallback): it only returns false. While it runs on the reader
 * thread, onCmdRecvCallback holds up all reading (it runs with none of the library's locks held):
 * it should return promptly and may call no native method but {@link #set_write_timeout}. It may
 * be {@code synchronized}, also when {@link #close} is called under the same monitor.
 *
 * <p>Once {@link #close} has returned, no callback begins for this object; one that had already
 * begun (or was blocked entering, say on a monitor the closing thread holds) may end after it:
 * close waits for it at most a second, then returns, and the module may be opened again at once.
 * A write of this object still running on another thread when close is called may still get its
 * reply; a reply that arrives later reaches nobody. A write made after close, or racing it, sends
 * nothing to any other device, whatever has been opened since; it returns false and, as every
 * failed write, delivers the failure frame on the calling thread.
 */
public class BaseSerialModule {
    static {
        System.loadLibrary("vexo_serial");
    }

    /** Opens the port; gpio -1 or 0 means no RS-485 direction pin. */
    public native boolean open(String path, int gpio, int level, int baud);

    public native void close();

    /** Sends and waits up to the write timeout (default 500 ms) for the reply. */
    public native boolean write(byte[] bytes);

    public native boolean write_wait(byte[] bytes, int timeout);

    /** Sends and returns the first size bytes of the reply, or null. */
    public native byte[] send_recv(byte[] bytes, int size, int timeout);

    public native boolean set_write_timeout(int ms);

    /** Receives reply frames and the write-failure frame. */
    public void onCmdRecvCallback(byte[] data) {}
}
