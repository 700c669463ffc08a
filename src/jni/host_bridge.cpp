// Host bridge: capture and release of the Java context, and the up-call.
#include "jni/host_bridge.h"

#include <pthread.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"
#include "vexo_serial.h"

extern "C" {
VEXO_API JavaVM *g_VM = nullptr;
VEXO_API jobject g_obj = nullptr;
}

namespace {

// Guards g_VM and g_obj: a close on one thread deletes the reference that
// an up-call on another thread is about to use. Held only to take a local
// reference, never across a call into Java.
pthread_mutex_t host_lock = PTHREAD_MUTEX_INITIALIZER;

// The name thread dumps (and Thread.currentThread() in the callback) show
// for the reader while it is attached.
char READER_THREAD_NAME[] = "vexo_serial reader";

jint attach_current_thread(JavaVM *vm, JNIEnv **env) {
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_6;
    args.name = READER_THREAD_NAME;
    args.group = nullptr;
#if defined(__ANDROID__)
    return vm->AttachCurrentThread(env, &args);
#else
    return vm->AttachCurrentThread(reinterpret_cast<void **>(env), &args);
#endif
}

// The module object as a local reference of env's thread, or null when no
// context is captured (no VM or no object). A local reference stays valid
// after close deletes the global one.
jobject module_object(JNIEnv *env) {
    pthread_mutex_lock(&host_lock);
    jobject obj = g_VM != nullptr && g_obj != nullptr ? env->NewLocalRef(g_obj) : nullptr;
    pthread_mutex_unlock(&host_lock);
    return obj;
}

JavaVM *host_vm(void) {
    pthread_mutex_lock(&host_lock);
    JavaVM *vm = g_obj != nullptr ? g_VM : nullptr;
    pthread_mutex_unlock(&host_lock);
    return vm;
}

}  // namespace

void capture_host_context(JNIEnv *env, jobject obj) {
    pthread_mutex_lock(&host_lock);
    env->GetJavaVM(&g_VM);
    bool keep = g_obj != nullptr && read_thread_started;
    if (!keep) {
        if (g_obj != nullptr) {
            env->DeleteGlobalRef(g_obj);
        }
        g_obj = env->NewGlobalRef(obj);
    }
    pthread_mutex_unlock(&host_lock);
}

void release_host_context(JNIEnv *env) {
    pthread_mutex_lock(&host_lock);
    if (g_obj != nullptr) {
        env->DeleteGlobalRef(g_obj);
    }
    g_obj = nullptr;
    pthread_mutex_unlock(&host_lock);
}

void notify_host_frame(JNIEnv *env, const uint8_t *data, int32_t len) {
    // env null: the reader thread, or a native caller's thread. Only a
    // thread that is not attached yet is attached here, and only that one
    // is detached again: detaching a thread that runs Java code aborts the
    // VM.
    const bool reader_form = env == nullptr;
    bool attached_here = false;
    JavaVM *vm = nullptr;
    if (reader_form) {
        // Native callers may run the bus layer without any Java context.
        vm = host_vm();
        if (vm == nullptr) {
            return;
        }
        jint got = vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
        if (got == JNI_EDETACHED) {
            if (attach_current_thread(vm, &env) != JNI_OK) {
                return;
            }
            attached_here = true;
        } else if (got != JNI_OK) {
            return;
        } else if (env->ExceptionCheck()) {
            // A thread attached before, with an exception pending (left by
            // an earlier up-call for its Java code): no Java may run now.
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "up-call skipped: a Java exception is pending");
            return;
        }
    }
    jobject obj = module_object(env);
    if (obj == nullptr) {
        if (attached_here) {
            vm->DetachCurrentThread();
        }
        return;
    }
    jbyteArray array = nullptr;
    bool called = false;
    jclass cls = env->GetObjectClass(obj);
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
    if (reader_form) {
        VLOG(ANDROID_LOG_INFO, BUS_TAG, "callback data");
    }
    env->CallVoidMethod(obj, method, array);
    called = true;

done:
    // Checked on every path: no JNI call may follow CallVoidMethod unchecked.
    bool pending = env->ExceptionCheck();
    if (attached_here && pending) {
        // Detaching with an exception pending would leave it unreported. A
        // failed lookup has been logged already; what the callback threw is
        // reported here. A thread that was attached before keeps its
        // exception, for the Java code it returns to.
        if (called) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "exception in onCmdRecvCallback");
            env->ExceptionDescribe();
        }
        env->ExceptionClear();
    }
    if (reader_form) {
        // A thread attached before may live long: its local references
        // would pile up until it detaches.
        if (array != nullptr) {
            env->DeleteLocalRef(array);
        }
        if (cls != nullptr) {
            env->DeleteLocalRef(cls);
        }
        env->DeleteLocalRef(obj);
    }
    if (attached_here) {
        vm->DetachCurrentThread();
    }
}
