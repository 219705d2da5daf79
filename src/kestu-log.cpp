#include "kestu-impl.h"

// Logging, version and system information. Every message of the library
// passes through kestu_log_message, which formats it whole (on the stack when
// short, else on the heap) and hands it to one process-wide callback.

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>

namespace {

struct kestu_log_state {
    kestu_log_callback callback;
    void *             user_data;
};

// Set and read under one lock, so that a logger never pairs one callback
// with another's user data. A new pair is written to the slot not in use and
// then published by one store, so a child forked in the middle of a set
// finds a whole pair, and makes the lock anew.
std::mutex                           g_log_mutex;
kestu_log_state                      g_log_slots[2] = { { kestu_log_callback_default, nullptr },
                                                        { kestu_log_callback_default, nullptr } };
std::atomic<const kestu_log_state *> g_log{ &g_log_slots[0] };

void log_fork_child() {
    new (&g_log_mutex) std::mutex;
}
const int log_fork_handlers = pthread_atfork(nullptr, nullptr, log_fork_child);

// The text kestu_print_system_info rebuilds in place, of a fixed size: valid
// (empty) before main, and never half reallocated in a child forked while
// another thread rebuilt it.
char g_system_info[16384];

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
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    kestu_log_callback callback;
    void *             user_data;
    kestu_log_get(&callback, &user_data);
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
    va_end(args_copy);
    va_end(args);
}

void kestu_log_get(kestu_log_callback * callback, void ** user_data) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const kestu_log_state *     log = g_log.load(std::memory_order_acquire);
    *callback                       = log->callback;
    *user_data                      = log->user_data;
}

void kestu_log_set(kestu_log_callback log_callback, void * user_data) {
    kestu_log_callback callback = log_callback ? log_callback : kestu_log_callback_default;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        kestu_log_state * next = &g_log_slots[g_log.load(std::memory_order_relaxed) == &g_log_slots[0] ? 1 : 0];
        next->callback         = callback;
        next->user_data        = user_data;
        g_log.store(next, std::memory_order_release);
    }
    tevo_log_set(callback, user_data);
}

void kestu_assert_fail(const char * file, int line, const char * cond) {
    kestu_log_message(TEVO_LOG_LEVEL_ERROR, "KESTU_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

const char * kestu_version(void) {
    return "1.9.5-dev";
}

const char * kestu_print_system_info(void) {
    // built aside, then copied over the process-wide text, so that a pointer
    // returned earlier sees the new contents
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

    const size_t n = std::min(s.size(), sizeof(g_system_info) - 1);
    memcpy(g_system_info, s.data(), n);
    g_system_info[n] = '\0';
    return g_system_info;
}
