/*
 * Builds a context whose model is read through a loader's read, eof and close callbacks, and
 * releases it again. Every creator ends in init_no_state, which checks the loader, logs the
 * parameters, loads the model and closes the loader once. The creators with state then pass that
 * result through attach_state. A half-built context is owned by context_ptr, so any failure runs
 * context_release, the same routine kestu_free uses. The file and buffer loaders adapt an ifstream
 * or a buf_context to the callbacks, and kestu_format builds log and error strings.
 */
#include "kestu-impl.h"

// Context creation and release: from a file, a memory image or a caller's
// loader, with or without the default state, plus the file and memory
// loaders and the printf-style string formatter of the library.
//
// These are C entry points: nothing may be thrown through them. Loading
// errors are caught around kestu_model_load, state-creation errors (a missing
// CPU backend) around kestu_init_state, and anything else at the creator.

#include <climits>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Formats in two passes: vsnprintf with a null buffer only measures, then a second call writes
// into a buffer one byte longer for the terminator. The va_list is copied first because the
// measuring pass consumes ap. Example: "%d-%s" with 42 and "ab" measures 5, allocates 6 and
// returns 5 characters.
std::string kestu_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    // A negative size is an encoding error, and INT_MAX is refused because size + 1 must still fit
    // an int.
    TEVO_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size_t(size) + 1, '\0');
    const int size2 = vsnprintf(buf.data(), buf.size(), fmt, ap2);
    TEVO_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), size_t(size));
}

namespace {

// --- loaders ----------------------------------------------------------------
// Both report the bytes they actually copied, so the model reader can tell a
// truncated file from a complete one.

size_t file_read(void * ctx, void * output, size_t read_size) {
    std::ifstream * fin = static_cast<std::ifstream *>(ctx);
    fin->read(static_cast<char *>(output), std::streamsize(read_size));
    // gcount is the count of the last read only, so a read cut short by the end of the file
    // returns fewer bytes than asked.
    return size_t(fin->gcount());
}

bool file_eof(void * ctx) {
    return static_cast<std::ifstream *>(ctx)->eof();
}

void file_close(void * ctx) {
    static_cast<std::ifstream *>(ctx)->close();
}

struct buf_context {
    const uint8_t * data;
    size_t          size;
    size_t          offset;
};

size_t buffer_read(void * ctx, void * output, size_t read_size) {
    buf_context * buf = static_cast<buf_context *>(ctx);
    // Clamps the read to the bytes left: with size 100 and offset 90, a read of 20 copies 10, and
    // the next read copies 0.
    const size_t  count = buf->offset + read_size < buf->size ? read_size : buf->size - buf->offset;
    if (count != 0 && buf->data != nullptr) {
        memcpy(output, buf->data + buf->offset, count);
    }
    buf->offset += count;
    return count;
}

// An empty buffer reports end of input before any read.
bool buffer_eof(void * ctx) {
    const buf_context * buf = static_cast<const buf_context *>(ctx);
    return buf->offset >= buf->size;
}

// Nothing to close: the bytes belong to the caller.
void buffer_close(void * ctx) {
}

// Bytes of the opened file, taken before loading starts (the loader itself
// never seeks); unknown for a stream that cannot seek, such as a pipe.
size_t file_size(std::ifstream & fin) {
    // tellg is negative when the stream cannot report its position, which also makes the size
    // unknown.
    const std::streamoff start = fin.tellg();
    if (start < 0 || !fin.seekg(0, std::ios::end)) {
        fin.clear();
        return KESTU_SOURCE_SIZE_UNKNOWN;
    }
    const std::streamoff end = fin.tellg();
    // Returns to the starting position so that loading reads from where the stream was opened.
    fin.seekg(start);
    if (!fin || end < start) {
        // Clears the failure bits before seeking again, because seekg does nothing on a failed
        // stream.
        fin.clear();
        fin.seekg(start);
        return KESTU_SOURCE_SIZE_UNKNOWN;
    }
    return size_t(end - start);
}

// everything kestu_free releases, for contexts whose creation failed too
void context_release(kestu_context * ctx) {
    // A null context is accepted, so kestu_free(nullptr) does nothing.
    if (ctx == nullptr) {
        return;
    }
    for (tevo_context * c : ctx->model.ctxs) {
        tevo_free(c);
    }
    for (tevo_backend_buffer_t b : ctx->model.buffers) {
        tevo_backend_buffer_free(b);
    }
    if (ctx->state != nullptr) {
        kestu_free_state(ctx->state);
    }
    delete ctx;
}

struct context_releaser {
    void operator()(kestu_context * ctx) const { context_release(ctx); }
};
using context_ptr = std::unique_ptr<kestu_context, context_releaser>;

// gives a freshly loaded context its default state, or releases it
kestu_context * attach_state(kestu_context * loaded, const char * func) {
    // Takes ownership at once, so a failed state creation also frees the model that was just
    // loaded.
    context_ptr ctx(loaded);
    if (ctx == nullptr) {
        return nullptr;
    }
    std::exception_ptr error;
    try {
        ctx->state = kestu_init_state(ctx.get());
    } catch (...) {
        error = kestu_caught();
    }
    if (error) {
        if (const char * what = kestu_exception_what(error)) {
            KESTU_LOG_ERROR("%s: exception during state creation: %s\n", func, what);
        } else {
            KESTU_LOG_ERROR("%s: unknown exception during state creation\n", func);
        }
    }
    // Without a state, context_ptr frees the whole context and the caller gets null.
    return ctx->state != nullptr ? ctx.release() : nullptr;
}

// Closes the loader once when loading ends: by close(), or on the way out
// of a thread that a log callback ended meanwhile.
struct loader_closer {
    kestu_model_loader * loader;
    // Set by the first close, so the destructor does not close the loader a second time.
    bool                 closed = false;

    void close() {
        closed = true;
        if (loader->close != nullptr) {
            loader->close(loader->context);
        }
    }

    ~loader_closer() {
        if (!closed) {
            close();
        }
    }
};

// the creators' common path; source_size as kestu_model_load takes it
kestu_context * init_no_state(kestu_model_loader * loader, kestu_context_params params, size_t source_size) {
    // Logs under the public name, whichever creator called.
    static const char * const func = "kestu_init_with_params_no_state";

    // The loader is still closed on this refusal, so the caller's resource is released on every
    // path.
    if (loader == nullptr || loader->read == nullptr || loader->eof == nullptr) {
        KESTU_LOG_ERROR("%s: the model loader lacks a read or eof function\n", func);
        if (loader != nullptr && loader->close != nullptr) {
            loader->close(loader->context);
        }
        return nullptr;
    }

    // Declared outside the closer's scope so the context outlives the loader's close.
    context_ptr        ctx;
    bool               ok = false;
    std::exception_ptr error;
    {
        loader_closer closer{ loader };
        try {
            tevo_time_init();

            // params is a copy, so only the context's own parameters lose dtw.
            if (params.flash_attn && params.dtw_token_timestamps) {
                KESTU_LOG_WARN("%s: dtw_token_timestamps is not supported with flash_attn - disabling\n", func);
                params.dtw_token_timestamps = false;
            }

            KESTU_LOG_INFO("%s: use gpu    = %d\n", func, params.use_gpu);
            KESTU_LOG_INFO("%s: flash attn = %d\n", func, params.flash_attn);
            KESTU_LOG_INFO("%s: gpu_device = %d\n", func, params.gpu_device);
            KESTU_LOG_INFO("%s: dtw        = %d\n", func, params.dtw_token_timestamps);
            KESTU_LOG_INFO("%s: devices    = %zu\n", func, tevo_backend_dev_count());
            KESTU_LOG_INFO("%s: backends   = %zu\n", func, tevo_backend_reg_count());

            // Allocated inside the try, so an allocation failure is logged like a load error.
            ctx.reset(new kestu_context);
            ctx->params = params;

            ok = kestu_model_load(loader, *ctx, source_size);
        } catch (...) {
            error = kestu_caught();
        }
        if (error) {
            if (const char * what = kestu_exception_what(error)) {
                KESTU_LOG_ERROR("%s: exception during model load: %s\n", func, what);
            } else {
                KESTU_LOG_ERROR("%s: unknown exception during model load\n", func);
            }
        }
        // Closes before returning, so the loader is finished with whether the context is handed
        // back or freed.
        closer.close();
    }

    // On failure context_ptr frees whatever part of the model was loaded.
    if (!ok) {
        KESTU_LOG_ERROR("%s: failed to load model\n", func);
        return nullptr;
    }
    return ctx.release();
}

} // namespace

struct kestu_context * kestu_init_with_params_no_state(struct kestu_model_loader * loader,
                                                       struct kestu_context_params params) {
    // A caller's loader gives no length, so the size is always unknown here.
    return init_no_state(loader, params, KESTU_SOURCE_SIZE_UNKNOWN);
}

struct kestu_context * kestu_init_from_file_with_params_no_state(const char * path_model,
                                                                 struct kestu_context_params params) {
    if (path_model == nullptr) {
        KESTU_LOG_ERROR("%s: no model path\n", __func__);
        return nullptr;
    }
    KESTU_LOG_INFO("%s: loading model from '%s'\n", __func__, path_model);

    std::exception_ptr error;
    try {
        // fin lives only in this block, and the loader points at it; loading ends before it is
        // destroyed.
        std::ifstream fin(path_model, std::ios::binary);
        if (!fin) {
            KESTU_LOG_ERROR("%s: failed to open '%s'\n", __func__, path_model);
            return nullptr;
        }

        kestu_model_loader loader = {};
        loader.context = &fin;
        loader.read    = file_read;
        loader.eof     = file_eof;
        loader.close   = file_close;

        // Measured before loading starts, since the loader only reads forward.
        context_ptr ctx(init_no_state(&loader, params, file_size(fin)));
        if (ctx) {
            // The path is recorded only on a successful load.
            ctx->path_model = path_model;
        }
        return ctx.release();
    } catch (const std::exception &) {
        error = std::current_exception(); // logged once the handler has ended (kestu_caught)
    }
    KESTU_LOG_ERROR("%s: exception: %s\n", __func__, kestu_exception_what(error));
    return nullptr;
}

struct kestu_context * kestu_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size,
                                                                   struct kestu_context_params params) {
    KESTU_LOG_INFO("%s: loading model from buffer\n", __func__);

    // Reading starts at offset 0, and buffer_size also serves as the source size.
    buf_context buf = {static_cast<const uint8_t *>(buffer), buffer_size, 0};

    kestu_model_loader loader = {};
    loader.context = &buf;
    loader.read    = buffer_read;
    loader.eof     = buffer_eof;
    loader.close   = buffer_close;

    // buf and loader live on this stack frame; init_no_state finishes with them before returning.
    return init_no_state(&loader, params, buffer_size);
}

struct kestu_context * kestu_init_from_file_with_params(const char * path_model, struct kestu_context_params params) {
    // attach_state passes a null result through as null.
    return attach_state(kestu_init_from_file_with_params_no_state(path_model, params), __func__);
}

struct kestu_context * kestu_init_from_buffer_with_params(void * buffer, size_t buffer_size,
                                                          struct kestu_context_params params) {
    return attach_state(kestu_init_from_buffer_with_params_no_state(buffer, buffer_size, params), __func__);
}

struct kestu_context * kestu_init_with_params(struct kestu_model_loader * loader, struct kestu_context_params params) {
    return attach_state(kestu_init_with_params_no_state(loader, params), __func__);
}

struct kestu_context * kestu_init_from_file(const char * path_model) {
    // Same as the variant with parameters, using the library defaults.
    return kestu_init_from_file_with_params(path_model, kestu_context_default_params());
}

struct kestu_context * kestu_init_from_buffer(void * buffer, size_t buffer_size) {
    return kestu_init_from_buffer_with_params(buffer, buffer_size, kestu_context_default_params());
}

struct kestu_context * kestu_init(struct kestu_model_loader * loader) {
    return kestu_init_with_params(loader, kestu_context_default_params());
}

struct kestu_context * kestu_init_from_file_no_state(const char * path_model) {
    return kestu_init_from_file_with_params_no_state(path_model, kestu_context_default_params());
}

struct kestu_context * kestu_init_from_buffer_no_state(void * buffer, size_t buffer_size) {
    return kestu_init_from_buffer_with_params_no_state(buffer, buffer_size, kestu_context_default_params());
}

struct kestu_context * kestu_init_no_state(struct kestu_model_loader * loader) {
    return kestu_init_with_params_no_state(loader, kestu_context_default_params());
}

void kestu_free(struct kestu_context * ctx) {
    // Releases the model's tevo contexts and buffers, the default state if any, then the context
    // itself.
    context_release(ctx);
}
