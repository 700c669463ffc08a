// Lets Java tests drive the virtual bus and read the library's log: the
// natives of vexotest.TestBus.
#include <jni.h>
#include <malloc.h>

#include <string>

#include "support/log_capture.h"
#include "support/virtual_bus.h"
#include "vexo_serial.h"

namespace {

struct TestBus {
    vtest::VirtualBus bus;
    vtest::Station station{bus};
    explicit TestBus(bool echo) : bus(echo) {}
};

TestBus *from(jlong h) {
    return reinterpret_cast<TestBus *>(h);
}

jbyteArray to_java(JNIEnv *env, const vtest::Bytes &b) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(b.size()));
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(b.size()),
                            reinterpret_cast<const jbyte *>(b.data()));
    return a;
}

vtest::Bytes from_java(JNIEnv *env, jbyteArray a) {
    vtest::Bytes b(static_cast<size_t>(env->GetArrayLength(a)));
    env->GetByteArrayRegion(a, 0, static_cast<jsize>(b.size()),
                            reinterpret_cast<jbyte *>(b.data()));
    return b;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_vexotest_TestBus_create(JNIEnv *, jclass, jboolean echo) {
    return reinterpret_cast<jlong>(new TestBus(echo == JNI_TRUE));
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_destroy(JNIEnv *, jclass, jlong h) {
    delete from(h);
}

JNIEXPORT jstring JNICALL Java_vexotest_TestBus_device(JNIEnv *env, jclass, jlong h) {
    return env->NewStringUTF(from(h)->bus.device().c_str());
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_answerAfter(JNIEnv *, jclass, jlong h, jint ms) {
    from(h)->station.answer_after(ms);
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_staySilent(JNIEnv *, jclass, jlong h) {
    from(h)->station.stay_silent();
}

JNIEXPORT jint JNICALL Java_vexotest_TestBus_commandsHeard(JNIEnv *, jclass, jlong h) {
    return from(h)->station.commands_heard();
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_inject(JNIEnv *env, jclass, jlong h, jbyteArray a) {
    from(h)->bus.inject(from_java(env, a));
}

JNIEXPORT jbyteArray JNICALL Java_vexotest_TestBus_heard(JNIEnv *env, jclass, jlong h) {
    return to_java(env, from(h)->bus.heard());
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_hangUp(JNIEnv *, jclass, jlong h) {
    from(h)->bus.hang_up();
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_captureLogs(JNIEnv *, jclass) {
    vtest::log_capture_install();
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_clearLogs(JNIEnv *, jclass) {
    vtest::log_clear();
}

JNIEXPORT jobjectArray JNICALL Java_vexotest_TestBus_logs(JNIEnv *env, jclass) {
    std::vector<vtest::LogLine> lines = vtest::log_lines();
    jclass string_class = env->FindClass("java/lang/String");
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(lines.size()), string_class, nullptr);
    for (size_t i = 0; i < lines.size(); i++) {
        std::string s =
            std::to_string(lines[i].priority) + " " + lines[i].tag + ": " + lines[i].text;
        jstring js = env->NewStringUTF(s.c_str());
        env->SetObjectArrayElement(out, static_cast<jsize>(i), js);
        env->DeleteLocalRef(js);
    }
    return out;
}

// The library's host context: whether g_obj refers to o (o null: whether
// g_obj is null).
JNIEXPORT jboolean JNICALL Java_vexotest_TestBus_hostContextIs(JNIEnv *env, jclass, jobject o) {
    if (o == nullptr) {
        return g_obj == nullptr ? JNI_TRUE : JNI_FALSE;
    }
    return g_obj != nullptr && env->IsSameObject(g_obj, o) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_vexotest_TestBus_mallocInUse(JNIEnv *, jclass) {
    return static_cast<jlong>(mallinfo2().uordblks);
}

}  // extern "C"
