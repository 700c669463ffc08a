// The host bridge in a real Java VM: capture and release of the module
// object, the up-call to onCmdRecvCallback from a native thread (a plain
// thread, and the reader thread handing over a reply frame) that is not
// attached or that is attached already, and from a Java thread, and the
// up-call without a context.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bus/bus_internal.h"
#include "jni/host_bridge.h"
#include "jvm/jvm_fixture.h"
#include "serial_core/serial_internal.h"
#include "support/log_capture.h"
#include "support/port_access.h"
#include "support/serial_fixture.h"
#include "support/syscall_faults.h"
#include "support/virtual_bus.h"

namespace {

using vtest::Bytes;

const char kTag[] = "vexo_serial";
const char kCallbackData[] = "callback data";
const char kNoMethod[] = "Unable to find method:onCmdRecvCallback";
const char kThrown[] = "exception in onCmdRecvCallback";

// The name the library attaches a thread under; and the one the test
// attaches its own threads under.
const char kUpCallThreadName[] = "vexo_serial callback";
const char kOwnThreadName[] = "bridge test thread";

const char kRecording[] = "vexotest/bridge/RecordingModule";
const char kNoCallback[] = "vexotest/bridge/NoCallbackModule";
const char kThrowing[] = "vexotest/bridge/ThrowingModule";

// How one up-call looked from the native thread that made it.
struct UpCall {
    bool on_reader_thread = false;
    jint attach_before = JNI_OK;
    jint attach_after = JNI_OK;
    // On a thread attached before the up-call: the exception it left
    // pending there (a global reference), or null.
    jobject pending = nullptr;
};

// Attaches the calling thread as an app's own native thread would be.
JNIEnv *attach_own_thread() {
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_6;
    args.name = const_cast<char *>(kOwnThreadName);
    args.group = nullptr;
    JNIEnv *e = nullptr;
    if (vjvm::vm()->AttachCurrentThread(reinterpret_cast<void **>(&e), &args) != JNI_OK) {
        return nullptr;
    }
    return e;
}

// Takes the exception pending on the calling thread into seen, then
// detaches it. Nothing when the thread is detached already: a library that
// detached it has left no JNIEnv to ask.
void detach_own_thread(JNIEnv *e, UpCall *seen) {
    if (e == nullptr || vjvm::attach_state() != JNI_OK) {
        return;
    }
    jthrowable thrown = e->ExceptionOccurred();
    if (thrown != nullptr) {
        e->ExceptionClear();
        seen->pending = e->NewGlobalRef(thrown);
        e->DeleteLocalRef(thrown);
    }
    vjvm::vm()->DetachCurrentThread();
}

// Set: observing_handler attaches the reader thread itself around each
// frame, as a handler that talks to Java on its own would.
std::atomic<bool> g_attach_reader_first{false};

// Filled by observing_handler on the reader thread.
std::mutex g_observed_mutex;
std::condition_variable g_observed_cv;
std::vector<UpCall> g_observed;

// The default table's handler, watched from the reader thread: which
// thread it runs on and whether that thread is attached to the VM before
// and after the frame has been handled.
int32_t observing_handler(uint8_t *frame, int32_t len) {
    UpCall seen;
    seen.on_reader_thread = pthread_equal(pthread_self(), port_access::read_thread()) != 0;
    JNIEnv *own = g_attach_reader_first.load() ? attach_own_thread() : nullptr;
    seen.attach_before = vjvm::attach_state();
    int32_t result = vexo_cmd_callback(frame, len);
    seen.attach_after = vjvm::attach_state();
    detach_own_thread(own, &seen);
    {
        std::lock_guard<std::mutex> lock(g_observed_mutex);
        g_observed.push_back(seen);
    }
    g_observed_cv.notify_all();
    return result;
}

// What observing_handler saw so far, after waiting for at least n frames
// (the sender may return before the handler does: it is woken inside it).
std::vector<UpCall> take_observed(size_t n = 0) {
    std::unique_lock<std::mutex> lock(g_observed_mutex);
    g_observed_cv.wait_for(lock, std::chrono::seconds(3), [n] { return g_observed.size() >= n; });
    std::vector<UpCall> out;
    out.swap(g_observed);
    return out;
}

// The "callback data" lines and the delivery markers RecordingModule
// writes, in the order they were logged.
std::vector<std::string> upcall_trace() {
    std::vector<std::string> out;
    for (const vtest::LogLine &l : vtest::log_lines()) {
        if ((l.tag == kTag && l.priority == ANDROID_LOG_INFO && l.text == kCallbackData) ||
            l.tag == vjvm::kMarkerTag) {
            out.push_back(l.text);
        }
    }
    return out;
}

std::vector<std::string> error_lines() {
    std::vector<std::string> out;
    for (const vtest::LogLine &l : vtest::log_lines()) {
        if (l.tag == kTag && l.priority == ANDROID_LOG_ERROR) {
            out.push_back(l.text);
        }
    }
    return out;
}

class HostBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = vjvm::env();
        ASSERT_EQ(env->PushLocalFrame(64), JNI_OK);
        pushed_ = true;
        vtest::log_clear();
        take_observed();
        g_attach_reader_first.store(false);
        ASSERT_TRUE(bus.ok()) << "no pseudo-terminal";
    }

    void TearDown() override {
        serial_close();
        uart_trx_destroy();
        release_host_context(env);
        serial_set_cmd_table(nullptr, 0);
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
            ADD_FAILURE() << "a Java exception was left pending";
        }
        if (pushed_) {
            env->PopLocalFrame(nullptr);
        }
    }

    // The port on the bus with the default table (its handler observed) and
    // the transaction objects; the bus answers every 14 bytes it hears with
    // the reply frame. Capture the context before: the reader thread may
    // use it as soon as it runs.
    void open_port() {
        int32_t n = 0;
        cmd_entry *defaults = get_default_cmd_table(&n);
        ASSERT_GT(n, 0);
        rows_.assign(defaults, defaults + n);
        for (cmd_entry &row : rows_) {
            ASSERT_EQ(row.handler, &vexo_cmd_callback) << "observing_handler wraps this one";
            row.handler = observing_handler;
        }
        serial_set_cmd_table(rows_.data(), n);
        ASSERT_EQ(uart_trx_create(), 0);
        auto heard = std::make_shared<size_t>(0);
        vtest::VirtualBus *b = &bus;
        Bytes answer = reply;
        size_t frame_size = command.size();
        bus.set_listener([b, answer, frame_size, heard](const Bytes &chunk) {
            for (*heard += chunk.size(); *heard >= frame_size; *heard -= frame_size) {
                b->inject(answer);
            }
        });
        ASSERT_EQ(serial_open(bus.device().c_str(), nullptr, 0, 115200), 1);
    }

    // A write whose reply goes to Java, as the native write makes it.
    int32_t transact() { return uart_write_and_recv(command.data(), 14, nullptr, 0, 0, 2000); }

    JNIEnv *env = nullptr;
    const Bytes command = vtest::make_frame(0x55, 0xEF, 0x01);
    const Bytes reply = vtest::make_frame(0xAA, 0xEF, 0x21);
    vtest::VirtualBus bus;

private:
    bool pushed_ = false;
    std::vector<cmd_entry> rows_;
};

// send_recv asks for no memory for its reply (the reply goes from the
// reader's buffer into one on the caller's stack, then into the array):
// with the next allocation failing the exchange is made all the same.
// The array has size bytes, zeros past the frame.
TEST_F(HostBridgeTest, SendRecvNeedsNoMemoryForItsReply) {
    open_port();
    ASSERT_TRUE(vtest::wait_bus_status(0, 3000));
    jbyteArray cmd = env->NewByteArray(14);
    ASSERT_NE(cmd, nullptr);
    env->SetByteArrayRegion(cmd, 0, 14, reinterpret_cast<const jbyte *>(command.data()));
    // A module on the default port, as its open records it.
    jobject module = vjvm::new_object(kRecording);
    host_module_add(env, module, handle_new(bus_default_port(), true));
    bus.clear_heard();
    vtest::fail_next_calloc_on_this_thread();
    jbyteArray got = Java_com_tamsel_sdk_controller_module_BaseSerialModule_send_1recv(
        env, module, cmd, 20, 2000);
    vtest::clear_faults();
    ASSERT_NE(got, nullptr) << vtest::log_dump();
    EXPECT_FALSE(env->ExceptionCheck());
    ASSERT_EQ(env->GetArrayLength(got), 20);
    Bytes out(20);
    env->GetByteArrayRegion(got, 0, 20, reinterpret_cast<jbyte *>(out.data()));
    Bytes want = reply;
    want.resize(20, 0);
    EXPECT_EQ(out, want);
    EXPECT_EQ(bus.heard(), command);
    port_handle handle = 0;
    host_module_remove(env, module, &handle);
    bus_port *port = nullptr;
    bool is_module = false;
    bool current = false;
    EXPECT_TRUE(handle_end(handle, &port, &is_module, &current));
}

TEST_F(HostBridgeTest, CaptureHoldsAGlobalReferenceAndReleaseDeletesIt) {
    jobject module = vjvm::new_object(kRecording);
    ASSERT_NE(module, nullptr);
    capture_host_context(env, module);

    EXPECT_EQ(g_VM, vjvm::vm());
    ASSERT_NE(g_obj, nullptr);
    EXPECT_EQ(env->GetObjectRefType(g_obj), JNIGlobalRefType);
    EXPECT_TRUE(env->IsSameObject(g_obj, module));

    jweak weak = env->NewWeakGlobalRef(module);
    env->DeleteLocalRef(module);
    EXPECT_FALSE(vjvm::collected(weak)) << "the captured reference keeps the module alive";

    release_host_context(env);
    EXPECT_EQ(g_obj, nullptr);
    EXPECT_EQ(g_VM, vjvm::vm());
    EXPECT_TRUE(vjvm::collected(weak)) << "release deleted the global reference";
    env->DeleteWeakGlobalRef(weak);
}

TEST_F(HostBridgeTest, SecondCaptureWithoutReaderThreadReplacesTheReference) {
    jobject first = vjvm::new_object(kRecording);
    ASSERT_NE(first, nullptr);
    capture_host_context(env, first);
    jweak first_weak = env->NewWeakGlobalRef(first);
    env->DeleteLocalRef(first);

    jobject second = vjvm::new_object(kRecording);
    ASSERT_NE(second, nullptr);
    capture_host_context(env, second);
    EXPECT_TRUE(env->IsSameObject(g_obj, second));
    EXPECT_TRUE(vjvm::collected(first_weak)) << "the first global reference was deleted";

    notify_host_frame(env, reply.data(), 14);
    ASSERT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(vjvm::delivered_count(second), 1);
    env->DeleteWeakGlobalRef(first_weak);
}

TEST_F(HostBridgeTest, SecondCaptureWhileReaderThreadRunsKeepsTheFirstReference) {
    jobject first = vjvm::new_object(kRecording);
    ASSERT_NE(first, nullptr);
    capture_host_context(env, first);
    ASSERT_NO_FATAL_FAILURE(open_port());

    jobject second = vjvm::new_object(kRecording);
    ASSERT_NE(second, nullptr);
    capture_host_context(env, second);
    EXPECT_TRUE(env->IsSameObject(g_obj, first));

    ASSERT_EQ(transact(), 1);
    EXPECT_EQ(vjvm::delivered_count(first), 1);
    EXPECT_EQ(vjvm::delivered_count(second), 0);

    jweak second_weak = env->NewWeakGlobalRef(second);
    env->DeleteLocalRef(second);
    EXPECT_TRUE(vjvm::collected(second_weak)) << "no global reference to the second object kept";
    env->DeleteWeakGlobalRef(second_weak);

    serial_close();
    release_host_context(env);
    jweak first_weak = env->NewWeakGlobalRef(first);
    env->DeleteLocalRef(first);
    EXPECT_TRUE(vjvm::collected(first_weak)) << "one reference to the first object, deleted";
    env->DeleteWeakGlobalRef(first_weak);
}

TEST_F(HostBridgeTest, WithoutContextNothingIsCalled) {
    jobject module = vjvm::new_object(kRecording);
    ASSERT_NE(module, nullptr);
    jobject ref = env->NewGlobalRef(module);
    struct Context {
        const char *name;
        JavaVM *vm;
        jobject obj;
    };
    const Context contexts[] = {
        {"no VM", nullptr, ref},
        {"no object", vjvm::vm(), nullptr},
        {"neither", nullptr, nullptr},
    };
    for (const Context &c : contexts) {
        SCOPED_TRACE(c.name);
        g_VM = c.vm;
        g_obj = c.obj;
        jint after = JNI_OK;
        std::thread native([&] {
            notify_host_frame(nullptr, reply.data(), 14);
            after = vjvm::attach_state();
        });
        native.join();
        EXPECT_EQ(after, JNI_EDETACHED);
        notify_host_frame(env, reply.data(), 14);
        EXPECT_FALSE(env->ExceptionCheck());
    }
    g_obj = nullptr;
    env->DeleteGlobalRef(ref);
    EXPECT_EQ(vjvm::delivered_count(module), 0);
    EXPECT_TRUE(vtest::log_lines().empty()) << vtest::log_dump();
}

// The module classes the up-call meets.
struct ModuleKind {
    const char *name;
    const char *java_class;
    // onCmdRecvCallback(byte[]) runs and records the delivery.
    bool receives;
    // Logged at error priority for every up-call, or null.
    const char *lookup_error;
    // The exception the up-call leaves behind in Java, or null.
    const char *exception;
};

void PrintTo(const ModuleKind &kind, std::ostream *os) {
    *os << kind.name;
}

const ModuleKind kKinds[] = {
    {"Recording", kRecording, true, nullptr, nullptr},
    {"NoCallback", kNoCallback, false, kNoMethod, "java/lang/NoSuchMethodError"},
    {"Throwing", kThrowing, true, nullptr, "java/lang/IllegalStateException"},
};

// Who makes the up-call with a null JNIEnv: a plain native thread calling
// notify_host_frame, or a native thread whose transaction's reply the
// reader hands to it for Java.
enum class Caller { NativeThread, SenderThread };

const char *caller_name(Caller caller) {
    return caller == Caller::NativeThread ? "FromNativeThread" : "FromSenderThread";
}

void PrintTo(Caller caller, std::ostream *os) {
    *os << caller_name(caller);
}

// The up-call with a null JNIEnv, from a thread that is not attached yet
// or (attached_first) one attached by the test beforehand.
class HostBridgeNullEnvUpCallTest
    : public HostBridgeTest,
      public ::testing::WithParamInterface<std::tuple<ModuleKind, Caller>> {
protected:
    // A module of the parameter's kind as the host context; with a sender
    // as the caller, the port opened for it.
    void start(jobject *module) {
        *module = vjvm::new_object(std::get<0>(GetParam()).java_class);
        ASSERT_NE(*module, nullptr);
        capture_host_context(env, *module);
        if (std::get<1>(GetParam()) == Caller::SenderThread) {
            ASSERT_NO_FATAL_FAILURE(open_port());
        }
    }

    UpCall up_call(Caller caller, bool attached_first) {
        UpCall seen;
        std::thread native([&] {
            JNIEnv *own = attached_first ? attach_own_thread() : nullptr;
            seen.attach_before = vjvm::attach_state();
            if (caller == Caller::NativeThread) {
                notify_host_frame(nullptr, reply.data(), 14);
            } else {
                EXPECT_EQ(transact(), 1) << "the reply ends the wait, whatever the up-call did";
            }
            seen.attach_after = vjvm::attach_state();
            detach_own_thread(own, &seen);
        });
        native.join();
        if (caller == Caller::SenderThread) {
            std::vector<UpCall> observed = take_observed(1);
            EXPECT_EQ(observed.size(), 1u) << "one reply frame handled";
            for (const UpCall &r : observed) {
                EXPECT_TRUE(r.on_reader_thread);
                EXPECT_EQ(r.attach_before, JNI_EDETACHED);
                EXPECT_EQ(r.attach_after, JNI_EDETACHED) << "the reader never runs Java";
            }
        }
        return seen;
    }
};

class HostBridgeUnattachedUpCallTest : public HostBridgeNullEnvUpCallTest {};
class HostBridgeAttachedUpCallTest : public HostBridgeNullEnvUpCallTest {};

std::string up_call_test_name(
    const ::testing::TestParamInfo<HostBridgeNullEnvUpCallTest::ParamType> &param_info) {
    return std::string(std::get<0>(param_info.param).name) +
           caller_name(std::get<1>(param_info.param));
}

TEST_P(HostBridgeUnattachedUpCallTest, AttachesForTheCallAndDetachesAgain) {
    const ModuleKind &kind = std::get<0>(GetParam());
    const Caller caller = std::get<1>(GetParam());
    jobject module = nullptr;
    ASSERT_NO_FATAL_FAILURE(start(&module));

    const int up_calls = 2;
    for (int i = 0; i < up_calls; i++) {
        SCOPED_TRACE("up-call " + std::to_string(i + 1));
        UpCall seen = up_call(caller, false);
        EXPECT_EQ(seen.attach_before, JNI_EDETACHED);
        EXPECT_EQ(seen.attach_after, JNI_EDETACHED) << "detached right after the up-call";
        // Delivered by the time the call returned.
        ASSERT_EQ(vjvm::delivered_count(module), kind.receives ? i + 1 : 0);
    }

    std::vector<std::string> expected_trace;
    if (kind.receives) {
        jobject threads[up_calls] = {};
        for (int i = 0; i < up_calls; i++) {
            SCOPED_TRACE("delivery " + std::to_string(i + 1));
            EXPECT_EQ(vtest::to_hex(vjvm::delivered_frame(module, i)), vtest::to_hex(reply));
            threads[i] = vjvm::delivered_thread(module, i);
            ASSERT_NE(threads[i], nullptr);
            EXPECT_FALSE(env->IsSameObject(threads[i], vjvm::creator_thread()))
                << vjvm::thread_name(threads[i]);
            EXPECT_EQ(vjvm::thread_name(threads[i]), kUpCallThreadName) << "attached under";
            EXPECT_FALSE(vjvm::thread_alive(threads[i])) << "the thread left the VM again";
            expected_trace.push_back(kCallbackData);
            expected_trace.push_back("delivered 14");
        }
        EXPECT_FALSE(env->IsSameObject(threads[0], threads[1])) << "attached anew for each";
    }
    EXPECT_EQ(upcall_trace(), expected_trace) << vtest::log_dump();

    if (kind.lookup_error != nullptr) {
        EXPECT_EQ(vtest::log_count(kTag, ANDROID_LOG_ERROR, kind.lookup_error), up_calls);
        EXPECT_EQ(vtest::log_count(kTag, ANDROID_LOG_ERROR, kThrown), 0)
            << "the lookup's own error is cleared without a second line";
    }
    if (kind.receives && kind.exception != nullptr) {
        EXPECT_EQ(vtest::log_count(kTag, ANDROID_LOG_ERROR, kThrown), up_calls);
    }
    if (kind.exception == nullptr) {
        EXPECT_TRUE(error_lines().empty()) << vtest::log_dump();
    }
    // An exception still pending at the detach would reach the default
    // uncaught-exception handler.
    EXPECT_EQ(vjvm::uncaught_count(), 0) << "cleared before the detach";
}

INSTANTIATE_TEST_SUITE_P(Modules, HostBridgeUnattachedUpCallTest,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::Values(Caller::NativeThread,
                                                              Caller::SenderThread)),
                         up_call_test_name);

// The thread belongs to someone else: it stays attached, and an exception
// is left pending for its own code, as on a Java thread.
TEST_P(HostBridgeAttachedUpCallTest, LeavesTheThreadAttachedAndExceptionsToIt) {
    const ModuleKind &kind = std::get<0>(GetParam());
    const Caller caller = std::get<1>(GetParam());
    jobject module = nullptr;
    ASSERT_NO_FATAL_FAILURE(start(&module));

    const int up_calls = 2;
    std::vector<std::string> expected_trace;
    for (int i = 0; i < up_calls; i++) {
        SCOPED_TRACE("up-call " + std::to_string(i + 1));
        UpCall seen = up_call(caller, true);
        EXPECT_EQ(seen.attach_before, JNI_OK);
        EXPECT_EQ(seen.attach_after, JNI_OK) << "still attached after the up-call";
        if (kind.exception != nullptr) {
            jclass expected = env->FindClass(kind.exception);
            ASSERT_NE(expected, nullptr);
            EXPECT_TRUE(seen.pending != nullptr && env->IsInstanceOf(seen.pending, expected))
                << "a " << kind.exception << " left pending for the thread's own code";
        } else {
            EXPECT_EQ(seen.pending, nullptr);
        }
        if (seen.pending != nullptr) {
            env->DeleteGlobalRef(seen.pending);
        }
        ASSERT_EQ(vjvm::delivered_count(module), kind.receives ? i + 1 : 0);
        if (kind.receives) {
            EXPECT_EQ(vtest::to_hex(vjvm::delivered_frame(module, i)), vtest::to_hex(reply));
            jobject thread = vjvm::delivered_thread(module, i);
            ASSERT_NE(thread, nullptr);
            EXPECT_EQ(vjvm::thread_name(thread), kOwnThreadName) << "the thread's own name";
            expected_trace.push_back(kCallbackData);
            expected_trace.push_back("delivered 14");
        }
    }
    EXPECT_EQ(upcall_trace(), expected_trace) << vtest::log_dump();
    if (kind.lookup_error != nullptr) {
        EXPECT_EQ(vtest::log_count(kTag, ANDROID_LOG_ERROR, kind.lookup_error), up_calls);
    }
    EXPECT_EQ(vtest::log_count(kTag, ANDROID_LOG_ERROR, kThrown), 0)
        << "the exception is the thread's to handle, not the library's to report";
    EXPECT_EQ(vjvm::uncaught_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, HostBridgeAttachedUpCallTest,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::Values(Caller::NativeThread,
                                                              Caller::SenderThread)),
                         up_call_test_name);

// A native thread of the app's own, attached to the VM for its whole life:
// it makes up_calls up-calls with a null JNIEnv, one after another as the
// reader does when a frame handler keeps it attached, then stays attached
// until the object is destroyed.
class OwnAttachedThread {
public:
    OwnAttachedThread(int up_calls, const Bytes &frame)
        : thread_([this, up_calls, frame] {
              JNIEnv *own = attach_own_thread();
              for (int i = 0; i < up_calls; i++) {
                  notify_host_frame(nullptr, frame.data(), static_cast<int32_t>(frame.size()));
              }
              std::unique_lock<std::mutex> lock(mutex_);
              after_ = vjvm::attach_state();
              called_ = true;
              cv_.notify_all();
              cv_.wait(lock, [this] { return done_; });
              lock.unlock();
              UpCall ignored;
              detach_own_thread(own, &ignored);
          }) {}

    ~OwnAttachedThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Waits (a few seconds at most) for the up-calls to be made; then
    // whether the thread was attached right after them.
    jint attach_state_after_up_calls() {
        std::unique_lock<std::mutex> lock(mutex_);
        bool called = cv_.wait_for(lock, std::chrono::seconds(5), [this] { return called_; });
        return called ? after_ : JNI_ERR;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool called_ = false;
    bool done_ = false;
    jint after_ = JNI_ERR;
    std::thread thread_;
};

TEST_F(HostBridgeTest, AnAttachedThreadMakesUpCallsOneAfterAnother) {
    jobject module = vjvm::new_object(kRecording);
    ASSERT_NE(module, nullptr);
    capture_host_context(env, module);
    OwnAttachedThread thread(3, reply);
    EXPECT_EQ(thread.attach_state_after_up_calls(), JNI_OK);
    EXPECT_EQ(vjvm::delivered_count(module), 3);
}

// Local references made on an attached thread live until it detaches: the
// up-call deletes its own, or the module could never be collected while
// such a thread lives.
TEST_F(HostBridgeTest, AnAttachedThreadKeepsNoReferenceToTheModuleAfterAnUpCall) {
    jobject module = vjvm::new_object(kRecording);
    ASSERT_NE(module, nullptr);
    capture_host_context(env, module);
    jweak weak = env->NewWeakGlobalRef(module);
    {
        OwnAttachedThread thread(1, reply);
        ASSERT_EQ(thread.attach_state_after_up_calls(), JNI_OK);
        EXPECT_EQ(vjvm::delivered_count(module), 1);
        env->DeleteLocalRef(module);
        // Still attached: only what the up-call left on that thread holds it.
        release_host_context(env);
        EXPECT_TRUE(vjvm::collected(weak)) << "a local reference of the attached thread holds it";
    }
    env->DeleteWeakGlobalRef(weak);
}

class HostBridgeJavaThreadUpCallTest : public HostBridgeTest,
                                       public ::testing::WithParamInterface<ModuleKind> {};

TEST_P(HostBridgeJavaThreadUpCallTest, DeliversOnTheCallingThreadAndLeavesExceptionsToTheCaller) {
    const ModuleKind &kind = GetParam();
    jobject module = vjvm::new_object(kind.java_class);
    ASSERT_NE(module, nullptr);
    capture_host_context(env, module);

    notify_host_frame(env, reply.data(), 14);
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    if (kind.exception != nullptr) {
        ASSERT_NE(pending, nullptr) << "pending for the Java caller";
        jclass expected = env->FindClass(kind.exception);
        ASSERT_NE(expected, nullptr);
        EXPECT_TRUE(env->IsInstanceOf(pending, expected)) << kind.exception;
    } else {
        EXPECT_EQ(pending, nullptr);
    }

    void *after = nullptr;
    EXPECT_EQ(vjvm::vm()->GetEnv(&after, JNI_VERSION_1_6), JNI_OK) << "still attached";
    EXPECT_EQ(after, env);

    ASSERT_EQ(vjvm::delivered_count(module), kind.receives ? 1 : 0);
    std::vector<std::string> expected_trace;
    if (kind.receives) {
        EXPECT_EQ(vtest::to_hex(vjvm::delivered_frame(module, 0)), vtest::to_hex(reply));
        jobject thread = vjvm::delivered_thread(module, 0);
        EXPECT_TRUE(env->IsSameObject(thread, vjvm::creator_thread())) << vjvm::thread_name(thread);
        expected_trace.push_back("delivered 14");
    }
    EXPECT_EQ(upcall_trace(), expected_trace) << "no \"callback data\" line on a Java thread";
    if (kind.lookup_error != nullptr) {
        EXPECT_EQ(vtest::log_count(kTag, ANDROID_LOG_ERROR, kind.lookup_error), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, HostBridgeJavaThreadUpCallTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ModuleKind> &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
