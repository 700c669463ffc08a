// Host bridge: capture and release of the Java context, and the up-call.
#include "jni/host_bridge.h"

#include "serial_core/serial_internal.h"
#include "util/log.h"
#include "vexo_serial.h"

extern "C" {
VEXO_API JavaVM *g_VM = nullptr;
VEXO_API jobject g_obj = nullptr;
}

namespace {

jint attach_current_thread(JavaVM *vm, JNIEnv **env) {
#if defined(__ANDROID__)
    return vm->AttachCurrentThread(env, nullptr);
#else
    return vm->AttachCurrentThread(reinterpret_cast<void **>(env), nullptr);
#endif
}

}  // namespace

void capture_host_context(JNIEnv *env, jobject obj) {
    env->GetJavaVM(&g_VM);
    if (g_obj != nullptr) {
        if (read_thread_started) {
            return;
        }
        env->DeleteGlobalRef(g_obj);
        g_obj = nullptr;
    }
    g_obj = env->NewGlobalRef(obj);
}

void release_host_context(JNIEnv *env) {
    if (g_obj != nullptr) {
        env->DeleteGlobalRef(g_obj);
    }
    g_obj = nullptr;
}

void notify_host_frame(JNIEnv *env, const uint8_t *data, int32_t len) {
    // Native callers may run the bus layer without any Java context.
    if (g_VM == nullptr || g_obj == nullptr) {
        return;
    }
    const bool attached = env == nullptr;
    if (attached && attach_current_thread(g_VM, &env) != JNI_OK) {
        return;
    }
    jbyteArray array = nullptr;
    bool called = false;
    jclass cls = env->GetObjectClass(g_obj);
    jmethodID method = nullptr;
    if (cls == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "Unable to find class");
        goto done;
    }
    method = env->GetMethodID(cls, "onCmdRecvCallback", "([B)V");
    if (method == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "Unable to find method:onCmdRecvCallback");
        goto done;
    }
    array = env->NewByteArray(len);
    if (array == nullptr) {
        goto done;
    }
    env->SetByteArrayRegion(array, 0, len, reinterpret_cast<const jbyte *>(data));
    if (attached) {
        VLOG(ANDROID_LOG_INFO, BUS_TAG, "callback data");
    }
    env->CallVoidMethod(g_obj, method, array);
    called = true;

done:
    if (attached) {
        // Detaching with an exception pending would leave it unreported and
        // confuse the next JNI call on this thread. A failed lookup has
        // been logged already; what the callback threw is reported here.
        if (env->ExceptionCheck()) {
            if (called) {
                VLOG(ANDROID_LOG_ERROR, BUS_TAG, "exception in onCmdRecvCallback");
                env->ExceptionDescribe();
            }
            env->ExceptionClear();
        }
        if (array != nullptr) {
            env->DeleteLocalRef(array);
        }
        g_VM->DetachCurrentThread();
    }
}
