package vexotest;

import com.tamsel.sdk.controller.module.BaseSerialModule;
import java.util.ArrayList;
import java.util.List;

/** A module that records every frame onCmdRecvCallback receives, with its thread. */
public class RecordingModule extends BaseSerialModule {
    public static final class Delivery {
        public final byte[] data;
        public final Thread thread;
        /** How many "read to" lines the library had logged when this arrived. */
        public final int readTimeoutsBefore;

        Delivery(byte[] data, Thread thread, int readTimeoutsBefore) {
            this.data = data;
            this.thread = thread;
            this.readTimeoutsBefore = readTimeoutsBefore;
        }
    }

    private final List<Delivery> deliveries = new ArrayList<>();

    @Override
    public void onCmdRecvCallback(byte[] data) {
        int timeouts = 0;
        for (String line : TestBus.logs()) {
            if (line.equals("6 vexo_serial: read to")) {
                timeouts++;
            }
        }
        synchronized (deliveries) {
            deliveries.add(new Delivery(data, Thread.currentThread(), timeouts));
        }
    }

    public List<Delivery> deliveries() {
        synchronized (deliveries) {
            return new ArrayList<>(deliveries);
        }
    }

    public void clear() {
        synchronized (deliveries) {
            deliveries.clear();
        }
    }
}
