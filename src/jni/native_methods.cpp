// Native methods of com.tamsel.sdk.controller.module.BaseSerialModule:
// argument translation around the C core, and which port a module uses.
//
// Modules map to ports by device path. The first module opens the default
// port (the one of the exported C functions, g_obj and g_VM); a module
// opening a path that is open already joins that port when its settings
// agree; any other path gets a port of its own. A module's replies and
// failure frames reach that module's onCmdRecvCallback, and a port closes
// with the last module (and native opener) using it.
#include <jni.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "bus/bus_internal.h"
#include "jni/host_bridge.h"
#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

const size_t PIN_PATH_SIZE = 128;

// What onCmdRecvCallback receives when a write gets no reply or cannot be
// sent.
const uint8_t WRITE_FAILURE_FRAME[14] = {0x01};

// Held by open for its whole run, so that two opens of one module object
// on two threads make one module. Close does without it: it may wait (a
// second at most) for a reader in a slow handler, and another module's
// open must not wait for that.
pthread_mutex_t module_lock = PTHREAD_MUTEX_INITIALIZER;

// Run when the library is loaded: the default port hands the replies of
// native callers' transactions to g_obj, as the library always did.
__attribute__((constructor)) void install_default_delivery(void) {
    bus_default_port()->deliver.store(host_deliver);
    bus_default_port()->release_ctx.store(host_target_release);
}

// What the default port's open and close do with the calling module's
// object as the host context.
struct host_call {
    JNIEnv *env;
    jobject obj;
};

void hold_host(void *ctx) {
    const host_call *call = static_cast<const host_call *>(ctx);
    capture_host_context(call->env, call->obj);
}

void release_host(void *ctx) {
    release_host_context(static_cast<const host_call *>(ctx)->env);
}

jboolean open_locked(JNIEnv *env, jobject thiz, const char *chars, jint gpio, jint level,
                     jint baud) {
    if (host_module_find(env, thiz) != 0) {
        return JNI_TRUE;  // this module is open already: nothing changes
    }
    char pin_buf[PIN_PATH_SIZE];
    const char *pin_path = nullptr;
    if (gpio != -1 && gpio != 0 && (level == 0 || level == 1)) {
        // At most 11 digits and a sign: always fits.
        (void)snprintf(pin_buf, sizeof pin_buf, "/sys/class/gpio/gpio%d/value",
                       static_cast<int>(gpio));
        pin_path = pin_buf;
    }
    host_call call = {env, thiz};
    bus_module_host host = {hold_host, release_host, &call};
    port_direction dir = direction_of_pin(pin_path, level);
    port_handle handle =
        bus_module_open(chars, &dir, baud, &host, host_deliver, host_target_release);
    if (handle == 0) {
        return JNI_FALSE;
    }
    host_module_add(env, thiz, handle);
    return JNI_TRUE;
}

void close_module(JNIEnv *env, jobject thiz) {
    port_handle handle = 0;
    host_module_remove(env, thiz, &handle);
    host_call call = {env, thiz};
    bus_module_host host = {hold_host, release_host, &call};
    bus_module_close(handle, &host);
}

// One transaction of a module on its own port. A reply in callback mode
// goes to the object that sent the command, whatever happens to the module
// meanwhile. An object without an open module (never opened, closed, or
// refused) has no port: nothing is sent, whatever other modules are open.
// The port and the open it runs on are those of the module's handle at
// the call: a close racing the call ends it, and nothing it sends reaches
// the device of a later open.
int32_t module_transact(JNIEnv *env, jobject thiz, const host_module_view &module,
                        const uint8_t *data, jsize n, uint8_t *dst, int32_t size, jint timeout) {
    handle_target target;
    if (!handle_resolve(module.handle, &target)) {
        if (!serial_refuse_on_reader(BUS_TAG, "uart send")) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "uart send: serial port not open");
        }
        return UART_WRITE_FAILED;
    }
    // Taken by the transaction: released by it, or by the up-call that
    // delivers the reply. A reply into dst goes to no object: no target
    // (nor its global reference) is made for it.
    host_reply_target *reply_to =
        dst != nullptr && size > 0 ? nullptr : host_target_new(env, thiz, module.method);
    return port_transact(target.port, target.session, data, n, dst, size, 0, timeout, reply_to);
}

// A Java array's bytes copied out (the array is not held, pinned, across
// the transaction's waits): small commands on the stack.
struct command_copy {
    uint8_t inline_bytes[64];
    uint8_t *bytes = nullptr;
    jsize n = 0;
    command_copy(const command_copy &) = delete;
    command_copy &operator=(const command_copy &) = delete;
    command_copy() = default;
    ~command_copy() {
        if (bytes != inline_bytes) {
            free(bytes);
        }
    }
    // False without memory (nothing is sent).
    bool take(JNIEnv *env, jbyteArray array) {
        n = env->GetArrayLength(array);
        bytes = static_cast<size_t>(n) <= sizeof inline_bytes
                    ? inline_bytes
                    : static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
        if (bytes == nullptr) {
            return false;
        }
        env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte *>(bytes));
        return true;
    }
};

// write and write_wait of module (its own port, its own failure frame), or
// with module null uart_write_callback (the default port; replies and the
// failure frame to g_obj). own_timeout: the module's own write timeout
// (write()) instead of timeout.
jboolean write_and_report(JNIEnv *env, jobject module, jbyteArray bytes, jint timeout,
                          bool own_timeout) {
    if (bytes == nullptr) {
        return JNI_FALSE;
    }
    command_copy command;
    if (!command.take(env, bytes)) {
        return JNI_FALSE;
    }
    host_module_view view = {0, nullptr, timeout};
    if (module != nullptr) {
        host_module_lookup(env, module, &view);
    }
    jint wait = own_timeout ? view.timeout_ms : timeout;
    int32_t result =
        module != nullptr
            ? module_transact(env, module, view, command.bytes, command.n, nullptr, 0, wait)
            : uart_write_and_recv(command.bytes, command.n, nullptr, 0, 0, wait);
    if (result == UART_REPLY) {
        return JNI_TRUE;
    }
    // A write refused on a reader thread (from a native frame handler)
    // gets no failure frame: onCmdRecvCallback never runs there.
    if (!serial_on_reader_thread()) {
        if (module != nullptr) {
            notify_object_frame(env, module, view.method, WRITE_FAILURE_FRAME,
                                sizeof WRITE_FAILURE_FRAME);
        } else {
            notify_host_frame(env, WRITE_FAILURE_FRAME, sizeof WRITE_FAILURE_FRAME);
        }
    }
    return JNI_FALSE;
}

}  // namespace

extern "C" VEXO_API jboolean uart_write_callback(JNIEnv *env, jbyteArray bytes, jint timeout) {
    return write_and_report(env, nullptr, bytes, timeout, false);
}

extern "C" {

VEXO_API JNIEXPORT jboolean JNICALL Java_com_tamsel_sdk_controller_module_BaseSerialModule_open(
    JNIEnv *env, jobject thiz, jstring path, jint gpio, jint level, jint baud) {
    // From a native frame handler or reply callback on a reader thread,
    // which holds the table lock that installing the table takes.
    if (serial_refuse_on_reader(BUS_TAG, "open")) {
        return JNI_FALSE;
    }
    if (path == nullptr) {
        return JNI_FALSE;
    }
    const char *chars = env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) {
        return JNI_FALSE;
    }
    pthread_mutex_lock(&module_lock);
    jboolean opened = open_locked(env, thiz, chars, gpio, level, baud);
    pthread_mutex_unlock(&module_lock);
    env->ReleaseStringUTFChars(path, chars);
    return opened;
}

VEXO_API JNIEXPORT void JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_close(JNIEnv *env, jobject thiz) {
    // From a native frame handler or reply callback on a reader thread: the
    // reader cannot join itself, and its locks are held.
    if (serial_refuse_on_reader(BUS_TAG, "close")) {
        return;
    }
    close_module(env, thiz);
}

VEXO_API JNIEXPORT jboolean JNICALL Java_com_tamsel_sdk_controller_module_BaseSerialModule_write(
    JNIEnv *env, jobject thiz, jbyteArray bytes) {
    return write_and_report(env, thiz, bytes, 0, true);
}

VEXO_API JNIEXPORT jboolean JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_write_1wait(JNIEnv *env, jobject thiz,
                                                                   jbyteArray bytes, jint timeout) {
    return write_and_report(env, thiz, bytes, timeout, false);
}

VEXO_API JNIEXPORT jbyteArray JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_send_1recv(JNIEnv *env, jobject thiz,
                                                                  jbyteArray bytes, jint size,
                                                                  jint timeout) {
    command_copy command;
    if (bytes == nullptr || !command.take(env, bytes)) {
        return nullptr;
    }
    // The reply's handler copies the reply straight into this buffer (the
    // transaction does, for a reply heard while the command was still
    // going out), and the transaction zero-fills the rest of it: a reply
    // shorter than size leaves no stale stack bytes for Java to see. No
    // frame is longer than the reader's buffer, so the native buffer stops
    // there; the rest of the result is Java's zeros.
    uint8_t reply[RX_BUF_SIZE];
    int32_t capacity = size < RX_BUF_SIZE ? size : RX_BUF_SIZE;
    host_module_view view;
    host_module_lookup(env, thiz, &view);
    int32_t result = module_transact(env, thiz, view, command.bytes, command.n,
                                     size >= 1 ? reply : nullptr, capacity, timeout);
    if (result != 1 || size < 1) {
        return nullptr;
    }
    // NewByteArray failing leaves an OutOfMemoryError pending for Java.
    jbyteArray out = env->NewByteArray(size);
    if (out != nullptr) {
        env->SetByteArrayRegion(out, 0, capacity, reinterpret_cast<const jbyte *>(reply));
    }
    return out;
}

VEXO_API JNIEXPORT jboolean JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_set_1write_1timeout(JNIEnv *env,
                                                                           jobject thiz, jint ms) {
    // The calling module's own writes: another module keeps its timeout.
    host_module_set_timeout(env, thiz, ms);
    return JNI_TRUE;
}

}  // extern "C"
