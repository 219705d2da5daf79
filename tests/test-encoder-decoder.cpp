// The encoder and decoder graphs and runs against a double-precision
// reference of the same model written here: convolution stem with GELU,
// positional table, pre-norm attention and MLP layers, cross-attention over
// the encoder output, causal self-attention over the cache, final norm and
// logits against the token embedding. Random-weight models from the writer,
// F32 and F16 weights, fused and softmax attention, 1 to 8 threads.
//
// The reference rounds to half exactly where the graphs do by design: the
// convolution patches and kernels, activations entering a product with half
// weights, the GELU table, and the keys, values and queries of attention
// (the caches hold halves). What is left is float arithmetic.
//
// Also: stale cache cells past the window never take part, a fitted window
// after a longer one equals a fresh state, the argument checks of the public
// runs, and language detection over a vocabulary with fewer languages.

#include "kestu-impl.h"
#include "model-writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// reference

double half(double v) {
    // Rounds through float to the nearest half-precision value and widens back, so any value the
    // graphs hold as a half is reproduced bit for bit before double arithmetic resumes.
    return (double) tevo_fp16_to_fp32(tevo_fp32_to_fp16((float) v));
}

// Inputs at or below -10 give exactly 0 and inputs at or above 10 return x unchanged; between them
// the input is rounded to half, the tanh form of GELU is evaluated in double, and the result is
// rounded to half again.
double gelu_ref(double x) {
    if (x <= -10.0) {
        return 0.0;
    }
    if (x >= 10.0) {
        return x;
    }
    const double f = half(x);
    return half(0.5 * f * (1.0 + std::tanh(0.7978845608028654 * (f + 0.044715 * f * f * f))));
}

using Mat = std::vector<double>; // row-major [rows][cols]

// Every writer tensor as floats, keyed by its name; f16 tells linear to round its inputs to half,
// and lookups go through map::at, so a misspelt name throws std::out_of_range instead of returning
// an empty tensor.
struct Weights {
    std::map<std::string, std::vector<float>> by_name;
    bool                                      f16 = false;

    const std::vector<float> & operator()(const std::string & name) const { return by_name.at(name); }
};

// y[t][o] = b[o] + sum_i w[o][i] x[t][i]; w as stored: [in, out], in fastest
Mat linear(const Mat & x, int64_t T, int64_t in, int64_t out, const std::vector<float> & w,
           const std::vector<float> * b, bool half_input) {
    // Output row t holds out values; row o of the weight starts at o * in, so with in = 64 output
    // o = 2 reads w[128 .. 191].
    Mat y((size_t) (T * out));
    std::vector<double> xr((size_t) in);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < in; ++i) {
            const double v = x[(size_t) (t * in + i)];
            // The input row is rounded once, before any output uses it, only when half_input is
            // set, so F32 models multiply exact activations.
            xr[(size_t) i] = half_input ? half(v) : v;
        }
        for (int64_t o = 0; o < out; ++o) {
            const float * wr  = &w[(size_t) (o * in)];
            double        acc = 0;
            for (int64_t i = 0; i < in; ++i) {
                acc += (double) wr[i] * xr[(size_t) i];
            }
            // The bias is added after the whole dot product and is never rounded; a null b adds
            // nothing.
            y[(size_t) (t * out + o)] = acc + (b ? (*b)[(size_t) o] : 0.0);
        }
    }
    return y;
}

Mat linear(const Weights & W, const std::string & name, const Mat & x, int64_t T, int64_t in, int64_t out,
           bool bias = true) {
    // Reads name + ".weight" and, unless bias is false, name + ".bias"; the half rounding of the
    // input follows the model's weight type.
    return linear(x, T, in, out, W(name + ".weight"), bias ? &W(name + ".bias") : nullptr, W.f16);
}

// Normalises each of the T rows of width C on its own, then applies the per-channel weight and
// bias.
Mat layer_norm(const Weights & W, const std::string & name, const Mat & x, int64_t T, int64_t C) {
    const std::vector<float> & w = W(name + ".weight");
    const std::vector<float> & b = W(name + ".bias");
    Mat                        y(x.size());
    for (int64_t t = 0; t < T; ++t) {
        const double * r    = &x[(size_t) (t * C)];
        double         mean = 0, var = 0;
        for (int64_t c = 0; c < C; ++c) {
            mean += r[c];
        }
        mean /= (double) C;
        for (int64_t c = 0; c < C; ++c) {
            var += (r[c] - mean) * (r[c] - mean);
        }
        // The variance divides by C, not C - 1, and 1e-5 is added under the root, so a constant
        // row maps to the bias rather than to a division by zero.
        var /= (double) C;
        const double s = 1.0 / std::sqrt(var + 1e-5);
        for (int64_t c = 0; c < C; ++c) {
            y[(size_t) (t * C + c)] = (r[c] - mean) * s * w[(size_t) c] + b[(size_t) c];
        }
    }
    return y;
}

// x: [IC][L] channel rows; kernel [3, IC, OC] as stored; padding 1
Mat conv1d(const Mat & x, int64_t IC, int64_t L, int64_t OC, int stride, const std::vector<float> & w,
           const std::vector<float> & b) {
    // Kernel 3 with padding 1 gives (L - 1) / stride + 1 outputs: L = 128 yields 128 at stride 1
    // and 64 at stride 2.
    const int64_t OL = (L - 1) / stride + 1;
    // The whole input is rounded to half once; each kernel tap is rounded where it is used and the
    // bias stays unrounded.
    Mat           xh = x;
    for (double & v : xh) {
        v = half(v);
    }
    Mat y((size_t) (OC * OL));
    for (int64_t oc = 0; oc < OC; ++oc) {
        for (int64_t t = 0; t < OL; ++t) {
            double acc = 0;
            for (int64_t ic = 0; ic < IC; ++ic) {
                for (int64_t k = 0; k < 3; ++k) {
                    // Tap k reads input i = t * stride + k - 1; at t = 0, k = 0 that is -1, and
                    // such out-of-range taps are skipped, which is the zero padding.
                    const int64_t i = t * stride + k - 1;
                    if (i < 0 || i >= L) {
                        continue;
                    }
                    // Kernel index (oc * IC + ic) * 3 + k: the tap is fastest, then the input
                    // channel, then the output channel.
                    acc += half(w[(size_t) ((oc * IC + ic) * 3 + k)]) * xh[(size_t) (ic * L + i)];
                }
            }
            y[(size_t) (oc * OL + t)] = acc + b[(size_t) oc];
        }
    }
    return y;
}

// softmax(q k^T * scale) v per head, q: [Tq][C], k, v: [Tk][C]; query t sees
// keys 0 .. visible(t) - 1; probs (optional) receives the weights [H][Tq][Tk]
template <typename Visible>
Mat attention(const Mat & q, const Mat & k, const Mat & v, int64_t Tq, int64_t Tk, int64_t C, int64_t H,
              double scale, Visible visible, Mat * probs = nullptr) {
    // Head h uses channels h * D to h * D + D - 1 of q, k, v and the output; every head shares the
    // same visible count per query.
    const int64_t       D = C / H;
    Mat                 att((size_t) (Tq * C));
    std::vector<double> p((size_t) Tk);
    // Zeroed up front, so keys a query cannot see keep a weight of exactly 0 in probs.
    if (probs) {
        probs->assign((size_t) (H * Tq * Tk), 0.0);
    }
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t tq = 0; tq < Tq; ++tq) {
            // visible(tq) keys, counted from key 0, take part; it must return at least 1, since
            // with no keys sum stays 0 and the division below gives NaN.
            const int64_t n   = visible(tq);
            double        max = -INFINITY;
            for (int64_t tk = 0; tk < n; ++tk) {
                double s = 0;
                for (int64_t d = 0; d < D; ++d) {
                    s += q[(size_t) (tq * C + h * D + d)] * k[(size_t) (tk * C + h * D + d)];
                }
                p[(size_t) tk] = s * scale;
                max            = std::max(max, p[(size_t) tk]);
            }
            double sum = 0;
            for (int64_t tk = 0; tk < n; ++tk) {
                // Subtracting the running maximum keeps every exponent at most 1, and the
                // maximum's own term is exactly 1, so sum is at least 1.
                p[(size_t) tk] = std::exp(p[(size_t) tk] - max);
                sum += p[(size_t) tk];
            }
            for (int64_t d = 0; d < D; ++d) {
                double acc = 0;
                for (int64_t tk = 0; tk < n; ++tk) {
                    acc += p[(size_t) tk] * v[(size_t) (tk * C + h * D + d)];
                }
                // The weighted sum of values is divided by sum once, instead of normalising each
                // probability first.
                att[(size_t) (tq * C + h * D + d)] = acc / sum;
            }
            for (int64_t tk = 0; probs && tk < n; ++tk) {
                (*probs)[(size_t) ((h * Tq + tq) * Tk + tk)] = p[(size_t) tk] / sum;
            }
        }
    }
    return att;
}

// Element-wise a += b over a's length; b must be at least as long.
void add_into(Mat & a, const Mat & b) {
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] += b[i];
    }
}

// Scales in float and then rounds to half, the order the graphs use before storing keys, values
// and queries; with scale 1 this is only the half rounding.
void round_half(Mat & a, double scale = 1.0) {
    for (double & v : a) {
        v = half((double) (float) ((float) v * (float) scale));
    }
}

// d^-1/4 as the graphs compute it: from the float head size, passed as float
double kscale(int64_t d_head) {
    // With d_head = 16 this gives 16^-0.25 = 0.5; applied to both sides of a product it yields
    // 0.25 = 1 / sqrt(16).
    return (double) (float) std::pow((double) (float) d_head, -0.25);
}

// MLP block with its residual; x: [T][C]
void mlp(const Weights & W, const std::string & p, Mat & x, int64_t T, int64_t C) {
    // Pre-norm block: the normalised copy is widened to 4C, passed through GELU, projected back to
    // C and added to x in place.
    Mat h = layer_norm(W, p + "mlp_ln", x, T, C);
    h     = linear(W, p + "mlp.0", h, T, C, 4 * C);
    for (double & e : h) {
        e = gelu_ref(e);
    }
    h = linear(W, p + "mlp.2", h, T, 4 * C, C);
    add_into(x, h);
}

// encoder output [n_ctx][C] of the mel [n_mel][2 n_ctx]
Mat reference_encoder(const Weights & W, const kestu_model_recipe & sp, const std::vector<float> & mel, int64_t n_ctx) {
    // T is the number of output positions; the mel is band-major [n_mels][2T], and both
    // convolutions are run over 2T frames.
    const int64_t C = sp.n_audio_state, H = sp.n_audio_head, T = n_ctx;

    Mat x(mel.begin(), mel.end());
    // The first convolution keeps 2T frames; the second, with stride 2, halves them to T (128 to
    // 64 for the small recipe), each followed by GELU.
    x = conv1d(x, sp.n_mels, 2 * T, C, 1, W("encoder.conv1.weight"), W("encoder.conv1.bias"));
    for (double & v : x) {
        v = gelu_ref(v);
    }
    x = conv1d(x, C, 2 * T, C, 2, W("encoder.conv2.weight"), W("encoder.conv2.bias"));
    for (double & v : x) {
        v = gelu_ref(v);
    }

    // Transposes channel rows [C][T] to token rows [T][C] while adding the positional table, of
    // which only the first T rows are read, so a fitted window uses a prefix of the table.
    Mat                        cur((size_t) (T * C));
    const std::vector<float> & pe = W("encoder.positional_embedding");
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) {
            cur[(size_t) (t * C + c)] = x[(size_t) (c * T + t)] + pe[(size_t) (t * C + c)];
        }
    }

    for (int il = 0; il < sp.n_audio_layer; ++il) {
        const std::string p = "encoder.blocks." + std::to_string(il) + ".";
        Mat               h = layer_norm(W, p + "attn_ln", cur, T, C);
        Mat               q = linear(W, p + "attn.query", h, T, C, C);
        // The key projection has no bias, unlike query and value.
        Mat               k = linear(W, p + "attn.key", h, T, C, C, false);
        Mat               v = linear(W, p + "attn.value", h, T, C, C);
        // Encoder queries and keys are rounded unscaled; the 1 / sqrt(head size) factor (1/4 for
        // 64 channels and 4 heads) is applied in double inside attention.
        round_half(q);
        round_half(k);
        round_half(v);
        const Mat att = attention(q, k, v, T, T, C, H, 1.0 / std::sqrt((double) (C / H)),
                                  [&](int64_t) { return T; });
        add_into(cur, linear(W, p + "attn.out", att, T, C, C));
        mlp(W, p, cur, T, C);
    }
    return layer_norm(W, "encoder.ln_post", cur, T, C);
}

// logits [n_tokens][n_vocab] of tokens at positions 0.. given the encoder
// output enc [n_audio][C]; causal self-attention. cross_probs (optional)
// receives each layer's cross-attention weights [H][n_tokens][n_audio].
Mat reference_decoder(const Weights & W, const kestu_model_recipe & sp, const std::vector<float> & enc, int64_t n_audio,
                      const std::vector<kestu_token> & tokens, std::vector<Mat> * cross_probs = nullptr) {
    // ks is the per-side factor; with 64 channels and 4 heads it is kscale(16) = 0.5.
    const int64_t C = sp.n_text_state, H = sp.n_text_head, T = (int64_t) tokens.size();
    const double  ks = kscale(C / H);

    const std::vector<float> & te = W("decoder.token_embedding.weight");
    const std::vector<float> & pe = W("decoder.positional_embedding");

    Mat x((size_t) (T * C));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) {
            // Row t adds embedding row tokens[t] to positional row t, so the reference always runs
            // the whole sequence from position 0 and callers pick the rows they need.
            x[(size_t) (t * C + c)] = (double) te[(size_t) (tokens[t] * C + c)] + pe[(size_t) (t * C + c)];
        }
    }
    const Mat e(enc.begin(), enc.end());

    for (int il = 0; il < sp.n_text_layer; ++il) {
        const std::string p = "decoder.blocks." + std::to_string(il) + ".";

        Mat h = layer_norm(W, p + "attn_ln", x, T, C);
        Mat q = linear(W, p + "attn.query", h, T, C, C);
        Mat k = linear(W, p + "attn.key", h, T, C, C, false);
        Mat v = linear(W, p + "attn.value", h, T, C, C);
        // Self-attention scales both queries and keys by ks before rounding, so the product
        // already carries 0.25 and attention below is given a scale of 1.
        round_half(q, ks);
        round_half(k, ks);
        round_half(v);
        // Causal: query t sees keys 0 through t.
        Mat att = attention(q, k, v, T, T, C, H, 1.0, [](int64_t tq) { return tq + 1; });
        add_into(x, linear(W, p + "attn.out", att, T, C, C));

        h      = layer_norm(W, p + "cross_attn_ln", x, T, C);
        q      = linear(W, p + "cross_attn.query", h, T, C, C);
        // Cross keys and values are recomputed from the encoder output in each layer; the key has
        // no bias.
        Mat kx = linear(W, p + "cross_attn.key", e, n_audio, C, C, false);
        Mat vx = linear(W, p + "cross_attn.value", e, n_audio, C, C);
        // Cross-attention rounds the query unscaled and the key scaled by ks, and attention
        // multiplies by ks again, so the score still carries 0.5 * 0.5 = 0.25.
        round_half(q);
        round_half(kx, ks);
        round_half(vx);
        Mat probs;
        att = attention(q, kx, vx, T, n_audio, C, H, ks, [&](int64_t) { return n_audio; }, &probs);
        // One entry per layer, appended in layer order, each laid out [H][T][n_audio].
        if (cross_probs) {
            cross_probs->push_back(probs);
        }
        add_into(x, linear(W, p + "cross_attn.out", att, T, C, C));

        mlp(W, p, x, T, C);
    }

    const Mat h = layer_norm(W, "decoder.ln", x, T, C);
    // The logits reuse the token embedding, stored [n_vocab][C], as a bias-free projection weight;
    // for F16 models the normalised state is rounded to half first.
    return linear(h, T, C, sp.n_vocab, te, nullptr, W.f16);
}

// ---------------------------------------------------------------------------
// models and runs

struct captured {
    // Every message captured at warning level or above, in arrival order.
    std::vector<std::string> lines;
};

// Installed through kestu_log_set with a captured object as user_data; messages below the warning
// level are dropped.
void capture(enum tevo_log_level level, const char * text, void * user_data) {
    if (level >= TEVO_LOG_LEVEL_WARN) {
        static_cast<captured *>(user_data)->lines.push_back(text);
    }
}

// The recipe shared by most tests; fields not set here keep the recipe's own defaults, and the
// fixed seed makes every image built from it identical.
kestu_model_recipe small_recipe(bool f16) {
    kestu_model_recipe sp;
    sp.n_audio_ctx   = 64;
    sp.n_audio_state = 64;
    sp.n_audio_head  = 4;
    sp.n_audio_layer = 2;
    sp.n_text_ctx    = 32;
    sp.n_text_state  = 64;
    sp.n_text_head   = 4;
    sp.n_text_layer  = 2;
    sp.ftype         = f16 ? 1 : 0;
    sp.seed          = 42;
    return sp;
}

Weights weights_of(const kestu_model_recipe & sp) {
    Weights W;
    // Weight type from the remainder of ftype modulo 1000: 0 means F32 and 1 means F16, as
    // small_recipe sets it.
    W.f16 = sp.ftype % 1000 != 0;
    // Each tensor's values are moved out of the writer's list into the map under the tensor's
    // name.
    for (kestu_writer_tensor & t : kestu_writer_tensors(sp)) {
        W.by_name[t.name] = std::move(t.values);
    }
    return W;
}

// Lets ctx_ptr release a context with kestu_free when it goes out of scope.
struct ctx_deleter {
    void operator()(kestu_context * ctx) const { kestu_free(ctx); }
};
using ctx_ptr = std::unique_ptr<kestu_context, ctx_deleter>;

// Loads a context from an image built beforehand, so several cases can share one image; only
// flash_attn differs from the default parameters.
ctx_ptr load(const std::vector<uint8_t> & image, bool flash_attn) {
    kestu_context_params params = kestu_context_default_params();
    params.flash_attn           = flash_attn;
    return ctx_ptr(kestu_init_from_buffer_with_params((void *) image.data(), image.size(), params));
}

ctx_ptr load(const kestu_model_recipe & sp, bool flash_attn) {
    // Writes a fresh image from the recipe on every call, then loads it the same way.
    std::vector<uint8_t> image  = kestu_write_model(sp);
    kestu_context_params params = kestu_context_default_params();
    params.flash_attn           = flash_attn;
    return ctx_ptr(kestu_init_from_buffer_with_params(image.data(), image.size(), params));
}

// a random spectrogram of n_frames frames
std::vector<float> random_mel(int n_mel, int n_frames, uint32_t seed) {
    // A fixed seed gives the same spectrogram on every run; values are uniform in [-1, 1).
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float>                    mel((size_t) n_mel * n_frames);
    for (float & v : mel) {
        v = dist(rng);
    }
    return mel;
}

void set_mel(kestu_state & state, const std::vector<float> & mel, int n_mel, int n_frames) {
    // The length and the original length are both n_frames, and the samples are copied into the
    // state as given.
    state.mel.n_len     = n_frames;
    state.mel.n_len_org = n_frames;
    state.mel.n_mel     = n_mel;
    state.mel.data      = mel;
}

// the window [0, 2 n_ctx) of a band-major spectrogram of n_frames frames
std::vector<float> window(const std::vector<float> & mel, int n_mel, int n_frames, int n_ctx) {
    // Zero-filled, then the first min(n_frames, 2 n_ctx) frames of each band are copied: with 118
    // frames and n_ctx 64, frames 118 to 127 of every band stay 0.
    std::vector<float> w((size_t) n_mel * 2 * n_ctx, 0.0f);
    for (int j = 0; j < n_mel; ++j) {
        for (int i = 0; i < std::min(n_frames, 2 * n_ctx); ++i) {
            w[(size_t) j * 2 * n_ctx + i] = mel[(size_t) j * n_frames + i];
        }
    }
    return w;
}

std::vector<float> encoder_output(kestu_state & state) {
    // The size comes from the tensor itself, so after a fitted encode it holds n_fit * C values
    // instead of n_ctx * C.
    std::vector<float> out((size_t) tevo_nelements(state.embd_enc));
    tevo_backend_tensor_get(state.embd_enc, out.data(), 0, out.size() * sizeof(float));
    return out;
}

std::vector<float> last_logits(kestu_context & ctx, kestu_state & state, int n_tokens) {
    // Row n_tokens - 1 of the logits left by the last decode run: for 3 tokens, floats [2 n_vocab,
    // 3 n_vocab).
    const int n_vocab = ctx.model.hparams.n_vocab;
    return std::vector<float>(state.logits.begin() + (size_t) (n_tokens - 1) * n_vocab,
                              state.logits.begin() + (size_t) n_tokens * n_vocab);
}

struct Error {
    double max_err = 0;
    double rms_err = 0;
    double rms_ref = 0;
};

// Compares got.size() values against ref starting at ref_offset; a NaN difference forces max_err
// to infinity so the bound fails, and an empty got gives NaN for both rms values.
template <typename Ref> Error compare(const std::vector<float> & got, const Ref & ref, size_t ref_offset = 0) {
    Error e;
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = std::fabs((double) got[i] - (double) ref[ref_offset + i]);
        e.max_err      = std::isnan(d) ? INFINITY : std::max(e.max_err, d);
        e.rms_err += d * d;
        e.rms_ref += (double) ref[ref_offset + i] * (double) ref[ref_offset + i];
    }
    e.rms_err = std::sqrt(e.rms_err / (double) got.size());
    e.rms_ref = std::sqrt(e.rms_ref / (double) got.size());
    return e;
}

// ---------------------------------------------------------------------------
// the reference runs

struct RunCase {
    // One configuration: weight type, fused or softmax attention, and thread count.
    bool f16;
    bool flash;
    int  n_threads;
};

std::string case_name(const RunCase & c) {
    // For example "F16 fused threads 3", used as the trace and printed with the errors.
    return std::string(c.f16 ? "F16" : "F32") + (c.flash ? " fused" : " softmax") + " threads " +
           std::to_string(c.n_threads);
}

// Tolerances, about twice the largest error seen. What is left besides the
// rounding the reference copies: float sums in another order (the fused
// path's online softmax rescales its sums as it goes). A 10 % error
// in one attention scale moves the logits' rms error to 3e-3 and the
// encoder's to 3e-2; a missing bias, a swapped head or a position off by
// one move them by 1e-2 to 1.
struct Tolerance {
    // Bounds on the maximum and rms error, first of the encoder output and then of the logits.
    double enc_max, enc_rms, logit_max, logit_rms;
};

Tolerance tolerance(bool flash) {
    // The fused path gets the looser bounds in all four fields.
    return flash ? Tolerance{ 8e-3, 2e-3, 8e-3, 1.8e-3 } : Tolerance{ 3e-3, 8e-4, 5e-3, 1.1e-3 };
}

TEST(EncoderDecoder, EveryWeightTypePathAndThreadCountMatchesTheReference) {
    // 2 weight types x 2 attention paths x 3 thread counts = 12 cases.
    std::vector<RunCase> cases;
    for (bool f16 : { false, true }) {
        for (bool flash : { false, true }) {
            for (int nt : { 1, 3, 8 }) {
                cases.push_back({ f16, flash, nt });
            }
        }
    }

    // Keyed by weight type, so each model image and its reference encoder output are built once
    // and shared by the six cases that use it.
    std::map<bool, Weights>              weights;
    std::map<bool, Mat>                  enc_ref;
    std::map<bool, std::vector<uint8_t>> images;

    const int                      n_mel    = 80;
    const int                      n_ctx    = 64;
    // 118 frames, so the last 10 frames of the 128-frame window are zero padding.
    const int                      n_frames = 2 * n_ctx - 10; // zero-padded at the end
    const std::vector<float>       mel      = random_mel(n_mel, n_frames, 7);
    const std::vector<kestu_token> tokens   = { 50257, 50362, 1000, 123, 51000 };

    for (const RunCase & c : cases) {
        SCOPED_TRACE(case_name(c));
        const kestu_model_recipe sp = small_recipe(c.f16);
        // Only the first case of each weight type fills the three maps.
        if (!weights.count(c.f16)) {
            weights[c.f16] = weights_of(sp);
            images[c.f16]  = kestu_write_model(sp);
            enc_ref[c.f16] = reference_encoder(weights[c.f16], sp, window(mel, n_mel, n_frames, n_ctx), n_ctx);
        }
        const Weights &   W   = weights[c.f16];
        const Tolerance   tol = tolerance(c.flash);

        ctx_ptr ctx = load(images[c.f16], c.flash);
        ASSERT_NE(ctx, nullptr);
        kestu_state & state = *ctx->state;
        set_mel(state, mel, n_mel, n_frames);

        ASSERT_EQ(kestu_encode(ctx.get(), 0, c.n_threads), 0);
        const std::vector<float> enc = encoder_output(state);
        // 64 positions x 64 channels = 4096 values.
        ASSERT_EQ(enc.size(), (size_t) n_ctx * sp.n_audio_state);
        const Error ee = compare(enc, enc_ref[c.f16]);
        printf("%s: encoder max error %.3g, rms error %.3g, rms %.3g\n", case_name(c).c_str(), ee.max_err,
               ee.rms_err, ee.rms_ref);
        // A lower bound on the output's size, so outputs that are nearly all zero cannot pass the
        // error bounds.
        EXPECT_GT(ee.rms_ref, 0.5);
        EXPECT_LT(ee.max_err, tol.enc_max);
        EXPECT_LT(ee.rms_err, tol.enc_rms);

        // the decoder's reference starts from the library's encoder output,
        // so that the two are checked apart
        const Mat logits_ref = reference_decoder(W, sp, enc, n_ctx, tokens);
        const int n_vocab    = sp.n_vocab;

        // a prompt of 3, then 2 more tokens on the cache
        ASSERT_EQ(kestu_decode(ctx.get(), tokens.data(), 3, 0, c.n_threads), 0);
        // The prompt's last token sits at position 2, so its logits are compared with row 2 of the
        // reference, offset 2 n_vocab.
        Error le = compare(last_logits(*ctx, state, 3), logits_ref, (size_t) 2 * n_vocab);
        printf("%s: logits max error %.3g, rms error %.3g, rms %.3g\n", case_name(c).c_str(), le.max_err,
               le.rms_err, le.rms_ref);
        EXPECT_GT(le.rms_ref, 0.3);
        EXPECT_LT(le.max_err, tol.logit_max);
        EXPECT_LT(le.rms_err, tol.logit_rms);

        // Two tokens at positions 3 and 4 on top of the cached prompt; the last row of this run
        // matches reference row 4.
        ASSERT_EQ(kestu_decode(ctx.get(), tokens.data() + 3, 2, 3, c.n_threads), 0);
        le = compare(last_logits(*ctx, state, 2), logits_ref, (size_t) 4 * n_vocab);
        EXPECT_LT(le.max_err, tol.logit_max);
        EXPECT_LT(le.rms_err, tol.logit_rms);

        // decoding again at position 3 replaces the tokens from there
        std::vector<kestu_token> other = { tokens[0], tokens[1], tokens[2], 777 };
        const Mat                other_ref = reference_decoder(W, sp, enc, n_ctx, other);
        ASSERT_EQ(kestu_decode(ctx.get(), &other[3], 1, 3, c.n_threads), 0);
        // Row 3 of the reference for the replaced sequence.
        le = compare(last_logits(*ctx, state, 1), other_ref, (size_t) 3 * n_vocab);
        EXPECT_LT(le.max_err, tol.logit_max);
        EXPECT_LT(le.rms_err, tol.logit_rms);
    }
}

// Two sequences in one batch, sharing their prompt's cells: each sees the
// prompt and its own token only.
TEST(EncoderDecoder, TwoSequencesInOneBatchSeeOnlyTheirOwnCells) {
    // Repeated with softmax attention and with the fused path.
    for (bool flash : { false, true }) {
        SCOPED_TRACE(flash ? "fused" : "softmax");
        const kestu_model_recipe sp = small_recipe(false);
        const Weights          W  = weights_of(sp);
        ctx_ptr                ctx = load(sp, flash);
        ASSERT_NE(ctx, nullptr);
        kestu_state & state = *ctx->state;
        const int     n_ctx = sp.n_audio_ctx;
        set_mel(state, random_mel(80, 2 * n_ctx, 3), 80, 2 * n_ctx);
        ASSERT_EQ(kestu_encode(ctx.get(), 0, 2), 0);
        const std::vector<float> enc = encoder_output(state);

        const std::vector<kestu_token> prompt = { 50257, 400, 500 };
        ASSERT_EQ(kestu_decode(ctx.get(), prompt.data(), 3, 0, 2), 0);
        // Copies sequence 0's cells for positions 0 to 3 (end excluded) to sequence 1, so both
        // sequences share the prompt's cells.
        kestu_kv_cache_seq_cp(state.kv_self, 0, 1, 0, 3);

        kestu_batch & batch = state.batch;
        // Filled by hand: both tokens sit at position 3, token i belongs only to sequence i, and
        // both ask for logits, which land in rows 0 and 1.
        batch.n_tokens      = 2;
        const kestu_token next[2] = { 600, 700 };
        for (int i = 0; i < 2; i++) {
            batch.token[i]     = next[i];
            batch.pos[i]       = 3;
            batch.n_seq_id[i]  = 1;
            batch.seq_id[i][0] = i;
            batch.logits[i]    = 1;
        }
        ASSERT_TRUE(kestu_run_decoder(*ctx, state, batch, 2, false, nullptr, nullptr));

        for (int i = 0; i < 2; i++) {
            // Each sequence's reference is the prompt plus its own token alone, compared at row 3.
            std::vector<kestu_token> seq = prompt;
            seq.push_back(next[i]);
            const Mat          ref = reference_decoder(W, sp, enc, n_ctx, seq);
            const std::vector<float> got(state.logits.begin() + (size_t) i * sp.n_vocab,
                                         state.logits.begin() + (size_t) (i + 1) * sp.n_vocab);
            const Error e = compare(got, ref, (size_t) 3 * sp.n_vocab);
            EXPECT_LT(e.max_err, tolerance(flash).logit_max) << "sequence " << i;
        }
    }
}

// The cross-attention weights of the alignment heads, collected for the
// time warping: [n_tokens, n_audio, heads], heads in layer order, each
// layer's in list order.
TEST(EncoderDecoder, AlignmentHeadWeightsAreTheCrossAttentionOfThoseHeads) {
    // Pairs listed out of layer order on purpose, read as (layer, head) by the check below.
    static const kestu_alignment_head heads[] = { { 1, 2 }, { 0, 3 }, { 1, 0 } };

    const kestu_model_recipe sp = small_recipe(false);
    const Weights          W  = weights_of(sp);
    std::vector<uint8_t>   image = kestu_write_model(sp);
    kestu_context_params   params = kestu_context_default_params();
    params.flash_attn             = false;
    params.dtw_token_timestamps   = true;
    params.dtw_aheads_preset      = KESTU_AHEADS_CUSTOM;
    params.dtw_aheads             = { 3, heads };
    ctx_ptr ctx(kestu_init_from_buffer_with_params(image.data(), image.size(), params));
    ASSERT_NE(ctx, nullptr);
    kestu_state & state = *ctx->state;

    const int n_ctx = sp.n_audio_ctx;
    set_mel(state, random_mel(80, 2 * n_ctx, 9), 80, 2 * n_ctx);
    ASSERT_EQ(kestu_encode(ctx.get(), 0, 2), 0);
    const std::vector<float> enc = encoder_output(state);

    const std::vector<kestu_token> tokens = { 50257, 50362, 77 };
    // Three tokens from position 0, placed in sequence 0.
    kestu_batch_fill(state.batch, tokens.data(), 3, 0, 0);
    ASSERT_TRUE(kestu_run_decoder(*ctx, state, state.batch, 2, true, nullptr, nullptr));
    tevo_tensor * qks = state.aheads_cross_QKs;
    ASSERT_NE(qks, nullptr);
    // Shape [tokens, audio positions, heads] with ne[0] fastest: 3 tokens, 64 positions, 3 heads.
    ASSERT_EQ(qks->ne[0], 3);
    ASSERT_EQ(qks->ne[1], n_ctx);
    ASSERT_EQ(qks->ne[2], 3);
    std::vector<float> got((size_t) tevo_nelements(qks));
    tevo_backend_tensor_get(qks, got.data(), 0, tevo_nbytes(qks));

    std::vector<Mat> probs;
    reference_decoder(W, sp, enc, n_ctx, tokens, &probs);
    // The list above sorted by layer, keeping list order within a layer: (1, 2) stays ahead of (1,
    // 0).
    const int order[3][2] = { { 0, 3 }, { 1, 2 }, { 1, 0 } }; // (layer, head)
    double    max_err = 0;
    for (int j = 0; j < 3; ++j) {
        const Mat & p = probs[(size_t) order[j][0]];
        for (int a = 0; a < n_ctx; ++a) {
            for (int t = 0; t < 3; ++t) {
                // The reference layout is [H][3][n_ctx] for the chosen layer.
                const double ref = p[(size_t) ((order[j][1] * 3 + t) * n_ctx + a)];
                // In the tensor the token is fastest, then the audio position, then the head j.
                max_err = std::max(max_err, std::fabs(ref - got[(size_t) (t + 3 * (a + n_ctx * j))]));
            }
        }
    }
    printf("alignment weights: max error %.3g\n", max_err);
    // weights of about 1/64 each
    EXPECT_LT(max_err, 5e-5);
}

// Cells past the window hold whatever an earlier, longer window left, here
// made large on purpose: neither path may read them.
TEST(EncoderDecoder, StaleCellsPastTheWindowNeverContribute) {
    const kestu_model_recipe         sp     = small_recipe(false);
    const int                      n_ctx  = sp.n_audio_ctx; // 64 of 256 padded cells
    const std::vector<float>       mel    = random_mel(80, 2 * n_ctx, 11);
    const std::vector<kestu_token> tokens = { 50257, 50362, 42 };

    // Each call loads a fresh context; with dirty set, the k and v tensors of the kv_pad and
    // kv_cross caches are filled with half 50 before any encode, and the call returns the encoder
    // output with the last row of logits.
    auto run = [&](bool flash, bool dirty) {
        ctx_ptr ctx = load(sp, flash);
        EXPECT_NE(ctx, nullptr);
        kestu_state & state = *ctx->state;
        if (dirty) {
            for (kestu_kv_cache * cache : { &state.kv_pad, &state.kv_cross }) {
                for (tevo_tensor * t : { cache->k, cache->v }) {
                    std::vector<tevo_fp16_t> big((size_t) tevo_nelements(t), tevo_fp32_to_fp16(50.0f));
                    tevo_backend_tensor_set(t, big.data(), 0, tevo_nbytes(t));
                }
            }
        }
        set_mel(state, mel, 80, 2 * n_ctx);
        EXPECT_EQ(kestu_encode(ctx.get(), 0, 4), 0);
        EXPECT_EQ(kestu_decode(ctx.get(), tokens.data(), 3, 0, 4), 0);
        return std::make_pair(encoder_output(state), last_logits(*ctx, state, 3));
    };

    // One clean softmax run and two fused runs, clean and dirty.
    const auto soft        = run(false, false);
    const auto flash_clean = run(true, false);
    const auto flash_dirty = run(true, true);

    // Exact equality: the stale cells may not change a single bit of the fused outputs.
    EXPECT_EQ(flash_clean.first, flash_dirty.first);
    EXPECT_EQ(flash_clean.second, flash_dirty.second);
    // The fused and softmax paths are compared with the looser fused bounds.
    EXPECT_LT(compare(flash_clean.first, soft.first).max_err, tolerance(true).enc_max);
    EXPECT_LT(compare(flash_clean.second, soft.second).max_err, tolerance(true).logit_max);
}

// A fitted (smaller) audio context after a full one gives what a fresh state
// gives, and what the reference gives for that context.
TEST(EncoderDecoder, FittedWindowAfterALongerOneEqualsAFreshState) {
    const kestu_model_recipe         sp     = small_recipe(false);
    const Weights                  W      = weights_of(sp);
    // 40 positions, a window of 80 frames, against the recipe's full 64.
    const int                      n_fit  = 40;
    const std::vector<float>       mel    = random_mel(80, 2 * sp.n_audio_ctx, 5);
    const std::vector<kestu_token> tokens = { 50257, 50362, 9 };

    for (bool flash : { false, true }) {
        SCOPED_TRACE(flash ? "fused" : "softmax");
        ctx_ptr ctx = load(sp, flash);
        ASSERT_NE(ctx, nullptr);
        kestu_state & used = *ctx->state;
        set_mel(used, mel, 80, 2 * sp.n_audio_ctx);
        ASSERT_EQ(kestu_encode(ctx.get(), 0, 2), 0);
        ASSERT_EQ(kestu_decode(ctx.get(), tokens.data(), 3, 0, 2), 0);

        // The state has just encoded and decoded the full context; its next encode uses 40
        // positions, and decoding from position 0 replaces the earlier tokens.
        used.exp_n_audio_ctx = n_fit;
        ASSERT_EQ(kestu_encode(ctx.get(), 0, 2), 0);
        ASSERT_EQ(kestu_decode(ctx.get(), tokens.data(), 3, 0, 2), 0);
        const std::vector<float> enc_used    = encoder_output(used);
        const std::vector<float> logits_used = last_logits(*ctx, used, 3);

        // A second state on the same context that has only seen the fitted window; it is freed
        // before the loop goes on.
        kestu_state * fresh = kestu_init_state(ctx.get());
        ASSERT_NE(fresh, nullptr);
        set_mel(*fresh, mel, 80, 2 * sp.n_audio_ctx);
        fresh->exp_n_audio_ctx = n_fit;
        ASSERT_EQ(kestu_encode_with_state(ctx.get(), fresh, 0, 2), 0);
        ASSERT_EQ(kestu_decode_with_state(ctx.get(), fresh, tokens.data(), 3, 0, 2), 0);
        // The reused state must give exactly the fresh state's bits, not just values within a
        // tolerance.
        EXPECT_EQ(enc_used, encoder_output(*fresh));
        EXPECT_EQ(logits_used, last_logits(*ctx, *fresh, 3));
        kestu_free_state(fresh);

        // 40 positions x 64 channels = 2560 values.
        ASSERT_EQ(enc_used.size(), (size_t) n_fit * sp.n_audio_state);
        // The reference sees only the first 80 frames of each band.
        const Mat enc_ref = reference_encoder(W, sp, window(mel, 80, 2 * sp.n_audio_ctx, n_fit), n_fit);
        const Error ee = compare(enc_used, enc_ref);
        printf("fitted: encoder max error %.3g, rms error %.3g\n", ee.max_err, ee.rms_err);
        EXPECT_LT(ee.max_err, tolerance(flash).enc_max);
        EXPECT_LT(ee.rms_err, tolerance(flash).enc_rms);
        // As in the main test, the decoder reference starts from the library's own encoder output,
        // here over 40 audio positions.
        const Mat logits_ref = reference_decoder(W, sp, enc_used, n_fit, tokens);
        EXPECT_LT(compare(logits_used, logits_ref, (size_t) 2 * sp.n_vocab).max_err, tolerance(flash).logit_max);
    }
}

// A window that starts past the spectrogram's end is all zeros: the same
// output as an empty spectrogram.
TEST(EncoderDecoder, WindowPastTheEndIsSilence) {
    const kestu_model_recipe sp  = small_recipe(false);
    ctx_ptr                ctx = load(sp, false);
    ASSERT_NE(ctx, nullptr);
    kestu_state & state = *ctx->state;

    // A 100-frame spectrogram encoded from offset 100, so the window begins just past its last
    // frame.
    set_mel(state, random_mel(80, 100, 1), 80, 100);
    ASSERT_EQ(kestu_encode(ctx.get(), 100, 1), 0);
    const std::vector<float> past = encoder_output(state);

    const Weights W   = weights_of(sp);
    // The reference is fed an all-zero window of 128 frames.
    const Mat     ref = reference_encoder(W, sp, std::vector<float>((size_t) 80 * 2 * sp.n_audio_ctx, 0.0f),
                                          sp.n_audio_ctx);
    EXPECT_LT(compare(past, ref).max_err, tolerance(false).enc_max);
}

// One token is a decode run; 2 to 15 tokens count in the batched count, 16
// or more in the prompt count, token by token.
TEST(EncoderDecoder, RunsAreCountedByKind) {
    ctx_ptr ctx = load(small_recipe(false), false);
    ASSERT_NE(ctx, nullptr);
    kestu_state & state = *ctx->state;
    set_mel(state, random_mel(80, 128, 1), 80, 128);

    ASSERT_EQ(kestu_encode(ctx.get(), 0, 1), 0);
    EXPECT_EQ(state.n_encode, 1);
    EXPECT_GT(state.t_encode_us, 0);

    // Twenty copies of token 50; the three runs sit at positions 0, 20 and 23, continuing the same
    // cache up to 24 of the 32 text positions.
    std::vector<kestu_token> tokens(20, 50);
    ASSERT_EQ(kestu_decode(ctx.get(), tokens.data(), 20, 0, 1), 0);
    ASSERT_EQ(kestu_decode(ctx.get(), tokens.data(), 3, 20, 1), 0);
    ASSERT_EQ(kestu_decode(ctx.get(), tokens.data(), 1, 23, 1), 0);
    EXPECT_EQ(state.n_prompt, 20);
    EXPECT_EQ(state.n_batchd, 3);
    EXPECT_EQ(state.n_decode, 1);
}

// ---------------------------------------------------------------------------
// argument checks

class EncoderDecoderArgs : public ::testing::Test {
protected:
    // Receives warnings through capture; each test gets a freshly loaded context.
    captured log;
    ctx_ptr  ctx;

    void SetUp() override {
        ctx = load(small_recipe(false), false);
        ASSERT_NE(ctx, nullptr);
        set_mel(*ctx->state, random_mel(80, 128, 1), 80, 128);
        // Installed after loading, so only messages from the runs under test are captured;
        // TearDown detaches it.
        kestu_log_set(capture, &log);
    }
    void TearDown() override { kestu_log_set(nullptr, nullptr); }
};

TEST_F(EncoderDecoderArgs, DecodeRefusesWhatWouldReadOutsideATable) {
    const kestu_token good[2] = { 50257, 10 };
    const kestu_token bad_hi[2] = { 50257, 51864 };
    const kestu_token bad_lo[2] = { -1, 10 };
    struct Case {
        const char *        what;
        const kestu_token * tokens;
        int                 n_tokens;
        int                 n_past;
    };
    const Case cases[] = {
        { "id above the vocabulary", bad_hi, 2, 0 },
        { "negative id", bad_lo, 2, 0 },
        { "no tokens", good, 0, 0 },
        { "negative count", good, -3, 0 },
        { "null tokens", nullptr, 2, 0 },
        { "negative past", good, 2, -1 },
        { "past the text context", good, 2, 31 }, // 31 + 2 > 32 positions, though 256 cells
        { "past overflowing", good, 2, 2147483647 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        log.lines.clear();
        // Both entry points must return 1 for each case, and at least one message must be logged.
        EXPECT_EQ(kestu_decode_with_state(ctx.get(), ctx->state, c.tokens, c.n_tokens, c.n_past, 1), 1);
        EXPECT_EQ(kestu_decode(ctx.get(), c.tokens, c.n_tokens, c.n_past, 1), 1);
        EXPECT_FALSE(log.lines.empty());
    }
    // the last position is still allowed
    EXPECT_EQ(kestu_decode(ctx.get(), good, 2, 30, 1), 0);
}

// The small recipe has 64 audio positions, so 65 is the first count above the range and -1 the
// first below it.
TEST_F(EncoderDecoderArgs, EncodeRefusesANegativeOffsetAndAnAudioContextOutOfRange) {
    // A negative offset makes kestu_encode return -1 and log a message.
    EXPECT_EQ(kestu_encode(ctx.get(), -1, 1), -1);
    EXPECT_FALSE(log.lines.empty());

    // With each bad audio context, encode returns -1 and decode returns 1, each logging, hence at
    // least two lines.
    for (int audio_ctx : { -1, 65 }) {
        log.lines.clear();
        ctx->state->exp_n_audio_ctx = audio_ctx;
        EXPECT_EQ(kestu_encode(ctx.get(), 0, 1), -1) << audio_ctx;
        const kestu_token t = 50257;
        EXPECT_EQ(kestu_decode(ctx.get(), &t, 1, 0, 1), 1) << audio_ctx;
        EXPECT_GE(log.lines.size(), 2u);
    }
    // Restoring 64 makes the same encode succeed.
    ctx->state->exp_n_audio_ctx = 64;
    EXPECT_EQ(kestu_encode(ctx.get(), 0, 1), 0);
    // past the end is a valid silent window
    EXPECT_EQ(kestu_encode(ctx.get(), 100000, 1), 0);
}

TEST_F(EncoderDecoderArgs, AContextWithoutStateRefusesTheRuns) {
    std::vector<uint8_t> image = kestu_write_model(small_recipe(false));
    // A context loaded without a state: encode and decode must each return -1 with exactly the one
    // error line checked below.
    kestu_context *      bare =
        kestu_init_from_buffer_with_params_no_state(image.data(), image.size(), kestu_context_default_params());
    ASSERT_NE(bare, nullptr);
    const kestu_token t = 50257;

    log.lines.clear();
    EXPECT_EQ(kestu_encode(bare, 0, 1), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "kestu_encode: ERROR state was not loaded.\n");

    log.lines.clear();
    EXPECT_EQ(kestu_decode(bare, &t, 1, 0, 1), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "kestu_decode: ERROR state was not loaded.\n");

    // Language detection on the bare context returns a negative value.
    EXPECT_LT(kestu_lang_auto_detect(bare, 0, 1, nullptr), 0);
    kestu_free(bare);
}

// ---------------------------------------------------------------------------
// language detection

// With the final norm's weight 0 every token's state is the norm's bias b, so
// logit(v) = row v of the embedding . b: the test sets which token wins. An
// English-only vocabulary has 99 language tokens; the 100th language's
// token would be the translate token.
TEST(LanguageDetection, ScoresOnlyTheModelsLanguages) {
    kestu_model_recipe sp = small_recipe(false);
    const int        C  = sp.n_text_state;

    std::vector<kestu_writer_tensor> tensors = kestu_writer_tensors(sp);
    std::vector<float>               te;
    for (const kestu_writer_tensor & t : tensors) {
        if (t.name == "decoder.token_embedding.weight") {
            te = t.values;
        }
    }
    // Language tokens start right after 50257: the token for language id is 50257 + 1 + id.
    const int         sot = 50257;
    const std::string de  = "de";
    const int         id_de = kestu_languages().at(de).first;
    // b = 0.1 everywhere; translate (sot + 1 + 99) gets the largest logit,
    // German the second
    std::vector<float> bias((size_t) C, 0.1f);
    for (int c = 0; c < C; ++c) {
        te[(size_t) (sot + 1 + 99) * C + c] = 5.0f;
        te[(size_t) (sot + 1 + id_de) * C + c] = 3.0f;
    }
    // Overrides replace the writer's values for these three tensors by name.
    sp.overrides["decoder.token_embedding.weight"] = te;
    sp.overrides["decoder.ln.weight"]              = std::vector<float>((size_t) C, 0.0f);
    sp.overrides["decoder.ln.bias"]                = bias;

    ctx_ptr ctx = load(sp, false);
    ASSERT_NE(ctx, nullptr);
    set_mel(*ctx->state, random_mel(80, 300, 2), 80, 300);

    // Filled with -1 beforehand, so any entry the detector writes can be told apart from one it
    // leaves alone.
    std::vector<float> probs((size_t) kestu_lang_max_id() + 1, -1.0f);
    const int          id = kestu_lang_auto_detect(ctx.get(), 0, 2, probs.data());
    EXPECT_EQ(id, id_de);
    // The hundredth entry, whose token is the translate token here, must be written as 0 despite
    // the largest logit.
    EXPECT_EQ(probs[99], 0.0f);
    double sum = 0;
    // The 99 scored probabilities lie in [0, the German value] and sum to 1 within 1e-5.
    for (int i = 0; i < 99; ++i) {
        EXPECT_GE(probs[(size_t) i], 0.0f);
        EXPECT_LE(probs[(size_t) i], probs[(size_t) id_de]);
        sum += probs[(size_t) i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    // The state keeps one pair per scored language, ordered with German first.
    EXPECT_EQ(ctx->state->lang_probs.size(), 99u);
    EXPECT_EQ(ctx->state->lang_probs.front().second, id_de);
}

TEST(LanguageDetection, OffsetsOutsideTheAudioAreRefused) {
    // 300 frames; the refusal message shows 10 ms per frame, so the audio spans 3000 ms.
    ctx_ptr ctx = load(small_recipe(false), false);
    ASSERT_NE(ctx, nullptr);
    set_mel(*ctx->state, random_mel(80, 300, 2), 80, 300);
    captured log;
    kestu_log_set(capture, &log);
    // An offset before the start returns -1 and one past the end returns -2, each logging exactly
    // one line.
    EXPECT_EQ(kestu_lang_auto_detect(ctx.get(), -10, 1, nullptr), -1);
    EXPECT_EQ(kestu_lang_auto_detect(ctx.get(), 3000, 1, nullptr), -2);
    kestu_log_set(nullptr, nullptr);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "kestu_lang_auto_detect_internal: offset -10ms is before the start of the audio\n");
    EXPECT_EQ(log.lines[1], "kestu_lang_auto_detect_internal: offset 3000ms is past the end of the audio (3000ms)\n");
    // Runs after the logger is detached, so its messages are not among the two counted; an offset
    // of -5 is accepted.
    EXPECT_GE(kestu_lang_auto_detect(ctx.get(), -5, 1, nullptr), 0);
}

} // namespace
