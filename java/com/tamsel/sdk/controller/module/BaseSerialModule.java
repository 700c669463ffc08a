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
 * write and write_wait included: their frames reach it on the same thread once the running
 * callback has returned (not nested in it, so a callback that writes on every reply keeps its
 * stack flat; such a write returns before its reply is delivered); a slow callback holds up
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

    /**
     * Opens the serial port at {@code path} for this module. Modules map to ports by path: a
     * module opening a path that is open already (by another module, or by native code) joins
     * that port when the baud rate and the direction pin agree; any other path gets a port of its
     * own. Any thread, onCmdRecvCallback included; nothing reaches onCmdRecvCallback.
     *
     * @param path the device, e.g. {@code /dev/ttyS1}
     * @param gpio the sysfs GPIO number of the RS-485 direction pin ({@code
     *     /sys/class/gpio/gpio<gpio>/value}); -1 or 0 (or a level other than 0 and 1): none
     * @param level the pin's value while receiving, 0 or 1 (the opposite while transmitting)
     * @param baud a termios rate, e.g. 115200; a rate the port does not take fails the open
     * @return true when this module is open (also when it was open already: nothing changes);
     *     false when the device cannot be opened, or is open with another rate or pin (the log
     *     says why)
     */
    public native boolean open(String path, int gpio, int level, int baud);

    /**
     * Closes this module; its port stays open for the other modules on it and closes with the
     * last one (senders waiting on it then return at once: write false, send_recv null). Returns
     * at once, from any thread, onCmdRecvCallback included; waits for no callback (see the class
     * documentation for a write still running meanwhile). Nothing reaches onCmdRecvCallback. The
     * module may be opened again once this returns.
     */
    public native void close();

    /**
     * Sends {@code bytes} on this module's port and waits for the reply up to this module's write
     * timeout ({@link #set_write_timeout}, 500 ms unless set). Blocks the calling thread (while
     * the bus is busy, too: at most the timeout and a second's idle rule in all before sending).
     * Any thread, onCmdRecvCallback included.
     *
     * <p>onCmdRecvCallback receives, on the calling thread before this returns, the reply; or,
     * when no reply comes in time or the command cannot be sent (module not open, closed
     * meanwhile, the write failed), the failure frame {@code 01} and 13 zero bytes. (A write made
     * inside onCmdRecvCallback has its frame delivered once that callback has returned.)
     *
     * @param bytes the frame to send, e.g. 14 bytes of the default table; null: false, and
     *     nothing sent or delivered
     * @return true when the reply came, false otherwise
     */
    public native boolean write(byte[] bytes);

    /**
     * As {@link #write}, with a reply timeout of its own: sends {@code bytes} and waits up to
     * {@code timeout} ms for the reply. onCmdRecvCallback receives the reply, or the failure frame
     * ({@code 01} and 13 zero bytes), on the calling thread before this returns.
     *
     * @param bytes the frame to send; null: false, and nothing sent or delivered
     * @param timeout how long to wait for the reply, in ms
     * @return true when the reply came, false otherwise
     */
    public native boolean write_wait(byte[] bytes, int timeout);

    /**
     * Sends {@code bytes} and returns the reply instead of delivering it. Blocks the calling
     * thread; any thread, onCmdRecvCallback included. With {@code size} of 1 or more nothing
     * reaches onCmdRecvCallback, no failure frame either; with a size below 1 the reply goes to
     * onCmdRecvCallback on the calling thread, as write's does, and the result is null.
     *
     * @param bytes the frame to send
     * @param size how many bytes of the reply to return
     * @param timeout how long to wait for the reply, in ms
     * @return the first {@code size} bytes of the reply (zeros beyond a shorter one), or null when
     *     no reply came in time or the command could not be sent
     */
    public native byte[] send_recv(byte[] bytes, int size, int timeout);

    /**
     * Sets the reply timeout of this module's {@link #write} (500 ms unless set); the module keeps
     * it across its close and reopen, and other modules keep theirs (write_wait and send_recv take
     * their own). May be called before open; any thread. Nothing reaches onCmdRecvCallback.
     *
     * @param ms the reply timeout, in ms
     * @return true
     */
    public native boolean set_write_timeout(int ms);

    /**
     * Receives the replies to this module's {@link #write} and {@link #write_wait} (and to a
     * {@link #send_recv} with a size below 1), and the failure frame ({@code 01} and 13 zero
     * bytes) of each write and write_wait that got no reply in time or could not be sent. Runs on
     * the thread that called that method, before it returns, with none of the library's locks
     * held; never on a thread of the library's own (see the class documentation). Override it;
     * an app that minifies must keep it (java/proguard-rules.pro): only native code calls it.
     *
     * @param data the frame: a copy of its own, which the method may keep
     */
    public void onCmdRecvCallback(byte[] data) {}
}
