// The library's hold on the Java side: the VM, the module objects that
// opened ports, and the up-call to their onCmdRecvCallback.
#ifndef VEXO_JNI_HOST_BRIDGE_H
#define VEXO_JNI_HOST_BRIDGE_H

#include <jni.h>
#include <stdint.h>

#include "bus/bus_internal.h"
#include "vexo_serial.h"

// Stores the VM and a global reference to obj (g_VM, g_obj). A reference
// already held is kept while a reader thread exists (it may be making an
// up-call with it) and replaced otherwise. Called with the port registry
// locked.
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
// Registers obj with its module's handle. Also stores the VM in g_VM.
void host_module_add(JNIEnv *env, jobject obj, port_handle handle);
// The handle of obj's module, or 0 when obj has no open module.
port_handle host_module_find(JNIEnv *env, jobject obj);
// Forgets the module of obj (deleting its reference); its port (null when
// it had none) and its handle.
bus_port *host_module_remove(JNIEnv *env, jobject obj, port_handle *handle);
// Whom a reply in callback mode goes to: a global reference to the module
// object that sent the command (the delivery context of the port's hook).
// Made by the sender; released by the delivery that takes it (on the
// reader thread, which may outlive the sender's wait) or by the sender.
struct host_reply_target {
    jobject ref;
};
// A new target for obj; null when no global reference can be had.
host_reply_target *host_target_new(JNIEnv *env, jobject obj);
// A port's release_ctx hook: deletes a target on the sender's thread.
void host_target_release(void *ctx);
// A port's delivery hook: hands a reply to the target ctx points to, or to
// g_obj when ctx is null (a native caller's transaction) on the default
// port; owned: releases the target afterwards.
void host_deliver(bus_port *port, void *ctx, const uint8_t *frame, int32_t len, bool owned);

#endif  // VEXO_JNI_HOST_BRIDGE_H
