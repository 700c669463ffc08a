package vexotest.bridge;

/**
 * A module object without onCmdRecvCallback(byte[]). The only method of
 * that name takes a String, so a lookup that ignored the signature would
 * find it.
 */
public class NoCallbackModule {
    private int calls;

    public synchronized void onCmdRecvCallback(String text) {
        calls++;
    }

    public synchronized int count() {
        return calls;
    }
}
