#pragma once

// The worker's use of the speech library: its transcription settings and
// the request loop.

#include "kestu.h"

#include <cstdio>
#include <vector>

// greedy decoding of English without timestamps, past text discarded
// between requests, nothing logged
kestu_full_params worker_full_params(int n_threads);

// Makes `samples` the longest request there is, silence, and transcribes it
// along the path that takes the most memory, so that the context, the
// process and `samples` hold what any later request needs. False when that
// transcription fails.
bool worker_warm_up(kestu_context * ctx, kestu_full_params params, bool fit, std::vector<float> & samples);

// Answers requests from `in` on `out` until the input ends, a count of 0
// comes, a count is too long, or `out` can no longer be written; `samples`
// is the sample buffer, kept at its capacity. Returns the exit status: 0, or
// WORKER_EXIT_IO after a read or write error (a closed output is a normal
// end).
int worker_serve(kestu_context * ctx, kestu_full_params params, bool fit, std::vector<float> & samples, FILE * in,
                 FILE * out);
