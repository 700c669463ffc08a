/*
 * vexo_serial_jni.h - the Java side of libvexo_serial: the VM and module
 * object the library holds, and the native methods of
 * com.tamsel.sdk.controller.module.BaseSerialModule. Needs jni.h;
 * vexo_serial.h includes it wherever jni.h can be found.
 */
#ifndef VEXO_SERIAL_JNI_H
#define VEXO_SERIAL_JNI_H

#include <jni.h>

#include "vexo_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Java context
 * ---------------------------------------------------------------------- */

/* The Java VM, set by the Java open and kept afterwards. */
VEXO_API extern JavaVM *g_VM;
/* Global reference to the BaseSerialModule that opened the default port;
 * NULL before that and after its close. With one module: the module whose
 * open ran last. Replies to native callers' uart_write_and_recv without a
 * reply buffer go to it. */
VEXO_API extern jobject g_obj;

/*
 * Java binding: sends the elements of bytes and waits up to timeout ms for
 * the reply, which reaches onCmdRecvCallback on the calling thread before
 * this returns. On no reply or a failed transmission, onCmdRecvCallback
 * receives the failure frame 01 00 .. 00 (14 bytes) on the calling thread. Returns JNI_TRUE when
 * the reply came. Shared by the native write and write_wait.
 */
VEXO_API jboolean uart_write_callback(JNIEnv *env, jbyteArray bytes, jint timeout);

/* ------------------------------------------------------------------------
 * Native methods of com.tamsel.sdk.controller.module.BaseSerialModule,
 * bound by the VM through these names (nothing is registered at load).
 *
 *   boolean open(String path, int gpio, int level, int baud)
 *       Opens the port at path for this module: gpio -1 or 0 (or a level
 *       other than 0 and 1) means no direction pin, otherwise the pin is
 *       /sys/class/gpio/gpio<gpio>/value. Modules map to ports by path: the
 *       first module opens the default port (installing the default table
 *       and capturing g_obj); a module opening a path that is open already
 *       joins that port (one bus, several modules) when the baud rate and
 *       the pin agree, and gets false with a log line naming the conflict
 *       when they do not; any other path gets a port of its own. The same
 *       module opening again: true, nothing changes.
 *   void close()
 *       Closes this module; its port stays open for the other modules on
 *       it and closes with the last one.
 *   boolean write(byte[] bytes)               reply timeout: set_write_timeout
 *   boolean write_wait(byte[] bytes, int timeout)
 *   byte[] send_recv(byte[] bytes, int size, int timeout)
 *       The first size bytes of the reply (zero-filled beyond a shorter
 *       one), or null; with size <= 0 the reply goes to onCmdRecvCallback.
 *   The three send on the module's own port; the reply to write and
 *   write_wait, and their failure frame, go to that module's
 *   onCmdRecvCallback.
 *   boolean set_write_timeout(int ms)         default 500
 * ---------------------------------------------------------------------- */

VEXO_API JNIEXPORT jboolean JNICALL Java_com_tamsel_sdk_controller_module_BaseSerialModule_open(
    JNIEnv *env, jobject thiz, jstring path, jint gpio, jint level, jint baud);
VEXO_API JNIEXPORT void JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_close(JNIEnv *env, jobject thiz);
VEXO_API JNIEXPORT jboolean JNICALL Java_com_tamsel_sdk_controller_module_BaseSerialModule_write(
    JNIEnv *env, jobject thiz, jbyteArray bytes);
VEXO_API JNIEXPORT jboolean JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_write_1wait(JNIEnv *env, jobject thiz,
                                                                   jbyteArray bytes, jint timeout);
VEXO_API JNIEXPORT jbyteArray JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_send_1recv(JNIEnv *env, jobject thiz,
                                                                  jbyteArray bytes, jint size,
                                                                  jint timeout);
VEXO_API JNIEXPORT jboolean JNICALL
Java_com_tamsel_sdk_controller_module_BaseSerialModule_set_1write_1timeout(JNIEnv *env,
                                                                           jobject thiz, jint ms);

/* ------------------------------------------------------------------------
 * Native methods of com.tamsel.sdk.controller.module.SerialCapture, a class
 * of its own beside BaseSerialModule (static methods, bound by name).
 *
 *   static boolean start(String devicePath, String file)
 *       vexo_port_capture_start on the port that has the device at
 *       devicePath open (any module's, or a native opener's): true when
 *       the capture runs; false when no port has it open (logged
 *       "SerialCapture.start: <path> is not open"), or for
 *       vexo_port_capture_start's reasons.
 *   static boolean stop(String devicePath)
 *       vexo_port_capture_stop on that port: true when it ended a capture.
 *   Both return false at once on a reader thread (a native frame handler
 *   or reply callback; onCmdRecvCallback runs on the sender's thread, where
 *   they work) and for a null argument.
 * ---------------------------------------------------------------------- */

VEXO_API JNIEXPORT jboolean JNICALL Java_com_tamsel_sdk_controller_module_SerialCapture_start(
    JNIEnv *env, jclass cls, jstring device, jstring file);
VEXO_API JNIEXPORT jboolean JNICALL
Java_com_tamsel_sdk_controller_module_SerialCapture_stop(JNIEnv *env, jclass cls, jstring device);

#ifdef __cplusplus
}
#endif

#endif /* VEXO_SERIAL_JNI_H */
