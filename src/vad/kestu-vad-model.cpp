/*
 * Loads the voice-activity model from a loader stream into a context, and releases it again. load
 * reads and checks the header, then builds each weight's tensor on a buffer type chosen for that
 * weight. It allocates one backend buffer per buffer type and reads the tensor records into those
 * buffers. Last it sets up the backends, the zeroed recurrent state and the scheduler. The file
 * variant wraps an std::ifstream in the loader callbacks, and both public entry points turn any
 * exception into a logged NULL. kestu_vad_free releases what a context holds, and load also uses
 * it as the deleter of a context it is still building.
 */
#include "kestu-vad-impl.h"

// The voice-activity model: its parameter defaults, the model file read
// through a loader, the placement of each weight, the backends, recurrent
// state and scheduler of the context, and its release.
//
// The file is untrusted input. Every read is checked, so a truncated file
// fails instead of loading stale bytes; every header value the window graph
// depends on is checked against the shapes that graph needs (it has fixed
// extents and would otherwise assert or read out of bounds); and every weight
// must arrive exactly once with its own element type and extents, so no
// weight is ever computed on uninitialised memory.

#include <cfloat>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// Compared with the first four bytes of the stream; load rejects any other value before it builds
// a context.
constexpr uint32_t KESTU_VAD_MAGIC = 0x7465766f;

// longest model-type text and tensor name accepted; real ones are short
constexpr int32_t KESTU_VAD_MAX_TEXT_BYTES = 4096;
// longest analysed window accepted (about a minute of audio)
constexpr int32_t KESTU_VAD_MAX_WINDOW = 1 << 20;

// what the window graph is built for: channels of the four encoder layers,
// their strides, the transform frames it reads and the recurrent width
constexpr int32_t KESTU_VAD_IN_CHANNELS[4]  = {129, 128, 64, 64};
// Each layer takes the channels the layer before it gives (128, 64, 64), and the last layer's 128
// equals KESTU_VAD_HIDDEN, which header_is_usable also demands of final_conv_in.
constexpr int32_t KESTU_VAD_OUT_CHANNELS[4] = {128, 64, 64, 128};
// Dividers of the layer lengths traced in header_is_usable; a stride of 2 roughly halves the
// frames a layer passes on.
constexpr int32_t KESTU_VAD_STRIDES[4]      = {1, 2, 2, 1};
constexpr int32_t KESTU_VAD_FRAMES          = 4;
// Required value of lstm_hidden_size; it sets the extents of the recurrent weights and of the two
// state vectors.
constexpr int32_t KESTU_VAD_HIDDEN          = 128;
// First extent of the transform basis weight, and the length the padded window must reach before
// it yields any frame.
constexpr int32_t KESTU_VAD_STFT_TAPS       = 256;
constexpr int32_t KESTU_VAD_STFT_CHANNELS   = 258;
// Padding added on both sides of the window; header_is_usable counts it twice when it works out
// the padded length.
constexpr int32_t KESTU_VAD_REFLECT_PAD     = 64;

// Log prefix of every loading error, including those raised in the helpers, so they read as coming
// from the public entry point.
const char * const LOADER = "kestu_vad_init_with_params";

// Thin wrapper over the loader callbacks; the reader never closes or frees the loader.
struct vad_reader {
    kestu_model_loader * loader;

    // A zero-byte request returns 0 without calling the loader, so an empty name or model type
    // never touches the stream.
    size_t read_count(void * dst, size_t n) { return n == 0 ? 0 : loader->read(loader->context, dst, n); }
    // True only when all n bytes arrived; a short read counts as failure.
    bool   read(void * dst, size_t n) { return n == 0 || read_count(dst, n) == n; }
    bool   read_i32(int32_t & v) { return read(&v, sizeof(v)); }
    // Asked only after a read, so it tells whether that read ran past the end.
    bool   eof() { return loader->eof(loader->context); }
};

void log_truncated(const char * what) {
    KESTU_LOG_ERROR("%s: unexpected end of VAD model file in %s\n", LOADER, what);
}

// Lets load return early at any point and have kestu_vad_free release what has been built so far.
struct vad_ctx_deleter {
    void operator()(kestu_vad_context * ctx) const { kestu_vad_free(ctx); }
};
using vad_ctx_ptr = std::unique_ptr<kestu_vad_context, vad_ctx_deleter>;

// Frees the templates context in load and the probe context of mul_mat_supported on every exit,
// exceptions included.
struct tevo_ctx_deleter {
    void operator()(tevo_context * ctx) const { tevo_free(ctx); }
};

// Both kinds of GPU device accept every weight in kestu_vad_create_tensor, whatever its operation.
bool is_gpu_type(enum tevo_backend_device_type type) {
    return type == TEVO_BACKEND_DEVICE_TYPE_GPU || type == TEVO_BACKEND_DEVICE_TYPE_GPU_SECONDARY;
}

// Header values against the window graph: the transform must give at least
// four frames, every encoder layer must have the channels the graph's fixed
// bias shapes assume and a kernel that fits its input, and the recurrent cell
// and output layer must take the 128 channels of the last layer.
bool header_is_usable(const kestu_vad_context & v) {
    // The window must be longer than one side's padding and at most 1 << 20 samples; a window of
    // 64 fails here and 65 passes.
    if (v.n_window <= KESTU_VAD_REFLECT_PAD || v.n_window > KESTU_VAD_MAX_WINDOW) {
        KESTU_LOG_ERROR("%s: invalid n_window %d in VAD model file (expected %d to %d)\n", LOADER, v.n_window,
                        KESTU_VAD_REFLECT_PAD + 1, KESTU_VAD_MAX_WINDOW);
        return false;
    }
    // Used below as the hop between transform frames, so zero would divide by zero and a negative
    // hop would count frames backwards.
    if (v.lstm_input_size <= 0) {
        KESTU_LOG_ERROR("%s: invalid lstm_input_size %d in VAD model file (expected > 0)\n", LOADER,
                        v.lstm_input_size);
        return false;
    }
    // frames of the transform: (padded window - taps) / hop + 1
    const int64_t padded = int64_t(v.n_window) + 2 * KESTU_VAD_REFLECT_PAD;
    // Example: n_window 512 and hop 128 give padded 640 and (640 - 256) / 128 + 1 = 4 frames, just
    // enough; a hop of 256 gives 2 and is refused.
    const int64_t frames = padded < KESTU_VAD_STFT_TAPS ? 0 : (padded - KESTU_VAD_STFT_TAPS) / v.lstm_input_size + 1;
    if (frames < KESTU_VAD_FRAMES) {
        KESTU_LOG_ERROR("%s: n_window %d with hop lstm_input_size %d gives %d transform frames (expected >= %d)\n",
                        LOADER, v.n_window, v.lstm_input_size, (int) frames, KESTU_VAD_FRAMES);
        return false;
    }
    // len follows the frame count through the layers, starting from the four frames the graph
    // reads.
    int64_t len = KESTU_VAD_FRAMES;
    for (int i = 0; i < 4; i++) {
        if (v.encoder_in_channels[i] != KESTU_VAD_IN_CHANNELS[i]) {
            KESTU_LOG_ERROR("%s: invalid encoder_in_channels[%d] %d in VAD model file (expected %d)\n", LOADER, i,
                            v.encoder_in_channels[i], KESTU_VAD_IN_CHANNELS[i]);
            return false;
        }
        if (v.encoder_out_channels[i] != KESTU_VAD_OUT_CHANNELS[i]) {
            KESTU_LOG_ERROR("%s: invalid encoder_out_channels[%d] %d in VAD model file (expected %d)\n", LOADER, i,
                            v.encoder_out_channels[i], KESTU_VAD_OUT_CHANNELS[i]);
            return false;
        }
        // padding 1 on both sides
        const int32_t k = v.encoder_kernel_size[i];
        // With one frame of padding per side the input is len + 2 long, so a longer kernel would
        // leave no output frame.
        if (k < 1 || k > len + 2) {
            KESTU_LOG_ERROR("%s: invalid encoder_kernel_size[%d] %d in VAD model file (expected 1 to %d)\n", LOADER,
                            i, k, (int) (len + 2));
            return false;
        }
        // Example with kernels of 3: 4 frames stay 4 after layer 0, then (6 - 3) / 2 + 1 = 2, then
        // (4 - 3) / 2 + 1 = 1, then 1.
        len = (len + 2 - k) / KESTU_VAD_STRIDES[i] + 1;
    }
    // Must match exactly, since the 128 output channels of the last encoder layer feed the
    // recurrent cell directly.
    if (v.lstm_hidden_size != KESTU_VAD_HIDDEN) {
        KESTU_LOG_ERROR("%s: invalid lstm_hidden_size %d in VAD model file (expected %d)\n", LOADER,
                        v.lstm_hidden_size, KESTU_VAD_HIDDEN);
        return false;
    }
    if (v.final_conv_in != v.lstm_hidden_size) {
        KESTU_LOG_ERROR("%s: invalid final_conv_in %d in VAD model file (expected %d)\n", LOADER, v.final_conv_in,
                        v.lstm_hidden_size);
        return false;
    }
    return true;
}

// type and extents of weight id, from the header values
void weight_shape(const kestu_vad_context & v, int32_t id, enum tevo_type & type, std::vector<int64_t> & ne) {
    // H sets only the recurrent weights; the other shapes come from per-layer header values or
    // fixed extents.
    const int64_t H = v.lstm_hidden_size;
    switch (id) {
        case KESTU_VAD_STFT_BASIS:
            type = TEVO_TYPE_F16;
            ne   = {KESTU_VAD_STFT_TAPS, 1, KESTU_VAD_STFT_CHANNELS};
            return;
        case KESTU_VAD_ENC0_W:
        case KESTU_VAD_ENC1_W:
        case KESTU_VAD_ENC2_W:
        case KESTU_VAD_ENC3_W: {
            // Half the distance from the first encoder weight id gives the layer index 0 to 3,
            // which needs the weight and bias ids of the layers to alternate.
            const int i = (id - KESTU_VAD_ENC0_W) / 2;
            type        = TEVO_TYPE_F16;
            // Kernel first, then input and output channels; read_tensors compares each record's
            // extents with these in this order.
            ne          = {v.encoder_kernel_size[i], v.encoder_in_channels[i], v.encoder_out_channels[i]};
            return;
        }
        case KESTU_VAD_ENC0_B:
        case KESTU_VAD_ENC1_B:
        case KESTU_VAD_ENC2_B:
        case KESTU_VAD_ENC3_B:
            type = TEVO_TYPE_F32;
            // Same halving as for the weights, counted from the first bias id.
            ne   = {v.encoder_out_channels[(id - KESTU_VAD_ENC0_B) / 2]};
            return;
        case KESTU_VAD_LSTM_IH_W:
        case KESTU_VAD_LSTM_HH_W:
            type = TEVO_TYPE_F32;
            // Four blocks of H rows, one per gate of the recurrent cell, each taking H inputs.
            ne   = {H, 4 * H};
            return;
        case KESTU_VAD_LSTM_IH_B:
        case KESTU_VAD_LSTM_HH_B:
            type = TEVO_TYPE_F32;
            ne   = {4 * H};
            return;
        case KESTU_VAD_FINAL_W:
            type = TEVO_TYPE_F16;
            // One output channel over final_conv_in inputs, which header_is_usable has tied to the
            // hidden size.
            ne   = {v.final_conv_in, 1};
            return;
        case KESTU_VAD_FINAL_B:
            type = TEVO_TYPE_F32;
            ne   = {1};
            return;
        default:
            // Only the ids in load's order list are passed here, so reaching this line means an id
            // outside that list.
            KESTU_ASSERT(false && "unknown voice-activity weight id");
    }
}

// does dev compute a matrix product whose weight lives in buft?
bool mul_mat_supported(const kestu_vad_context & vctx, tevo_tensor * w, tevo_backend_buffer_type_t buft,
                       tevo_backend_dev_t dev) {
    // Holds headers only, two tensor slots and no data, since only the shape of the operation is
    // probed.
    tevo_init_params params = {
        /*.mem_size   =*/2 * tevo_tensor_overhead(),
        /*.mem_buffer =*/nullptr,
        /*.no_alloc   =*/true,
    };
    std::unique_ptr<tevo_context, tevo_ctx_deleter> ctx(tevo_init(params));
    if (!ctx) {
        throw std::runtime_error("failed to create tevo context");
    }
    // An F32 activation whose second extent is the hidden size and whose other extents follow the
    // weight, so the product is well formed for the device check.
    tevo_tensor * b       = tevo_new_tensor_4d(ctx.get(), TEVO_TYPE_F32, w->ne[0], vctx.lstm_hidden_size, w->ne[2],
                                               w->ne[3]);
    // Only describes the product; nothing is computed.
    tevo_tensor * product = tevo_mul_mat(ctx.get(), w, b);

    // the device answers for the buffer type the weight's data would live in
    KESTU_ASSERT(w->buffer == nullptr);
    // A zero-byte buffer of buft gives the weight a buffer type for the device to judge; it is
    // freed at once, leaving the weight without a buffer as the assertion required on entry.
    w->buffer            = tevo_backend_buft_alloc_buffer(buft, 0);
    const bool supported = tevo_backend_dev_supports_op(dev, product);
    tevo_backend_buffer_free(w->buffer);
    w->buffer = nullptr;
    return supported;
}

// Reads tensor records to the end of the stream: each weight exactly once,
// with its own element type and extents.
bool read_tensors(vad_reader & in, kestu_vad_context & vctx, size_t & total_size) {
    // Staging area for weights outside host memory, reused from record to record.
    std::vector<uint8_t>  read_buf;
    // Names read so far; it catches repeats and, at the end, gives the count of distinct weights.
    std::set<std::string> loaded;

    while (true) {
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        // The three counts are summed so that a header cut anywhere, even after its first field,
        // shows up as partial.
        size_t  got = in.read_count(&n_dims, sizeof(n_dims));
        got += in.read_count(&name_len, sizeof(name_len));
        got += in.read_count(&ttype, sizeof(ttype));

        // A header that reached the end of the stream with zero bytes read is the normal end of
        // the records; with some bytes read it is truncation.
        if (in.eof()) {
            // a record header cut short is a truncated file, not the end of the records
            if (got > 0) {
                log_truncated("a tensor record header");
                return false;
            }
            break;
        }
        // Reached without end of stream only when the loader delivered fewer bytes for another
        // reason.
        if (got != 3 * sizeof(int32_t)) {
            log_truncated("a tensor record header");
            return false;
        }

        // More than four extents would not fit ne below.
        if (n_dims < 0 || n_dims > 4) {
            KESTU_LOG_ERROR("%s: invalid n_dims %d in model file (expected 0 <= n_dims <= 4)\n", LOADER, n_dims);
            return false;
        }
        // Checked before the value is cast to a type for the type-mismatch message.
        if (ttype < 0 || ttype >= TEVO_TYPE_COUNT) {
            KESTU_LOG_ERROR("%s: invalid ttype %d in model file (expected 0 <= ttype < %d)\n", LOADER, ttype,
                            TEVO_TYPE_COUNT);
            return false;
        }
        // Bounds the name allocation below, so a corrupt length cannot request a huge string.
        if (name_len < 0 || name_len > KESTU_VAD_MAX_TEXT_BYTES) {
            KESTU_LOG_ERROR("%s: invalid tensor name length %d in model file (expected 0 to %d)\n", LOADER, name_len,
                            KESTU_VAD_MAX_TEXT_BYTES);
            return false;
        }

        // Extents a record leaves out count as 1, matching the trailing extents of 1 of a
        // lower-dimensional weight.
        int32_t ne[4]     = {1, 1, 1, 1};
        int64_t nelements = 1;
        for (int i = 0; i < n_dims; ++i) {
            if (!in.read_i32(ne[i])) {
                log_truncated("a tensor record header");
                return false;
            }
            // negative or overflowing counts match no weight
            if (nelements < 0 || ne[i] < 0 || __builtin_mul_overflow(nelements, int64_t(ne[i]), &nelements)) {
                // -1 matches no tensor's element count, so the size check below refuses the
                // record.
                nelements = -1;
            }
        }

        std::string name(size_t(name_len), '\0');
        if (!in.read(name.data(), name.size())) {
            log_truncated("a tensor name");
            return false;
        }

        // Only names registered by kestu_vad_create_tensor are known; any other name ends the
        // load.
        auto it = vctx.tensors_by_name.find(name);
        if (it == vctx.tensors_by_name.end()) {
            KESTU_LOG_ERROR("%s: unknown tensor '%s' in model file\n", LOADER, name.c_str());
            return false;
        }
        tevo_tensor * tensor = it->second;

        if (!loaded.insert(name).second) {
            // a repeat would hide a missing weight from the final count
            KESTU_LOG_ERROR("%s: tensor '%s' appears more than once in model file\n", LOADER, name.c_str());
            return false;
        }
        // Checked before the shape so a size mismatch gets its own message; both compare against
        // the tensor built from the header.
        if (tevo_nelements(tensor) != nelements) {
            KESTU_LOG_ERROR("%s: tensor '%s' has wrong size in model file\n", LOADER, name.c_str());
            KESTU_LOG_ERROR("%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", LOADER, ne[0], ne[1], ne[2],
                            (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2]);
            return false;
        }
        if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1] || tensor->ne[2] != ne[2] || tensor->ne[3] != ne[3]) {
            KESTU_LOG_ERROR("%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n",
                            LOADER, name.c_str(), ne[0], ne[1], ne[2], (int) tensor->ne[0], (int) tensor->ne[1],
                            (int) tensor->ne[2]);
            return false;
        }
        if (ttype != tensor->type) {
            // bytes of another type would be read as this one
            KESTU_LOG_ERROR("%s: tensor '%s' has wrong type in model file: got %s, expected %s\n", LOADER,
                            name.c_str(), tevo_type_name((enum tevo_type) ttype), tevo_type_name(tensor->type));
            return false;
        }

        // The byte count comes from the expected tensor, which the checks above have made the
        // record agree with.
        const size_t nbytes = tevo_nbytes(tensor);
        if (tensor->buffer == nullptr) {
            KESTU_LOG_ERROR("%s: tensor '%s' has no buffer\n", LOADER, name.c_str());
            return false;
        }
        // Host buffers take the bytes directly; others are staged in read_buf and then uploaded
        // with tevo_backend_tensor_set.
        if (tevo_backend_buffer_is_host(tensor->buffer)) {
            if (!in.read(tensor->data, nbytes)) {
                log_truncated(("the data of tensor '" + name + "'").c_str());
                return false;
            }
        } else {
            read_buf.resize(nbytes);
            if (!in.read(read_buf.data(), nbytes)) {
                log_truncated(("the data of tensor '" + name + "'").c_str());
                return false;
            }
            tevo_backend_tensor_set(tensor, read_buf.data(), 0, nbytes);
        }

        // total_size feeds the logged model size; n_loaded_tensors counts the same records.
        total_size += nbytes;
        vctx.n_loaded_tensors++;
    }

    KESTU_LOG_INFO("%s: model size    = %7.2f MB\n", LOADER, total_size / 1e6);

    // every weight once: a file without records, or with one missing, would
    // compute on whatever the buffers held
    if (loaded.size() != vctx.tensors_by_name.size()) {
        KESTU_LOG_ERROR("%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", LOADER,
                        vctx.tensors_by_name.size(), vctx.n_loaded_tensors);
        // Only the first missing name met while iterating is logged.
        for (const auto & [name, tensor] : vctx.tensors_by_name) {
            if (loaded.count(name) == 0) {
                KESTU_LOG_ERROR("%s: tensor '%s' is missing from model file\n", LOADER, name.c_str());
                break;
            }
        }
        return false;
    }
    return true;
}

// the whole load; NULL after a logged error, everything built so far released
kestu_vad_context * load(kestu_model_loader * loader, const kestu_vad_context_params & params) {
    // All reads go through in; the loader is neither closed nor freed here.
    vad_reader in{loader};

    // a short read leaves the magic unmatched
    uint32_t magic = 0;
    in.read(&magic, sizeof(magic));
    if (magic != KESTU_VAD_MAGIC) {
        KESTU_LOG_ERROR("%s: invalid model data (bad magic)\n", LOADER);
        return nullptr;
    }

    // From here every return of nullptr frees the partly built context through vad_ctx_ptr.
    vad_ctx_ptr vctx(new kestu_vad_context);
    vctx->params = params;

    int32_t type_len = 0;
    if (!in.read_i32(type_len)) {
        log_truncated("the model type");
        return nullptr;
    }
    if (type_len < 0 || type_len > KESTU_VAD_MAX_TEXT_BYTES) {
        KESTU_LOG_ERROR("%s: invalid model type length %d in VAD model file (expected 0 to %d)\n", LOADER, type_len,
                        KESTU_VAD_MAX_TEXT_BYTES);
        return nullptr;
    }
    // The length was bounded above, so this allocation stays at most KESTU_VAD_MAX_TEXT_BYTES
    // bytes.
    vctx->model_type.assign(size_t(type_len), '\0');
    if (!in.read(vctx->model_type.data(), vctx->model_type.size())) {
        log_truncated("the model type");
        return nullptr;
    }
    KESTU_LOG_INFO("%s: model type: %s\n", LOADER, vctx->model_type.c_str());

    int32_t version[3] = {0, 0, 0};
    for (int32_t & v : version) {
        if (!in.read_i32(v)) {
            log_truncated("the model version");
            return nullptr;
        }
    }
    // Only formatted and logged; no version value is rejected.
    vctx->model_version = kestu_format("%d.%d.%d", version[0], version[1], version[2]);
    KESTU_LOG_INFO("%s: model version: %s\n", LOADER, vctx->model_version.c_str());

    // n_window_aux is stored as read; none of the checks below looks at it.
    if (!in.read_i32(vctx->n_window) || !in.read_i32(vctx->n_window_aux)) {
        log_truncated("the header");
        return nullptr;
    }

    if (!in.read_i32(vctx->n_encoder_layers)) {
        log_truncated("the header");
        return nullptr;
    }
    // The per-layer arrays and header_is_usable assume exactly four encoder layers.
    if (vctx->n_encoder_layers != 4) {
        KESTU_LOG_ERROR("%s: invalid n_encoder_layers %d in VAD model file (expected 4)\n", LOADER,
                        vctx->n_encoder_layers);
        return nullptr;
    }

    vctx->encoder_in_channels.assign(4, 0);
    vctx->encoder_out_channels.assign(4, 0);
    vctx->encoder_kernel_size.assign(4, 0);
    // The file stores each layer's input channels, output channels and kernel size together, layer
    // by layer.
    for (int i = 0; i < 4; i++) {
        if (!in.read_i32(vctx->encoder_in_channels[i]) || !in.read_i32(vctx->encoder_out_channels[i]) ||
            !in.read_i32(vctx->encoder_kernel_size[i])) {
            log_truncated("the encoder layer sizes");
            return nullptr;
        }
    }
    // These four follow the layers in this order; final_conv_out is read and logged but not
    // checked.
    for (int32_t * field : {&vctx->lstm_input_size, &vctx->lstm_hidden_size, &vctx->final_conv_in,
                            &vctx->final_conv_out}) {
        if (!in.read_i32(*field)) {
            log_truncated("the header");
            return nullptr;
        }
    }

    KESTU_LOG_INFO("%s: n_encoder_layers = %d\n", LOADER, vctx->n_encoder_layers);
    for (int i = 0; i < 4; i++) {
        KESTU_LOG_INFO("%s: encoder_in_channels[%d] = %d\n", LOADER, i, vctx->encoder_in_channels[i]);
    }
    for (int i = 0; i < 4; i++) {
        KESTU_LOG_INFO("%s: encoder_out_channels[%d] = %d\n", LOADER, i, vctx->encoder_out_channels[i]);
    }
    KESTU_LOG_INFO("%s: lstm_input_size = %d\n", LOADER, vctx->lstm_input_size);
    KESTU_LOG_INFO("%s: lstm_hidden_size = %d\n", LOADER, vctx->lstm_hidden_size);
    KESTU_LOG_INFO("%s: final_conv_in = %d\n", LOADER, vctx->final_conv_in);
    KESTU_LOG_INFO("%s: final_conv_out = %d\n", LOADER, vctx->final_conv_out);

    // Checked before any tensor is built, since the shapes below are taken from these values.
    if (!header_is_usable(*vctx)) {
        return nullptr;
    }

    kestu_context_params cparams = kestu_context_default_params();
    cparams.use_gpu              = params.use_gpu;
    cparams.gpu_device           = params.gpu_device;
    // The caller's GPU choice decides which buffer types the weights may be placed on.
    const kestu_buft_list buft_list = kestu_make_buffer_type_list(cparams);

    {
        // Room for one header per weight; the templates carry only type and shape and are dropped
        // at the end of this block.
        tevo_init_params tparams = {
            /*.mem_size   =*/KESTU_VAD_N_WEIGHTS * tevo_tensor_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc   =*/true,
        };
        std::unique_ptr<tevo_context, tevo_ctx_deleter> templates(tevo_init(tparams));
        if (!templates) {
            throw std::runtime_error("failed to create tevo context");
        }
        std::map<tevo_backend_buffer_type_t, tevo_context *> ctx_map;
        // Every weight id from 0 to 14 is created once, in this sequence, with 11 before 10.
        static const int32_t order[KESTU_VAD_N_WEIGHTS] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 12, 13, 14};
        for (int32_t id : order) {
            enum tevo_type       type = TEVO_TYPE_F32;
            std::vector<int64_t> ne;
            weight_shape(*vctx, id, type, ne);
            tevo_tensor * meta = tevo_new_tensor(templates.get(), type, int(ne.size()), ne.data());
            // Each call also registers the tensor under its name and may add a context for a new
            // buffer type.
            vctx->weights[id]  = kestu_vad_create_tensor(*vctx, buft_list, ctx_map, id, meta);
        }

        // One backend buffer per buffer type holds all weights placed there; buffers allocated
        // before a later failure are already in weight_buffers and go with the context.
        for (const auto & [buft, buft_ctx] : ctx_map) {
            tevo_backend_buffer_t buf = tevo_backend_alloc_ctx_tensors_from_buft(buft_ctx, buft);
            if (!buf) {
                // its weights would have nowhere to put their data
                KESTU_LOG_ERROR("%s: failed to allocate the %s buffer for the weights\n", LOADER,
                                tevo_backend_buft_name(buft));
                return nullptr;
            }
            vctx->weight_buffers.push_back(buf);
            KESTU_LOG_INFO("%s: %12s total size = %8.2f MB\n", LOADER, tevo_backend_buffer_name(buf),
                           tevo_backend_buffer_get_size(buf) / 1e6);
        }
    }

    size_t total_size = 0;
    // Runs only after every weight has a buffer, since read_tensors writes into them.
    if (!read_tensors(in, *vctx, total_size)) {
        return nullptr;
    }

    // Backends, recurrent state and scheduler come last, once the weights are loaded.
    if (!kestu_vad_init_context(vctx.get())) {
        return nullptr;
    }
    // Ownership passes to the caller only on full success.
    return vctx.release();
}

} // namespace

// kestu_vad asks for these defaults and then sets the same three values itself.
struct kestu_vad_context_params kestu_vad_default_context_params(void) {
    kestu_vad_context_params result;
    result.n_threads  = 4;
    result.use_gpu    = false;
    result.gpu_device = 0;
    return result;
}

struct kestu_vad_params kestu_vad_default_params(void) {
    kestu_vad_params result;
    result.speech_threshold   = 0.5f;
    result.shortest_speech_ms = 250;
    result.closing_silence_ms = 100;
    result.longest_speech_s   = FLT_MAX;
    result.segment_pad_ms     = 30;
    // At 16000 samples per second, kestu_vad turns 0.1 s into 1600 samples copied after each
    // segment but the last.
    result.segment_overlap_s  = 0.1f;
    return result;
}

// Reports the bytes actually read, so a truncated file is told from a whole one.
size_t kestu_vad_file_loader_read(void * ctx, void * output, size_t read_size) {
    // ctx is the std::ifstream that kestu_vad_init_from_file_with_params puts in the loader.
    std::ifstream * fin = static_cast<std::ifstream *>(ctx);
    fin->read(static_cast<char *>(output), std::streamsize(read_size));
    // gcount gives the bytes the last read delivered, fewer than asked when the file ends.
    return size_t(fin->gcount());
}

bool kestu_vad_file_loader_eof(void * ctx) {
    // Reports whether an earlier read ran past the end, which read_tensors uses to tell a clean
    // end of records from a cut one.
    return static_cast<std::ifstream *>(ctx)->eof();
}

void kestu_vad_file_loader_close(void * ctx) {
    static_cast<std::ifstream *>(ctx)->close();
}

// Chooses a buffer type for weight id by walking buft_list in order and taking the first allowed
// candidate: GPU devices take every weight, a CPU device takes it for the plain host type, and
// other devices only for matrix-product weights they can compute. Throws when no candidate fits.
tevo_tensor * kestu_vad_create_tensor(kestu_vad_context & vctx, const kestu_buft_list & buft_list,
                                      std::map<tevo_backend_buffer_type_t, tevo_context *> & ctx_map, int32_t id,
                                      tevo_tensor * meta) {
    KESTU_ASSERT(!buft_list.empty());

    const enum tevo_op op   = kestu_vad_tensor_ops().at(id);
    const char *       name = kestu_vad_tensor_names().at(id);

    tevo_backend_buffer_type_t buft = nullptr;
    for (const auto & [dev, cand] : buft_list) {
        if (dev == nullptr) {
            // no CPU device registered: only the plain host type is usable
            if (cand == tevo_backend_cpu_buffer_type()) {
                buft = cand;
                break;
            }
            continue;
        }
        const enum tevo_backend_device_type type = tevo_backend_dev_type(dev);
        // The first fit wins, so the list order decides placement when several candidates qualify.
        if (is_gpu_type(type) || (type == TEVO_BACKEND_DEVICE_TYPE_CPU && cand == tevo_backend_cpu_buffer_type())) {
            buft = cand;
            break;
        }
        // Probed only for matrix-product weights; any other weight skips this candidate.
        if (op == TEVO_OP_MUL_MAT && mul_mat_supported(vctx, meta, cand, dev)) {
            buft = cand;
            break;
        }
    }
    if (!buft) {
        throw std::runtime_error(kestu_format("failed to find a compatible buffer type for tensor %s", name));
    }

    // One no-alloc context per chosen buffer type, so load can later allocate a single backend
    // buffer per type.
    tevo_context * ctx = nullptr;
    auto           it  = ctx_map.find(buft);
    if (it != ctx_map.end()) {
        ctx = it->second;
    } else {
        tevo_init_params params = {
            /*.mem_size   =*/KESTU_VAD_N_WEIGHTS * tevo_tensor_overhead(),
            /*.mem_buffer =*/nullptr,
            /*.no_alloc   =*/true,
        };
        ctx = tevo_init(params);
        if (!ctx) {
            throw std::runtime_error("failed to create tevo context");
        }
        // Recorded twice: in ctx_map for reuse within this load, and in weight_contexts so
        // kestu_vad_free releases it.
        ctx_map[buft] = ctx;
        vctx.weight_contexts.push_back(ctx);
    }

    // The copy carries the template's type and shape without data; the name map lets read_tensors
    // find it.
    tevo_tensor * tensor       = tevo_dup_tensor(ctx, meta);
    vctx.tensors_by_name[name] = tensor;
    return tensor;
}

// The caller frees the context when this fails.
bool kestu_vad_init_context(kestu_vad_context * vctx) {
    static const char * const func = "kestu_vad_init_context";

    // never a GPU backend: the list holds the accelerators and the CPU
    kestu_context_params cparams = kestu_context_default_params();
    cparams.use_gpu              = false;
    cparams.gpu_device           = vctx->params.gpu_device;
    // Stored before any failure below, so kestu_vad_free releases the backends on every path.
    vctx->backends               = kestu_backend_init(cparams);

    // Memory for the headers of the two state tensors, held by the context for as long as h_state
    // and c_state are used.
    vctx->lstm_state_meta.resize(2 * tevo_tensor_overhead());
    tevo_init_params params = {
        /*.mem_size   =*/vctx->lstm_state_meta.size(),
        /*.mem_buffer =*/vctx->lstm_state_meta.data(),
        /*.no_alloc   =*/true,
    };
    tevo_context * ctx = tevo_init(params);
    if (!ctx) {
        KESTU_LOG_ERROR("%s: failed to init LSTM state tevo context\n", func);
        return false;
    }
    // h_state and c_state each hold lstm_hidden_size floats, 128 after the header check.
    vctx->h_state = tevo_new_tensor_1d(ctx, TEVO_TYPE_F32, vctx->lstm_hidden_size);
    tevo_set_name(vctx->h_state, "h_state");
    vctx->c_state = tevo_new_tensor_1d(ctx, TEVO_TYPE_F32, vctx->lstm_hidden_size);
    tevo_set_name(vctx->c_state, "c_state");
    // The state lives on the first backend of the list.
    vctx->lstm_state_buffer = tevo_backend_alloc_ctx_tensors(ctx, vctx->backends[0]);
    tevo_free(ctx);
    if (!vctx->lstm_state_buffer) {
        KESTU_LOG_ERROR("%s: failed to allocate memory for the VAD state\n", func);
        return false;
    }
    // a detection without a reset must not start from whatever the allocation held
    tevo_backend_buffer_clear(vctx->lstm_state_buffer, 0);

    // The lambda builds the graph for one window; the scheduler uses it to size the compute buffer
    // logged below.
    if (!kestu_sched_graph_init(vctx->sched, vctx->backends, [vctx]() { return kestu_vad_graph_for_window(vctx); })) {
        KESTU_LOG_ERROR("%s: failed to init VAD allocator\n", func);
        return false;
    }
    KESTU_LOG_INFO("%s: compute buffer (VAD)   = %7.2f MB\n", func, sched_buffer_size(vctx->sched) / 1e6);
    return true;
}

struct kestu_vad_context * kestu_vad_init_from_file_with_params(const char * path_model,
                                                                struct kestu_vad_context_params params) {
    if (path_model == nullptr) {
        KESTU_LOG_ERROR("%s: no VAD model path given\n", __func__);
        return nullptr;
    }
    KESTU_LOG_INFO("%s: loading VAD model from '%s'\n", __func__, path_model);

    std::exception_ptr error;
    try {
        std::ifstream fin(path_model, std::ios::binary);
        if (!fin) {
            KESTU_LOG_ERROR("%s: failed to open VAD model '%s'\n", __func__, path_model);
            return nullptr;
        }

        kestu_model_loader loader = {};
        loader.context            = &fin;
        loader.read               = kestu_vad_file_loader_read;
        loader.eof                = kestu_vad_file_loader_eof;
        loader.close              = kestu_vad_file_loader_close;

        // Any failure comes back as NULL already logged, since kestu_vad_init_with_params catches
        // every exception.
        kestu_vad_context * vctx = kestu_vad_init_with_params(&loader, params);
        if (vctx) {
            // Only a successful context keeps the path.
            vctx->path = path_model;
        }
        // Closed here whatever the result.
        loader.close(loader.context);
        return vctx;
    } catch (const std::exception &) {
        error = std::current_exception(); // logged once the handler has ended (kestu_caught)
    }
    KESTU_LOG_ERROR("%s: %s\n", __func__, kestu_exception_what(error));
    return nullptr;
}

struct kestu_vad_context * kestu_vad_init_with_params(struct kestu_model_loader * loader,
                                                      struct kestu_vad_context_params params) {
    // close is optional; read and eof are needed throughout the load.
    if (loader == nullptr || loader->read == nullptr || loader->eof == nullptr) {
        KESTU_LOG_ERROR("%s: the model loader lacks a read or eof function\n", __func__);
        return nullptr;
    }
    // set-up errors are exceptions inside; none may cross this interface
    std::exception_ptr error;
    try {
        // Exceptions come from helpers that throw, such as a failed tevo_init or a weight with no
        // compatible buffer type.
        return load(loader, params);
    } catch (...) {
        error = kestu_caught();
    }
    KESTU_LOG_ERROR("%s: %s\n", __func__, kestu_exception_what(error, "unknown exception"));
    return nullptr;
}

void kestu_vad_free(struct kestu_vad_context * ctx) {
    // Null is ignored, so callers can free without checking.
    if (ctx == nullptr) {
        return;
    }
    tevo_backend_buffer_free(ctx->lstm_state_buffer);
    for (tevo_context * c : ctx->weight_contexts) {
        tevo_free(c);
    }
    for (tevo_backend_buffer_t b : ctx->weight_buffers) {
        tevo_backend_buffer_free(b);
    }
    // The scheduler goes before the threadpool and the backends it runs on.
    tevo_backend_sched_free(ctx->sched.sched);
    // off the backends before they go, then joined
    kestu_threadpool_free(ctx->threadpool);
    for (tevo_backend_t b : ctx->backends) {
        tevo_backend_free(b);
    }
    // Plain delete, matching the new in load.
    delete ctx;
}
