package com.tamsel.sdk.controller.module;

/**
 * Access to the half-duplex serial bus through libvexo_serial.
 *
 * <p>{@link #onCmdRecvCallback} runs on the thread that called {@link #write} or
 * {@link #write_wait}, before that call returns, once the library has let go of everything of the
 * transaction (its locks, the bus, the turn among senders). It receives the reply, and the call
 * then returns true; or, when no reply comes in time or the command cannot be sent, the failure
 * frame {@code 01 00 .. 00} (14 bytes), and the call returns false. No frame is ever delivered on
 * a thread of the library's own. So a {@code synchronized} onCmdRecvCallback beside a
 * {@code synchronized} method that calls write_wait cannot deadlock (the thread holding the
 * monitor is the one that runs the callback), and the callback may call every native method,
 * write and write_wait included (their frames reach it there, nested); a slow callback holds up
 * its own caller only (the bus is free meanwhile for other threads' calls). {@link #send_recv}
 * returns the reply (or null) and delivers no frame, but with a size below 1, when its reply goes
 * to onCmdRecvCallback as write's does. (A transaction that native code makes through the
 * library's C functions on the port the first module opened delivers its reply to that module the
 * same way, on the native caller's thread.)
 *
 * <p>An exception thrown by onCmdRecvCallback is not caught by the library: it leaves the write,
 * write_wait or send_recv that called the callback, as from any method called there (the call's
 * result is lost); nothing of the library is left held, and the next call works.
 *
 * <p>close waits for no callback: callbacks run inside their writers' calls. A write of this
 * object still running on another thread when close is called may still get its reply, delivered
 * on that thread before the write returns (also after close has returned); a reply that arrives
 * later reaches nobody. A write made after close, or racing it, sends nothing to any other device,
 * whatever has been opened since; it returns false and, as every failed write, delivers the
 * failure frame on the calling thread. The module may be opened again as soon as close returns.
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
