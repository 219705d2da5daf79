// Provides the CPU backend in three layers: backend records that run graphs, one device record,
// and the registry record that tevo_backend_cpu_reg returns. Each backend from
// tevo_backend_cpu_init keeps its settings (thread count, pool, abort callback, use_ref) and a
// work buffer in its context. A graph runs either through a plan, which owns its own buffer and
// copies the settings when it is made, or directly, planning on every call and reusing the
// context's buffer. supports_op decides which type combinations the kernels take, and leaves the
// choice to an extra buffer type when a source lives in one. The device record, its description,
// the extra buffer list and the feature list are made once through tevo_once and are never
// destroyed, so pointers into them stay valid.
#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

#include "cpu/backend.h"

#include "backend/impl.h"
#include "core/impl.h"
#include "core/once.h"
#include "platform/platform.h"
#include "cpu/extra-buffer-types.h"

#include <stdlib.h>

#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// backend

static tevo_guid tevo_backend_cpu_guid_bytes = {
    0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a, 0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89,
};

// Returns the address of the one static id, so every backend made here carries the same pointer,
// and tevo_backend_is_cpu compares against it.
static tevo_guid_t tevo_backend_cpu_guid(void) {
    return &tevo_backend_cpu_guid_bytes;
}

// Work buffers are handed to kernels that lay per-thread rows on cache lines.
static uint8_t * tevo_backend_cpu_alloc_work(size_t size) {
    // aligned_alloc takes only a size that is a multiple of the alignment, so the size is rounded
    // up: 100 becomes (100 + 63) / 64 * 64 = 128, and 64 stays 64. Callers check for NULL on
    // failure.
    const size_t align = 64;
    return (uint8_t *) aligned_alloc(align, (size + align - 1) / align * align);
}

static const char * tevo_backend_cpu_get_name(tevo_backend_t backend) {
    return "CPU";
}

// work_data may still be NULL if no direct compute ever grew it, and free(NULL) does nothing. The
// threadpool pointer is not freed here, and neither are plans, which have their own free.
static void tevo_backend_cpu_free(tevo_backend_t backend) {
    auto * ctx = (tevo_backend_cpu_context *) backend->context;
    free(ctx->work_data);
    delete ctx;
    delete backend;
}

// a plan together with a copy of the graph record it was made for; the node
// and leaf arrays stay the caller's
struct tevo_backend_plan_cpu {
    // Owns work_data, which was allocated by graph_plan_create and is released only by
    // graph_plan_free.
    struct tevo_cplan  cplan;
    // A copy of the record as it stood when the plan was made. It shares the node arrays, so they
    // must outlive the plan.
    struct tevo_cgraph cgraph;
};

// Thread count and pool go into tevo_graph_plan, and the abort callback and use_ref are copied
// into the plan, all at creation. Later setter calls on the backend do not reach an existing plan.
// Returns NULL if the work buffer cannot be allocated.
static tevo_backend_graph_plan_t tevo_backend_cpu_graph_plan_create(tevo_backend_t backend,
                                                                    const struct tevo_cgraph * cgraph) {
    auto * ctx = (tevo_backend_cpu_context *) backend->context;

    auto * cpu_plan  = new tevo_backend_plan_cpu;
    cpu_plan->cplan  = tevo_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    cpu_plan->cgraph = *cgraph;

    // With no work needed, no buffer is allocated and work_data is left as tevo_graph_plan set it.
    if (cpu_plan->cplan.work_size > 0) {
        cpu_plan->cplan.work_data = tevo_backend_cpu_alloc_work(cpu_plan->cplan.work_size);
        if (cpu_plan->cplan.work_data == NULL) {
            // work_data is NULL here, so deleting the plan leaks nothing.
            delete cpu_plan;
            return NULL;
        }
    }

    cpu_plan->cplan.abort_callback      = ctx->abort_callback;
    cpu_plan->cplan.abort_callback_data = ctx->abort_callback_data;
    cpu_plan->cplan.use_ref             = ctx->use_ref;

    return cpu_plan;
}

static void tevo_backend_cpu_graph_plan_free(tevo_backend_t backend, tevo_backend_graph_plan_t plan) {
    // Releases the buffer that this plan owns. The context's buffer is not touched.
    auto * cpu_plan = (tevo_backend_plan_cpu *) plan;
    free(cpu_plan->cplan.work_data);
    delete cpu_plan;
}

static enum tevo_status tevo_backend_cpu_graph_plan_compute(tevo_backend_t backend, tevo_backend_graph_plan_t plan) {
    auto * cpu_plan = (tevo_backend_plan_cpu *) plan;
    // Runs on the stored copy of the graph record, so the caller's record may change after
    // planning without affecting this plan.
    return tevo_graph_compute(&cpu_plan->cgraph, &cpu_plan->cplan);
}

// Reads the current settings on every call, so setter calls take effect on the next compute. All
// direct computes on one backend share ctx->work_data.
static enum tevo_status tevo_backend_cpu_graph_compute(tevo_backend_t backend, struct tevo_cgraph * cgraph) {
    auto * ctx = (tevo_backend_cpu_context *) backend->context;

    struct tevo_cplan cplan = tevo_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);

    // the buffer only grows, so graphs of similar size allocate nothing
    if (ctx->work_size < cplan.work_size) {
        // Freed before the new allocation, so if that allocation fails the context holds no buffer
        // at all, not a stale one.
        free(ctx->work_data);
        ctx->work_data = tevo_backend_cpu_alloc_work(cplan.work_size);
        if (ctx->work_data == NULL) {
            // keep the record truthful: no buffer, no size
            ctx->work_size = 0;
            return TEVO_STATUS_ALLOC_FAILED;
        }
        // Stores the requested size, not the rounded one, so the comparison above is made against
        // what was asked for.
        ctx->work_size = cplan.work_size;
    }
    // If no graph has needed work yet, this passes NULL along with a work_size of 0.
    cplan.work_data           = ctx->work_data;
    cplan.abort_callback      = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    cplan.use_ref             = ctx->use_ref;

    return tevo_graph_compute(cgraph, &cplan);
}

// The initialisers are positional (the field comments are not designators), so the order must
// follow the fields of tevo_backend_i. A NULL entry means the backend does not provide that
// operation.
static const struct tevo_backend_i tevo_backend_cpu_i = {
    /* .get_name            = */ tevo_backend_cpu_get_name,
    /* .free                = */ tevo_backend_cpu_free,
    /* .set_tensor_async    = */ NULL,
    /* .get_tensor_async    = */ NULL,
    /* .set_tensor_2d_async = */ NULL,
    /* .get_tensor_2d_async = */ NULL,
    /* .cpy_tensor_async    = */ NULL,
    /* .synchronize         = */ NULL,
    /* .graph_plan_create   = */ tevo_backend_cpu_graph_plan_create,
    /* .graph_plan_free     = */ tevo_backend_cpu_graph_plan_free,
    /* .graph_plan_update   = */ NULL,
    /* .graph_plan_compute  = */ tevo_backend_cpu_graph_plan_compute,
    /* .graph_compute       = */ tevo_backend_cpu_graph_compute,
    /* .event_record        = */ NULL,
    /* .event_wait          = */ NULL,
    /* .graph_prepare       = */ NULL,
};

tevo_backend_t tevo_backend_cpu_init(void) {
    // Runs the CPU setup before any context is made. tevo_backend_cpu_reg and the feature list
    // call it too.
    tevo_cpu_init();

    auto * ctx                = new tevo_backend_cpu_context;
    // Defaults: 4 threads, no pool, no work buffer, no abort callback, and use_ref off. The
    // setters below change them.
    ctx->n_threads            = 4;
    ctx->threadpool           = NULL;
    ctx->work_data            = NULL;
    ctx->work_size            = 0;
    ctx->abort_callback       = NULL;
    ctx->abort_callback_data  = NULL;
    ctx->use_ref              = false;

    auto * backend = new tevo_backend{
        /* .guid    = */ tevo_backend_cpu_guid(),
        /* .iface   = */ tevo_backend_cpu_i,
        /* .device  = */ tevo_backend_reg_dev_get(tevo_backend_cpu_reg(), 0),
        /* .context = */ ctx,
    };
    return backend;
}

bool tevo_backend_is_cpu(tevo_backend_t backend) {
    // Accepts NULL and returns false for it, so the setters' asserts fail on NULL rather than
    // dereference it.
    return backend != NULL && tevo_guid_matches(backend->guid, tevo_backend_cpu_guid());
}

void tevo_backend_cpu_set_n_threads(tevo_backend_t backend_cpu, int n_threads) {
    TEVO_ASSERT(tevo_backend_is_cpu(backend_cpu));
    auto * ctx      = (tevo_backend_cpu_context *) backend_cpu->context;
    // Used by the next tevo_graph_plan, meaning the next direct compute or the next plan made;
    // existing plans keep their count.
    ctx->n_threads  = n_threads;
}

void tevo_backend_cpu_set_threadpool(tevo_backend_t backend_cpu, struct tevo_threadpool * threadpool) {
    TEVO_ASSERT(tevo_backend_is_cpu(backend_cpu));
    auto * ctx = (tevo_backend_cpu_context *) backend_cpu->context;
    // Setting the same pool again pauses nothing, and setting NULL pauses the old pool and goes
    // back to no pool. The old pool is only paused here; it is not freed.
    if (ctx->threadpool != NULL && ctx->threadpool != threadpool) {
        // the old pool's workers would otherwise keep polling for runs that never come
        tevo_threadpool_pause(ctx->threadpool);
    }
    ctx->threadpool = threadpool;
}

void tevo_backend_cpu_set_abort_callback(tevo_backend_t backend_cpu, tevo_abort_callback abort_callback,
                                         void * abort_callback_data) {
    TEVO_ASSERT(tevo_backend_is_cpu(backend_cpu));
    auto * ctx                = (tevo_backend_cpu_context *) backend_cpu->context;
    // Read by each later direct compute and copied into plans made afterwards.
    ctx->abort_callback       = abort_callback;
    ctx->abort_callback_data  = abort_callback_data;
}

void tevo_backend_cpu_set_use_ref(tevo_backend_t backend_cpu, bool use_ref) {
    TEVO_ASSERT(tevo_backend_is_cpu(backend_cpu));
    auto * ctx    = (tevo_backend_cpu_context *) backend_cpu->context;
    // Like the abort callback, this reaches direct computes and new plans only.
    ctx->use_ref  = use_ref;
}

// ---------------------------------------------------------------------------
// device

struct tevo_backend_cpu_device_context {
    // The device's description, returned by pointer through c_str.
    std::string description;
};

static const tevo_backend_cpu_device_context & tevo_backend_cpu_device_ctx(void) {
    // Made on the first call and never destroyed, so the c_str pointer handed out stays valid for
    // the life of the process.
    static tevo_once<tevo_backend_cpu_device_context> ctx;
    return ctx.get([] {
        tevo_backend_cpu_device_context c;
        c.description = "CPU";
        char brand[256];
        size_t len = tevo_platform_cpu_brand(brand, sizeof(brand));
        // A zero length keeps "CPU". Otherwise exactly len bytes of brand are taken, so the brand
        // need not be NUL-terminated here.
        if (len > 0) {
            c.description.assign(brand, len);
        }
        return c;
    });
}

static const char * tevo_backend_cpu_device_get_name(tevo_backend_dev_t dev) {
    return "CPU";
}

static const char * tevo_backend_cpu_device_get_description(tevo_backend_dev_t dev) {
    // The context is set by tevo_backend_cpu_reg_get_device to the record from
    // tevo_backend_cpu_device_ctx.
    auto * ctx = (const tevo_backend_cpu_device_context *) dev->context;
    return ctx->description.c_str();
}

static void tevo_backend_cpu_device_get_memory(tevo_backend_dev_t dev, size_t * mem_free, size_t * mem_total) {
    // Total memory is reported as free as well; no free-memory figure is queried.
    size_t total = (size_t) tevo_platform_mem_total();
    *mem_free    = total;
    *mem_total   = total;
}

static enum tevo_backend_device_type tevo_backend_cpu_device_get_type(tevo_backend_dev_t dev) {
    return TEVO_BACKEND_DEVICE_TYPE_CPU;
}

static void tevo_backend_cpu_device_get_props(tevo_backend_dev_t dev, struct tevo_backend_dev_props * props) {
    props->name        = tevo_backend_cpu_device_get_name(dev);
    props->description = tevo_backend_cpu_device_get_description(dev);
    props->type        = tevo_backend_cpu_device_get_type(dev);
    tevo_backend_cpu_device_get_memory(dev, &props->memory_free, &props->memory_total);
    // Only buffer_from_host_ptr is set, matching the device interface below, which has that entry
    // but no host buffer type or events.
    props->caps = {
        /* .async                = */ false,
        /* .host_buffer          = */ false,
        /* .buffer_from_host_ptr = */ true,
        /* .events               = */ false,
        /* .reserved             = */ true,
    };
}

static tevo_backend_t tevo_backend_cpu_device_init_backend(tevo_backend_dev_t dev, const char * params) {
    // params is ignored, and each call makes a new backend with default settings.
    return tevo_backend_cpu_init();
}

static tevo_backend_buffer_type_t tevo_backend_cpu_device_get_buffer_type(tevo_backend_dev_t dev) {
    return tevo_backend_cpu_buffer_type();
}

static tevo_backend_buffer_t tevo_backend_cpu_device_buffer_from_host_ptr(tevo_backend_dev_t dev, void * ptr,
                                                                          size_t size, size_t max_tensor_size) {
    // max_tensor_size is not used; the whole range becomes one buffer.
    return tevo_backend_cpu_buffer_from_ptr(ptr, size);
}

// Block rows are decoded to float by the type's row converter (q8_1 and
// q8_K have none), and float rows are encoded by the CPU's (the seven
// i-quants without a quantizer, I8, I16, I64 and F64 have none).
static bool tevo_backend_cpu_decodes(enum tevo_type type) {
    // Requires a quantized type, so F16 and BF16 count as neither decodable here nor by this test;
    // callers list them by name.
    return tevo_is_quantized(type) && tevo_get_type_traits(type)->to_float != NULL;
}

static bool tevo_backend_cpu_encodes(enum tevo_type type) {
    return tevo_get_type_traits_cpu(type)->from_float != NULL;
}

// the type pairs of the copy kernel
static bool tevo_backend_cpu_can_copy(enum tevo_type src, enum tevo_type dst) {
    // Any type copies to itself, I8 and F64 included.
    if (src == dst) {
        return true;
    }
    // Examples: a decodable quantized type copies to F32, F32 copies to an encodable quantized
    // type, but a quantized type to F16 is false, since the default case allows only F32.
    switch (src) {
        case TEVO_TYPE_F32:
            return dst == TEVO_TYPE_F16 || dst == TEVO_TYPE_BF16 || dst == TEVO_TYPE_I32 ||
                   tevo_backend_cpu_encodes(dst);
        case TEVO_TYPE_F16:
        case TEVO_TYPE_BF16:
            return dst == TEVO_TYPE_F32 || dst == TEVO_TYPE_F16 || dst == TEVO_TYPE_BF16 ||
                   tevo_backend_cpu_encodes(dst);
        case TEVO_TYPE_I32:
            return dst == TEVO_TYPE_F32;
        default:
            return dst == TEVO_TYPE_F32 && tevo_backend_cpu_decodes(src);
    }
}

// the type triples of the float path of ADD, SUB, MUL and DIV
static bool tevo_backend_cpu_can_binary(enum tevo_type t0, enum tevo_type t1, enum tevo_type td) {
    // Examples: (F16, F32, F32) and (F16, F16, F16) are true, while (F16, F16, F32) and (F32, F16,
    // F32) are false. Only F32, F16 and BF16 may come first.
    switch (t0) {
        case TEVO_TYPE_F32:
            return t1 == TEVO_TYPE_F32 && td == TEVO_TYPE_F32;
        case TEVO_TYPE_F16:
        case TEVO_TYPE_BF16:
            return (t1 == t0 && td == t0) || (t1 == TEVO_TYPE_F32 && (td == t0 || td == TEVO_TYPE_F32));
        default:
            return false;
    }
}

// The products compute through the weight type's dot product, after bringing
// src1 into its partner type: from F32, or widened from F16 or BF16 where
// the partner is F32.
static bool tevo_backend_cpu_can_multiply(const struct tevo_tensor * src0, const struct tevo_tensor * src1) {
    const struct tevo_type_traits_cpu * traits = tevo_get_type_traits_cpu(src0->type);
    // A weight type with no dot product, or whose partner type has no encoder to bring src1 into
    // it, is refused whatever src1 is.
    if (traits->vec_dot == NULL || tevo_get_type_traits_cpu(traits->vec_dot_type)->from_float == NULL) {
        return false;
    }
    const enum tevo_type vec_dot_type = traits->vec_dot_type;
    // src1 is accepted as F32, as the partner type itself, or as BF16 when the partner is F32. For
    // example, BF16 src1 with an F16 partner is false.
    return src1->type == TEVO_TYPE_F32 || src1->type == vec_dot_type ||
           (src1->type == TEVO_TYPE_BF16 && vec_dot_type == TEVO_TYPE_F32);
}

static bool tevo_backend_cpu_device_supports_op(tevo_backend_dev_t dev, const struct tevo_tensor * op) {
    const struct tevo_tensor * src0 = op->src[0];
    const struct tevo_tensor * src1 = op->src[1];

    // Operations that tevo_op_is_empty reports are accepted before any source is read.
    if (tevo_op_is_empty(op->op)) {
        return true;
    }

    // weights in an extra buffer type are that type's to judge
    for (int i = 0; i < 4; i++) {
        const struct tevo_tensor * src = op->src[i];
        if (src != NULL && src->buffer != NULL && tevo_backend_cpu_is_extra_buffer_type(src->buffer->buft)) {
            auto * buft_extra = (tevo::cpu::extra_buffer_type *) src->buffer->buft->context;
            return buft_extra->supports_op(dev, op);
        }
    }

    switch (op->op) {
        case TEVO_OP_MUL_MAT: {
            // When op_params[1] is 1 with F32 weights and output, only src1 is checked, and the
            // dot-product test below is skipped.
            if (op->op_params[1] == 1 && src0->type == TEVO_TYPE_F32 && op->type == TEVO_TYPE_F32) {
                // the Walsh-Hadamard transform form
                return src1->type == TEVO_TYPE_F32 || src1->type == TEVO_TYPE_F16;
            }
            return tevo_backend_cpu_can_multiply(src0, src1);
        }
        case TEVO_OP_MUL_MAT_ID:
            return tevo_backend_cpu_can_multiply(src0, src1);
        // Only F32 src0 may differ from src1 in dimensions 2 and 3; F16 and quantized src0 must
        // match them exactly.
        case TEVO_OP_OUT_PROD:
            // quantized rows are decoded to float first (q8_1 and q8_K cannot be)
            return src1->type == TEVO_TYPE_F32 && op->type == TEVO_TYPE_F32 &&
                   (src0->type == TEVO_TYPE_F32 ||
                    ((src0->type == TEVO_TYPE_F16 ||
                      (tevo_is_quantized(src0->type) && tevo_get_type_traits(src0->type)->to_float != NULL)) &&
                     src0->ne[2] == src1->ne[2] && src0->ne[3] == src1->ne[3]));
        case TEVO_OP_CPY:
            return tevo_backend_cpu_can_copy(src0->type, op->type);
        case TEVO_OP_SET_ROWS:
            // Only the destination type is checked: source rows must be encodable into it.
            return tevo_backend_cpu_encodes(op->type);
        case TEVO_OP_GET_ROWS:
            // Quantized rows must have a row converter to float; the other allowed types are read
            // directly.
            return src0->type == TEVO_TYPE_F32 || src0->type == TEVO_TYPE_I32 || src0->type == TEVO_TYPE_F16 ||
                   src0->type == TEVO_TYPE_BF16 || tevo_backend_cpu_decodes(src0->type);
        case TEVO_OP_ADD:
            // block rows are added one to one, never broadcast
            return tevo_backend_cpu_can_binary(src0->type, src1->type, op->type) ||
                   (tevo_backend_cpu_decodes(src0->type) && src1->type == TEVO_TYPE_F32 &&
                    tevo_backend_cpu_encodes(op->type) && tevo_are_same_shape(src0, src1) &&
                    tevo_are_same_shape(src0, op));
        case TEVO_OP_SUB:
        case TEVO_OP_MUL:
        case TEVO_OP_DIV:
            // These three accept only the float triples of tevo_backend_cpu_can_binary, with no
            // quantized path.
            return tevo_backend_cpu_can_binary(src0->type, src1->type, op->type);
        case TEVO_OP_GET_ROWS_BACK:
            return src0->type == TEVO_TYPE_F32 || src0->type == TEVO_TYPE_F16;
        case TEVO_OP_SOFT_MAX_BACK: {
            float max_bias;
            // The float is stored in the integer parameter array, so its bits are copied out with
            // memcpy, not read through a cast pointer. Only a value of exactly zero is accepted.
            memcpy(&max_bias, &op->op_params[1], sizeof(float));
            return src0->type == TEVO_TYPE_F32 && src1->type == TEVO_TYPE_F32 && max_bias == 0.0f;
        }
        case TEVO_OP_IM2COL_BACK:
            return src0->type == TEVO_TYPE_F32 && (src1->type == TEVO_TYPE_F32 || src1->type == TEVO_TYPE_F16);
        case TEVO_OP_CONV_2D:
            // Checks only that src0 is contiguous; other sources and types are not checked.
            return tevo_is_contiguous(src0);
        case TEVO_OP_SSM_SCAN:
            // src[3] is read only when op_params[0] is not 1, by short-circuit evaluation.
            return op->op_params[0] == 1 || op->src[3]->ne[0] == 1;
        default:
            // Any operation not listed is accepted for every type combination.
            return true;
    }
}

static bool tevo_backend_cpu_device_supports_buft(tevo_backend_dev_t dev, tevo_backend_buffer_type_t buft) {
    // Host buffers are accepted along with the extra types, whose operations supports_op hands to
    // them.
    return tevo_backend_buft_is_host(buft) || tevo_backend_cpu_is_extra_buffer_type(buft);
}

// Positional like the backend table; NULL marks no host buffer type, no offload choice and no
// events.
static const struct tevo_backend_device_i tevo_backend_cpu_device_i = {
    /* .get_name             = */ tevo_backend_cpu_device_get_name,
    /* .get_description      = */ tevo_backend_cpu_device_get_description,
    /* .get_memory           = */ tevo_backend_cpu_device_get_memory,
    /* .get_type             = */ tevo_backend_cpu_device_get_type,
    /* .get_props            = */ tevo_backend_cpu_device_get_props,
    /* .init_backend         = */ tevo_backend_cpu_device_init_backend,
    /* .get_buffer_type      = */ tevo_backend_cpu_device_get_buffer_type,
    /* .get_host_buffer_type = */ NULL,
    /* .buffer_from_host_ptr = */ tevo_backend_cpu_device_buffer_from_host_ptr,
    /* .supports_op          = */ tevo_backend_cpu_device_supports_op,
    /* .supports_buft        = */ tevo_backend_cpu_device_supports_buft,
    /* .offload_op           = */ NULL,
    /* .event_new            = */ NULL,
    /* .event_free           = */ NULL,
    /* .event_synchronize    = */ NULL,
};

// ---------------------------------------------------------------------------
// registry

static const char * tevo_backend_cpu_reg_get_name(tevo_backend_reg_t reg) {
    return "CPU";
}

static size_t tevo_backend_cpu_reg_get_device_count(tevo_backend_reg_t reg) {
    // Always one device, so get_device asserts that the index is 0.
    return 1;
}

static tevo_backend_dev_t tevo_backend_cpu_reg_get_device(tevo_backend_reg_t reg, size_t index) {
    TEVO_ASSERT(index == 0);

    // Made on the first call, using that call's reg; later calls return the same record whatever
    // reg they pass.
    static tevo_once<tevo_backend_device> device;
    return &device.get([reg] {
        return tevo_backend_device{
            /* .iface   = */ tevo_backend_cpu_device_i,
            /* .reg     = */ reg,
            /* .context = */ (void *) &tevo_backend_cpu_device_ctx(),
        };
    });
}

// Returns a NULL-terminated array, the terminator pushed below, that callers walk until NULL. The
// vector is never destroyed, so the pointer stays valid.
static tevo_backend_buffer_type_t * tevo_backend_cpu_device_get_extra_bufts(tevo_backend_dev_t device) {
    static tevo_once<std::vector<tevo_backend_buffer_type_t>> bufts;
    return bufts
        .get([] {
            std::vector<tevo_backend_buffer_type_t> list = tevo_backend_cpu_get_extra_buffer_types();
            list.push_back(NULL);
            return list;
        })
        .data();
}

// The feature list with the texts of its numbers, built where it stays.
struct tevo_backend_cpu_features {
    // Each entry's value points either at a string literal or into sve_cnt or rvv_vlen.
    std::vector<tevo_backend_feature> list;
    std::string                       sve_cnt;
    std::string                       rvv_vlen;

    // Entries follow the order of the calls below, and ACCELERATE and REPACK are always listed.
    // The list ends with {NULL, NULL}, which callers use as the end mark.
    tevo_backend_cpu_features() {
        tevo_cpu_init();

        // Features that are not present are left out, not listed with "0".
        auto add = [this](const char * name, int has) {
            if (has) {
                list.push_back({name, "1"});
            }
        };
        add("SSE3",        tevo_cpu_has_sse3());
        add("SSSE3",       tevo_cpu_has_ssse3());
        add("AVX",         tevo_cpu_has_avx());
        add("AVX_VNNI",    tevo_cpu_has_avx_vnni());
        add("AVX2",        tevo_cpu_has_avx2());
        add("F16C",        tevo_cpu_has_f16c());
        add("FMA",         tevo_cpu_has_fma());
        add("BMI2",        tevo_cpu_has_bmi2());
        add("AVX512",      tevo_cpu_has_avx512());
        add("AVX512_VBMI", tevo_cpu_has_avx512_vbmi());
        add("AVX512_VNNI", tevo_cpu_has_avx512_vnni());
        add("AVX512_BF16", tevo_cpu_has_avx512_bf16());
        add("AMX_INT8",    tevo_cpu_has_amx_int8());
        add("NEON",        tevo_cpu_has_neon());
        add("ARM_FMA",     tevo_cpu_has_arm_fma());
        add("FP16_VA",     tevo_cpu_has_fp16_va());
        add("MATMUL_INT8", tevo_cpu_has_matmul_int8());
        add("SVE",         tevo_cpu_has_sve());
        add("DOTPROD",     tevo_cpu_has_dotprod());
        if (tevo_cpu_get_sve_cnt() > 0) {
            sve_cnt = std::to_string(tevo_cpu_get_sve_cnt());
            // The pointer stays valid because sve_cnt is not assigned again after this point.
            list.push_back({"SVE_CNT", sve_cnt.c_str()});
        }
        add("SME",         tevo_cpu_has_sme());
        add("SME2",        tevo_cpu_has_sme2());
        add("RISCV_V",     tevo_cpu_has_riscv_v());
        if (tevo_cpu_get_rvv_vlen() > 0) {
            rvv_vlen = std::to_string(tevo_cpu_get_rvv_vlen());
            list.push_back({"RVV_VLEN", rvv_vlen.c_str()});
        }
        add("VSX",         tevo_cpu_has_vsx());
        add("VXE",         tevo_cpu_has_vxe());
        add("WASM_SIMD",   tevo_cpu_has_wasm_simd());
        add("TORVOFILE",   tevo_cpu_has_torvofile());
        list.push_back({"ACCELERATE", "1"});
        list.push_back({"REPACK", "1"});
        list.push_back({NULL, NULL});
    }
    // the list points into the texts: it is made where it stays
    tevo_backend_cpu_features(const tevo_backend_cpu_features &) = delete;
};

static struct tevo_backend_feature * tevo_backend_cpu_get_features(tevo_backend_reg_t reg) {
    static tevo_once<tevo_backend_cpu_features> features;
    // The lambda returns a prvalue, which C++17 builds directly in tevo_once's storage, so no copy
    // is needed (the copy is deleted) and the list's pointers refer to the strings that stay.
    return features.get([] { return tevo_backend_cpu_features(); }).list.data();
}

// Matches name by strcmp, so name must not be NULL, and returns NULL for any name not listed.
// Going through a typed variable makes the compiler check the signature before the cast to void *;
// the direct casts get no such check.
static void * tevo_backend_cpu_get_proc_address(tevo_backend_reg_t reg, const char * name) {
    if (strcmp(name, "tevo_backend_set_n_threads") == 0) {
        tevo_backend_set_n_threads_t fn = tevo_backend_cpu_set_n_threads;
        return (void *) fn;
    }
    if (strcmp(name, "tevo_backend_dev_get_extra_bufts") == 0) {
        tevo_backend_dev_get_extra_bufts_t fn = tevo_backend_cpu_device_get_extra_bufts;
        return (void *) fn;
    }
    if (strcmp(name, "tevo_backend_get_features") == 0) {
        tevo_backend_get_features_t fn = tevo_backend_cpu_get_features;
        return (void *) fn;
    }
    if (strcmp(name, "tevo_backend_set_abort_callback") == 0) {
        tevo_backend_set_abort_callback_t fn = tevo_backend_cpu_set_abort_callback;
        return (void *) fn;
    }
    if (strcmp(name, "tevo_backend_cpu_numa_init") == 0) {
        return (void *) tevo_numa_init;
    }
    if (strcmp(name, "tevo_backend_cpu_is_numa") == 0) {
        return (void *) tevo_is_numa;
    }
    if (strcmp(name, "tevo_backend_cpu_set_use_ref") == 0) {
        return (void *) tevo_backend_cpu_set_use_ref;
    }
    if (strcmp(name, "tevo_threadpool_new") == 0) {
        return (void *) tevo_threadpool_new;
    }
    if (strcmp(name, "tevo_threadpool_free") == 0) {
        return (void *) tevo_threadpool_free;
    }
    if (strcmp(name, "tevo_backend_cpu_set_threadpool") == 0) {
        return (void *) tevo_backend_cpu_set_threadpool;
    }
    return NULL;
}

static const struct tevo_backend_reg_i tevo_backend_cpu_reg_i = {
    /* .get_name         = */ tevo_backend_cpu_reg_get_name,
    /* .get_device_count = */ tevo_backend_cpu_reg_get_device_count,
    /* .get_device       = */ tevo_backend_cpu_reg_get_device,
    /* .get_proc_address = */ tevo_backend_cpu_get_proc_address,
};

tevo_backend_reg_t tevo_backend_cpu_reg(void) {
    // Runs the CPU setup on each call, and returns the same static record every time.
    tevo_cpu_init();

    static struct tevo_backend_reg tevo_backend_cpu_reg_record = {
        /* .api_version = */ TEVO_BACKEND_API_VERSION,
        /* .iface       = */ tevo_backend_cpu_reg_i,
        /* .context     = */ NULL,
    };
    return &tevo_backend_cpu_reg_record;
}
