// The transcription worker: loads one speech model, warms it up, says it is
// ready on standard output and then answers length-prefixed audio requests
// from standard input with one JSON line each.
//
//   kestu-worker MODEL [THREADS [cpu [fit]]]
//
// Standard output carries nothing but the JSON lines, and standard error
// nothing at all: the libraries' logs go to a callback that drops them.
// Exit status: 0 at the end of the requests, 2 usage, 3 model, 4 a read or
// write error on standard input or output.

#include "serve.h"
#include "worker.h"

#include "kestu.h"

#ifdef __GLIBC__
#    include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

static void log_callback_silent(enum tevo_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) text;
    (void) user_data;
}

int main(int argc, char ** argv) {
    // a parent that closed our output makes the write fail, and the worker
    // ends through that failure instead of being killed by the signal
    signal(SIGPIPE, SIG_IGN);

    // What a start holds must not hang on the threads' timing, or a request
    // could need more than the warm-up took. Every thread that allocates
    // would get a heap of its own, 64 MB of address space, when its first
    // allocation met another's: one heap serves them all. What a request
    // allocates and frees comes from that heap rather than from mappings of
    // its own, and the heap keeps 16 MB free above what is in use, which it
    // never gives back: a request finds it there.
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
#endif

    worker_settings settings;
    if (!worker_parse_args(argc, argv, std::thread::hardware_concurrency(), settings)) {
        fputs(WORKER_LINE_USAGE, stdout);
        return 2;
    }

    kestu_log_set(log_callback_silent, nullptr);

    const auto t_start = std::chrono::steady_clock::now();

    kestu_context_params cparams = kestu_context_default_params();
    cparams.use_gpu              = settings.use_gpu;
    kestu_context * ctx          = kestu_init_from_file_with_params(settings.model_path, cparams);
    // A file that ends after its vocabulary loads as an empty model with
    // zero weights, which would answer every request with an empty text.
    if (ctx != nullptr && kestu_model_n_tensors_loaded(ctx) == 0) {
        kestu_free(ctx);
        ctx = nullptr;
    }
    if (ctx == nullptr) {
        write_line(stdout, WORKER_LINE_MODEL);
        return 3;
    }

    const kestu_full_params params = worker_full_params(settings.n_threads);

    // The longest request there is, so that no request pays first-use
    // costs or needs memory that the start did not have. Its text does not
    // matter, but a context that cannot transcribe it (its memory or threads
    // cannot be had, a weight leaves no token possible) would answer
    // requests with an error: it is no model.
    std::vector<float> samples;
    if (!worker_warm_up(ctx, params, settings.fit, samples)) {
        kestu_free(ctx);
        write_line(stdout, WORKER_LINE_MODEL);
        return 3;
    }

    const auto load_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t_start);
    const long load_ms = (long) (load_ns.count() / 1000000);

    const char *      info   = kestu_print_system_info();
    const std::string system = info != nullptr ? info : "";
    int               status = 0;
    if (write_line(stdout, worker_ready_line(load_ms, settings.n_threads, system))) {
        status = worker_serve(ctx, params, settings.fit, samples, stdin, stdout);
    } else {
        status = worker_write_failure_status(errno);
    }

    kestu_free(ctx);
    return status;
}
