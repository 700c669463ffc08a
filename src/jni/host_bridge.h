// The library's hold on the Java side: the VM, the module objects that
// opened ports, and the up-call to their onCmdRecvCallback.
#ifndef VEXO_JNI_HOST_BRIDGE_H
#define VEXO_JNI_HOST_BRIDGE_H

#include <jni.h>
#include <stdint.h>

#include "vexo_serial.h"

// Stores the VM and a global reference to obj (g_VM, g_obj). A reference
// already held is kept while a reader thread exists (it may be making an
// up-call with it) and replaced otherwise.
void capture_host_context(JNIEnv *env, jobject obj);
// Deletes the global reference; g_VM keeps its value.
void release_host_context(JNIEnv *env);
// Hands len bytes to onCmdRecvCallback of g_obj as a new byte[]. env null:
// the caller is a thread that may not be attached (a reader thread): it is
// attached for the call if it was not, and then detached again. Does
// nothing when no context has been captured.
void notify_host_frame(JNIEnv *env, const uint8_t *data, int32_t len);
// As notify_host_frame, to the module object obj (a reference of the
// calling Java thread).
void notify_object_frame(JNIEnv *env, jobject obj, const uint8_t *data, int32_t len);

// Java modules and the ports they use. A module is known from its open
// until its close; each holds a global reference to its object.
// Registers obj on port. Also stores the VM in g_VM.
void host_module_add(JNIEnv *env, jobject obj, vexo_port *port);
// The port of obj's module, or null when obj has no open module.
vexo_port *host_module_find(JNIEnv *env, jobject obj);
// Forgets the module of obj (deleting its reference); its port, or null.
vexo_port *host_module_remove(JNIEnv *env, jobject obj);
// The modules open on port.
int32_t host_module_count(const vexo_port *port);
// Whom a reply in callback mode goes to: a global reference to the module
// object that sent the command, made and deleted by that sender around its
// transaction (the delivery context of the port's hook).
struct host_reply_target {
    jobject ref;
};
// A port's delivery hook: hands a reply to the target ctx points to, or to
// g_obj when ctx is null (a native caller's transaction) on the default
// port.
void host_deliver(vexo_port *port, void *ctx, const uint8_t *frame, int32_t len);

#endif  // VEXO_JNI_HOST_BRIDGE_H
