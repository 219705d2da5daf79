#include "kestu-impl.h"

// Sampling: each active decoder takes its most probable token or draws one
// with its own generator (greedy), or proposes beam_width draws (beam search).
// Worker threads take decoder indices from one atomic counter; a decoder's
// draws depend only on its own generator, so the tokens do not depend on
// which thread took which decoder.

#include <algorithm>
#include <limits>

namespace {

// the most probable timestamp (lowest id among equals) and the timestamp mass
struct ts_stats {
    kestu_token id;
    float       p;
    float       p_sum;
};

ts_stats timestamp_stats(const kestu_context & ctx, const kestu_decoder & decoder, kestu_token id0) {
    const auto & probs = decoder.probs;
    const int    n     = (int) probs.size();

    double sum = 0.0;
    double max = 0.0;
    kestu_token id = id0;
    for (int i = std::max(ctx.vocab.token_beg, 0); i < n; ++i) {
        const double p = probs[i];
        if (!std::isfinite(p)) {
            continue;
        }
        sum += p;
        if (p > max) {
            max = p;
            id  = i;
        }
    }
    return {id, (float) (max / (sum + 1e-10)), (float) sum};
}

kestu_token_data make_token(const kestu_context & ctx, const kestu_decoder & decoder, kestu_token id,
                            const ts_stats & ts) {
    kestu_token_data t{};
    t.id              = id;
    t.timestamp_id    = ts.id;
    t.p               = decoder.probs[id];
    t.log_p           = decoder.logprobs[id];
    t.timestamp_p     = ts.p;
    t.timestamp_p_sum = ts.p_sum;
    t.t0              = -1;
    t.t1              = -1;
    t.t_dtw           = -1;
    t.voice_length    = 0.0f;
    if (id >= ctx.vocab.token_beg) {
        t.timestamp_id = id;
        t.timestamp_p  = t.p;
    }
    return t;
}

// the answer of an empty distribution: no token (id -1), which fails the
// decoder; a made-up token would decode on as if it had been drawn
kestu_token_data no_token(const ts_stats & ts) {
    kestu_token_data t{};
    t.id              = -1;
    t.timestamp_id    = ts.id;
    t.timestamp_p     = ts.p;
    t.timestamp_p_sum = ts.p_sum;
    t.log_p           = -INFINITY;
    t.t0              = -1;
    t.t1              = -1;
    t.t_dtw           = -1;
    return t;
}

// The weight of a token in a draw: a NaN or infinity (from a broken model or
// callback) would make the draw pick past the vocabulary, so it weighs nothing.
double weight(float p) {
    return p > 0.0f && p < INFINITY ? (double) p : 0.0;
}

// n (at most KESTU_MAX_DECODERS) tokens drawn one after another with rng into
// ids, exactly as the standard library's discrete distribution over the
// weights draws them: each a uniform double, and the token the first whose
// cumulative weight (the weights divided by their sum, added up in order, the
// last sum taken as 1) is at or above it. The distribution would copy the
// weights twice, a vocabulary's size each, at every draw; here the sums are
// made in place, in one pass for all n draws, as far as the largest of them.
// A draw never lands on a token of weight 0, as the search can for a uniform
// draw of exactly 0 or one above a last sum rounded below 1. False when no
// token has weight.
bool draw_ids(const std::vector<float> & probs, std::mt19937 & rng, int n, kestu_token * ids) {
    KESTU_ASSERT(n >= 0 && n <= KESTU_MAX_DECODERS);
    const size_t n_vocab = probs.size();
    double       sum     = 0.0;
    for (const float p : probs) {
        sum += weight(p);
    }
    if (!(sum > 0.0)) {
        return false;
    }
    double u[KESTU_MAX_DECODERS];
    int    order[KESTU_MAX_DECODERS];
    for (int k = 0; k < n; ++k) {
        // a distribution of one weight draws nothing
        u[k]     = n_vocab < 2 ? 0.0 : std::generate_canonical<double, std::numeric_limits<double>::digits>(rng);
        order[k] = k;
    }
    std::sort(order, order + n, [&u](int a, int b) { return u[a] < u[b]; });
    // c: the cumulative weight of token i
    const size_t last = n_vocab - 1;
    size_t       i    = 0;
    double       c    = last == 0 ? 1.0 : weight(probs[0]) / sum;
    for (int k = 0; k < n; ++k) {
        const double target = u[order[k]];
        while (c < target) {
            if (++i == last) {
                c = 1.0;
                break;
            }
            c += weight(probs[i]) / sum;
        }
        ids[order[k]] = (kestu_token) i;
    }
    for (int k = 0; k < n; ++k) {
        int id = ids[k];
        while (weight(probs[id]) == 0.0 && id > 0) {
            --id;
        }
        while (weight(probs[id]) == 0.0) {
            ++id;
        }
        ids[k] = id;
    }
    return true;
}

void sample_greedy(const kestu_context & ctx, kestu_decoder & decoder, float temperature) {
    const kestu_token_data t = kestu_sample_token(ctx, decoder, temperature < 1e-6f);
    if (t.id < 0) {
        decoder.failed   = true;
        decoder.no_token = true;
        return;
    }
    decoder.sequence.tokens.push_back(t);
    decoder.sequence.sum_logprobs_all += t.log_p;
}

void sample_beam(const kestu_context & ctx, kestu_decoder & decoder, int j, int beam_width,
                 std::vector<kestu_beam_candidate> & candidates) {
    // at least one proposal unless no token is possible; the hand-out gives
    // a decoder without proposals one of the others'
    const int width = std::max(beam_width, 1);
    for (int first = 0; first < width; first += KESTU_MAX_DECODERS) {
        kestu_token_data drawn[KESTU_MAX_DECODERS];
        const int        n = kestu_sample_token_topk(ctx, decoder, std::min(width - first, KESTU_MAX_DECODERS), drawn);
        for (int k = 0; k < n; ++k) {
            kestu_beam_candidate c{j, decoder.seek_delta, decoder.has_ts, decoder.sequence, decoder.grammar};
            c.sequence.tokens.push_back(drawn[k]);
            c.sequence.sum_logprobs_all += drawn[k].log_p;
            candidates.push_back(std::move(c));
        }
    }
}

} // namespace

bool kestu_token_possible(const kestu_decoder & decoder) {
    for (float p : decoder.probs) {
        if (std::isfinite(p) && p > 0.0f) {
            return true;
        }
    }
    return false;
}

kestu_token_data kestu_sample_token(const kestu_context & ctx, kestu_decoder & decoder, bool best) {
    const ts_stats ts = timestamp_stats(ctx, decoder, 0);
    const auto &   probs = decoder.probs;

    kestu_token id = -1;
    if (best) {
        float max = 0.0f;
        for (int i = 0; i < (int) probs.size(); ++i) {
            if (probs[i] > max) {
                max = probs[i];
                id  = i;
            }
        }
    } else if (!draw_ids(probs, decoder.rng, 1, &id)) {
        id = -1;
    }
    if (id < 0) {
        return no_token(ts);
    }
    return make_token(ctx, decoder, id, ts);
}

int kestu_sample_token_topk(const kestu_context & ctx, kestu_decoder & decoder, int k, kestu_token_data * out) {
    const ts_stats ts = timestamp_stats(ctx, decoder, ctx.vocab.token_beg);

    kestu_token ids[KESTU_MAX_DECODERS];
    if (k <= 0 || !draw_ids(decoder.probs, decoder.rng, k, ids)) {
        return 0;
    }
    for (int i = 0; i < k; ++i) {
        out[i] = make_token(ctx, decoder, ids[i], ts);
    }
    return k;
}

void kestu_decoder_job(std::atomic<int32_t> & next_decoder, int32_t n_decoders, kestu_state & state,
                       const kestu_full_params & params, float temperature, const kestu_context & ctx,
                       std::vector<std::vector<kestu_beam_candidate>> & beam_candidates) {
    const bool beam = kestu_strategy_of(params) == KESTU_SAMPLING_BEAM_SEARCH;
    KESTU_ASSERT(n_decoders <= KESTU_MAX_DECODERS);
    KESTU_ASSERT(!beam || (int32_t) beam_candidates.size() >= n_decoders);

    for (int32_t j = next_decoder.fetch_add(1); j < n_decoders; j = next_decoder.fetch_add(1)) {
        kestu_decoder & decoder = state.decoders[j];
        if (decoder.completed || decoder.failed) {
            continue;
        }
        if (beam) {
            sample_beam(ctx, decoder, j, params.beam_width, beam_candidates[j]);
        } else {
            // any strategy but beam search samples greedily, so every active
            // decoder gains a token each step
            sample_greedy(ctx, decoder, temperature);
        }
    }
}
