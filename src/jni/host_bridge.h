// The library's hold on the Java side: the VM, the module object that
// opened the port, and the up-call to its onCmdRecvCallback.
#ifndef VEXO_JNI_HOST_BRIDGE_H
#define VEXO_JNI_HOST_BRIDGE_H

#include <jni.h>
#include <stdint.h>

// Stores the VM and a global reference to obj (g_VM, g_obj). A reference
// already held is kept while a reader thread exists (it may be making an
// up-call with it) and replaced otherwise.
void capture_host_context(JNIEnv *env, jobject obj);
// Deletes the global reference; g_VM keeps its value.
void release_host_context(JNIEnv *env);
// Hands len bytes to onCmdRecvCallback as a new byte[]. env null: the
// caller is the reader thread, which is attached for the call and detached
// afterwards. Does nothing when no context has been captured.
void notify_host_frame(JNIEnv *env, const uint8_t *data, int32_t len);

#endif  // VEXO_JNI_HOST_BRIDGE_H
