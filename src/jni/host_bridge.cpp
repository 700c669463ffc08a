// Host bridge: capture and release of the Java context, and the up-call.
#include "jni/host_bridge.h"

#include <pthread.h>

#include <deque>
#include <utility>
#include <vector>

#include "bus/bus_internal.h"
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
// for a native thread that the library attaches for an up-call (a native
// caller's transaction whose reply goes to Java).
char UPCALL_THREAD_NAME[] = "vexo_serial callback";

// Android's jni.h (the NDK's, and Debian's android-libnativehelper-dev used
// for builds without a JDK) declares AttachCurrentThread(JNIEnv **, ...),
// the JDK's (void **, ...): this converts to whichever the header asks.
struct env_slot {
    JNIEnv **env;
    operator void **() const { return reinterpret_cast<void **>(env); }
    operator JNIEnv **() const { return env; }
};

jint attach_current_thread(JavaVM *vm, JNIEnv **env) {
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_6;
    args.name = UPCALL_THREAD_NAME;
    args.group = nullptr;
    return vm->AttachCurrentThread(env_slot{env}, &args);
}

// g_obj's onCmdRecvCallback, looked up when g_obj is set (null: none
// found, looked up again at each up-call). Under host_lock.
jmethodID g_method = nullptr;

// The target as a local reference of env's thread, or null when there is
// none. direct, when given, is the target (a reference valid on this
// thread); otherwise g_obj, when a VM is known, with its method in
// *method. A local reference stays valid after close deletes the global
// one.
jobject target_object(JNIEnv *env, jobject direct, jmethodID *method) {
    if (direct != nullptr) {
        return env->NewLocalRef(direct);
    }
    pthread_mutex_lock(&host_lock);
    jobject obj = g_VM != nullptr && g_obj != nullptr ? env->NewLocalRef(g_obj) : nullptr;
    *method = g_method;
    pthread_mutex_unlock(&host_lock);
    return obj;
}

}  // namespace

jmethodID host_callback_of(JNIEnv *env, jobject obj) {
    jclass cls = env->GetObjectClass(obj);
    jmethodID method =
        cls != nullptr ? env->GetMethodID(cls, "onCmdRecvCallback", "([B)V") : nullptr;
    if (method == nullptr) {
        env->ExceptionClear();
    }
    if (cls != nullptr) {
        env->DeleteLocalRef(cls);
    }
    return method;
}

namespace {

// The VM for an up-call to direct (or to g_obj when direct is null): null
// when there is nobody to call.
JavaVM *host_vm(jobject direct) {
    pthread_mutex_lock(&host_lock);
    JavaVM *vm = direct != nullptr || g_obj != nullptr ? g_VM : nullptr;
    pthread_mutex_unlock(&host_lock);
    return vm;
}

// method: direct's onCmdRecvCallback looked up already (null: looked up
// now). delete_direct: direct is a global reference the call deletes once
// done (with the thread still attached).
void up_call(JNIEnv *env, jobject direct, jmethodID method, const uint8_t *data, int32_t len,
             bool delete_direct);

// An up-call made while this thread is inside onCmdRecvCallback already (a
// write from the callback got its reply, or its failure frame): it waits
// here until that callback has returned, and is made then by the
// outermost delivery on the thread. A callback that sends again on every
// frame so keeps its stack flat instead of nesting a level per reply.
struct queued_up_call {
    jobject ref;  // a global reference, or null for g_obj
    jmethodID method;
    std::vector<uint8_t> frame;
};
thread_local int up_call_depth = 0;
thread_local std::deque<queued_up_call> *queued = nullptr;

// up_call, flat: at once, or queued behind the callback in progress.
void deliver_flat(JNIEnv *env, jobject direct, jmethodID method, const uint8_t *data, int32_t len,
                  bool delete_direct) {
    if (up_call_depth > 0) {
        JavaVM *vm = host_vm(direct);
        if (env == nullptr && vm != nullptr &&
            vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) {
            env = nullptr;
        }
        if (env == nullptr) {
            return;  // nobody to call: no VM, or none on this thread
        }
        jobject ref = direct == nullptr ? nullptr
                      : delete_direct   ? direct
                                        : env->NewGlobalRef(direct);
        if (queued == nullptr) {
            queued = new std::deque<queued_up_call>();
        }
        queued->push_back({ref, method, std::vector<uint8_t>(data, data + (len > 0 ? len : 0))});
        return;
    }
    up_call_depth++;
    up_call(env, direct, method, data, len, delete_direct);
    while (queued != nullptr && !queued->empty()) {
        queued_up_call next = std::move(queued->front());
        queued->pop_front();
        up_call(nullptr, next.ref, next.method, next.frame.data(),
                static_cast<int32_t>(next.frame.size()), next.ref != nullptr);
    }
    delete queued;
    queued = nullptr;
    up_call_depth--;
}

}  // namespace

void capture_host_context(JNIEnv *env, jobject obj) {
    pthread_mutex_lock(&host_lock);
    env->GetJavaVM(&g_VM);
    // Called under the port registry's lock, as every open is: the default
    // port's reader cannot start meanwhile. A reply of its open may be on
    // its way to g_obj.
    bool keep = g_obj != nullptr && port_is_open(&bus_default_port()->core);
    pthread_mutex_unlock(&host_lock);
    if (keep) {
        return;
    }
    // Looked up outside the lock: it may run the class's initialiser.
    jmethodID method = host_callback_of(env, obj);
    jobject ref = env->NewGlobalRef(obj);
    pthread_mutex_lock(&host_lock);
    jobject old = g_obj;
    g_obj = ref;
    g_method = method;
    pthread_mutex_unlock(&host_lock);
    if (old != nullptr) {
        env->DeleteGlobalRef(old);
    }
}

void release_host_context(JNIEnv *env) {
    pthread_mutex_lock(&host_lock);
    jobject old = g_obj;
    g_obj = nullptr;
    g_method = nullptr;
    pthread_mutex_unlock(&host_lock);
    if (old != nullptr) {
        env->DeleteGlobalRef(old);
    }
}

void host_remember_vm(JNIEnv *env) {
    JavaVM *vm = nullptr;
    env->GetJavaVM(&vm);
    pthread_mutex_lock(&host_lock);
    g_VM = vm;
    pthread_mutex_unlock(&host_lock);
}

void host_context_follow(JNIEnv *env, jobject from, jobject to) {
    if (to == nullptr) {
        return;
    }
    jmethodID method = host_callback_of(env, to);
    pthread_mutex_lock(&host_lock);
    bool follows = g_obj != nullptr && env->IsSameObject(g_obj, from);
    jobject old = follows ? g_obj : nullptr;
    if (follows) {
        g_obj = env->NewGlobalRef(to);
        g_method = method;
    }
    pthread_mutex_unlock(&host_lock);
    if (old != nullptr) {
        env->DeleteGlobalRef(old);
    }
}

host_reply_target *host_target_new(JNIEnv *env, jobject obj, jmethodID method) {
    jobject ref = env->NewGlobalRef(obj);
    return ref != nullptr ? new host_reply_target{ref, method} : nullptr;
}

void host_target_release(void *ctx) {
    host_reply_target *target = static_cast<host_reply_target *>(ctx);
    JavaVM *vm = host_vm(target->ref);
    JNIEnv *env = nullptr;
    // The sender's own thread: a Java thread, attached.
    if (vm != nullptr && vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_OK) {
        env->DeleteGlobalRef(target->ref);
    }
    delete target;
}

void host_deliver(bus_port *port, void *ctx, const uint8_t *frame, int32_t len, bool owned) {
    host_reply_target *target = static_cast<host_reply_target *>(ctx);
    // A native caller's transaction (no module) on another port than the
    // default one has nobody to go to.
    if (target == nullptr && port != bus_default_port()) {
        return;
    }
    deliver_flat(nullptr, target != nullptr ? target->ref : nullptr,
                 target != nullptr ? target->method : nullptr, frame, len,
                 owned && target != nullptr);
    if (owned) {
        delete target;
    }
}

void notify_host_frame(JNIEnv *env, const uint8_t *data, int32_t len) {
    deliver_flat(env, nullptr, nullptr, data, len, false);
}

void notify_object_frame(JNIEnv *env, jobject obj, jmethodID method, const uint8_t *data,
                         int32_t len) {
    deliver_flat(env, obj, method, data, len, false);
}

namespace {

// The thread an up-call of the reader form runs on, and whether the call
// attached it.
struct up_call_thread {
    JNIEnv *env;
    JavaVM *vm;
    bool attached_here;
};

// The env of a thread that may not be attached (the reader thread, or a
// native caller's thread): only a thread that is not attached yet is
// attached here, and only that one is detached again: detaching a thread
// that runs Java code aborts the VM. False: no up-call (no VM, the attach
// failed, or an exception is pending), direct deleted when the call was to.
bool thread_for_up_call(jobject direct, bool delete_direct, up_call_thread *out) {
    // Native callers may run the bus layer without any Java context.
    out->vm = host_vm(direct);
    if (out->vm == nullptr) {
        return false;
    }
    jint got = out->vm->GetEnv(reinterpret_cast<void **>(&out->env), JNI_VERSION_1_6);
    if (got == JNI_EDETACHED) {
        if (attach_current_thread(out->vm, &out->env) != JNI_OK) {
            return false;
        }
        out->attached_here = true;
        return true;
    }
    if (got != JNI_OK) {
        return false;
    }
    if (out->env->ExceptionCheck()) {
        // A thread attached before, with an exception pending (left by an
        // earlier up-call for its Java code): no Java may run now.
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "up-call skipped: a Java exception is pending");
        if (delete_direct) {
            out->env->DeleteGlobalRef(direct);  // allowed with an exception pending
        }
        return false;
    }
    return true;
}

// The local references an up-call makes.
struct up_call_locals {
    jobject obj;
    jclass cls;
    jbyteArray array;
};

// Calls obj's onCmdRecvCallback with the frame as a new byte[]: true when
// it was called (whatever it threw). method null: looked up now, which
// fails for a class without it (logged).
bool call_callback(JNIEnv *env, up_call_locals *locals, jmethodID method, const uint8_t *data,
                   int32_t len, bool reader_form) {
    // Looked up once, when the object became a target; only an object
    // whose class had no such method is looked at again, to report it.
    if (method == nullptr) {
        locals->cls = env->GetObjectClass(locals->obj);
        if (locals->cls == nullptr) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "Unable to find class");
            return false;
        }
        method = env->GetMethodID(locals->cls, "onCmdRecvCallback", "([B)V");
        if (method == nullptr) {
            VLOG(ANDROID_LOG_ERROR, BUS_TAG, "Unable to find method:onCmdRecvCallback");
            return false;
        }
    }
    locals->array = env->NewByteArray(len);
    if (locals->array == nullptr) {
        return false;
    }
    env->SetByteArrayRegion(locals->array, 0, len, reinterpret_cast<const jbyte *>(data));
    if (reader_form) {
        VLOG(ANDROID_LOG_INFO, BUS_TAG, "callback data");
    }
    env->CallVoidMethod(locals->obj, method, locals->array);
    return true;
}

// What follows every up-call that reached its object. thread null: the
// calling thread's own env, which keeps its local references and
// exception.
void end_up_call(JNIEnv *env, const up_call_thread *thread, const up_call_locals &locals,
                 bool called) {
    // Checked on every path: no JNI call may follow CallVoidMethod unchecked.
    bool pending = env->ExceptionCheck();
    bool attached_here = thread != nullptr && thread->attached_here;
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
    if (thread != nullptr) {
        // A thread attached before may live long: its local references
        // would pile up until it detaches.
        if (locals.array != nullptr) {
            env->DeleteLocalRef(locals.array);
        }
        if (locals.cls != nullptr) {
            env->DeleteLocalRef(locals.cls);
        }
        env->DeleteLocalRef(locals.obj);
    }
    if (attached_here) {
        thread->vm->DetachCurrentThread();
    }
}

void up_call(JNIEnv *env, jobject direct, jmethodID method, const uint8_t *data, int32_t len,
             bool delete_direct) {
    // env null: the reader thread, or a native caller's thread.
    up_call_thread thread = {nullptr, nullptr, false};
    const bool reader_form = env == nullptr;
    if (reader_form) {
        if (!thread_for_up_call(direct, delete_direct, &thread)) {
            return;
        }
        env = thread.env;
    }
    up_call_locals locals = {target_object(env, direct, &method), nullptr, nullptr};
    if (delete_direct) {
        // The local reference keeps the object for the call.
        env->DeleteGlobalRef(direct);
    }
    if (locals.obj == nullptr) {
        if (thread.attached_here) {
            thread.vm->DetachCurrentThread();
        }
        return;
    }
    bool called = call_callback(env, &locals, method, data, len, reader_form);
    end_up_call(env, reader_form ? &thread : nullptr, locals, called);
}

}  // namespace
