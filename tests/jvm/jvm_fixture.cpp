/*
 * Starts one Java VM inside the test process and wraps JNI calls so tests can ask Java objects
 * what happened to them. The first call to vm(), env() or creator_thread() runs create(), which
 * fills three globals that later calls reuse. Set-up errors abort the process, whereas a Java
 * exception in a later helper becomes a test failure and a fallback value. The helpers use the
 * creator's JNIEnv, which is valid on that thread alone; attach_state() asks about whichever
 * thread calls it.
 */
#include "jvm/jvm_fixture.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vjvm {

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to this file.
const char *const kMarkerTag = "jvm_test";

namespace {

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;
jobject g_creator = nullptr;

// Bound to RecordingModule's native method delivered(int). Logging from here puts the delivery in
// the same log as the library's own lines, so a test can compare their order; a 14-byte frame
// gives "delivered 14".
void JNICALL on_delivered(JNIEnv * /*env*/, jclass /*cls*/, jint length) {
    __android_log_print(ANDROID_LOG_INFO, kMarkerTag, "delivered %d", static_cast<int>(length));
}

// g_env is still null if creating the VM failed, so it is tested before asking for a pending
// exception.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "Java VM set-up failed: %s\n", what);
    if (g_env != nullptr && g_env->ExceptionCheck()) {
        g_env->ExceptionDescribe();
    }
    std::abort();
}

void create() {
    // The options borrow this string's buffer, so it has to live until JNI_CreateJavaVM returns.
    std::string class_path = std::string("-Djava.class.path=") + VEXO_JVM_CLASS_PATH;
    JavaVMOption options[] = {
        {const_cast<char *>(class_path.c_str()), nullptr},
        {const_cast<char *>("-Xcheck:jni"), nullptr},
        // Leave SIGINT, SIGTERM and SIGQUIT to the test runner.
        {const_cast<char *>("-Xrs"), nullptr},
        {const_cast<char *>("-XX:+UseSerialGC"), nullptr},
        // No hsperfdata file, and no outside tool attaching to this VM.
        {const_cast<char *>("-XX:-UsePerfData"), nullptr},
        {const_cast<char *>("-XX:+DisableAttachMechanism"), nullptr},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = static_cast<jint>(sizeof options / sizeof options[0]);
    args.options = options;
    // An option the VM doesn't know makes creation fail instead of being silently dropped.
    args.ignoreUnrecognized = JNI_FALSE;
    if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void **>(&g_env), &args) != JNI_OK) {
        die("JNI_CreateJavaVM");
    }

    jclass recording = g_env->FindClass("vexotest/bridge/RecordingModule");
    if (recording == nullptr) {
        die("RecordingModule not on the class path " VEXO_JVM_CLASS_PATH);
    }
    // Without this binding, Java's first call to delivered would throw UnsatisfiedLinkError.
    JNINativeMethod hook = {const_cast<char *>("delivered"), const_cast<char *>("(I)V"),
                            reinterpret_cast<void *>(on_delivered)};
    if (g_env->RegisterNatives(recording, &hook, 1) != JNI_OK) {
        die("RegisterNatives");
    }
    g_env->DeleteLocalRef(recording);

    jclass uncaught = g_env->FindClass("vexotest/bridge/Uncaught");
    if (uncaught == nullptr) {
        die("Uncaught");
    }
    g_env->CallStaticVoidMethod(uncaught, g_env->GetStaticMethodID(uncaught, "install", "()V"));
    if (g_env->ExceptionCheck()) {
        die("Uncaught.install");
    }
    g_env->DeleteLocalRef(uncaught);

    jclass thread = g_env->FindClass("java/lang/Thread");
    jmethodID current = g_env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;");
    jobject self = g_env->CallStaticObjectMethod(thread, current);
    if (g_env->ExceptionCheck() || self == nullptr) {
        die("Thread.currentThread");
    }
    // A global reference, because a local one would end with its local frame while tests compare
    // against this thread later.
    g_creator = g_env->NewGlobalRef(self);
    g_env->DeleteLocalRef(self);
    g_env->DeleteLocalRef(thread);
}

// A failed call leaves the exception pending: report and clear it.
bool java_failed(JNIEnv *env, const char *what) {
    // Clearing matters as much as reporting: most JNI calls are not allowed while an exception is
    // pending.
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionDescribe();
    env->ExceptionClear();
    ADD_FAILURE() << "Java exception in " << what;
    return true;
}

// Looks the method up on the object's runtime class, so one helper serves different module
// classes. Null means the lookup failed and was already reported.
jmethodID method_of(jobject obj, const char *name, const char *sig) {
    JNIEnv *e = env();
    jclass cls = e->GetObjectClass(obj);
    jmethodID m = e->GetMethodID(cls, name, sig);
    e->DeleteLocalRef(cls);
    java_failed(e, name);
    return m;
}

}  // namespace

// The check takes no lock, so the first call must finish before other threads use the VM.
JavaVM *vm() {
    if (g_vm == nullptr) {
        create();
    }
    return g_vm;
}

JNIEnv *env() {
    vm();
    return g_env;
}

jobject creator_thread() {
    vm();
    return g_creator;
}

jint attach_state() {
    void *e = nullptr;
    return vm()->GetEnv(&e, JNI_VERSION_1_6);
}

jobject new_object(const char *class_name) {
    JNIEnv *e = env();
    jclass cls = e->FindClass(class_name);
    if (java_failed(e, class_name) || cls == nullptr) {
        return nullptr;
    }
    jobject obj = e->NewObject(cls, e->GetMethodID(cls, "<init>", "()V"));
    e->DeleteLocalRef(cls);
    java_failed(e, class_name);
    return obj;
}

// Returns -1 on failure, so an error can't pass for zero deliveries.
int delivered_count(jobject module) {
    jmethodID m = method_of(module, "count", "()I");
    if (m == nullptr) {
        return -1;
    }
    jint n = env()->CallIntMethod(module, m);
    return java_failed(env(), "count") ? -1 : n;
}

vtest::Bytes delivered_frame(jobject module, int i) {
    jmethodID m = method_of(module, "frame", "(I)[B");
    if (m == nullptr) {
        return {};
    }
    JNIEnv *e = env();
    auto array = static_cast<jbyteArray>(e->CallObjectMethod(module, m, static_cast<jint>(i)));
    if (java_failed(e, "frame") || array == nullptr) {
        return {};
    }
    // Copies the bytes out, so the result stays valid after the Java array's reference is deleted.
    vtest::Bytes out(static_cast<size_t>(e->GetArrayLength(array)));
    e->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()),
                          reinterpret_cast<jbyte *>(out.data()));
    e->DeleteLocalRef(array);
    return out;
}

jobject delivered_thread(jobject module, int i) {
    jmethodID m = method_of(module, "thread", "(I)Ljava/lang/Thread;");
    if (m == nullptr) {
        return nullptr;
    }
    jobject thread = env()->CallObjectMethod(module, m, static_cast<jint>(i));
    return java_failed(env(), "thread") ? nullptr : thread;
}

bool thread_alive(jobject thread) {
    jboolean alive = env()->CallBooleanMethod(thread, method_of(thread, "isAlive", "()Z"));
    return !java_failed(env(), "isAlive") && alive == JNI_TRUE;
}

std::string thread_name(jobject thread) {
    JNIEnv *e = env();
    auto name = static_cast<jstring>(
        e->CallObjectMethod(thread, method_of(thread, "getName", "()Ljava/lang/String;")));
    if (java_failed(e, "getName") || name == nullptr) {
        return "?";
    }
    const char *chars = e->GetStringUTFChars(name, nullptr);
    std::string out = chars != nullptr ? chars : "?";
    e->ReleaseStringUTFChars(name, chars);
    e->DeleteLocalRef(name);
    return out;
}

int uncaught_count() {
    JNIEnv *e = env();
    jclass cls = e->FindClass("vexotest/bridge/Uncaught");
    jint n = e->CallStaticIntMethod(cls, e->GetStaticMethodID(cls, "count", "()I"));
    e->DeleteLocalRef(cls);
    // DeleteLocalRef is permitted with an exception pending, so checking after it is fine.
    return java_failed(e, "Uncaught.count") ? -1 : n;
}

bool collected(jweak weak) {
    JNIEnv *e = env();
    jclass system = e->FindClass("java/lang/System");
    jmethodID gc = e->GetStaticMethodID(system, "gc", "()V");
    bool gone = false;
    // System.gc() is only a request, hence up to 50 tries. The first doesn't sleep, so an object
    // that stays reachable costs 49 x 20 = 980 ms plus the collections.
    for (int i = 0; i < 50 && !gone; i++) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        e->CallStaticVoidMethod(system, gc);
        java_failed(e, "System.gc");
        // A weak reference compares equal to null once its object is gone.
        gone = e->IsSameObject(weak, nullptr) == JNI_TRUE;
    }
    e->DeleteLocalRef(system);
    return gone;
}

}  // namespace vjvm
