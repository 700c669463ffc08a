// The natives of vexobench.InstantLine, for the JVM benchmark: a virtual bus
// (echo off) whose one station answers every command at once, the
// process's and the calling thread's CPU clocks, and a logger that drops
// the library's lines.
#include <android/log.h>
#include <jni.h>
#include <time.h>

#include "sim/station.h"
#include "sim/virtual_bus.h"

namespace {

// A station answers at once unless told otherwise.
struct InstantLine {
    vsim::VirtualBus bus;
    vsim::Station station{bus};
};

// The handle Java holds is the pointer itself.
InstantLine *from(jlong h) {
    return reinterpret_cast<InstantLine *>(h);  // NOLINT(performance-no-int-to-ptr)
}

// The messages are still formatted, as on a device, then dropped.
void drop_log(const struct __android_logger_data * /*data*/, const char * /*message*/) {}

jlong clock_ns(clockid_t clock) {
    struct timespec ts = {0, 0};
    clock_gettime(clock, &ts);
    return static_cast<jlong>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_vexobench_InstantLine_create(JNIEnv * /*env*/, jclass /*cls*/) {
    return reinterpret_cast<jlong>(new InstantLine());
}

JNIEXPORT jstring JNICALL Java_vexobench_InstantLine_device(JNIEnv *env, jclass /*cls*/, jlong h) {
    return env->NewStringUTF(from(h)->bus.device().c_str());
}

JNIEXPORT void JNICALL Java_vexobench_InstantLine_destroy(JNIEnv * /*env*/, jclass /*cls*/,
                                                          jlong h) {
    delete from(h);
}

JNIEXPORT void JNICALL Java_vexobench_InstantLine_dropLogs(JNIEnv * /*env*/, jclass /*cls*/) {
    __android_log_set_logger(drop_log);
}

JNIEXPORT jlong JNICALL Java_vexobench_InstantLine_processCpuNs(JNIEnv * /*env*/, jclass /*cls*/) {
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}

JNIEXPORT jlong JNICALL Java_vexobench_InstantLine_threadCpuNs(JNIEnv * /*env*/, jclass /*cls*/) {
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

}  // extern "C"
