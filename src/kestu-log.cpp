#include "kestu-impl.h"

// Logging, version and system information. Every message of the library
// passes through kestu_log_message, which formats it whole (on the stack when
// short, else on the heap) and hands it to one process-wide callback.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The pair is set and read from any thread. A set writes the slot not in
// use and publishes it by one store, then waits until the calls of the old
// pair under way on other threads have returned: from then on it is never
// called, and its user data may be freed. A logger counts its call on the
// slot it read, then reads the slot again: a set that moved on meanwhile
// either sees the count or is seen, and the logger starts over.
//
// The counts and the lock that orders sets are process-local, so a child
// finds them as a new process would, whatever its parent's threads were
// doing at the fork.
struct log_pair {
    kestu_log_callback callback;
    void *             user_data;
};
struct log_calls {
    std::mutex       set;
    std::atomic<int> under_way[2];
};
log_pair                       g_log_pairs[2] = { { kestu_log_callback_default, nullptr },
                                                  { kestu_log_callback_default, nullptr } };
std::atomic<int>               g_log_slot{ 0 };
kestu_process_local<log_calls> g_log_calls;
// this thread's own calls under way, per slot, in the process it made them in
struct log_own {
    uint64_t serial;
    int      under_way[2];
};
thread_local log_own g_log_own = {};

// the slot of the pair in use, its call counted until log_leave
int log_enter() {
    log_calls & calls = g_log_calls.get();
    for (;;) {
        const int slot = g_log_slot.load();
        calls.under_way[slot].fetch_add(1);
        if (g_log_slot.load() == slot) {
            const uint64_t serial = kestu_process_serial();
            if (g_log_own.serial != serial) {
                g_log_own = { serial, { 0, 0 } };
            }
            g_log_own.under_way[slot]++;
            return slot;
        }
        calls.under_way[slot].fetch_sub(1);
    }
}

void log_leave(int slot) {
    // a child forked during the call never counted it
    if (g_log_own.serial == kestu_process_serial()) {
        g_log_own.under_way[slot]--;
        g_log_calls.get().under_way[slot].fetch_sub(1);
    }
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

    char buffer[1024];
    const int          len       = vsnprintf(buffer, sizeof(buffer), format, args);
    const int          slot      = log_enter();
    const log_pair     pair      = g_log_pairs[slot];
    kestu_log_callback callback  = pair.callback;
    void *             user_data = pair.user_data;
    if (len >= 0 && len < (int) sizeof(buffer)) {
        callback(level, buffer, user_data);
    } else if (len >= 0) {
        // long messages are delivered whole, never cut
        char * heap = (char *) calloc((size_t) len + 1, 1);
        if (heap != nullptr) {
            vsnprintf(heap, (size_t) len + 1, format, args_copy);
            callback(level, heap, user_data);
            free(heap);
        }
    }
    log_leave(slot);
    va_end(args_copy);
    va_end(args);
}

void kestu_log_get(kestu_log_callback * callback, void ** user_data) {
    const int slot = log_enter();
    *callback      = g_log_pairs[slot].callback;
    *user_data     = g_log_pairs[slot].user_data;
    log_leave(slot);
}

void kestu_log_set(kestu_log_callback log_callback, void * user_data) {
    kestu_log_callback          callback = log_callback ? log_callback : kestu_log_callback_default;
    log_calls &                 calls    = g_log_calls.get();
    std::lock_guard<std::mutex> lock(calls.set);
    const int                   old = g_log_slot.load(std::memory_order_relaxed);
    if (callback != g_log_pairs[old].callback || user_data != g_log_pairs[old].user_data) {
        // no call reads the other slot: the set that left it waited for them
        g_log_pairs[1 - old] = { callback, user_data };
        g_log_slot.store(1 - old);
        // a set from inside a callback does not wait for its own call
        const int own = g_log_own.serial == kestu_process_serial() ? g_log_own.under_way[old] : 0;
        for (int i = 0; calls.under_way[old].load() > own; i++) {
            if (i < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
    // after every hand-over of the old pair has ended, so the tensor library
    // ends on the pair of the set that came last here too
    tevo_log_set(callback, user_data);
}

void kestu_log_to_tevo() {
    // a use of the pair like a call: a set that replaces it waits for this
    // hand-over to end before it hands over its own
    const int      slot = log_enter();
    const log_pair pair = g_log_pairs[slot];
    tevo_log_set(pair.callback, pair.user_data);
    log_leave(slot);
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
