// Lets Java tests drive the virtual bus and read the library's log: the
// natives of vexotest.TestBus.
#include <jni.h>
#include <malloc.h>
#include <string.h>

#include <random>
#include <string>

#include "support/log_capture.h"
#include "support/virtual_bus.h"
#include "vexo_serial.h"

namespace {

struct TestBus {
    vtest::VirtualBus bus;
    vtest::Station station{bus};
    explicit TestBus(const vtest::BusOptions &o) : bus(o) {}
};

// Body bytes of the soak's frames never equal a head or a tail, so noise
// can delay a frame but never swallow one.
const uint8_t FOREIGN_BODY = 0x21;

// The soak station answers by what the command asks for in its byte 1:
// 0 at once, 1 split at byte 2's boundary, 2 after late_ms, 3 after a
// foreign station's command, 4 never, 5 at once but colliding with another
// station's frame (on a timed line), then cleanly after late_ms. Byte 7
// (0 to 3) asks for that many random noise bytes before the answer.
void soak_behaviour(vtest::VirtualBus &bus, vtest::Station &st, const vtest::Bytes &command,
                    int late_ms) {
    thread_local std::mt19937 rng(7);
    vtest::Bytes noise(command[7] & 3);
    for (uint8_t &b : noise) {
        b = static_cast<uint8_t>(rng() & 0xFF);
    }
    if (!noise.empty()) {
        st.send_after(0, noise);
    }
    vtest::Bytes reply = vtest::reply_to(command);
    switch (command[1]) {
        case 0:
            st.send_after(0, reply);
            break;
        case 1: {
            size_t cut = command[2] >= 1 && command[2] <= 13 ? command[2] : 7;
            st.send_after(0, vtest::Bytes(reply.begin(), reply.begin() + static_cast<long>(cut)));
            st.send_after(1, vtest::Bytes(reply.begin() + static_cast<long>(cut), reply.end()));
            break;
        }
        case 2:
            st.send_after(late_ms, reply);
            break;
        case 3:
            st.send_after(0, vtest::make_frame(0xAA, 0xDF, FOREIGN_BODY));
            st.send_after(1, reply);
            break;
        case 5:
            // The same bytes from two stations at once: the line carries
            // 0xFF garbage, in which no head can appear.
            bus.inject_from(1, reply);
            bus.inject(reply);
            st.send_after(late_ms, reply);
            break;
        default:
            break;
    }
}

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

JNIEXPORT jlong JNICALL Java_vexotest_TestBus_create(JNIEnv *, jclass, jboolean echo,
                                                     jdouble noise_per_second, jint baud) {
    vtest::BusOptions o;
    o.echo = echo == JNI_TRUE;
    o.noise_per_second = noise_per_second;
    o.baud = baud;
    return reinterpret_cast<jlong>(new TestBus(o));
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_soakStation(JNIEnv *, jclass, jlong h, jint late_ms) {
    TestBus *tb = from(h);
    tb->station.set_behaviour([tb, late_ms](vtest::Station &st, const vtest::Bytes &command, int) {
        soak_behaviour(tb->bus, st, command, late_ms);
    });
}

JNIEXPORT jlong JNICALL Java_vexotest_TestBus_collisions(JNIEnv *, jclass, jlong h) {
    return static_cast<jlong>(from(h)->bus.collisions());
}

JNIEXPORT jlong JNICALL Java_vexotest_TestBus_noiseBytes(JNIEnv *, jclass, jlong h) {
    return static_cast<jlong>(from(h)->bus.noise_bytes());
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

JNIEXPORT jint JNICALL Java_vexotest_TestBus_busStatus(JNIEnv *, jclass) {
    return get_bus_status();
}

// A native caller of the port API, as a C program next to the Java app
// would use it: the port handle travels through Java as a jlong (0: none).

JNIEXPORT jlong JNICALL Java_vexotest_TestBus_portOpen(JNIEnv *env, jclass, jstring path,
                                                       jstring pin_path, jint level, jint baud) {
    const char *p = path != nullptr ? env->GetStringUTFChars(path, nullptr) : nullptr;
    const char *pin = pin_path != nullptr ? env->GetStringUTFChars(pin_path, nullptr) : nullptr;
    vexo_port *port = vexo_port_open(p, pin, level, baud);
    if (pin != nullptr) {
        env->ReleaseStringUTFChars(pin_path, pin);
    }
    if (p != nullptr) {
        env->ReleaseStringUTFChars(path, p);
    }
    return reinterpret_cast<jlong>(port);
}

// vexo_port_open_options with a direction control (pin_path null: none).
JNIEXPORT jlong JNICALL Java_vexotest_TestBus_portOpenOptions(JNIEnv *env, jclass, jstring path,
                                                              jint direction, jstring pin_path,
                                                              jint level, jint baud) {
    const char *p = path != nullptr ? env->GetStringUTFChars(path, nullptr) : nullptr;
    const char *pin = pin_path != nullptr ? env->GetStringUTFChars(pin_path, nullptr) : nullptr;
    vexo_port_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.baud = baud;
    o.direction = direction;
    o.pin = pin;
    o.level = level;
    vexo_port *port = vexo_port_open_options(p, &o);
    if (pin != nullptr) {
        env->ReleaseStringUTFChars(pin_path, pin);
    }
    if (p != nullptr) {
        env->ReleaseStringUTFChars(path, p);
    }
    return reinterpret_cast<jlong>(port);
}

// vexo_port_transact without echo verification. reply null: the reply
// wait in callback mode; otherwise the reply's first bytes land in reply.
JNIEXPORT jint JNICALL Java_vexotest_TestBus_portTransact(JNIEnv *env, jclass, jlong port,
                                                          jbyteArray command, jbyteArray reply,
                                                          jint timeout) {
    vtest::Bytes cmd = from_java(env, command);
    vtest::Bytes got(reply != nullptr ? static_cast<size_t>(env->GetArrayLength(reply)) : 0);
    int32_t result = vexo_port_transact(
        reinterpret_cast<vexo_port *>(port), cmd.data(), static_cast<int32_t>(cmd.size()),
        reply != nullptr ? got.data() : nullptr, static_cast<int32_t>(got.size()), 0, timeout);
    if (reply != nullptr) {
        env->SetByteArrayRegion(reply, 0, static_cast<jsize>(got.size()),
                                reinterpret_cast<const jbyte *>(got.data()));
    }
    return result;
}

JNIEXPORT void JNICALL Java_vexotest_TestBus_portClose(JNIEnv *, jclass, jlong port) {
    vexo_port_close(reinterpret_cast<vexo_port *>(port));
}

JNIEXPORT jboolean JNICALL Java_vexotest_TestBus_samePort(JNIEnv *, jclass, jlong a, jlong b) {
    return vexo_port_same(reinterpret_cast<vexo_port *>(a), reinterpret_cast<vexo_port *>(b)) == 1
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_vexotest_TestBus_defaultPort(JNIEnv *, jclass) {
    return reinterpret_cast<jlong>(vexo_port_default());
}

}  // extern "C"
