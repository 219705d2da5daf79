#include "kestu-impl.h"

// Logging, version and system information. Every message of the library
// passes through kestu_log_message, which formats it whole (on the stack when
// short, else on the heap) and hands it to one process-wide callback.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// The pair is read by every call without a lock, while a set may write it:
// it is kept in two records, and a set writes the one not in use and then
// names it. A reader takes the record named and reads it again when a set
// rewrote it meanwhile, which its count shows (odd while being written). A
// child forked in the middle of a set finds the record in use whole.
//
// The tensor library orders and waits for the sets of both: this pair is
// written inside a set of its own (tevo_log_set_with), under its lock, so
// both libraries end on the pair of the set that came last, and a set made
// outside a callback waits for the calls of both. Each call of the callback
// is counted there as one of its own (tevo_log_call), so a thread inside a
// callback of either library never waits in a set of either: a wait there
// could wait for a call that waits for it.
struct log_pair {
    kestu_log_callback callback;
    void *             user_data;
};
struct log_record {
    std::atomic<uint32_t>           count; // odd while a set writes the record
    std::atomic<kestu_log_callback> callback;
    std::atomic<void *>             user_data;
};
struct alignas(64) log_records {
    std::atomic<int> in_use;
    log_record       records[2];
};
log_records g_log_pair = { 0,
                           { { 0, kestu_log_callback_default, nullptr },
                             { 0, kestu_log_callback_default, nullptr } } };
log_pair log_read() {
    for (;;) {
        const log_record & r     = g_log_pair.records[g_log_pair.in_use.load(std::memory_order_acquire)];
        const uint32_t     count = r.count.load(std::memory_order_acquire);
        if ((count & 1) == 0) {
            const log_pair pair = { r.callback.load(std::memory_order_relaxed),
                                    r.user_data.load(std::memory_order_relaxed) };
            std::atomic_thread_fence(std::memory_order_acquire);
            if (r.count.load(std::memory_order_relaxed) == count) {
                return pair;
            }
        }
        std::this_thread::yield(); // a set is writing the record just named
    }
}

// under the tensor library's lock of sets
void log_write(log_pair pair) {
    const int    next = 1 - g_log_pair.in_use.load(std::memory_order_relaxed);
    log_record & r    = g_log_pair.records[next];
    // odd, and unlike any count a reader saw (a fork may have left it odd)
    const uint32_t writing = (r.count.load(std::memory_order_relaxed) + 1) | 1;
    r.count.store(writing, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    r.callback.store(pair.callback, std::memory_order_relaxed);
    r.user_data.store(pair.user_data, std::memory_order_relaxed);
    r.count.store(writing + 1, std::memory_order_release);
    g_log_pair.in_use.store(next, std::memory_order_release);
}

struct log_delivery {
    enum tevo_log_level level;
    const char *        text;
};

// counted by the tensor library from before the pair is read
void log_deliver(void * arg) {
    const log_delivery * d    = static_cast<const log_delivery *>(arg);
    const log_pair       pair = log_read();
    try {
        pair.callback(d->level, d->text, pair.user_data);
    } catch (...) {
        // The callback's own exception ends that call, not the caller's
        // work. No C++ exception is the thread's end (pthread_exit,
        // cancellation), whose call is uncounted on the way out.
        if (!std::current_exception()) {
            throw;
        }
    }
}

// Writes this library's pair, as a set of the tensor library does its own.
void log_store(void * arg, tevo_log_callback * callback, void ** user_data) {
    const log_pair * pair = static_cast<const log_pair *>(arg);
    log_write(*pair);
    *callback  = pair->callback;
    *user_data = pair->user_data;
}

// This library's pair as it stands, for the tensor library's.
void log_in_use(void *, tevo_log_callback * callback, void ** user_data) {
    const log_pair pair = log_read();
    *callback           = pair.callback;
    *user_data          = pair.user_data;
}

// Run as a call, so that it never waits: a state may be made inside a
// callback, or while the program holds a lock a callback waits for.
void log_hand_over(void *) {
    tevo_log_set_with(log_in_use, nullptr);
}

// The system-information text: built in full, then published by one store
// when it differs from the one published, which is never freed. Any thread
// may ask at any moment, and a text handed out stays whole.
std::atomic<const char *> g_system_info{ nullptr };

} // namespace

void kestu_log_callback_default(enum tevo_log_level level, const char * text, void * user_data) {
    (void) user_data;
    if (level == TEVO_LOG_LEVEL_DEBUG) {
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

void kestu_log_message(enum tevo_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    va_list args_copy;
    va_copy(args_copy, args);

    char      buffer[1024];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        log_delivery d = { level, buffer };
        tevo_log_call(log_deliver, &d);
    } else if (len >= 0) {
        // long messages are delivered whole, never cut
        std::unique_ptr<char, decltype(&free)> heap((char *) calloc((size_t) len + 1, 1), free);
        if (heap != nullptr) {
            vsnprintf(heap.get(), (size_t) len + 1, format, args_copy);
            log_delivery d = { level, heap.get() };
            tevo_log_call(log_deliver, &d);
        }
    }
    va_end(args_copy);
    va_end(args);
}

void kestu_log_get(kestu_log_callback * callback, void ** user_data) {
    const log_pair pair = log_read();
    *callback           = pair.callback;
    *user_data          = pair.user_data;
}

void kestu_log_set(kestu_log_callback log_callback, void * user_data) {
    log_pair pair = { log_callback ? log_callback : kestu_log_callback_default, user_data };
    tevo_log_set_with(log_store, &pair);
}

void kestu_log_to_tevo() {
    const log_pair    pair = log_read();
    tevo_log_callback callback;
    void *            user_data;
    tevo_log_get(&callback, &user_data);
    if (callback != pair.callback || user_data != pair.user_data) {
        tevo_log_call(log_hand_over, nullptr);
    }
}

std::exception_ptr kestu_caught() {
    std::exception_ptr e = std::current_exception();
    if (!e) {
        throw;
    }
    return e;
}

const char * kestu_exception_what(const std::exception_ptr & e, const char * otherwise) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception & x) {
        return x.what();
    } catch (...) {
        return otherwise;
    }
}

void kestu_assert_fail(const char * file, int line, const char * cond) {
    kestu_log_message(TEVO_LOG_LEVEL_ERROR, "KESTU_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

const char * kestu_version(void) {
    return "1.9.5-dev";
}

const char * kestu_print_system_info(void) {
    std::string s;
    s += "KESTU : ";
    // accelerator integrations this system does not have
    for (const char * label : {"VITISAI = ", "COREML = ", "OPENVINO = "}) {
        s += label;
        s += "0";
        s += " | ";
    }

    for (size_t i = 0; i < tevo_backend_reg_count(); i++) {
        tevo_backend_reg_t reg = tevo_backend_reg_get(i);
        auto get_features = (tevo_backend_get_features_t) tevo_backend_reg_get_proc_address(
            reg, "tevo_backend_get_features");
        if (get_features == nullptr) {
            continue;
        }
        s += tevo_backend_reg_name(reg);
        s += " : ";
        for (const tevo_backend_feature * f = get_features(reg); f != nullptr && f->name != nullptr; f++) {
            s += f->name;
            s += " = ";
            s += f->value;
            s += " | ";
        }
    }

    const char * published = g_system_info.load(std::memory_order_acquire);
    while (published == nullptr || s != published) {
        char * text = (char *) malloc(s.size() + 1);
        if (text == nullptr) {
            return published != nullptr ? published : "";
        }
        memcpy(text, s.c_str(), s.size() + 1);
        if (g_system_info.compare_exchange_strong(published, text, std::memory_order_acq_rel)) {
            return text;
        }
        free(text); // another thread published first: the loop compares with its text
    }
    return published;
}
