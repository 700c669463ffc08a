// The test process's one Java VM, and small JNI helpers for the fixture
// classes under java/vexotest/bridge.
#ifndef VEXO_TEST_JVM_FIXTURE_H
#define VEXO_TEST_JVM_FIXTURE_H

#include <jni.h>

#include <string>

#include "support/virtual_bus.h"

namespace vjvm {

// Tag of the marker line RecordingModule writes for each delivery.
extern const char *const kMarkerTag;

// The VM, created on first use on the calling thread (the test's main
// thread, which stays attached as its creator), with -Xcheck:jni and the
// fixture classes on the class path. A VM can be created only once per
// process; later calls return the same one.
JavaVM *vm();
// The creating thread's JNIEnv.
JNIEnv *env();
// Global reference to the java.lang.Thread of the creating thread.
jobject creator_thread();

// GetEnv on the calling thread: JNI_OK when attached, JNI_EDETACHED when not.
jint attach_state();

// The rest run on the creating thread. Each reports a Java exception it
// meets as a test failure and clears it.
jobject new_object(const char *class_name);
// count() of a fixture module: deliveries it recorded.
int delivered_count(jobject module);
vtest::Bytes delivered_frame(jobject module, int i);
// The java.lang.Thread a delivery ran on (a local reference).
jobject delivered_thread(jobject module, int i);
bool thread_alive(jobject thread);
std::string thread_name(jobject thread);
// Exceptions that reached the default uncaught-exception handler.
int uncaught_count();
// True once the object behind weak has been collected: runs System.gc()
// until it is, for a few seconds at most.
bool collected(jweak weak);

}  // namespace vjvm

#endif  // VEXO_TEST_JVM_FIXTURE_H
