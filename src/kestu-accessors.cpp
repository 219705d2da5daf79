/*
 * Each public getter has a context form and a _from_state form: the context form fetches the
 * default state through default_state and, when that is null, returns its own failure value
 * without calling the state form. The state forms find their entry through segment_at, token_at or
 * vad_segment_at, which check the index against the vectors of the last run. Time getters map a
 * value only when maps_segment_times or maps_token_times holds, so map_segment_time and
 * map_token_time never see an empty table. Model getters read the context's model and vocabulary
 * directly and need no state.
 */
#include "kestu-impl.h"

// Getters of the model, the context and the last run's results. Forms on a
// context read its default state. When the voice-activity pre-filter ran,
// segment times map back through the time-mapping table and token times
// through the speech segments.
//
// Getters only read: they never insert into the vocabulary maps (a token id
// without text gives ""); token texts are given without their NUL bytes, as
// segment texts are made of them; an index outside the results, or a context
// without a default state, gives a log line and the getter's failure value
// instead of a read past the end.

#include <algorithm>

namespace {

// the context's default state, or NULL after a log line naming the getter
kestu_state * default_state(kestu_context * ctx, const char * func) {
    if (ctx->state == nullptr) {
        KESTU_LOG_ERROR("%s: ERROR state was not loaded.\n", func);
    }
    // Callers test this pointer before any use: each context form returns 0, -1, nullptr, false,
    // 0.0f or missing_token_data() instead of calling the state form.
    return ctx->state;
}

const kestu_segment * segment_at(const kestu_state * state, int i_segment, const char * func) {
    // The size is cast to int so it can be compared with the signed index; a negative index fails
    // the first test, so only 0..n_segments-1 reaches the vector.
    const int n_segments = (int) state->result.size();
    if (i_segment < 0 || i_segment >= n_segments) {
        KESTU_LOG_ERROR("%s: segment %d out of range (%d segments)\n", func, i_segment, n_segments);
        return nullptr;
    }
    return &state->result[i_segment];
}

const kestu_token_data * token_at(const kestu_state * state, int i_segment, int i_token, const char * func) {
    // A bad segment index is logged once, with the segment message, and the token index is then
    // not checked at all.
    const kestu_segment * segment = segment_at(state, i_segment, func);
    if (segment == nullptr) {
        return nullptr;
    }
    const int n_tokens = (int) segment->tokens.size();
    if (i_token < 0 || i_token >= n_tokens) {
        KESTU_LOG_ERROR("%s: token %d out of range (%d tokens in segment %d)\n", func, i_token, n_tokens,
                        i_segment);
        return nullptr;
    }
    return &segment->tokens[i_token];
}

const vad_segment_info * vad_segment_at(const kestu_state * state, int i_segment, const char * func) {
    // With has_vad_segments false the count is taken as 0, so every index fails even when the
    // vector is not empty.
    const int n_segments = state->has_vad_segments ? (int) state->vad_segments.size() : 0;
    if (i_segment < 0 || i_segment >= n_segments) {
        KESTU_LOG_ERROR("%s: speech segment %d out of range (%d segments)\n", func, i_segment, n_segments);
        return nullptr;
    }
    return &state->vad_segments[i_segment];
}

// what a token getter reports for a token that is not there
kestu_token_data missing_token_data() {
    // The braces value-initialise every field to zero, so fields not set below, such as p, read 0
    // while ids and times read -1.
    kestu_token_data data{};
    data.id           = -1;
    data.timestamp_id = -1;
    data.t0           = -1;
    data.t1           = -1;
    data.t_dtw        = -1;
    return data;
}

// a time of the filtered audio in the caller's audio, through the
// time-mapping table (segment times); the table is sorted by processed_time
int64_t map_segment_time(const std::vector<vad_time_mapping_point> & table, int64_t t) {
    // front() and back() need a non-empty table; the getters call this only after
    // maps_segment_times has checked that. Times before the first point or after the last are
    // clamped to the end points' original times.
    const vad_time_mapping_point & first = table.front();
    const vad_time_mapping_point & last  = table.back();
    if (first.processed_time >= t) {
        return first.original_time;
    }
    if (t >= last.processed_time) {
        return last.original_time;
    }

    // first point at or after t; the checks above put it past the first
    auto it = std::lower_bound(table.begin(), table.end(), t,
                               [](const vad_time_mapping_point & p, int64_t v) { return p.processed_time < v; });
    if (it->processed_time == t) {
        return it->original_time;
    }
    const vad_time_mapping_point & hi = *it;
    const vad_time_mapping_point & lo = *(it - 1);
    if (hi.processed_time == lo.processed_time) {
        return lo.original_time;
    }
    // Linear interpolation with integer division, which truncates. Example: lo = (processed 0,
    // original 100), hi = (processed 50, original 300), t = 20 gives 100 + 200 * 20 / 50 = 180.
    return lo.original_time + (hi.original_time - lo.original_time) * (t - lo.processed_time) /
                                  (hi.processed_time - lo.processed_time);
}

// a time of the filtered audio in the caller's audio, through the speech
// segments (token times); a time between two segments goes to the nearer one
int64_t map_token_time(const std::vector<vad_segment_info> & segments, int64_t t) {
    // segments[0] needs a non-empty list; the getters call this only after maps_token_times. The
    // loop below reads the segments as sorted by vad time and not overlapping.
    const size_t n = segments.size();
    if (segments[0].vad_start >= t) {
        return segments[0].orig_start;
    }
    if (t >= segments[n - 1].vad_end) {
        return segments[n - 1].orig_end;
    }

    for (size_t i = 0; i < n; i++) {
        const vad_segment_info & s = segments[i];
        if (s.vad_start <= t && t <= s.vad_end) {
            if (s.vad_start < s.vad_end) {
                // Inside a speech segment the time is scaled linearly onto its original span; a
                // segment of zero length maps every time to its orig_start.
                return s.orig_start + (s.orig_end - s.orig_start) * (t - s.vad_start) / (s.vad_end - s.vad_start);
            }
            return s.orig_start;
        }
        // The segment test runs first, so a t equal to one segment's vad_end maps inside that
        // segment rather than into the gap after it.
        if (i + 1 < n && s.vad_end < t && t < segments[i + 1].vad_start) {
            const int64_t mid = (s.vad_end + segments[i + 1].vad_start) / 2;
            // Example: segment A ends at vad 100 (original 100), segment B starts at vad 200
            // (original 1000); mid is 150, so t = 160 gives 1000 and t = 150 gives 100, a tie
            // going to the earlier segment.
            return mid < t ? segments[i + 1].orig_start : s.orig_end;
        }
    }
    // Reached only when t lies in no segment and in no gap between neighbours; the time is then
    // returned unmapped.
    return t;
}

bool maps_segment_times(const kestu_state * state) {
    // Both the flag and a non-empty table are needed, which is what lets map_segment_time call
    // front() and back() without a check.
    return state->has_vad_segments && !state->vad_mapping_table.empty();
}

// a token time that was never set; it is returned as it is, not mapped
constexpr int64_t TOKEN_TIME_UNSET = -1;

bool maps_token_times(const kestu_state * state) {
    // Same guard for token times: a non-empty list lets map_token_time read segments[0] and
    // segments[n - 1].
    return state->has_vad_segments && !state->vad_segments.empty();
}

} // namespace

// ---------------------------------------------------------------------------
// model and context

int kestu_model_n_vocab(struct kestu_context * ctx) {
    // The model getters read the loaded model's hyperparameters and need no state, so they work on
    // a context whose state was not loaded.
    return ctx->model.hparams.n_vocab;
}

int kestu_model_n_audio_ctx(struct kestu_context * ctx) {
    return ctx->model.hparams.n_audio_ctx;
}

int kestu_model_n_audio_state(struct kestu_context * ctx) {
    return ctx->model.hparams.n_audio_state;
}

int kestu_model_n_audio_head(struct kestu_context * ctx) {
    return ctx->model.hparams.n_audio_head;
}

int kestu_model_n_audio_layer(struct kestu_context * ctx) {
    return ctx->model.hparams.n_audio_layer;
}

int kestu_model_n_text_ctx(struct kestu_context * ctx) {
    return ctx->model.hparams.n_text_ctx;
}

int kestu_model_n_text_state(struct kestu_context * ctx) {
    return ctx->model.hparams.n_text_state;
}

int kestu_model_n_text_head(struct kestu_context * ctx) {
    return ctx->model.hparams.n_text_head;
}

int kestu_model_n_text_layer(struct kestu_context * ctx) {
    return ctx->model.hparams.n_text_layer;
}

int kestu_model_n_mels(struct kestu_context * ctx) {
    return ctx->model.hparams.n_mels;
}

int kestu_model_ftype(struct kestu_context * ctx) {
    return ctx->model.hparams.ftype;
}

int kestu_model_type(struct kestu_context * ctx) {
    return ctx->model.type;
}

const char * kestu_model_type_readable(struct kestu_context * ctx) {
    const auto & names = kestu_model_type_names();
    auto         it    = names.find(ctx->model.type);
    if (it == names.end()) {
        // A type not in the table falls back to the name stored under key 0; at() throws
        // std::out_of_range if that key is absent.
        return names.at(0).c_str(); // "unknown"
    }
    return it->second.c_str();
}

int kestu_model_n_tensors_loaded(struct kestu_context * ctx) {
    return ctx->model.n_loaded;
}

int kestu_n_vocab(struct kestu_context * ctx) {
    // Reads the vocabulary's own count, not the hyperparameter that kestu_model_n_vocab returns.
    return ctx->vocab.n_vocab;
}

int kestu_n_text_ctx(struct kestu_context * ctx) {
    return ctx->model.hparams.n_text_ctx;
}

int kestu_n_audio_ctx(struct kestu_context * ctx) {
    return ctx->model.hparams.n_audio_ctx;
}

int kestu_is_multilingual(struct kestu_context * ctx) {
    return ctx->vocab.is_multilingual() ? 1 : 0;
}

int kestu_n_len(struct kestu_context * ctx) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_n_len_from_state(state) : 0;
}

int kestu_n_len_from_state(struct kestu_state * state) {
    return state->mel.n_len_org;
}

float * kestu_get_logits(struct kestu_context * ctx) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_get_logits_from_state(state) : nullptr;
}

float * kestu_get_logits_from_state(struct kestu_state * state) {
    // The pointer points into the state's vector, so it stays valid only while that vector is not
    // resized or destroyed; an empty vector may yield nullptr.
    return state->logits.data();
}

const char * kestu_token_to_str(struct kestu_context * ctx, kestu_token token) {
    // a checked lookup: an id without text is reported, never added
    if (ctx->vocab.id_to_token.count(token) == 0) {
        KESTU_LOG_ERROR("%s: unknown token id %d\n", __func__, token);
        return nullptr;
    }
    return ctx->vocab.c_text(token).c_str();
}

// ---------------------------------------------------------------------------
// results of the last run

int kestu_full_n_segments(struct kestu_context * ctx) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_n_segments_from_state(state) : 0;
}

int kestu_full_n_segments_from_state(struct kestu_state * state) {
    return (int) state->result.size();
}

int kestu_full_lang_id(struct kestu_context * ctx) {
    kestu_state * state = default_state(ctx, __func__);
    // -1 is the failure value here, since 0 is a valid language id.
    return state ? kestu_full_lang_id_from_state(state) : -1;
}

int kestu_full_lang_id_from_state(struct kestu_state * state) {
    return state->lang_id;
}

int64_t kestu_full_get_segment_t0(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_segment_t0_from_state(state, i_segment) : 0;
}

int64_t kestu_full_get_segment_t0_from_state(struct kestu_state * state, int i_segment) {
    const kestu_segment * segment = segment_at(state, i_segment, __func__);
    if (segment == nullptr) {
        return 0;
    }
    // Without the pre-filter, segment times are already in the caller's audio and are returned as
    // stored.
    if (!maps_segment_times(state)) {
        return segment->t0;
    }
    return map_segment_time(state->vad_mapping_table, segment->t0);
}

int64_t kestu_full_get_segment_t1(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_segment_t1_from_state(state, i_segment) : 0;
}

int64_t kestu_full_get_segment_t1_from_state(struct kestu_state * state, int i_segment) {
    const kestu_segment * segment = segment_at(state, i_segment, __func__);
    if (segment == nullptr) {
        return 0;
    }
    if (!maps_segment_times(state)) {
        return segment->t1;
    }
    // a mapped segment lasts at least 10 centiseconds
    const int64_t end   = map_segment_time(state->vad_mapping_table, segment->t1);
    const int64_t start = map_segment_time(state->vad_mapping_table, segment->t0);
    // Both ends are mapped the same way as the t0 getter maps them. Example: t0 maps to 500 and t1
    // to 505, so the end becomes 510; with t1 mapping to 530 it stays 530.
    return end - start < 10 ? start + 10 : end;
}

bool kestu_full_get_segment_speaker_turn_next(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_segment_speaker_turn_next_from_state(state, i_segment) : false;
}

bool kestu_full_get_segment_speaker_turn_next_from_state(struct kestu_state * state, int i_segment) {
    const kestu_segment * segment = segment_at(state, i_segment, __func__);
    return segment ? segment->speaker_turn_next : false;
}

const char * kestu_full_get_segment_text(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_segment_text_from_state(state, i_segment) : nullptr;
}

const char * kestu_full_get_segment_text_from_state(struct kestu_state * state, int i_segment) {
    const kestu_segment * segment = segment_at(state, i_segment, __func__);
    // The pointer points into the segment's string and stays valid only while the state's results
    // are not replaced.
    return segment ? segment->text.c_str() : nullptr;
}

float kestu_full_get_segment_no_speech_prob(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_segment_no_speech_prob_from_state(state, i_segment) : 0.0f;
}

float kestu_full_get_segment_no_speech_prob_from_state(struct kestu_state * state, int i_segment) {
    const kestu_segment * segment = segment_at(state, i_segment, __func__);
    return segment ? segment->no_speech_prob : 0.0f;
}

int kestu_full_n_tokens(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_n_tokens_from_state(state, i_segment) : 0;
}

int kestu_full_n_tokens_from_state(struct kestu_state * state, int i_segment) {
    const kestu_segment * segment = segment_at(state, i_segment, __func__);
    return segment ? (int) segment->tokens.size() : 0;
}

const char * kestu_full_get_token_text(struct kestu_context * ctx, int i_segment, int i_token) {
    kestu_state * state = default_state(ctx, __func__);
    // Token texts come from the context's vocabulary, so the state form takes the context as well
    // as the state.
    return state ? kestu_full_get_token_text_from_state(ctx, state, i_segment, i_token) : nullptr;
}

const char * kestu_full_get_token_text_from_state(struct kestu_context * ctx, struct kestu_state * state,
                                                  int i_segment, int i_token) {
    const kestu_token_data * token = token_at(state, i_segment, i_token, __func__);
    if (token == nullptr) {
        return nullptr;
    }
    // a lookup, not operator[]: a missing id must not grow the shared map
    // while other threads read it
    if (ctx->vocab.id_to_token.count(token->id) == 0) {
        // Unlike kestu_token_to_str, which logs and returns nullptr, an id without text gives an
        // empty string with no log line.
        return "";
    }
    return ctx->vocab.c_text(token->id).c_str();
}

kestu_token kestu_full_get_token_id(struct kestu_context * ctx, int i_segment, int i_token) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_token_id_from_state(state, i_segment, i_token) : -1;
}

kestu_token kestu_full_get_token_id_from_state(struct kestu_state * state, int i_segment, int i_token) {
    const kestu_token_data * token = token_at(state, i_segment, i_token, __func__);
    return token ? token->id : -1;
}

kestu_token_data kestu_full_get_token_data(struct kestu_context * ctx, int i_segment, int i_token) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_token_data_from_state(state, i_segment, i_token) : missing_token_data();
}

kestu_token_data kestu_full_get_token_data_from_state(struct kestu_state * state, int i_segment, int i_token) {
    const kestu_token_data * token = token_at(state, i_segment, i_token, __func__);
    // The copy holds t0 and t1 as stored, in the filtered audio, without the speech-segment
    // mapping that the t0 and t1 getters apply.
    return token ? *token : missing_token_data();
}

float kestu_full_get_token_p(struct kestu_context * ctx, int i_segment, int i_token) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_token_p_from_state(state, i_segment, i_token) : 0.0f;
}

float kestu_full_get_token_p_from_state(struct kestu_state * state, int i_segment, int i_token) {
    const kestu_token_data * token = token_at(state, i_segment, i_token, __func__);
    return token ? token->p : 0.0f;
}

int64_t kestu_full_get_token_t0(struct kestu_context * ctx, int i_segment, int i_token) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_token_t0_from_state(state, i_segment, i_token) : 0;
}

int64_t kestu_full_get_token_t0_from_state(struct kestu_state * state, int i_segment, int i_token) {
    const kestu_token_data * token = token_at(state, i_segment, i_token, __func__);
    if (token == nullptr) {
        return 0;
    }
    // An unset time stays -1 rather than being mapped, which would turn it into a real-looking
    // time at the start of the first segment.
    if (!maps_token_times(state) || token->t0 == TOKEN_TIME_UNSET) {
        return token->t0;
    }
    return map_token_time(state->vad_segments, token->t0);
}

int64_t kestu_full_get_token_t1(struct kestu_context * ctx, int i_segment, int i_token) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_token_t1_from_state(state, i_segment, i_token) : 0;
}

int64_t kestu_full_get_token_t1_from_state(struct kestu_state * state, int i_segment, int i_token) {
    const kestu_token_data * token = token_at(state, i_segment, i_token, __func__);
    if (token == nullptr) {
        return 0;
    }
    if (!maps_token_times(state) || token->t1 == TOKEN_TIME_UNSET) {
        return token->t1;
    }
    // a mapped token ends after it starts
    const int64_t start =
        token->t0 == TOKEN_TIME_UNSET ? token->t0 : map_token_time(state->vad_segments, token->t0);
    const int64_t end   = map_token_time(state->vad_segments, token->t1);
    // Example: t0 and t1 both in the same gap both map to 1000, so the end becomes 1001; with end
    // 1200 it stays 1200.
    return start < end ? end : start + 1;
}

// ---------------------------------------------------------------------------
// speech segments of the last voice-activity pre-filter

int kestu_full_n_vad_segments(struct kestu_context * ctx) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_n_vad_segments_from_state(state) : 0;
}

int kestu_full_n_vad_segments_from_state(struct kestu_state * state) {
    // the list describes the last run only while the flag is set
    return state->has_vad_segments ? (int) state->vad_segments.size() : 0;
}

int64_t kestu_full_get_vad_segment_t0(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_vad_segment_t0_from_state(state, i_segment) : 0;
}

int64_t kestu_full_get_vad_segment_t0_from_state(struct kestu_state * state, int i_segment) {
    const vad_segment_info * segment = vad_segment_at(state, i_segment, __func__);
    // The speech segment's times are read from its original-audio fields, so they need no mapping
    // through the table.
    return segment ? segment->orig_start : 0;
}

int64_t kestu_full_get_vad_segment_t1(struct kestu_context * ctx, int i_segment) {
    kestu_state * state = default_state(ctx, __func__);
    return state ? kestu_full_get_vad_segment_t1_from_state(state, i_segment) : 0;
}

int64_t kestu_full_get_vad_segment_t1_from_state(struct kestu_state * state, int i_segment) {
    const vad_segment_info * segment = vad_segment_at(state, i_segment, __func__);
    return segment ? segment->orig_end : 0;
}
