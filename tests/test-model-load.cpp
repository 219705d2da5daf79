// Model loading: generated F32 and F16 files (from a file and from memory)
// load with exactly the written weights, vocabulary and filter bank; the
// shipped models load and report their hyper-parameters; every broken
// variant of a file is refused with a log line and no crash, and a header
// count the file cannot hold before anything is built from it.

#include "kestu-impl.h"
#include "model-writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// --- allocation budget --------------------------------------------------------
// While a budget is set, the program's operator new counts the bytes asked
// for; the first request past the budget lifts it and throws std::bad_alloc.
// A load that would build gigabytes from a header count then fails at once,
// as an exception, instead of exhausting the machine. (Weight buffers come
// from malloc, uncounted.)

namespace {
// While nonzero, counted_new counts every request and throws once the running total passes this
// value. counted_new resets it to zero at the first overrun, so later allocations go through
// uncounted, such as those made while the exception unwinds or while the test reports.
std::atomic<size_t> new_budget{0}; // 0: no budget
// Running total of requested bytes since the last allocation_budget was built. Frees never
// subtract, so it measures everything asked for during the load, not the live peak. Thanks to the
// short-circuit in counted_new, it grows only while a budget is set.
std::atomic<size_t> new_bytes{0};
// Stays true after the budget is lifted, until the next allocation_budget resets it. The test
// reads it after the load returns, so an overrun is seen even when the bad_alloc never reaches the
// test body.
std::atomic<bool>   new_budget_exceeded{false};

// fetch_add returns the total before this request, so adding n gives the total after it. With a
// budget of 16777216 bytes and 16777000 already counted, a request of 300 gives 16777300, which is
// over the budget. The budget is then lifted, the flag set and bad_alloc thrown, without calling
// malloc.
void * counted_new(size_t n) {
    const size_t budget = new_budget.load(std::memory_order_relaxed);
    if (budget != 0 && new_bytes.fetch_add(n, std::memory_order_relaxed) + n > budget) {
        new_budget          = 0;
        new_budget_exceeded = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null. Asking for one byte keeps a zero-size new returning a real
    // pointer, which the null check below would otherwise turn into a bad_alloc.
    void * p = std::malloc(n == 0 ? 1 : n);
    // With no budget, a real out-of-memory still surfaces as bad_alloc, as the standard operator
    // new does.
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
} // namespace

// every form that pairs with the plain delete, so malloc and free always meet
void * operator new(size_t n) { return counted_new(n); }
// Array new goes through the same counter, so vectors and strings built with new[] count too.
void * operator new[](size_t n) { return counted_new(n); }
// The nothrow forms turn any throw into nullptr, a budget overrun included. new_budget_exceeded is
// still set, so the test sees the overrun even when the caller copes with the null.
void * operator new(size_t n, const std::nothrow_t &) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void * operator new[](size_t n, const std::nothrow_t &) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
// Every new above got its memory from malloc inside counted_new, so each delete form returns it
// with free. The sized forms ignore the size.
void operator delete(void * p) noexcept { std::free(p); }
void operator delete[](void * p) noexcept { std::free(p); }
void operator delete(void * p, size_t) noexcept { std::free(p); }
void operator delete[](void * p, size_t) noexcept { std::free(p); }
void operator delete(void * p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void * p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

// Scoped budget. The counter and flag are reset before the budget is stored, so counting starts
// from zero at the moment the budget takes effect. The destructor lifts only the budget and leaves
// new_budget_exceeded for the test to read.
struct allocation_budget {
    explicit allocation_budget(size_t bytes) {
        new_bytes           = 0;
        new_budget_exceeded = false;
        new_budget          = bytes;
    }
    ~allocation_budget() { new_budget = 0; }
};

// One log line as the library handed it over, kept with its level so checks can tell errors from
// info lines.
struct captured_line {
    tevo_log_level level;
    std::string    text;
};

// Log callback installed in SetUp. user_data is the fixture's lines vector, and each call appends
// a copy of the text.
void capture(enum tevo_log_level level, const char * text, void * user_data) {
    static_cast<std::vector<captured_line> *>(user_data)->push_back({level, text});
}

// Builds the path from the compile-time path of this source. For ".../tests/test-model-load.cpp"
// it gives ".../tests/../models/", so the shipped models are found without depending on the
// working directory.
std::string models_dir() {
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/../models/";
}

// a small model: one layer each side, width 64, two heads
kestu_model_recipe small_recipe(int32_t ftype) {
    // Only the type and seed are set here; the sizes are the recipe's defaults. A fixed seed makes
    // every run write the same weights, so the byte offsets in the layout and the expected values
    // stay the same across tests.
    kestu_model_recipe recipe;
    recipe.ftype = ftype;
    recipe.seed  = 7;
    return recipe;
}

// Fixture that routes the library's log into lines for each test, so a test can check which error
// or info line a load produced.
class ModelLoad : public ::testing::Test {
protected:
    // Tests that load more than once clear this before each load, so the checks see only the lines
    // of that load.
    std::vector<captured_line> lines;

    void SetUp() override { kestu_log_set(capture, &lines); }
    // Unhooks the callback before the fixture, and with it the vector passed as user_data, is
    // destroyed.
    void TearDown() override { kestu_log_set(nullptr, nullptr); }

    // Loads from memory without creating a state, using default context parameters.
    kestu_context * load(std::vector<uint8_t> & bytes) {
        return kestu_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), kestu_context_default_params());
    }

    // Substring match at one exact level. An empty part matches any line of that level, which is
    // how tests assert that no error line was logged at all.
    bool logged(tevo_log_level level, const std::string & part) const {
        for (const captured_line & l : lines) {
            if (l.level == level && l.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Joins every captured line behind its numeric level for failure messages. The texts keep
    // their own trailing newlines.
    std::string all_lines() const {
        std::string s;
        for (const captured_line & l : lines) {
            s += std::to_string(int(l.level)) + " " + l.text;
        }
        return s;
    }
};

// the tensor's data as floats, whatever buffer type holds it
std::vector<float> tensor_values(const tevo_tensor * t) {
    // Reads through the backend, so this works whichever buffer type holds the tensor. F32 bytes
    // are copied as they are; any other type is read as two-byte halves, so callers pass only F32
    // or F16 tensors.
    std::vector<uint8_t> raw(tevo_nbytes(t));
    tevo_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out(size_t(tevo_nelements(t)));
    if (t->type == TEVO_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), raw.size());
    } else {
        for (size_t i = 0; i < out.size(); ++i) {
            tevo_fp16_t h;
            std::memcpy(&h, raw.data() + 2 * i, 2);
            out[i] = tevo_fp16_to_fp32(h);
        }
    }
    return out;
}

// Checks a loaded context against the recipe that wrote it: hyper-parameters, filter bank,
// vocabulary samples, every tensor's type, shape and exact values, that the named layer members
// alias the map entries, and that every buffer is marked for weights.
void expect_matches_recipe(const kestu_context & ctx, const kestu_model_recipe & recipe) {
    const kestu_hparams & hp = ctx.model.hparams;
    EXPECT_EQ(hp.n_vocab, recipe.n_vocab);
    EXPECT_EQ(hp.n_audio_ctx, recipe.n_audio_ctx);
    EXPECT_EQ(hp.n_audio_state, recipe.n_audio_state);
    EXPECT_EQ(hp.n_audio_head, recipe.n_audio_head);
    EXPECT_EQ(hp.n_audio_layer, recipe.n_audio_layer);
    EXPECT_EQ(hp.n_text_ctx, recipe.n_text_ctx);
    EXPECT_EQ(hp.n_text_state, recipe.n_text_state);
    EXPECT_EQ(hp.n_text_head, recipe.n_text_head);
    EXPECT_EQ(hp.n_text_layer, recipe.n_text_layer);
    EXPECT_EQ(hp.n_mels, recipe.n_mels);
    // The stored ftype is reduced modulo 1000, so a written 1001 would read back as 1. The recipes
    // here use 0 and 1.
    EXPECT_EQ(hp.ftype, recipe.ftype % 1000);
    EXPECT_EQ(ctx.wtype, recipe.ftype == 0 ? TEVO_TYPE_F32 : TEVO_TYPE_F16);

    // filter bank as written
    EXPECT_EQ(ctx.model.filters.n_mel, recipe.n_mels);
    // Every bank here is written with 201 frequency bins.
    EXPECT_EQ(ctx.model.filters.n_fft, 201);
    EXPECT_EQ(ctx.model.filters.data, kestu_writer_mel_filters(recipe.n_mels, 201));

    // vocabulary: the written texts, then generated special tokens up to n_vocab
    const std::vector<std::string> vocab = kestu_writer_default_vocab(recipe.n_vocab);
    EXPECT_EQ(ctx.vocab.n_vocab, recipe.n_vocab);
    EXPECT_EQ(ctx.vocab.id_to_token.size(), size_t(recipe.n_vocab));
    // Samples the first id, id 32, id 300 and the last written text. at() throws on a missing id
    // instead of reading past the end.
    for (int32_t id : {0, 32, 300, int32_t(vocab.size()) - 1}) {
        EXPECT_EQ(ctx.vocab.id_to_token.at(id), vocab[id]) << id;
    }
    // The single space must map back to id 32 in the default vocabulary.
    EXPECT_EQ(ctx.vocab.token_to_id.at(" "), 32);

    // every expected tensor, with exactly the written values
    const std::vector<kestu_writer_tensor> tensors = kestu_writer_tensors(recipe);
    // Equal counts mean no tensor beyond the written ones was created, and every record was
    // counted as loaded.
    EXPECT_EQ(ctx.model.tensors.size(), tensors.size());
    EXPECT_EQ(ctx.model.n_loaded, int32_t(tensors.size()));
    for (const kestu_writer_tensor & wt : tensors) {
        auto it = ctx.model.tensors.find(wt.name);
        // ASSERT stops this tensor's checks when it is missing, because the dereference below
        // would be invalid.
        ASSERT_NE(it, ctx.model.tensors.end()) << wt.name;
        const tevo_tensor * t = it->second;
        EXPECT_EQ(int32_t(t->type), wt.type) << wt.name;
        for (size_t d = 0; d < 4; ++d) {
            // Dimensions past the written rank must read as 1.
            EXPECT_EQ(t->ne[d], d < wt.ne.size() ? wt.ne[d] : 1) << wt.name << " dim " << d;
        }
        // Exact equality, so each written value must survive its stored type with no rounding.
        EXPECT_EQ(tensor_values(t), wt.values) << wt.name;
    }

    // the named members point at the same tensors
    EXPECT_EQ(ctx.model.e_pe, ctx.model.tensors.at("encoder.positional_embedding"));
    EXPECT_EQ(ctx.model.d_te, ctx.model.tensors.at("decoder.token_embedding.weight"));
    // ASSERT because the next check indexes layer 0.
    ASSERT_EQ(ctx.model.layers_decoder.size(), size_t(recipe.n_text_layer));
    EXPECT_EQ(ctx.model.layers_decoder[0].cross_attn_v_b,
              ctx.model.tensors.at("decoder.blocks.0.cross_attn.value.bias"));
    EXPECT_EQ(ctx.model.layers_encoder[0].mlp_1_w, ctx.model.tensors.at("encoder.blocks.0.mlp.2.weight"));

    // Every weight buffer must carry the weights usage.
    for (tevo_backend_buffer_t buf : ctx.model.buffers) {
        EXPECT_EQ(tevo_backend_buffer_get_usage(buf), TEVO_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
}

// Runs all four combinations of F32 or F16 weights and file or memory source, each from a fresh
// log.
TEST_F(ModelLoad, GeneratedModelsLoadWithTheirWeightsFromFileAndMemory) {
    for (int32_t ftype : {0, 1}) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string("ftype ") + std::to_string(ftype) + (from_file ? " file" : " memory"));
            kestu_model_recipe recipe = small_recipe(ftype);
            recipe.n_audio_layer    = 2; // layers must land in their own slots
            recipe.n_text_layer     = 2;
            lines.clear();

            kestu_context * ctx = nullptr;
            if (from_file) {
                // The process id keeps parallel runs from writing to the same temporary file.
                const std::string path = testing::TempDir() + "model-load-" + std::to_string(getpid()) + ".bin";
                ASSERT_TRUE(kestu_write_model_file(recipe, path));
                ctx = kestu_init_from_file_with_params_no_state(path.c_str(), kestu_context_default_params());
                // Removed straight after the load, before any assertion can return early, so no
                // file is left behind. path_model must still hold the path afterwards.
                std::remove(path.c_str());
                if (ctx) {
                    EXPECT_EQ(ctx->path_model, path);
                }
            } else {
                std::vector<uint8_t> bytes = kestu_write_model(recipe);
                ctx = load(bytes);
            }
            // On failure the message carries the whole captured log.
            ASSERT_NE(ctx, nullptr) << all_lines();
            expect_matches_recipe(*ctx, recipe);
            // The _no_state loader leaves the state unset.
            EXPECT_EQ(ctx->state, nullptr);
            // Spot checks of the info lines the loader prints. The "extra tokens" line counts the
            // ids the loader generates beyond the written texts.
            EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: n_audio_state = 64\n"));
            EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: type          = 0 (unknown)\n"));
            EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: adding 1608 extra tokens\n"));
            EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: n_langs       = 99\n"));
            // The empty substring matches any error line, so this asserts that the load logged no
            // error.
            EXPECT_FALSE(logged(TEVO_LOG_LEVEL_ERROR, "")) << all_lines();
            kestu_free(ctx);
        }
    }
}

// Loads the two shipped models from disk and compares their hyper-parameters, special token ids
// and texts, and tensor count with fixed values.
TEST_F(ModelLoad, ShippedModelsLoadAndReportTheirHyperParameters) {
    for (const char * file : {"digits-tiny-f16.bin", "digits-tiny-f32.bin"}) {
        SCOPED_TRACE(file);
        // Which of the two files this pass loads is told from its name.
        const bool f16 = std::strstr(file, "f16") != nullptr;
        lines.clear();
        const std::string path = models_dir() + file;
        kestu_context * ctx = kestu_init_from_file_with_params_no_state(path.c_str(), kestu_context_default_params());
        ASSERT_NE(ctx, nullptr) << all_lines();

        const kestu_hparams & hp = ctx->model.hparams;
        EXPECT_EQ(hp.n_vocab, 51864);
        EXPECT_EQ(hp.n_audio_ctx, 1500);
        EXPECT_EQ(hp.n_audio_state, 128);
        EXPECT_EQ(hp.n_audio_head, 4);
        EXPECT_EQ(hp.n_audio_layer, 2);
        EXPECT_EQ(hp.n_text_ctx, 448);
        EXPECT_EQ(hp.n_text_state, 128);
        EXPECT_EQ(hp.n_text_head, 4);
        EXPECT_EQ(hp.n_text_layer, 2);
        EXPECT_EQ(hp.n_mels, 80);
        EXPECT_EQ(hp.ftype, f16 ? 1 : 0);
        EXPECT_EQ(ctx->wtype, f16 ? TEVO_TYPE_F16 : TEVO_TYPE_F32);
        EXPECT_EQ(ctx->model.filters.n_mel, 80);
        EXPECT_EQ(ctx->model.filters.n_fft, 201);
        EXPECT_EQ(ctx->model.filters.data.size(), 80u * 201u);

        const kestu_vocab & v = ctx->vocab;
        EXPECT_EQ(v.id_to_token.size(), 51864u);
        EXPECT_EQ(v.token_eot, 50256);
        EXPECT_EQ(v.token_sot, 50257);
        EXPECT_EQ(v.token_not, 50362);
        EXPECT_EQ(v.token_beg, 50363);
        EXPECT_EQ(v.id_to_token.at(50256), "[_EOT_]");
        EXPECT_EQ(v.id_to_token.at(50363), "[_BEG_]");
        EXPECT_EQ(v.id_to_token.at(51863), "[_TT_1500]");
        EXPECT_TRUE(v.token_to_id.count(" zero"));
        EXPECT_TRUE(v.token_to_id.count(" "));

        // Every tensor in the map was read from a record, and the public counter reports the same
        // number.
        EXPECT_EQ(ctx->model.n_loaded, int32_t(ctx->model.tensors.size()));
        EXPECT_EQ(kestu_model_n_tensors_loaded(ctx), ctx->model.n_loaded);
        // The total is 11 + 30 + 48 = 89: a fixed 11, then 15 and 24 for each of the two encoder
        // and two decoder layers. The same split gives 50 for the one-layer small model in the
        // missing-record case below.
        EXPECT_EQ(ctx->model.tensors.size(), 11u + 15u * 2 + 24u * 2);
        // One backend buffer for each tensor context.
        EXPECT_EQ(ctx->model.ctxs.size(), ctx->model.buffers.size());
        EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: n_text_layer  = 2\n"));
        EXPECT_FALSE(logged(TEVO_LOG_LEVEL_ERROR, "")) << all_lines();
        // The load time must have been measured.
        EXPECT_GT(ctx->t_load_us, 0);
        kestu_free(ctx);
    }
}

// --- broken files ------------------------------------------------------------

struct broken_case {
    // Shown in SCOPED_TRACE so a failure names the case.
    const char * name;
    // edits the bytes of the small F16 model (layout gives the offsets)
    std::function<void(std::vector<uint8_t> &, const kestu_writer_layout &)> edit;
    // Matched as a substring of some error line, so it may be only part of that line.
    const char * message; // part of an error line
};

// The magic takes bytes 0 to 3, and each hyper-parameter is one i32 after it. Index 10 (ftype) is
// at 4 + 40 = 44.
size_t hp_offset(int index) {
    return 4 + 4 * size_t(index); // n_vocab is 0, ftype 10
}

void put_hp(std::vector<uint8_t> & b, int index, int32_t v) {
    kestu_writer_put_i32(b, hp_offset(index), v);
}

// Throws rather than returning null, so an edit naming a record the layout lacks ends the test
// with an exception instead of writing at a bad offset.
const kestu_writer_record_span & rec(const kestu_writer_layout & l, const char * name) {
    const kestu_writer_record_span * r = kestu_writer_find_record(l, name);
    if (!r) {
        throw std::runtime_error(std::string("no record ") + name);
    }
    return *r;
}

// one value of the 80 x 201 filter bank
void put_filter(std::vector<uint8_t> & b, const kestu_writer_layout & l, int band, int bin, float v) {
    // layout.filters points at the bank's two i32 counts (bands, then bins), so the weights start
    // 8 bytes later, row-major by band. Band 37, bin 120 lands at filters + 8 + 4 * (37 * 201 +
    // 120) = filters + 30236.
    std::memcpy(b.data() + l.filters + 8 + 4 * (size_t(band) * 201 + size_t(bin)), &v, sizeof(v));
}

// band of the 80 x 201 filter bank: the given weights from bin 0, zeros after
void put_band(std::vector<uint8_t> & b, const kestu_writer_layout & l, int band, std::vector<float> w) {
    // resize pads a short list with zeros and cuts a longer one, so exactly one full band of 201
    // floats is copied.
    w.resize(201, 0.0f);
    std::memcpy(b.data() + l.filters + 8 + 4 * size_t(band) * 201, w.data(), 4 * w.size());
}

// every value of the filter bank
void fill_filters(std::vector<uint8_t> & b, const kestu_writer_layout & l, float v) {
    // Writes all 80 bands, the band count of the small recipe.
    for (int band = 0; band < 80; ++band) {
        put_band(b, l, band, std::vector<float>(201, v));
    }
}

// the text of vocabulary entry id, replaced (offsets past the vocabulary move)
void put_token(std::vector<uint8_t> & b, const kestu_writer_layout & l, int id, const std::string & text) {
    // The vocabulary starts with its entry count; each entry is an i32 length and that many bytes.
    // The loop skips id entries to reach the one to replace. Erasing the old text and inserting
    // the new one allows any length, and only then is the length field rewritten. Layout offsets
    // before the vocabulary, such as filters, stay valid.
    size_t at = l.vocab + 4;
    for (int i = 0; i < id; ++i) {
        at += 4 + size_t(kestu_writer_get_i32(b, at));
    }
    const size_t len = size_t(kestu_writer_get_i32(b, at));
    b.erase(b.begin() + long(at + 4), b.begin() + long(at + 4 + len));
    b.insert(b.begin() + long(at + 4), text.begin(), text.end());
    kestu_writer_put_i32(b, at, int32_t(text.size()));
}

// Truncation: the loader must report an unexpected end wherever the cut falls.
void cut(std::vector<uint8_t> & b, size_t size) {
    b.resize(size);
}

// Removes the record's bytes from its header through its data, [begin, end).
void erase_record(std::vector<uint8_t> & b, const kestu_writer_record_span & r) {
    b.erase(b.begin() + long(r.begin), b.begin() + long(r.end));
}

// The copy goes straight after the original, so both sit side by side, and the bytes are copied
// before the insert changes the vector.
void duplicate_record(std::vector<uint8_t> & b, const kestu_writer_record_span & r) {
    std::vector<uint8_t> copy(b.begin() + long(r.begin), b.begin() + long(r.end));
    b.insert(b.begin() + long(r.end), copy.begin(), copy.end());
}

// Tensors whose records the broken cases edit; the comments give each one's type and extents.
const char * const BIAS = "encoder.ln_post.bias";      // F32 [64]
const char * const PE   = "encoder.positional_embedding"; // F32 [64, 1500]
const char * const QW   = "decoder.blocks.0.attn.query.weight"; // F16 [64, 64]

// Non-finite values for the filter bank checks.
const float NAN_F = std::numeric_limits<float>::quiet_NaN();
const float INF_F = std::numeric_limits<float>::infinity();

std::vector<broken_case> broken_cases() {
    using B = std::vector<uint8_t>;
    using L = kestu_writer_layout;
    // Each edit is applied to a fresh copy of the small F16 model, in file order: magic,
    // hyper-parameters, filter bank, vocabulary, then the tensor records. A record header holds
    // n_dims at +0, the name length at +4 and ttype at +8, with the extents from +12, and the name
    // ends just before data_begin.
    return {
        {"bad magic", [](B & b, const L &) { kestu_writer_put_i32(b, 0, 0x12345678); }, "invalid model data (bad magic)"},
        {"empty image", [](B & b, const L &) { b.clear(); }, "invalid model data (bad magic)"},
        {"cut in magic", [](B & b, const L &) { cut(b, 3); }, "invalid model data (bad magic)"},
        {"ftype 5", [](B & b, const L &) { put_hp(b, 10, 5); }, "invalid model (bad ftype value 5)"},
        {"ftype -1", [](B & b, const L &) { put_hp(b, 10, -1); }, "invalid model (bad ftype value -1)"},
        {"ftype 29", [](B & b, const L &) { put_hp(b, 10, 29); }, "invalid model (bad ftype value 29)"},
        {"ftype 1004", [](B & b, const L &) { put_hp(b, 10, 1004); }, "invalid model (bad ftype value 4)"},
        {"ftype of another weight type", [](B & b, const L &) { put_hp(b, 10, 0); },
         "tensor 'encoder.conv1.weight' has wrong type in model file: got f16, expected f32"},
        {"cut in hyper-parameters", [](B & b, const L &) { cut(b, 20); },
         "unexpected end of model file in the hyper-parameters"},
        {"n_vocab 0", [](B & b, const L &) { put_hp(b, 0, 0); }, "invalid n_vocab 0 in model file"},
        {"n_audio_ctx -1", [](B & b, const L &) { put_hp(b, 1, -1); }, "invalid n_audio_ctx -1 in model file"},
        {"n_audio_layer 0", [](B & b, const L &) { put_hp(b, 4, 0); }, "invalid n_audio_layer 0 in model file"},
        {"n_text_head -3", [](B & b, const L &) { put_hp(b, 7, -3); }, "invalid n_text_head -3 in model file"},
        {"n_text_layer 0", [](B & b, const L &) { put_hp(b, 8, 0); }, "invalid n_text_layer 0 in model file"},
        // more layers than a state's graphs hold (found by fuzzing: the
        // scheduler aborted on an encoder of 96 layers)
        {"n_audio_layer 49", [](B & b, const L &) { put_hp(b, 4, 49); },
         "invalid n_audio_layer 49 in model file (expected at most 48)"},
        {"n_text_layer 49", [](B & b, const L &) { put_hp(b, 8, 49); },
         "invalid n_text_layer 49 in model file (expected at most 48)"},
        {"n_mels 0", [](B & b, const L &) { put_hp(b, 9, 0); }, "invalid n_mels 0 in model file"},
        {"n_vocab below the special tokens", [](B & b, const L &) { put_hp(b, 0, 50363); },
         "n_vocab 50363 is too small for the special tokens (expected >= 50364)"},
        {"widths differ", [](B & b, const L &) { put_hp(b, 6, 128); },
         "encoder and decoder widths differ: n_audio_state 64, n_text_state 128"},
        {"head counts differ", [](B & b, const L &) { put_hp(b, 7, 4); },
         "encoder and decoder head counts differ: n_audio_head 2, n_text_head 4"},
        {"width not a multiple of heads", [](B & b, const L &) { put_hp(b, 3, 3); put_hp(b, 7, 3); },
         "width 64 is not a multiple of the head count 3"},
        {"width not a multiple of the block size", [](B & b, const L &) {
             // Width 48 on both sides with ftype 2: 48 = 32 + 16 is not a multiple of the 32-wide
             // blocks. With 2 heads, 48 / 2 = 24, so the head check passes and only the block
             // check fails.
             for (int i : {2, 6}) put_hp(b, i, 48);
             put_hp(b, 10, 2); },
         "width 48 is not a multiple of the block size 32 of q4_0 weights"},
        {"n_audio_ctx overflows", [](B & b, const L &) { put_hp(b, 1, 1 << 30); },
         "hyper-parameters too large: the size of the encoder positional embedding overflows"},
        {"n_vocab overflows", [](B & b, const L &) { put_hp(b, 0, INT32_MAX); },
         "hyper-parameters too large: the size of the token embedding overflows"},
        {"self-attention cache overflows",
         [](B & b, const L &) {
             // Widths 4096, a text context of 2048 and 48 decoder layers. Each value passes its
             // own check, since 48 is the layer limit, so only the size of the combined cache can
             // trigger the refusal.
             for (int i : {2, 6}) put_hp(b, i, 4096);
             put_hp(b, 5, 2048);
             put_hp(b, 8, 48);
         },
         "hyper-parameters too large: the size of the self-attention cache overflows"},
        {"n_audio_layer far too large", [](B & b, const L &) { put_hp(b, 4, 100000000); },
         "invalid n_audio_layer 100000000 in model file (expected at most 48)"},
        {"widths overflow", [](B & b, const L &) { for (int i : {2, 6}) put_hp(b, i, 1 << 29); },
         "hyper-parameters too large: the size of 4 x n_audio_state overflows"},
        {"filter bands above n_mels", [](B & b, const L & l) { kestu_writer_put_i32(b, l.filters, 81); },
         "mel filter bank has 81 bands, expected 80"},
        {"filter bands below n_mels", [](B & b, const L & l) { kestu_writer_put_i32(b, l.filters, 40); },
         "mel filter bank has 40 bands, expected 80"},
        {"filter bins above 201", [](B & b, const L & l) { kestu_writer_put_i32(b, l.filters + 4, 202); },
         "mel filter bank has 202 frequency bins, expected 1 to 201"},
        {"filter bins 0", [](B & b, const L & l) { kestu_writer_put_i32(b, l.filters + 4, 0); },
         "mel filter bank has 0 frequency bins, expected 1 to 201"},
        {"cut in filter counts", [](B & b, const L & l) { cut(b, l.filters + 6); },
         "unexpected end of model file in the mel filter bank"},
        {"cut in filter data", [](B & b, const L & l) { cut(b, l.filters + 8 + 1000); },
         "unexpected end of model file in the mel filter bank"},
        // a non-finite weight would make every spectrogram non-finite
        {"filter value NaN", [](B & b, const L & l) { put_filter(b, l, 0, 0, NAN_F); },
         "mel filter bank has a non-finite value nan at band 0, bin 0"},
        {"filter value +inf", [](B & b, const L & l) { put_filter(b, l, 37, 120, INF_F); },
         "mel filter bank has a non-finite value inf at band 37, bin 120"},
        {"filter value -inf", [](B & b, const L & l) { put_filter(b, l, 79, 200, -INF_F); },
         "mel filter bank has a non-finite value -inf at band 79, bin 200"},
        {"filter value negative", [](B & b, const L & l) { put_filter(b, l, 10, 50, -0.001f); },
         "mel filter bank has a negative value -0.001 at band 10, bin 50"},
        // every spectrogram would be flat, whatever the audio
        {"filter bank all negative", [](B & b, const L & l) { fill_filters(b, l, -0.01f); },
         "mel filter bank has a negative value -0.01 at band 0, bin 0"},
        {"filter bank all zero", [](B & b, const L & l) { fill_filters(b, l, 0.0f); },
         "mel filter bank has no positive value"},
        {"filter bank all negative zero", [](B & b, const L & l) { fill_filters(b, l, -0.0f); },
         "mel filter bank has no positive value"},
        {"vocabulary above n_vocab", [](B & b, const L & l) { kestu_writer_put_i32(b, l.vocab, 51865); },
         "vocabulary has 51865 entries, expected 0 to n_vocab (51864)"},
        {"vocabulary count negative", [](B & b, const L & l) { kestu_writer_put_i32(b, l.vocab, -1); },
         "vocabulary has -1 entries, expected 0 to n_vocab (51864)"},
        {"token text absurdly long", [](B & b, const L & l) { kestu_writer_put_i32(b, l.vocab + 4, -2); },
         "token 0 is 4294967294 bytes long"},
        {"cut at the vocabulary count", [](B & b, const L & l) { cut(b, l.vocab + 2); },
         "unexpected end of model file in the vocabulary"},
        {"cut in a token length", [](B & b, const L & l) { cut(b, l.vocab + 4 + 2); },
         "unexpected end of model file in the vocabulary"},
        {"cut in the vocabulary texts", [](B & b, const L & l) { cut(b, (l.vocab + l.tensors) / 2); },
         "unexpected end of model file in the vocabulary"},
        {"invalid n_dims", [](B & b, const L & l) { kestu_writer_put_i32(b, rec(l, BIAS).begin, 5); },
         "invalid n_dims 5 in model file (expected 0 <= n_dims <= 4)"},
        {"invalid ttype", [](B & b, const L & l) { kestu_writer_put_i32(b, rec(l, BIAS).begin + 8, 43); },
         "invalid ttype 43 in model file (expected 0 <= ttype < 43)"},
        {"negative name length", [](B & b, const L & l) { kestu_writer_put_i32(b, rec(l, BIAS).begin + 4, -1); },
         "invalid tensor name length -1 in model file"},
        {"unknown tensor name", [](B & b, const L & l) { b[rec(l, BIAS).data_begin - 1] = 'X'; },
         "unknown tensor 'encoder.ln_post.biaX' in model file"},
        {"wrong shape", [](B & b, const L & l) {
             // Swaps the two extents of the positional embedding, so the element count stays 64 x
             // 1500 and only the shape check can fail.
             kestu_writer_put_i32(b, rec(l, PE).begin + 12, 1500);
             kestu_writer_put_i32(b, rec(l, PE).begin + 16, 64); },
         "tensor 'encoder.positional_embedding' has wrong shape in model file: got [1500, 64, 1], expected [64, 1500, 1]"},
        {"wrong element count", [](B & b, const L & l) { kestu_writer_put_i32(b, rec(l, BIAS).begin + 12, 65); },
         "tensor 'encoder.ln_post.bias' has wrong size in model file"},
        {"wrong element count shape line", [](B & b, const L & l) { kestu_writer_put_i32(b, rec(l, BIAS).begin + 12, 65); },
         "shape: [65, 1, 1], expected: [64, 1, 1]"},
        {"negative extent", [](B & b, const L & l) { kestu_writer_put_i32(b, rec(l, BIAS).begin + 12, -64); },
         "tensor 'encoder.ln_post.bias' has wrong size in model file"},
        {"same-size data of another type", [](B & b, const L & l) {
             // I32 has the 4-byte element of F32, so the data length still fits and the type check
             // is what refuses it.
             kestu_writer_put_i32(b, rec(l, BIAS).begin + 8, TEVO_TYPE_I32); },
         "tensor 'encoder.ln_post.bias' has wrong type in model file: got i32, expected f32"},
        {"F32 data for an F16 tensor", [](B & b, const L & l) {
             // Declaring an F16 weight as F32: the type check must report the mismatch by the
             // declared types.
             kestu_writer_put_i32(b, rec(l, QW).begin + 8, TEVO_TYPE_F32); },
         "tensor 'decoder.blocks.0.attn.query.weight' has wrong type in model file: got f32, expected f16"},
        {"duplicated record", [](B & b, const L & l) { duplicate_record(b, rec(l, BIAS)); },
         "tensor 'encoder.ln_post.bias' appears more than once in model file"},
        {"missing record", [](B & b, const L & l) { erase_record(b, rec(l, QW)); },
         "ERROR not all tensors loaded from model file - expected 50, got 49"},
        {"missing record named", [](B & b, const L & l) { erase_record(b, rec(l, QW)); },
         "tensor 'decoder.blocks.0.attn.query.weight' is missing from model file"},
        {"one record repeated in place of another", [](B & b, const L & l) {
             // The copy is taken before the erase, because erasing the query record shifts every
             // later offset, the key record's included.
             const kestu_writer_record_span & keep = rec(l, "decoder.blocks.0.attn.key.weight");
             std::vector<uint8_t> copy(b.begin() + long(keep.begin), b.begin() + long(keep.end));
             const kestu_writer_record_span & gone = rec(l, QW); // same size, precedes it
             b.erase(b.begin() + long(gone.begin), b.begin() + long(gone.end));
             // The key record goes on after the last record, so the file keeps its size and the
             // key tensor is met twice. The duplicate, not the missing query, is what the loader
             // reports.
             b.insert(b.end(), copy.begin(), copy.end()); },
         "tensor 'decoder.blocks.0.attn.key.weight' appears more than once in model file"},
        {"cut in a record header", [](B & b, const L & l) { cut(b, rec(l, BIAS).begin + 6); },
         "unexpected end of model file in a tensor record header"},
        {"cut in extents", [](B & b, const L & l) { cut(b, rec(l, PE).begin + 14); },
         "unexpected end of model file in a tensor record header"},
        {"cut in a name", [](B & b, const L & l) { cut(b, rec(l, BIAS).data_begin - 3); },
         "unexpected end of model file in a tensor name"},
        {"cut in tensor data", [](B & b, const L & l) { cut(b, rec(l, PE).data_begin + 1000); },
         "unexpected end of model file in the data of tensor 'encoder.positional_embedding'"},
        {"cut in the last tensor's data", [](B & b, const L &) { cut(b, b.size() - 1); },
         "unexpected end of model file in the data of tensor 'decoder.blocks.0.cross_attn.out.bias'"},
        {"cut between records", [](B & b, const L & l) { cut(b, rec(l, QW).begin); },
         "ERROR not all tensors loaded from model file"},
    };
}

// All cases edit copies of one generated F16 model, each load starts from an empty log, and each
// must fail with its own message and the generic failure line.
TEST_F(ModelLoad, BrokenFilesAreRefusedWithTheirMessage) {
    kestu_writer_layout        layout;
    const std::vector<uint8_t> good = kestu_write_model(small_recipe(1), &layout);

    for (const broken_case & c : broken_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.edit(bytes, layout);
        lines.clear();

        kestu_context * ctx = load(bytes);
        EXPECT_EQ(ctx, nullptr);
        // Called even when the context is null, so a load that wrongly succeeds is still freed.
        kestu_free(ctx);
        EXPECT_TRUE(logged(TEVO_LOG_LEVEL_ERROR, c.message)) << all_lines();
        EXPECT_TRUE(logged(TEVO_LOG_LEVEL_ERROR, "kestu_init_with_params_no_state: failed to load model\n"));
        // An error line naming an exception counts as a failure: every refusal must be logged with
        // its own message.
        EXPECT_FALSE(logged(TEVO_LOG_LEVEL_ERROR, "exception")) << all_lines();
    }
}

// Triangles of peak 1 on the Slaney mel scale from 0 to 8 kHz over bins of
// 40 Hz, as filter banks are built when no normalisation is asked for:
// weights in [0, 1], band sums from about 0.9 to 7.
std::vector<float> peak_one_bank(int n_mel) {
    // Slaney mel: linear at 3/200 mel per Hz up to 1 kHz (15 mel), then logarithmic with 27 mel
    // per factor of 6.4. hz is the inverse of mel.
    auto mel = [](double hz) { return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4); };
    auto hz  = [](double m) { return m < 15 ? m * 200 / 3 : 1000 * std::exp((m - 15) * std::log(6.4) / 27); };
    std::vector<float> bank(size_t(n_mel) * 201);
    for (int j = 0; j < n_mel; ++j) {
        // Band j spans points j, j+1 and j+2 of n_mel + 2 points equally spaced from 0 to
        // mel(8000), about 45.25 mel. With 80 bands the step is about 0.559 mel, so band 0 has lo
        // 0 Hz, mid about 37.2 Hz and hi about 74.5 Hz.
        const double lo = hz(mel(8000) * j / (n_mel + 1)), mid = hz(mel(8000) * (j + 1) / (n_mel + 1)),
                     hi = hz(mel(8000) * (j + 2) / (n_mel + 1));
        for (int k = 0; k < 201; ++k) {
            // Bin k is at 40k Hz, so the 201 bins cover 0 to 8 kHz.
            const double f = 40.0 * k;
            // The smaller of the rising and falling slope gives the triangle. In band 0, bin 1 at
            // 40 Hz gets min(40 / 37.2, 34.5 / 37.2), which is about 0.93, and bin 2 at 80 Hz lies
            // past hi and is clipped to 0. That band sums to about 0.93.
            const double w = std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid));
            bank[size_t(j) * 201 + size_t(k)] = float(std::max(0.0, w));
        }
    }
    return bank;
}

// Edits near the refused ones that leave a sound model: it loads with the
// bank as written, and a token's text, NUL bytes and all, in both maps; the
// text leaves the library without its NUL bytes.
TEST_F(ModelLoad, SoundFilterBanksAndTextsLoad) {
    using B = std::vector<uint8_t>;
    using L = kestu_writer_layout;
    // id -1 means the case checks only the bank. text is the stored text, and c_text is what the C
    // string accessor returns.
    const struct {
        const char *                        name;
        std::function<void(B &, const L &)> edit;
        int                                 id = -1; // a token whose text is checked
        std::string                         text;
        std::string                         c_text; // as kestu_token_to_str gives it
    } cases[] = {
        {"as written", [](B &, const L &) {}, 0, std::string(1, '\0'), ""},
        // as the shipped models hold
        {"a weight of negative zero", [](B & b, const L & l) { put_filter(b, l, 0, 0, -0.0f); }},
        {"a band of weights 1/4", [](B & b, const L & l) { put_band(b, l, 5, {0.25f, 0.25f, 0.0625f}); }},
        {"a band of weights 1", [](B & b, const L & l) { put_band(b, l, 5, std::vector<float>(201, 1.0f)); }},
        {"a band without weight", [](B & b, const L & l) { put_band(b, l, 7, {}); }},
        {"a weight of 3e38", [](B & b, const L & l) { put_filter(b, l, 37, 120, 3.0e38f); }},
        {"a bank of peak-1 triangles",
         [](B & b, const L & l) {
             const std::vector<float> bank = peak_one_bank(80);
             std::memcpy(b.data() + l.filters + 8, bank.data(), 4 * bank.size());
         }},
        {"a token of bytes 1 and 255", [](B & b, const L & l) { put_token(b, l, 300, "\x01\xff"); }, 300,
         "\x01\xff", "\x01\xff"},
        {"a NUL inside a token", [](B & b, const L & l) { put_token(b, l, 300, std::string(" o\0n", 4)); }, 300,
         std::string(" o\0n", 4), " on"},
        {"NULs around a token", [](B & b, const L & l) { put_token(b, l, 300, std::string("\0x\0\0", 4)); }, 300,
         std::string("\0x\0\0", 4), "x"},
        {"a NUL ending the last token", [](B & b, const L & l) { put_token(b, l, 50255, std::string("x\0", 2)); },
         50255, std::string("x\0", 2), "x"},
    };

    kestu_writer_layout        layout;
    const std::vector<uint8_t> good = kestu_write_model(small_recipe(1), &layout);
    // Every case edits a fresh copy of one generated F16 model.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.edit(bytes, layout);
        lines.clear();

        kestu_context * ctx = load(bytes);
        ASSERT_NE(ctx, nullptr) << all_lines();
        // The expected bank is read back from the edited bytes and compared with memcmp. Bit
        // patterns must match, so a stored -0.0 must stay -0.0, which == with 0.0 would not tell
        // apart.
        std::vector<float> bank(80 * 201);
        std::memcpy(bank.data(), bytes.data() + layout.filters + 8, 4 * bank.size());
        EXPECT_EQ(std::memcmp(ctx->model.filters.data.data(), bank.data(), 4 * bank.size()), 0);
        // The edited token must appear in both maps with its NUL bytes, while the C string leaves
        // them out.
        if (c.id >= 0) {
            EXPECT_EQ(ctx->vocab.id_to_token.at(c.id), c.text);
            EXPECT_EQ(ctx->vocab.token_to_id.at(c.text), c.id);
            EXPECT_EQ(std::string(kestu_token_to_str(ctx, c.id)), c.c_text);
        }
        EXPECT_FALSE(logged(TEVO_LOG_LEVEL_ERROR, "")) << all_lines();
        kestu_free(ctx);
    }
}

// A bank of peak-1 triangles, whose bands sum far past what area-normalised
// banks do, loads, and the model transcribes with it, loud audio included:
// a tone whose bin's power is near the largest float.
TEST_F(ModelLoad, APeakOneBankLoadsAndTranscribes) {
    // Builds an F16 model with a bank of peak-1 triangles, loads it with a state, and transcribes
    // a loud and a quiet tone with it.
    kestu_model_recipe recipe = small_recipe(1);
    recipe.n_text_ctx         = 64;
    recipe.filters            = peak_one_bank(80);
    double max_sum            = 0.0;
    // Every weight is checked to lie in [0, 1], and the largest band sum must exceed 2.
    for (int j = 0; j < 80; ++j) {
        double sum = 0.0;
        for (int k = 0; k < 201; ++k) {
            const float w = recipe.filters[size_t(j) * 201 + size_t(k)];
            ASSERT_TRUE(w >= 0.0f && w <= 1.0f);
            sum += w;
        }
        max_sum = std::max(max_sum, sum);
    }
    EXPECT_GT(max_sum, 2.0);

    std::vector<uint8_t> bytes  = kestu_write_model(recipe);
    kestu_context_params params = kestu_context_default_params();
    // CPU backend only.
    params.use_gpu              = false;
    // This loader creates a state as well, which kestu_full below uses.
    kestu_context * ctx         = kestu_init_from_buffer_with_params(bytes.data(), bytes.size(), params);
    ASSERT_NE(ctx, nullptr) << all_lines();
    // The bank must arrive exactly as written.
    EXPECT_EQ(ctx->model.filters.data, recipe.filters);

    // a 4 kHz tone (bin 100) at the amplitudes of speech and at 1.7e17,
    // where the bin's power is 2.9e38
    for (const double amplitude : {0.3, 1.7e17}) {
        SCOPED_TRACE(amplitude);
        std::vector<float> tone(16000);
        // At 16000 samples per second a 4000 Hz sine advances a quarter turn per sample; at 40 Hz
        // per bin it falls in bin 100. 16000 samples make one second of audio.
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = float(amplitude * std::sin(2 * 3.14159265358979323846 * 4000.0 * double(i) / 16000.0));
        }
        kestu_full_params p = kestu_full_default_params(KESTU_SAMPLING_GREEDY);
        p.n_threads         = 2;
        // Success is only that kestu_full returns 0 at both amplitudes.
        EXPECT_EQ(kestu_full(ctx, p, tone.data(), int(tone.size())), 0) << all_lines();
    }
    kestu_free(ctx);
}

// Vocabularies converted from byte-level ones, whose first 256 texts are the
// single bytes with the byte 0 at id 188, load at every vocabulary size and
// band count such models have, and their models transcribe. A NUL token in
// the middle of a text (forced at the second step, "b" at the third) cuts
// nothing: the segment's text is its text tokens' texts without the NUL
// bytes.
TEST_F(ModelLoad, ByteLevelVocabulariesLoadAndTranscribe) {
    // One shared byte-level text list serves all six pairs of vocabulary size and band count.
    const std::vector<std::string> bytes_first = kestu_writer_byte_level_texts();
    for (const int32_t n_vocab : {51864, 51865, 51866}) {
        for (const int32_t n_mels : {80, 128}) {
            SCOPED_TRACE(std::to_string(n_vocab) + " entries, " + std::to_string(n_mels) + " bands");
            kestu_model_recipe recipe = small_recipe(1);
            recipe.n_vocab            = n_vocab;
            recipe.n_mels             = n_mels;
            // Widths 32 and short contexts keep each of the six models small.
            recipe.n_audio_state = recipe.n_text_state = 32;
            recipe.n_audio_ctx                         = 64;
            recipe.n_text_ctx                          = 32;
            recipe.vocab                               = bytes_first;
            // Pads with "<tN>" texts up to exactly n_vocab written entries.
            while (recipe.vocab.size() < size_t(n_vocab)) {
                recipe.vocab.push_back("<t" + std::to_string(recipe.vocab.size()) + ">");
            }
            std::vector<uint8_t> bytes  = kestu_write_model(recipe);
            kestu_context_params params = kestu_context_default_params();
            params.use_gpu              = false;
            lines.clear();
            kestu_context * ctx = kestu_init_from_buffer_with_params(bytes.data(), bytes.size(), params);
            ASSERT_NE(ctx, nullptr) << all_lines();
            EXPECT_FALSE(logged(TEVO_LOG_LEVEL_ERROR, "")) << all_lines();

            // The byte 0 text must be in both maps, the single space must be at id 220, and the C
            // string for id 188 must be empty.
            const std::string nul(1, '\0');
            EXPECT_EQ(ctx->vocab.id_to_token.at(188), nul);
            EXPECT_EQ(ctx->vocab.token_to_id.at(nul), 188);
            EXPECT_EQ(ctx->vocab.token_to_id.at(" "), 220);
            EXPECT_STREQ(kestu_token_to_str(ctx, 188), "");
            EXPECT_EQ(ctx->vocab.id_to_token.size(), size_t(n_vocab));

            kestu_full_params p   = kestu_full_default_params(KESTU_SAMPLING_GREEDY);
            p.n_threads           = 2;
            p.language            = "en";
            p.no_timestamps       = true;
            // A captureless lambda, so it converts to the plain function pointer the parameter
            // takes. A logit of 1e30 makes greedy sampling pick that id: 188 when the callback
            // reports 1 token, and 65 when it reports 2.
            p.on_logits           = [](kestu_context *, kestu_state *, const kestu_token_data *, int n_tokens,
                             float * logits, void *) {
                if (n_tokens == 1) {
                    logits[188] = 1e30f; // the NUL
                } else if (n_tokens == 2) {
                    logits[65] = 1e30f; // "b"
                }
            };
            std::vector<float> audio(16000);
            for (size_t i = 0; i < audio.size(); ++i) {
                // A sine of amplitude 0.3 at 0.05 radians per sample, one second long.
                audio[i] = 0.3f * float(std::sin(0.05 * double(i)));
            }
            ASSERT_EQ(kestu_full(ctx, p, audio.data(), int(audio.size())), 0) << all_lines();
            std::vector<kestu_token> ids;
            // For each segment the expected text joins the texts of its tokens below token_eot,
            // the text tokens. The segment text must equal it both through the public accessor and
            // in the state's stored result.
            for (int i = 0; i < kestu_full_n_segments(ctx); ++i) {
                std::string expected;
                for (int j = 0; j < kestu_full_n_tokens(ctx, i); ++j) {
                    const kestu_token id = kestu_full_get_token_id(ctx, i, j);
                    ids.push_back(id);
                    if (id < ctx->vocab.token_eot) {
                        expected += kestu_full_get_token_text(ctx, i, j);
                    }
                }
                EXPECT_EQ(std::string(kestu_full_get_segment_text(ctx, i)), expected) << i;
                EXPECT_EQ(ctx->state->result[size_t(i)].text, expected) << i;
            }
            // ids lists every segment's tokens in order, so the forced tokens are at positions 1
            // and 2.
            ASSERT_GE(ids.size(), 3u);
            EXPECT_EQ(ids[1], 188);
            EXPECT_EQ(ids[2], 65);
            // A 'b' in segment 0's text shows the NUL before it cut nothing.
            EXPECT_NE(std::string(kestu_full_get_segment_text(ctx, 0)).find('b'), std::string::npos);
            kestu_free(ctx);
        }
    }
}

// Writes growing prefixes of one F32 model to a real file and loads each prefix from disk.
TEST_F(ModelLoad, BrokenFilesAreRefusedFromAFileToo) {
    // the file stream reports short reads its own way
    kestu_writer_layout        layout;
    const std::vector<uint8_t> good = kestu_write_model(small_recipe(0), &layout);
    const std::string          path = testing::TempDir() + "model-load-cut-" + std::to_string(getpid()) + ".bin";

    // Each cut falls 5 or 100 bytes into a section. records[2] is the record of
    // encoder.conv1.bias, as its message names.
    const std::pair<size_t, const char *> cuts[] = {
        {20, "the hyper-parameters"},
        {layout.filters + 100, "the mel filter bank"},
        {layout.vocab + 100, "the vocabulary"},
        {layout.records[2].begin + 5, "a tensor record header"},
        {layout.records[2].data_begin + 5, "the data of tensor 'encoder.conv1.bias'"},
    };
    for (const auto & [size, what] : cuts) {
        SCOPED_TRACE(what);
        FILE * f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Writes only the first size bytes, so the file ends inside the named section.
        ASSERT_EQ(std::fwrite(good.data(), 1, size, f), size);
        std::fclose(f);
        lines.clear();

        kestu_context * ctx = kestu_init_from_file_with_params_no_state(path.c_str(), kestu_context_default_params());
        EXPECT_EQ(ctx, nullptr);
        kestu_free(ctx);
        EXPECT_TRUE(logged(TEVO_LOG_LEVEL_ERROR, std::string("unexpected end of model file in ") + what))
            << all_lines();
    }
    // One path serves every cut and is removed once at the end.
    std::remove(path.c_str());
}

// --- header counts the file cannot hold ------------------------------------------

// A model header of a few hundred bytes: magic, the eleven hyper-parameters,
// a filter bank of n_mel x n_fft weights of 0.01, the vocabulary count and
// the given texts, then whatever the case appends.
std::vector<uint8_t> small_header(const int32_t (&hp)[11], int32_t n_mel, int32_t n_fft, int32_t n_fft_written,
                                  int32_t n_entries, const std::vector<std::string> & texts) {
    // Each i32 goes through the writer's own encoder, so the bytes are in the same format that
    // kestu_write_model produces.
    std::vector<uint8_t> b;
    auto put = [&b](int32_t v) {
        b.resize(b.size() + 4);
        kestu_writer_put_i32(b, b.size() - 4, v);
    };
    put(int32_t(KESTU_WRITER_MAGIC));
    for (int32_t v : hp) {
        put(v);
    }
    put(n_mel);
    put(n_fft);
    // A negative n_fft_written ends the file right after the two filter counts.
    if (n_fft_written < 0) {
        return b; // the file ends at the filter counts
    }
    const float weight = 0.01f;
    // n_fft_written may differ from the declared n_fft. This writes n_mel x n_fft_written weights.
    for (size_t i = 0; i < size_t(n_mel) * size_t(n_fft_written); ++i) {
        b.insert(b.end(), reinterpret_cast<const uint8_t *>(&weight), reinterpret_cast<const uint8_t *>(&weight) + 4);
    }
    // n_entries may exceed the number of texts given, leaving the vocabulary short of its count.
    put(n_entries);
    for (const std::string & t : texts) {
        put(int32_t(t.size()));
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

void append_record(std::vector<uint8_t> & b, const std::string & name, int32_t ttype,
                   std::initializer_list<int32_t> ne, size_t data_bytes) {
    // The header is three i32 (n_dims, name length, ttype) then one i32 per extent, followed by
    // the name and data_bytes zeros. Two extents make a header of 12 + 8 = 20 bytes.
    const size_t at = b.size();
    b.resize(at + 12 + 4 * ne.size());
    kestu_writer_put_i32(b, at, int32_t(ne.size()));
    kestu_writer_put_i32(b, at + 4, int32_t(name.size()));
    kestu_writer_put_i32(b, at + 8, ttype);
    size_t off = at + 12;
    for (int32_t e : ne) {
        kestu_writer_put_i32(b, off, e);
        off += 4;
    }
    b.insert(b.end(), name.begin(), name.end());
    b.resize(b.size() + data_bytes, 0);
}

// A tiny image whose header claims far more than its bytes hold, with the error it must draw.
struct unholdable_case {
    const char *         name;
    std::vector<uint8_t> bytes;
    const char *         message;
};

std::vector<unholdable_case> unholdable_cases() {
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
    const int32_t huge_vocab[11] = {1 << 24, 8, 8, 1, 1, 8, 8, 1, 1, 1, 1};
    // 700000000 bands of one bin each.
    const int32_t huge_mels[11]  = {51864, 1, 1, 1, 1, 8, 1, 1, 1, 700000000, 1};
    // Widths of 4096 with ftype 2, which the block-size case above ties to q4_0 weights.
    const int32_t wide_q4_0[11]  = {51864, 8, 4096, 1, 1, 8, 4096, 1, 1, 1, 2};

    std::vector<unholdable_case> cases;
    // 16777216 token ids and no written entries: the loader must refuse the missing single space
    // rather than generate the other texts.
    cases.push_back({"2^24 token ids, no vocabulary entries, nothing after",
                     small_header(huge_vocab, 1, 1, 1, 0, {}), "vocabulary has no single-space token"});

    std::vector<uint8_t> cut_record = small_header(huge_vocab, 1, 1, 1, 1, {" "});
    // One entry, a single space, then six bytes, fewer than the 12 bytes of a record header's
    // three counts, so the file ends inside the header.
    cut_record.insert(cut_record.end(), {2, 0, 0, 0, 4, 0});
    cases.push_back({"2^24 token ids, one entry, a record header cut short", cut_record,
                     "unexpected end of model file in a tensor record header"});

    cases.push_back({"7 x 10^8 mel bands of one bin, file ends at the counts",
                     small_header(huge_mels, 700000000, 1, -1, 0, {}),
                     "unexpected end of model file in the mel filter bank"});

    // a q4_0 layer matrix of 4096 x 16384 (38 MB) with 100 bytes of data
    std::vector<uint8_t> short_weight = small_header(wide_q4_0, 1, 1, 1, 1, {" "});
    // Claims a q4_0 layer matrix of 4096 x 16384 but supplies only 100 bytes, so the data must be
    // found short before a buffer of the full size is made.
    append_record(short_weight, "encoder.blocks.0.mlp.0.weight", TEVO_TYPE_Q4_0, {4096, 16384}, 100);
    cases.push_back({"a layer matrix of 38 MB with 100 bytes of data", short_weight,
                     "unexpected end of model file in the data of tensor 'encoder.blocks.0.mlp.0.weight'"});
    return cases;
}

TEST_F(ModelLoad, HeaderCountsTheFileCannotHoldFailAtOnce) {
    // Before any of these built anything, each cost seconds and gigabytes
    // (16 million generated token texts; a 2.8 GB filter bank) or a buffer
    // of the claimed tensor's size; now each fails before building it. The
    // budget turns a regression into an exception instead of a full machine.
    const std::string path = testing::TempDir() + "model-load-unholdable-" + std::to_string(getpid()) + ".bin";
    // Every case is loaded from memory and then from a file, each under a 16 MiB budget and each
    // under 300 bytes on disk.
    for (unholdable_case & c : unholdable_cases()) {
        ASSERT_LT(c.bytes.size(), 300u) << c.name;
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (from_file ? " (file)" : " (memory)"));
            lines.clear();
            // Reserved before the budget is set, so the log vector's own growth for up to 256
            // lines is not charged to the load.
            lines.reserve(256);

            kestu_context * ctx = nullptr;
            if (from_file) {
                // The file is written before the budget starts, so only the load itself is
                // counted.
                FILE * f = std::fopen(path.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), f), c.bytes.size());
                std::fclose(f);
                // 16u << 20 is 16777216 bytes. The budget lives only in this block, so the checks
                // below run with counting off.
                allocation_budget budget(16u << 20);
                ctx = kestu_init_from_file_with_params_no_state(path.c_str(), kestu_context_default_params());
            } else {
                allocation_budget budget(16u << 20);
                ctx = load(c.bytes);
            }
            // The flag outlives the budget, so an overrun is reported even if the load caught the
            // bad_alloc.
            EXPECT_FALSE(new_budget_exceeded) << "the load asked for more than 16 MB";
            EXPECT_EQ(ctx, nullptr);
            kestu_free(ctx);
            // The reason must appear under the loader's prefix, with the generic failure line
            // after it.
            EXPECT_TRUE(logged(TEVO_LOG_LEVEL_ERROR, std::string("kestu_model_load: ") + c.message)) << all_lines();
            EXPECT_TRUE(logged(TEVO_LOG_LEVEL_ERROR, "kestu_init_with_params_no_state: failed to load model\n"));
            EXPECT_FALSE(logged(TEVO_LOG_LEVEL_ERROR, "exception")) << all_lines();
        }
    }
    std::remove(path.c_str());
}

// --- edge cases of the format ---------------------------------------------------

TEST_F(ModelLoad, AFileWithoutTensorRecordsLoadsWithZeroWeights) {
    kestu_writer_layout  layout;
    // Truncates at the start of the tensor records, keeping the header, bank and vocabulary.
    std::vector<uint8_t> bytes = kestu_write_model(small_recipe(1), &layout);
    bytes.resize(layout.tensors);

    kestu_context * ctx = load(bytes);
    ASSERT_NE(ctx, nullptr) << all_lines();
    EXPECT_TRUE(logged(TEVO_LOG_LEVEL_WARN,
                       "kestu_model_load: WARN no tensors loaded from model file - assuming empty model for testing\n"));
    EXPECT_EQ(ctx->model.n_loaded, 0);
    // A count of 0 is the only sign of such a model here; every tensor exists but holds zeros, as
    // the query weight shows.
    EXPECT_EQ(kestu_model_n_tensors_loaded(ctx), 0); // how callers tell such a model
    for (float v : tensor_values(ctx->model.tensors.at(QW))) {
        ASSERT_EQ(v, 0.0f);
    }
    kestu_free(ctx);
}

TEST_F(ModelLoad, TheMostLayersFitEveryGraphOfAState) {
    // 48 layers each side with every decoder layer's alignment heads: state
    // creation builds the largest graph of each kind
    kestu_model_recipe recipe = small_recipe(1);
    // Tiny widths and contexts with 48 layers, the most the hyper-parameter check allows on each
    // side.
    recipe.n_audio_state = recipe.n_text_state = 8;
    recipe.n_audio_head = recipe.n_text_head = 1;
    recipe.n_audio_ctx                     = 64;
    recipe.n_text_ctx                      = 32;
    recipe.n_audio_layer = recipe.n_text_layer = 48;
    kestu_writer_layout  layout;
    std::vector<uint8_t> bytes = kestu_write_model(recipe, &layout);
    bytes.resize(layout.tensors); // zero weights are enough to build graphs

    kestu_context_params params = kestu_context_default_params();
    params.use_gpu              = false;
    // DTW with the top-most preset and 48 heads selects alignment heads from every decoder layer.
    // This loader creates a state, so the graphs are built during init.
    params.flash_attn           = false;
    params.dtw_token_timestamps = true;
    params.dtw_aheads_preset    = KESTU_AHEADS_N_TOP_MOST;
    params.dtw_n_top            = 48;
    kestu_context * ctx         = kestu_init_from_buffer_with_params(bytes.data(), bytes.size(), params);
    ASSERT_NE(ctx, nullptr) << all_lines();
    // A state means every graph was built.
    EXPECT_NE(ctx->state, nullptr);
    kestu_free(ctx);
}

TEST_F(ModelLoad, FileTypeAboveOneThousandCarriesTheQuantizationVersion) {
    kestu_writer_layout  layout;
    std::vector<uint8_t> bytes = kestu_write_model(small_recipe(1), &layout);
    bytes.resize(layout.tensors); // no Q4_0 data to write, so no records
    // 1002 splits into ftype 2 and quantization version 1, as the two log lines below show.
    put_hp(bytes, 10, 1002);

    kestu_context * ctx = load(bytes);
    ASSERT_NE(ctx, nullptr) << all_lines();
    EXPECT_EQ(ctx->model.hparams.ftype, 2);
    EXPECT_EQ(ctx->wtype, TEVO_TYPE_Q4_0);
    // Type by tensor: the layer matrices take wtype (Q4_0), encoder.conv1.weight stays F16, and
    // the bias stays F32.
    EXPECT_EQ(ctx->model.tensors.at(QW)->type, TEVO_TYPE_Q4_0);
    EXPECT_EQ(ctx->model.tensors.at("encoder.conv1.weight")->type, TEVO_TYPE_F16);
    EXPECT_EQ(ctx->model.tensors.at(BIAS)->type, TEVO_TYPE_F32);
    EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: ftype         = 2\n"));
    EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: qntvr         = 1\n"));
    kestu_free(ctx);
}

TEST_F(ModelLoad, MultilingualLargeV3VocabularyAndTypeLine) {
    // 51864 written texts in a 51866 model: the two extra ids are timestamps
    kestu_model_recipe recipe = small_recipe(1);
    // A vocabulary of 51866 ids with 32 encoder layers is the combination the "large v3" type line
    // names.
    recipe.n_vocab          = 51866;
    recipe.n_audio_layer    = 32;
    recipe.vocab            = kestu_writer_default_vocab(51866);
    // Makes sure at least 51864 texts are written, padding with "<tN>" texts. The two remaining
    // ids are then generated by the loader.
    while (recipe.vocab.size() < 51864) {
        recipe.vocab.push_back("<t" + std::to_string(recipe.vocab.size()) + ">");
    }
    kestu_writer_layout  layout;
    std::vector<uint8_t> bytes = kestu_write_model(recipe, &layout);

    kestu_context * ctx = load(bytes);
    ASSERT_NE(ctx, nullptr) << all_lines();
    EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: type          = 5 (large v3)\n"));
    EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: adding 2 extra tokens\n"));
    EXPECT_TRUE(logged(TEVO_LOG_LEVEL_INFO, "kestu_model_load: n_langs       = 100\n"));
    const kestu_vocab & v = ctx->vocab;
    // In this layout every special id sits one above its place in the 51864-id shipped models.
    EXPECT_EQ(v.token_eot, 50257);
    EXPECT_EQ(v.token_sot, 50258);
    EXPECT_EQ(v.token_translate, 50359);
    EXPECT_EQ(v.token_beg, 50365);
    EXPECT_EQ(v.id_to_token.at(51864), "[_TT_1499]");
    EXPECT_EQ(v.id_to_token.at(51865), "[_TT_1500]");
    EXPECT_EQ(v.id_to_token.at(50300), "<t50300>");
    kestu_free(ctx);
}

TEST_F(ModelLoad, GeneratedSpecialAndLanguageTokenTexts) {
    // a multilingual vocabulary section that stops before the special tokens
    kestu_model_recipe recipe = small_recipe(1);
    // 51865 ids is the multilingual size; the texts written stop short of the special tokens, so
    // the loader generates them.
    recipe.n_vocab          = 51865;
    std::vector<uint8_t> bytes = kestu_write_model(recipe);

    kestu_context * ctx = load(bytes);
    ASSERT_NE(ctx, nullptr) << all_lines();
    const kestu_vocab & v = ctx->vocab;
    EXPECT_EQ(v.id_to_token.size(), 51865u);
    // Samples of the generated texts: end, start, the first two and the last language tokens, the
    // task and other specials, and the first and last timestamps. Each must map back to its id
    // through token_to_id.
    const std::pair<int32_t, const char *> expected[] = {
        {50257, "[_EOT_]"},        {50258, "[_SOT_]"},       {50259, "[_LANG_en]"}, {50260, "[_LANG_zh]"},
        {50357, "[_LANG_su]"},     {50358, "[_TRANSLATE_]"}, {50359, "[_TRANSCRIBE_]"}, {50360, "[_SOLM_]"},
        {50361, "[_PREV_]"},       {50362, "[_NOSP_]"},      {50363, "[_NOT_]"},    {50364, "[_BEG_]"},
        {50365, "[_TT_1]"},        {51864, "[_TT_1500]"},
    };
    for (const auto & [id, text] : expected) {
        EXPECT_EQ(v.id_to_token.at(id), text) << id;
        EXPECT_EQ(v.token_to_id.at(text), id) << text;
    }
    kestu_free(ctx);
}

TEST_F(ModelLoad, AVocabularyWithoutTheSingleSpaceIsRefused) {
    kestu_model_recipe recipe = small_recipe(1);
    // Replaces the default texts with 300 "wN" texts, none of them a single space.
    for (int i = 0; i < 300; ++i) {
        recipe.vocab.push_back("w" + std::to_string(i));
    }
    std::vector<uint8_t> bytes = kestu_write_model(recipe);
    kestu_context *      ctx   = load(bytes);
    // A refused load returns null, so there is nothing to free.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(logged(TEVO_LOG_LEVEL_ERROR, "kestu_model_load: vocabulary has no single-space token\n"))
        << all_lines();
}

TEST_F(ModelLoad, WeightsAreTheWrittenOnesAfterOverrides) {
    // a weight set by name arrives unchanged (F16-exact values)
    kestu_model_recipe recipe = small_recipe(1);
    std::vector<float> q(64 * 64);
    for (size_t i = 0; i < q.size(); ++i) {
        // Values are (i mod 17 - 8) / 8, from -1 to 1 in steps of 1/8, all exact in F16. For i =
        // 20 that is (3 - 8) * 0.125 = -0.625.
        q[i] = float(int(i % 17) - 8) * 0.125f;
    }
    // Overrides this one tensor by name; the other tensors keep their generated values.
    recipe.overrides[QW] = q;
    std::vector<uint8_t> bytes = kestu_write_model(recipe);
    kestu_context *      ctx   = load(bytes);
    ASSERT_NE(ctx, nullptr) << all_lines();
    // Exact equality shows the override reached the loaded tensor with no rounding.
    EXPECT_EQ(tensor_values(ctx->model.tensors.at(QW)), q);
    kestu_free(ctx);
}

} // namespace
