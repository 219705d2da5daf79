// Runs a planned graph on the CPU. tevo_graph_compute checks the work buffer, samples whether the
// processors are shared, then sets up a pool: the caller's, a record on the stack for one thread,
// or one made for this run. On shared processors it may run fewer threads and report the timing to
// the thread choice. The calling thread then walks the graph as thread 0 beside the workers; every
// thread visits the same nodes in the same order and meets at a barrier after each, so that skip,
// fusion and abort decisions must come out alike on all of them.
#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

// Computing a planned graph: the run start, the walk every thread makes over
// all nodes (skip rules, fusion, extra buffer types, the abort poll and the
// barrier between nodes) and the operator dispatch.

#include "cpu/ops/ops.h"
#include "backend/impl.h"
#include "cpu/impl.h"
#include "cpu/extra-buffer-types.h"
#include "platform/platform.h"

#include <math.h>

// Each thread of a run calls this for the same node with its own params. The reshape, view,
// permute and transpose cases compute nothing here, as does TEVO_OP_NONE.
void tevo_compute_forward(struct tevo_compute_params * params, struct tevo_tensor * node) {
    switch (node->op) {
        case TEVO_OP_DUP:                     tevo_compute_forward_dup(params, node); break;
        case TEVO_OP_ADD:                     tevo_compute_forward_add(params, node); break;
        case TEVO_OP_ADD_ID:                  tevo_compute_forward_add_id(params, node); break;
        case TEVO_OP_ADD1:                    tevo_compute_forward_add1(params, node); break;
        case TEVO_OP_ACC:                     tevo_compute_forward_acc(params, node); break;
        case TEVO_OP_SUB:                     tevo_compute_forward_sub(params, node); break;
        case TEVO_OP_MUL:                     tevo_compute_forward_mul(params, node); break;
        case TEVO_OP_DIV:                     tevo_compute_forward_div(params, node); break;
        case TEVO_OP_SQR:                     tevo_compute_forward_sqr(params, node); break;
        case TEVO_OP_SQRT:                    tevo_compute_forward_sqrt(params, node); break;
        case TEVO_OP_LOG:                     tevo_compute_forward_log(params, node); break;
        case TEVO_OP_SIN:                     tevo_compute_forward_sin(params, node); break;
        case TEVO_OP_COS:                     tevo_compute_forward_cos(params, node); break;
        case TEVO_OP_SUM:                     tevo_compute_forward_sum(params, node); break;
        case TEVO_OP_SUM_ROWS:                tevo_compute_forward_sum_rows(params, node); break;
        case TEVO_OP_CUMSUM:                  tevo_compute_forward_cumsum(params, node); break;
        case TEVO_OP_MEAN:                    tevo_compute_forward_mean(params, node); break;
        case TEVO_OP_ARGMAX:                  tevo_compute_forward_argmax(params, node); break;
        case TEVO_OP_COUNT_EQUAL:             tevo_compute_forward_count_equal(params, node); break;
        case TEVO_OP_REPEAT:                  tevo_compute_forward_repeat(params, node); break;
        case TEVO_OP_REPEAT_BACK:             tevo_compute_forward_repeat_back(params, node); break;
        case TEVO_OP_CONCAT:                  tevo_compute_forward_concat(params, node); break;
        case TEVO_OP_SILU_BACK:               tevo_compute_forward_silu_back(params, node); break;
        case TEVO_OP_NORM:                    tevo_compute_forward_norm(params, node); break;
        case TEVO_OP_RMS_NORM:                tevo_compute_forward_rms_norm(params, node); break;
        case TEVO_OP_RMS_NORM_BACK:           tevo_compute_forward_rms_norm_back(params, node); break;
        case TEVO_OP_GROUP_NORM:              tevo_compute_forward_group_norm(params, node); break;
        case TEVO_OP_L2_NORM:                 tevo_compute_forward_l2_norm(params, node); break;
        case TEVO_OP_MUL_MAT:                 tevo_compute_forward_mul_mat(params, node); break;
        case TEVO_OP_MUL_MAT_ID:              tevo_compute_forward_mul_mat_id(params, node); break;
        case TEVO_OP_OUT_PROD:                tevo_compute_forward_out_prod(params, node); break;
        case TEVO_OP_SCALE:                   tevo_compute_forward_scale(params, node); break;
        case TEVO_OP_SET:                     tevo_compute_forward_set(params, node); break;
        case TEVO_OP_CPY:                     tevo_compute_forward_cpy(params, node); break;
        case TEVO_OP_CONT:                    tevo_compute_forward_cont(params, node); break;
        case TEVO_OP_RESHAPE:
        case TEVO_OP_VIEW:
        case TEVO_OP_PERMUTE:
        case TEVO_OP_TRANSPOSE:
            break;
        case TEVO_OP_GET_ROWS:                tevo_compute_forward_get_rows(params, node); break;
        case TEVO_OP_GET_ROWS_BACK:           tevo_compute_forward_get_rows_back(params, node); break;
        case TEVO_OP_SET_ROWS:                tevo_compute_forward_set_rows(params, node); break;
        case TEVO_OP_DIAG:                    tevo_compute_forward_diag(params, node); break;
        case TEVO_OP_DIAG_MASK_INF:           tevo_compute_forward_diag_mask_inf(params, node); break;
        case TEVO_OP_DIAG_MASK_ZERO:          tevo_compute_forward_diag_mask_zero(params, node); break;
        case TEVO_OP_SOFT_MAX:                tevo_compute_forward_soft_max(params, node); break;
        case TEVO_OP_SOFT_MAX_BACK:           tevo_compute_forward_soft_max_ext_back(params, node); break;
        case TEVO_OP_ROPE:                    tevo_compute_forward_rope(params, node); break;
        case TEVO_OP_ROPE_BACK:               tevo_compute_forward_rope_back(params, node); break;
        case TEVO_OP_CLAMP:                   tevo_compute_forward_clamp(params, node); break;
        case TEVO_OP_CONV_TRANSPOSE_1D:       tevo_compute_forward_conv_transpose_1d(params, node); break;
        case TEVO_OP_IM2COL:                  tevo_compute_forward_im2col(params, node); break;
        case TEVO_OP_IM2COL_BACK:             tevo_compute_forward_im2col_back_f32(params, node); break;
        case TEVO_OP_IM2COL_3D:               tevo_compute_forward_im2col_3d(params, node); break;
        case TEVO_OP_COL2IM_1D:               tevo_compute_forward_col2im_1d(params, node); break;
        case TEVO_OP_CONV_2D:                 tevo_compute_forward_conv_2d(params, node); break;
        case TEVO_OP_CONV_3D:                 tevo_compute_forward_conv_3d(params, node); break;
        case TEVO_OP_CONV_2D_DW:              tevo_compute_forward_conv_2d_dw(params, node); break;
        case TEVO_OP_CONV_TRANSPOSE_2D:       tevo_compute_forward_conv_transpose_2d(params, node); break;
        case TEVO_OP_POOL_1D:                 tevo_compute_forward_pool_1d(params, node); break;
        case TEVO_OP_POOL_2D:                 tevo_compute_forward_pool_2d(params, node); break;
        case TEVO_OP_POOL_2D_BACK:            tevo_compute_forward_pool_2d_back(params, node); break;
        case TEVO_OP_UPSCALE:                 tevo_compute_forward_upscale(params, node); break;
        case TEVO_OP_PAD:                     tevo_compute_forward_pad(params, node); break;
        case TEVO_OP_PAD_REFLECT_1D:          tevo_compute_forward_pad_reflect_1d(params, node); break;
        case TEVO_OP_ROLL:                    tevo_compute_forward_roll(params, node); break;
        case TEVO_OP_ARANGE:                  tevo_compute_forward_arange(params, node); break;
        case TEVO_OP_TIMESTEP_EMBEDDING:      tevo_compute_forward_timestep_embedding(params, node); break;
        case TEVO_OP_ARGSORT:                 tevo_compute_forward_argsort(params, node); break;
        case TEVO_OP_TOP_K:                   tevo_compute_forward_top_k(params, node); break;
        case TEVO_OP_LEAKY_RELU:              tevo_compute_forward_leaky_relu(params, node); break;
        case TEVO_OP_TRI:                     tevo_compute_forward_tri(params, node); break;
        case TEVO_OP_FILL:                    tevo_compute_forward_fill(params, node); break;
        case TEVO_OP_FLASH_ATTN_EXT:          tevo_compute_forward_flash_attn_ext(params, node); break;
        // Op parameter 0 is a 0/1 flag passed on as a bool; any other value fails the assertion.
        case TEVO_OP_FLASH_ATTN_BACK: {
            const uint32_t t = (uint32_t) tevo_get_op_params_i32(node, 0);
            TEVO_ASSERT(t == 0 || t == 1);
            tevo_compute_forward_flash_attn_back(params, t != 0, node);
        } break;
        case TEVO_OP_SSM_CONV:                tevo_compute_forward_ssm_conv(params, node); break;
        case TEVO_OP_SSM_SCAN:                tevo_compute_forward_ssm_scan(params, node); break;
        case TEVO_OP_WIN_PART:                tevo_compute_forward_win_part(params, node); break;
        case TEVO_OP_WIN_UNPART:              tevo_compute_forward_win_unpart(params, node); break;
        case TEVO_OP_GET_REL_POS:             tevo_compute_forward_get_rel_pos(params, node); break;
        case TEVO_OP_ADD_REL_POS:             tevo_compute_forward_add_rel_pos(params, node); break;
        case TEVO_OP_RWKV_WKV6:               tevo_compute_forward_rwkv_wkv6(params, node); break;
        case TEVO_OP_GATED_LINEAR_ATTN:       tevo_compute_forward_gla(params, node); break;
        case TEVO_OP_RWKV_WKV7:               tevo_compute_forward_rwkv_wkv7(params, node); break;
        case TEVO_OP_SOLVE_TRI:               tevo_compute_forward_solve_tri(params, node); break;
        case TEVO_OP_GATED_DELTA_NET:         tevo_compute_forward_gated_delta_net(params, node); break;
        case TEVO_OP_LIGHTNING_INDEXER:       tevo_compute_forward_lightning_indexer(params, node); break;
        case TEVO_OP_DSV4_HC_COMB:            tevo_compute_forward_dsv4_hc_comb(params, node); break;
        case TEVO_OP_DSV4_HC_PRE:             tevo_compute_forward_dsv4_hc_pre(params, node); break;
        case TEVO_OP_DSV4_HC_POST:            tevo_compute_forward_dsv4_hc_post(params, node); break;
        case TEVO_OP_UNARY:                   tevo_compute_forward_unary(params, node); break;
        case TEVO_OP_MAP_CUSTOM1:             tevo_compute_forward_map_custom1(params, node); break;
        case TEVO_OP_MAP_CUSTOM2:             tevo_compute_forward_map_custom2(params, node); break;
        case TEVO_OP_MAP_CUSTOM3:             tevo_compute_forward_map_custom3(params, node); break;
        case TEVO_OP_CUSTOM:                  tevo_compute_forward_custom(params, node); break;
        case TEVO_OP_CROSS_ENTROPY_LOSS:      tevo_compute_forward_cross_entropy_loss(params, node); break;
        case TEVO_OP_CROSS_ENTROPY_LOSS_BACK: tevo_compute_forward_cross_entropy_loss_back(params, node); break;
        case TEVO_OP_OPT_STEP_ADAMW:          tevo_compute_forward_opt_step_adamw(params, node); break;
        case TEVO_OP_OPT_STEP_SGD:            tevo_compute_forward_opt_step_sgd(params, node); break;
        case TEVO_OP_GLU:                     tevo_compute_forward_glu(params, node); break;
        case TEVO_OP_NONE:
            break;
        // TEVO_OP_COUNT aborts the process, while an unknown number falls to the default case and
        // is silently skipped.
        case TEVO_OP_COUNT:
            TEVO_ABORT("fatal error");
        default:
            // an operator number outside the table computes nothing
            break;
    }
}

// Fuses only when fusion is enabled and the reference path is off. node_idx + 2 > n_nodes rejects
// the last node: with 5 nodes, index 4 gives 6 > 5, index 3 gives 5 > 5, which passes.
bool tevo_cpu_can_fuse_rms_norm_mul(const struct tevo_cgraph * cgraph, int node_idx, bool use_ref) {
    if (!tevo_cpu_fusion_enabled()) {
        return false;
    }
    const struct tevo_tensor * node = cgraph->nodes[node_idx];
    if (node->op != TEVO_OP_RMS_NORM || use_ref || node_idx + 2 > cgraph->n_nodes) {
        return false;
    }
    // The norm must have one use, not be a graph output and not be a view, because the fused path
    // computes the pair in one call and the norm's result is needed by nothing but the multiply.
    if (tevo_node_get_use_count(cgraph, node_idx) != 1 || (node->flags & TEVO_TENSOR_FLAG_OUTPUT) ||
        node->view_src != NULL) {
        return false;
    }
    // The multiply must follow directly, be flagged for compute and take the norm as either
    // operand.
    const struct tevo_tensor * mul = cgraph->nodes[node_idx + 1];
    if (mul->op != TEVO_OP_MUL || !(mul->flags & TEVO_TENSOR_FLAG_COMPUTE) ||
        (mul->src[0] != node && mul->src[1] != node)) {
        return false;
    }
    if (!tevo_are_same_shape(mul, node)) {
        return false;
    }
    const struct tevo_tensor * other = mul->src[0] == node ? mul->src[1] : mul->src[0];
    // All three tensors are F32, and the other operand's rows are as long as the norm's and packed
    // floats; its higher dimensions are not compared here.
    return node->src[0]->type == TEVO_TYPE_F32 && mul->type == TEVO_TYPE_F32 && other->type == TEVO_TYPE_F32 &&
           other->ne[0] == node->ne[0] && other->nb[0] == sizeof(float);
}

// A node counts as skipped when its operator is empty or it lacks the compute flag; the graph walk
// and the graph kind both use this test.
bool tevo_node_is_skipped(const struct tevo_tensor * node) {
    return tevo_op_is_empty(node->op) || (node->flags & TEVO_TENSOR_FLAG_COMPUTE) == 0;
}

// The loop must make the same barrier calls on every thread, so each decision below depends only
// on the graph, the plan and the abort node, which all threads read alike.
void tevo_graph_compute_thread(struct tevo_compute_state * state) {
    struct tevo_threadpool *   tp     = state->threadpool;
    const struct tevo_cgraph * cgraph = tp->cgraph;
    const struct tevo_cplan *  cplan  = tp->cplan;

    struct tevo_compute_params params;
    // params.ith is the thread's place in this run, while state->ith, used for the abort poll, is
    // its slot in the pool.
    params.ith        = state->run_ith;
    params.nth        = tevo_threadpool_run_threads(tp);
    params.wsize      = cplan->work_size;
    params.wdata      = cplan->work_data;
    params.threadpool = tp;
    params.use_ref    = cplan->use_ref;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        // Thread 0 stores i + 1 after node i, before that node's barrier, so every thread sees it
        // at the top of the next pass and leaves for the final barrier together.
        if (tp->abort_node.load(std::memory_order_relaxed) == i) {
            break;
        }

        struct tevo_tensor * node = cgraph->nodes[i];
        if (tevo_node_is_skipped(node)) {
            continue;
        }

        // The fused call computes the norm and the multiply; i++ skips the multiply so one barrier
        // follows the pair.
        if (tevo_cpu_can_fuse_rms_norm_mul(cgraph, i, params.use_ref)) {
            tevo_compute_forward_rms_norm_mul_fused(&params, node, cgraph->nodes[i + 1]);
            i++;
        } else if (!tevo_is_empty(node)) {
            // Extra buffer types get the first chance at a node; only when none claims it does the
            // operator switch run.
            if (!tevo_cpu_extra_compute_forward(&params, node)) {
                tevo_compute_forward(&params, node);
            }
        }

        // Only the pool's slot 0, the calling thread, polls the callback, once per computed node.
        if (state->ith == 0 && cplan->abort_callback != NULL &&
            cplan->abort_callback(cplan->abort_callback_data)) {
            // Abort records the exit code the caller returns; nodes after i are left uncomputed.
            tp->abort_node.store(i + 1, std::memory_order_relaxed);
            tp->exit_code = TEVO_EXIT_ABORTED;
        }

        // No barrier inside the loop after the last node; the final barrier below covers both the
        // normal end and an abort.
        if (i + 1 < cgraph->n_nodes) {
            tevo_barrier(tp);
        }
    }

    tevo_barrier(tp);
}

// A graph's kind for the choice of threads on shared cores: its operators
// in order and its work to within a factor of two, so that the steps of a
// decoder share one kind while its first, longer step has its own. *units:
// that work (elements computed, times the row length in products), to
// compare runs of one kind whose sizes differ.
static uint64_t tevo_graph_kind(const struct tevo_cgraph * cgraph, double * units) {
    // Seeded with the node count, then every node's operator is folded in order, skipped nodes
    // included, so graphs differing only in compute flags still share a kind.
    uint64_t h    = 0xcbf29ce484222325ull ^ (uint64_t) cgraph->n_nodes;
    // Starting at 1.0 keeps units above zero for a graph whose nodes are all skipped, since run
    // times are divided by it.
    double   work = 1.0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct tevo_tensor * node = cgraph->nodes[i];
        h = (h ^ (uint64_t) node->op) * 0x100000001b3ull;
        if (tevo_node_is_skipped(node)) {
            continue;
        }
        double n = (double) tevo_nelements(node);
        // A matrix product counts its output elements times src[0]'s row length: a 32 x 4096
        // result from rows of 4096 counts 32 * 4096 * 4096.
        if ((node->op == TEVO_OP_MUL_MAT || node->op == TEVO_OP_MUL_MAT_ID) && node->src[0] != NULL) {
            n *= (double) node->src[0]->ne[0];
        }
        work += n;
    }
    // frexp gives work in [2^(e-1), 2^e), so works within a factor of two share e: 3000 gives 12,
    // 5000 gives 13.
    int exponent = 0;
    frexp(work, &exponent);
    *units = work;
    return (h ^ (uint64_t) exponent) * 0x100000001b3ull;
}

enum tevo_status tevo_graph_compute(struct tevo_cgraph * cgraph, struct tevo_cplan * cplan) {
    // CPU initialisation comes before anything reads the plan or the graph.
    tevo_cpu_init();

    TEVO_ASSERT(cplan);
    TEVO_ASSERT(cplan->n_threads > 0);
    TEVO_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    int                      n_threads  = cplan->n_threads;
    struct tevo_threadpool * tp         = cplan->threadpool;
    bool                     disposable = false;

    // A work buffer smaller than the graph needs on the threads that will
    // run it (a plan for another graph, or a size lowered by hand) would be
    // written past its end: refuse the run before any node is computed.
    const int run_threads = TEVO_MIN(n_threads, tp ? tp->n_threads_max : TEVO_MAX_N_THREADS);
    int       node_idx    = -1;
    const size_t least    = tevo_graph_work_least(cgraph, run_threads, &node_idx);
    if (cplan->work_size < least) {
        TEVO_LOG_ERROR("%s: the work buffer holds %zu bytes; node %d (%s) needs %zu on %d threads\n",
                       "tevo_graph_compute", cplan->work_size, node_idx, tevo_op_desc(cgraph->nodes[node_idx]),
                       least, run_threads);
        return TEVO_STATUS_FAILED;
    }

    // a caller's pool made before a fork gets its workers in this process
    if (tp != NULL) {
        tevo_threadpool_own(tp);
    }
    // read before a pool made for this run starts: its workers are counted as they end
    tevo_cores_sample(tp != NULL ? tp->reading : tevo_cores_of_runs(), tp, tevo_platform_monotonic_ns());

    // A run on one thread starts no worker: its pool is a record on this
    // stack, so that such runs (all of a program's on one thread) map no
    // memory each, which a process short of address space may not get.
    struct tevo_threadpool    one_pool;
    struct tevo_compute_state one_state;
    // Without a caller's pool this run makes its own: the stack record for one thread, otherwise a
    // pool with workers.
    if (tp == NULL) {
        // A pool owns at most TEVO_MAX_N_THREADS threads; a larger request
        // (a caller's thread count) is capped below with the warning rather
        // than refused.
        struct tevo_threadpool_params params =
            tevo_threadpool_params_default(TEVO_MIN(n_threads, TEVO_MAX_N_THREADS));
        // The stack record is released, not freed, at the end.
        if (n_threads == 1) {
            tevo_threadpool_init(&one_pool, &one_state, &params, cgraph, cplan);
            tp = &one_pool;
        } else {
            tp = tevo_threadpool_new_impl(&params, cgraph, cplan);
        }
        // Only a pool made here is disposed of after the run; a caller's pool is kept for reuse.
        disposable = true;
        // Only tevo_threadpool_new_impl can leave tp null here.
        if (tp == NULL) {
            return TEVO_STATUS_ALLOC_FAILED;
        }
    } else {
        // A reused pool is reset for this run: chunk counter to zero, abort node to -1 so no node
        // index matches and the walk runs to its end, and exit code to success.
        tp->cgraph = cgraph;
        tp->cplan  = cplan;
        tp->chunk_counter.store(0);
        tp->abort_node.store(-1);
        tp->exit_code = TEVO_EXIT_SUCCESS;
    }

    // (a pool that could not start all the threads it was made for said so once)
    if (n_threads > tp->n_threads_asked) {
        TEVO_LOG_WARN("cplan requested more threads (%d) than available (%d)\n", n_threads, tp->n_threads_max);
    }
    n_threads = TEVO_MIN(n_threads, tp->n_threads_max);

    // On cores that other work shares, every barrier waits for whichever
    // thread of the run the system has set aside, and a thread that slept
    // there waits for a processor again: fewer threads may be faster, by
    // how much depends on the graph, and its runs measure it.
    const int asked        = n_threads;
    int       choice_level = -1;
    uint64_t  kind         = 0;
    double    units        = 1.0;
    int64_t   start_ns     = 0;
    // Single-thread runs never consult sharing or the thread choice.
    if (n_threads > 1 && tevo_cores_shared(tp->reading, n_threads)) {
        kind              = tevo_graph_kind(cgraph, &units);
        // Free processors: 8 with 1.5 processors of other work gives 6.5.
        const double free = (double) tevo_cores_n_cpus(tp->reading) - tevo_cores_other_work(tp->reading);
        const int chosen  = tevo_thread_choice_begin(kind, asked, free, &choice_level);
        // If the chosen count would need a larger work buffer than the plan holds, the run keeps
        // its threads and is not measured.
        if (chosen < n_threads && tevo_graph_work_least(cgraph, chosen, &node_idx) > cplan->work_size) {
            choice_level = -1;
        } else {
            n_threads = chosen;
        }
        // Timing starts after the choice and before the workers start.
        start_ns = tevo_platform_monotonic_ns();
    }

    // Workers start on the run, then the calling thread computes as slot 0.
    tevo_threadpool_start_run(tp, n_threads);
    tevo_graph_compute_thread(&tp->states[0]);

    // Read after the final barrier, by which point any abort by thread 0 is stored.
    const int ret = tp->exit_code;
    // Only successful measured runs are reported, as nanoseconds per unit of work, so runs of one
    // kind with different sizes compare.
    if (choice_level >= 0 && ret == TEVO_EXIT_SUCCESS) {
        tevo_thread_choice_end(kind, asked, choice_level, (double) (tevo_platform_monotonic_ns() - start_ns) / units);
    }
    // The stack pool is released, a pool made here is freed, and a caller's pool is left as is.
    if (tp == &one_pool) {
        tevo_threadpool_release(tp);
    } else if (disposable) {
        tevo_threadpool_free(tp);
    }
    return (enum tevo_status) ret;
}

// Plans for n_threads without a pool and takes the work buffer from ctx, so the buffer lives as
// long as the context.
enum tevo_status tevo_graph_compute_with_ctx(struct tevo_context * ctx, struct tevo_cgraph * cgraph, int n_threads) {
    struct tevo_cplan cplan = tevo_graph_plan(cgraph, n_threads, NULL);
    cplan.work_data         = (uint8_t *) tevo_new_buffer(ctx, cplan.work_size);
    return tevo_graph_compute(cgraph, &cplan);
}
