package vexotest.bridge;

/** Records each delivery like RecordingModule, then throws. */
public class ThrowingModule extends RecordingModule {
    @Override
    public void onCmdRecvCallback(byte[] data) {
        super.onCmdRecvCallback(data);
        throw new IllegalStateException("thrown by ThrowingModule.onCmdRecvCallback");
    }
}
