#include "kestu-impl.h"

// Logging, version and system information. Every message of the library
// passes through kestu_log_message, which formats it whole (on the stack when
// short, else on the heap) and hands it to one process-wide callback.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct kestu_log_state {
    kestu_log_callback callback;
    void *             user_data;
};

// Set at start-up only; logging threads just read it. A new pair is written
// to the slot not in use and published by one store, so a child forked in
// the middle of a set finds a whole pair.
kestu_log_state                      g_log_slots[2] = { { kestu_log_callback_default, nullptr },
                                                        { kestu_log_callback_default, nullptr } };
std::atomic<const kestu_log_state *> g_log{ &g_log_slots[0] };

// the text kestu_print_system_info rebuilds, made before main
std::string g_system_info;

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
    const kestu_log_state & log = *g_log.load(std::memory_order_acquire);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        log.callback(level, buffer, log.user_data);
    } else if (len >= 0) {
        // long messages are delivered whole, never cut
        char * heap = (char *) calloc((size_t) len + 1, 1);
        if (heap != nullptr) {
            vsnprintf(heap, (size_t) len + 1, format, args_copy);
            log.callback(level, heap, log.user_data);
            free(heap);
        }
    }
    va_end(args_copy);
    va_end(args);
}

void kestu_log_get(kestu_log_callback * callback, void ** user_data) {
    const kestu_log_state & log = *g_log.load(std::memory_order_acquire);
    *callback                   = log.callback;
    *user_data                  = log.user_data;
}

void kestu_log_set(kestu_log_callback log_callback, void * user_data) {
    kestu_log_state * next = &g_log_slots[g_log.load(std::memory_order_relaxed) == &g_log_slots[0] ? 1 : 0];
    next->callback         = log_callback ? log_callback : kestu_log_callback_default;
    next->user_data        = user_data;
    g_log.store(next, std::memory_order_release);
    tevo_log_set(next->callback, user_data);
}

void kestu_assert_fail(const char * file, int line, const char * cond) {
    kestu_log_message(TEVO_LOG_LEVEL_ERROR, "KESTU_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

const char * kestu_version(void) {
    return "1.9.5-dev";
}

const char * kestu_print_system_info(void) {
    // one process-wide text, cleared and rebuilt in place by every call, so
    // a pointer returned earlier sees the new contents
    std::string & s = g_system_info;

    s  = "";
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

    return s.c_str();
}
