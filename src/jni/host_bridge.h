// The library's hold on the Java side: the VM, the module objects that
// opened ports, and the up-call to their onCmdRecvCallback.
#ifndef VEXO_JNI_HOST_BRIDGE_H
#define VEXO_JNI_HOST_BRIDGE_H

#include <jni.h>
#include <stdint.h>

#include "bus/bus_internal.h"
#include "vexo_serial.h"

// Stores the VM and a global reference to obj (g_VM, g_obj). A reference
// already held is kept while the default port is open (a reply of its
// open may be on its way to it) and replaced otherwise. Called with the
// port registry locked.
void capture_host_context(JNIEnv *env, jobject obj);
// Deletes the global reference; g_VM keeps its value.
void release_host_context(JNIEnv *env);
// Hands len bytes to onCmdRecvCallback of g_obj as a new byte[]. env null:
// the caller is a thread that may not be attached (a native caller's, or a
// reader thread): it is attached for the call if it was not, and then
// detached again. Made after the callback this thread is inside, if any,
// has returned. Does nothing when no context has been captured.
void notify_host_frame(JNIEnv *env, const uint8_t *data, int32_t len);
// As notify_host_frame, to the module object obj (a reference of the
// calling Java thread) whose onCmdRecvCallback is method (null: looked up
// now).
void notify_object_frame(JNIEnv *env, jobject obj, jmethodID method, const uint8_t *data,
                         int32_t len);
// obj's onCmdRecvCallback, or null with the lookup's exception cleared (an
// up-call to obj then looks again, and reports it).
jmethodID host_callback_of(JNIEnv *env, jobject obj);
// Stores the VM of env in g_VM.
void host_remember_vm(JNIEnv *env);
// g_obj, when it is from, becomes to (a module still on from's port);
// to null: nothing changes.
void host_context_follow(JNIEnv *env, jobject from, jobject to);

// Java modules and the ports they use (module_table.cpp). A module is
// known from its open until its close, holding a global reference to its
// object; its write timeout is kept from its first set_write_timeout on.
// Registers obj with its module's handle (and g_VM).
void host_module_add(JNIEnv *env, jobject obj, port_handle handle);
// What a call of obj's needs: its handle (0 when obj has no open module),
// its onCmdRecvCallback (null: none found) and its write timeout.
struct host_module_view {
    port_handle handle;
    jmethodID method;
    int32_t timeout_ms;
};
bool host_module_lookup(JNIEnv *env, jobject obj, host_module_view *out);
// The handle of obj's module, or 0 when obj has no open module.
port_handle host_module_find(JNIEnv *env, jobject obj);
// set_write_timeout of obj: its own writes only.
void host_module_set_timeout(JNIEnv *env, jobject obj, int32_t ms);
// Forgets the module of obj (deleting its reference); *handle gets its
// handle (0 when obj had no open module).
void host_module_remove(JNIEnv *env, jobject obj, port_handle *handle);
// Whom a reply in callback mode goes to: a global reference to the module
// object that sent the command (the delivery context of the port's hook),
// and its onCmdRecvCallback. Made by the sender; released by the delivery
// that takes it, or by the sender.
struct host_reply_target {
    jobject ref;
    jmethodID method;
};
// A new target for obj; null when no global reference can be had.
host_reply_target *host_target_new(JNIEnv *env, jobject obj, jmethodID method);
// A port's release_ctx hook: deletes a target on the sender's thread.
void host_target_release(void *ctx);
// A port's delivery hook: hands a reply to the target ctx points to, or to
// g_obj when ctx is null (a native caller's transaction) on the default
// port; owned: releases the target afterwards.
void host_deliver(bus_port *port, void *ctx, const uint8_t *frame, int32_t len, bool owned);

#endif  // VEXO_JNI_HOST_BRIDGE_H
