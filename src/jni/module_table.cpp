// The binding's table of Java module objects: which port handle each open
// module has, its onCmdRecvCallback (looked up once, at its open), and the
// reply timeout of its write(). Found by the object's identity hash, so a
// call finds its module without comparing it to every other module. The
// port is the handle's to tell (handle_resolve): nothing of it is kept
// here.
#include <pthread.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "jni/host_bridge.h"
#include "util/log.h"

namespace {

// What the table keeps about one object. An entry lives from the object's
// first open or set_write_timeout: a closed module keeps its timeout for
// its next open, and an entry whose object has been collected is dropped
// when its bucket is next looked at.
struct module_entry {
    jweak weak;          // the object, for lookups; never keeps it alive
    jobject strong;      // while open: a global reference (null closed)
    port_handle handle;  // while open: the module's handle (0 closed)
    jmethodID method;    // its onCmdRecvCallback; null: none found
    int32_t timeout_ms;  // its write()'s reply timeout
};

const int32_t DEFAULT_WRITE_TIMEOUT_MS = 500;

// Guards the table. Taken before the handles lock (port_of) and the host
// lock (host_context_follow) where both are needed, and never held across
// a call into Java.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<jint, std::vector<module_entry>> table;

// System.identityHashCode, looked up once.
jclass system_class = nullptr;
jmethodID identity_hash = nullptr;

jint hash_of(JNIEnv *env, jobject obj) {
    if (identity_hash == nullptr) {
        jclass local = env->FindClass("java/lang/System");
        jmethodID method = local != nullptr ? env->GetStaticMethodID(local, "identityHashCode",
                                                                     "(Ljava/lang/Object;)I")
                                            : nullptr;
        if (method == nullptr) {
            env->ExceptionClear();
            if (local != nullptr) {
                env->DeleteLocalRef(local);
            }
            return 0;  // every object in one bucket: still correct
        }
        pthread_mutex_lock(&table_lock);
        if (system_class == nullptr) {
            system_class = static_cast<jclass>(env->NewGlobalRef(local));
            identity_hash = method;
        }
        pthread_mutex_unlock(&table_lock);
        env->DeleteLocalRef(local);
    }
    jint hash = env->CallStaticIntMethod(system_class, identity_hash, obj);
    // identityHashCode throws nothing; checked, as every call into Java is.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return 0;
    }
    return hash;
}

// The entry of obj in its bucket (table_lock held), or null. Drops the
// bucket's entries whose objects have been collected.
module_entry *find_locked(JNIEnv *env, std::vector<module_entry> &bucket, jobject obj) {
    for (size_t i = 0; i < bucket.size();) {
        if (bucket[i].strong == nullptr && env->IsSameObject(bucket[i].weak, nullptr)) {
            env->DeleteWeakGlobalRef(bucket[i].weak);
            bucket.erase(bucket.begin() + static_cast<long>(i));
            continue;
        }
        if (env->IsSameObject(bucket[i].weak, obj)) {
            return &bucket[i];
        }
        i++;
    }
    return nullptr;
}

// obj's entry, made when missing (table_lock held); null without memory
// for its weak reference.
module_entry *entry_locked(JNIEnv *env, jint hash, jobject obj) {
    // (insert, not operator[]: that one's piecewise construction would be
    // a symbol the library exports.)
    std::vector<module_entry> &bucket =
        table.insert(std::make_pair(hash, std::vector<module_entry>())).first->second;
    module_entry *e = find_locked(env, bucket, obj);
    if (e != nullptr) {
        return e;
    }
    jweak weak = env->NewWeakGlobalRef(obj);
    if (weak == nullptr) {
        return nullptr;
    }
    bucket.push_back({weak, nullptr, 0, nullptr, DEFAULT_WRITE_TIMEOUT_MS});
    return &bucket.back();
}

// The port of a module's handle (null for none). Takes the handles lock,
// which is taken after this table's.
bus_port *port_of(port_handle handle) {
    handle_target target = {nullptr, 0};
    return handle_resolve(handle, &target) ? target.port : nullptr;
}

}  // namespace

void host_module_add(JNIEnv *env, jobject obj, port_handle handle) {
    host_remember_vm(env);
    jmethodID method = host_callback_of(env, obj);
    jint hash = hash_of(env, obj);
    jobject strong = env->NewGlobalRef(obj);
    pthread_mutex_lock(&table_lock);
    module_entry *e = entry_locked(env, hash, obj);
    if (e != nullptr) {
        if (e->strong != nullptr) {
            env->DeleteGlobalRef(e->strong);
        }
        e->strong = strong;
        e->handle = handle;
        e->method = method;
    }
    pthread_mutex_unlock(&table_lock);
    if (e == nullptr && strong != nullptr) {
        env->DeleteGlobalRef(strong);
    }
}

bool host_module_lookup(JNIEnv *env, jobject obj, host_module_view *out) {
    jint hash = hash_of(env, obj);
    pthread_mutex_lock(&table_lock);
    auto bucket = table.find(hash);
    const module_entry *e = bucket != table.end() ? find_locked(env, bucket->second, obj) : nullptr;
    out->handle = e != nullptr ? e->handle : 0;
    out->method = e != nullptr ? e->method : nullptr;
    out->timeout_ms = e != nullptr ? e->timeout_ms : DEFAULT_WRITE_TIMEOUT_MS;
    pthread_mutex_unlock(&table_lock);
    return out->handle != 0;
}

port_handle host_module_find(JNIEnv *env, jobject obj) {
    host_module_view view;
    host_module_lookup(env, obj, &view);
    return view.handle;
}

void host_module_set_timeout(JNIEnv *env, jobject obj, int32_t ms) {
    jint hash = hash_of(env, obj);
    pthread_mutex_lock(&table_lock);
    module_entry *e = entry_locked(env, hash, obj);
    if (e != nullptr) {
        e->timeout_ms = ms;
    }
    pthread_mutex_unlock(&table_lock);
    if (e == nullptr) {
        VLOG(ANDROID_LOG_ERROR, BUS_TAG, "set_write_timeout: no memory for the module's entry");
    }
}

void host_module_remove(JNIEnv *env, jobject obj, port_handle *handle) {
    jint hash = hash_of(env, obj);
    pthread_mutex_lock(&table_lock);
    auto bucket = table.find(hash);
    module_entry *e = bucket != table.end() ? find_locked(env, bucket->second, obj) : nullptr;
    *handle = 0;
    if (e != nullptr && e->strong != nullptr) {
        bus_port *port = port_of(e->handle);
        *handle = e->handle;
        // g_obj follows the module it names to another module still on
        // that port (a program with one module never sees this).
        jobject successor = nullptr;
        for (auto &other_bucket : table) {
            for (const module_entry &other : other_bucket.second) {
                if (&other != e && other.strong != nullptr && port_of(other.handle) == port) {
                    successor = other.strong;
                }
            }
        }
        host_context_follow(env, obj, successor);
        env->DeleteGlobalRef(e->strong);
        e->strong = nullptr;
        e->handle = 0;
        e->method = nullptr;
    }
    pthread_mutex_unlock(&table_lock);
}
