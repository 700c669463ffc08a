// Native methods of com.tamsel.sdk.controller.module.SerialCapture: a
// capture of the port that has a device open (by its path, as the Java
// modules name their ports), started and stopped from Java.
#include <jni.h>

#include "bus/bus_internal.h"
#include "util/log.h"

namespace {

// The UTF-8 text of a Java string for the duration of a call.
struct utf_chars {
    JNIEnv *env;
    jstring s;
    const char *chars;
};

utf_chars chars_of(JNIEnv *env, jstring s) {
    return {env, s, s != nullptr ? env->GetStringUTFChars(s, nullptr) : nullptr};
}

void release(const utf_chars &c) {
    if (c.chars != nullptr) {
        c.env->ReleaseStringUTFChars(c.s, c.chars);
    }
}

}  // namespace

extern "C" {

VEXO_API JNIEXPORT jboolean JNICALL Java_com_tamsel_sdk_controller_module_SerialCapture_start(
    JNIEnv *env, jclass /*cls*/, jstring device, jstring file) {
    // The registry lock comes before the table lock that a reader holds.
    if (serial_refuse_on_reader(BUS_TAG, "SerialCapture.start")) {
        return JNI_FALSE;
    }
    utf_chars dev = chars_of(env, device);
    utf_chars path = chars_of(env, file);
    int32_t result = -1;
    if (dev.chars != nullptr && path.chars != nullptr) {
        bus_registry_lock();
        bus_port *port = bus_find_open_locked(dev.chars);
        if (port != nullptr) {
            result = capture_start_locked(port, path.chars, "SerialCapture.start");
        } else {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "SerialCapture.start: %s is not open", dev.chars);
        }
        bus_registry_unlock();
    }
    release(path);
    release(dev);
    return result == 0 ? JNI_TRUE : JNI_FALSE;
}

VEXO_API JNIEXPORT jboolean JNICALL Java_com_tamsel_sdk_controller_module_SerialCapture_stop(
    JNIEnv *env, jclass /*cls*/, jstring device) {
    if (serial_refuse_on_reader(BUS_TAG, "SerialCapture.stop")) {
        return JNI_FALSE;
    }
    utf_chars dev = chars_of(env, device);
    bus_capture *c = nullptr;
    if (dev.chars != nullptr) {
        bus_registry_lock();
        bus_port *port = bus_find_open_locked(dev.chars);
        if (port != nullptr) {
            c = capture_take(port);
        }
        bus_registry_unlock();
    }
    release(dev);
    if (c == nullptr) {
        return JNI_FALSE;
    }
    capture_finish(c);
    return JNI_TRUE;
}

}  // extern "C"
