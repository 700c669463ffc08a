package vexotest.bridge;

import java.util.ArrayList;
import java.util.List;

/**
 * A module object whose onCmdRecvCallback records every array it receives
 * and the thread it ran on.
 */
public class RecordingModule {
    private final List<byte[]> frames = new ArrayList<>();
    private final List<Thread> threads = new ArrayList<>();

    /**
     * Writes a marker line into the native test's log capture, so the test
     * sees where a delivery falls among the library's log lines. Registered
     * by the test when the VM is created.
     */
    static native void delivered(int length);

    public void onCmdRecvCallback(byte[] data) {
        synchronized (this) {
            frames.add(data);
            threads.add(Thread.currentThread());
        }
        delivered(data.length);
    }

    public synchronized int count() {
        return frames.size();
    }

    public synchronized byte[] frame(int i) {
        return frames.get(i);
    }

    public synchronized Thread thread(int i) {
        return threads.get(i);
    }
}
