/*
 * Declares the C interface of a tensor library whose implementation is C++: status codes, logging,
 * abort and timing helpers, the element-type and operator enumerations, context-owned tensors and
 * graphs, and the functions that build operator nodes. A context made by tevo_init hands out
 * objects of three kinds (tensor, graph, work buffer) through tevo_new_object, each recorded with
 * its offset and size and linked to the next. Each operator function takes the context and its
 * input tensors and returns a tensor whose op, src and op_params fields record how it is derived.
 * The build functions gather such tensors into a tevo_cgraph, which a backend such as the CPU
 * engine then computes.
 */
#pragma once

// Tensor core: element types, contexts, tensors, operators, graphs, logging
// and timing. Plain C interface; the library itself is written in C++.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives every declared function default symbol visibility, so the functions stay exported from a
// shared library even when the rest of it is built with hidden visibility; the attribute syntax
// ties this header to compilers that accept __attribute__.
#define TEVO_API __attribute__((visibility("default")))

// Sizes the ne and nb arrays of every tensor, so every tensor has exactly four extents and four
// strides; a tensor of fewer dimensions still fills all four slots.
#define TEVO_MAX_DIMS           4
#define TEVO_MAX_PARAMS         2048
// Sizes the src array of tevo_tensor, which bounds how many inputs a single node can reference.
#define TEVO_MAX_SRC            10
// Sizes the cpumask of tevo_threadpool_params: one bool per processor index from 0 to 511.
#define TEVO_MAX_N_THREADS      512
// Counted in bytes, not words: op_params holds 64 / sizeof(int32_t) = 16 int32 words per tensor.
#define TEVO_MAX_OP_PARAMS      64
// Sizes the name array inside tevo_tensor; tevo_set_name and tevo_format_name write into this
// fixed buffer.
#define TEVO_MAX_NAME           64
// The value 4 matches the thread count the CPU engine's planning is documented to fall back to
// when neither a count nor a pool is given.
#define TEVO_DEFAULT_N_THREADS  4
#define TEVO_DEFAULT_GRAPH_SIZE 2048
// A power of two, so it can be used with TEVO_PAD: TEVO_PAD(100, TEVO_MEM_ALIGN) is (100 + 15) &
// ~15 = 112.
#define TEVO_MEM_ALIGN          16
// Passed as n_tasks to the custom-operator constructors to ask for all threads of the run instead
// of a positive count.
#define TEVO_N_TASKS_MAX        (-1)

// Rounds x up to a multiple of n by adding n - 1 and clearing the low bits, which is only correct
// when n is a power of two. TEVO_PAD(13, 8) = 20 & ~7 = 16 and TEVO_PAD(16, 8) = 23 & ~7 = 16;
// with n = 12, TEVO_PAD(13, 12) gives 16, not 24. Both arguments are expanded more than once (n
// three times), so they must not have side effects.
#define TEVO_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// Casting to void silences unused-variable and unused-parameter warnings without generating code.
#define TEVO_UNUSED(x) (void)(x)

// Every library source defines TEVO_SOURCE_PATH (its path without extension)
// so assertion texts name the unit, not the build tree.
#ifndef TEVO_SOURCE_PATH
#define TEVO_SOURCE_PATH __FILE__
#endif

// Passes the unit path and the calling line ahead of a printf-style format and its arguments;
// tevo_abort is declared noreturn, so code after a TEVO_ABORT is unreachable and the compiler may
// rely on that.
#define TEVO_ABORT(...) tevo_abort(TEVO_SOURCE_PATH, __LINE__, __VA_ARGS__)
// The do/while(0) wrapper makes the macro one statement, so it works inside an unbraced if/else.
// There is no NDEBUG switch: the check runs, and any side effects of x happen, in every build. The
// condition text is passed as a %s argument rather than spliced into the format, so a % inside the
// condition cannot be read as a conversion.
#define TEVO_ASSERT(x)                                                    \
    do {                                                                  \
        if (!(x)) {                                                       \
            tevo_abort(TEVO_SOURCE_PATH, __LINE__, "TEVO_ASSERT(%s) failed", #x); \
        }                                                                 \
    } while (0)

// ---------------------------------------------------------------------------
// status, logging, abort, timing

enum tevo_status {
    // Sign sorts the outcomes: the two failures are negative, success is zero and ABORTED (a stop
    // asked for by an abort callback) is positive, so a test status < 0 catches exactly the
    // failures and an aborted run is not one of them.
    TEVO_STATUS_ALLOC_FAILED = -2,
    TEVO_STATUS_FAILED       = -1,
    TEVO_STATUS_SUCCESS      = 0,
    TEVO_STATUS_ABORTED      = 1,
};

// Ordered by severity, DEBUG 1 up to ERROR 4, with NONE at 0 below all of them.
enum tevo_log_level {
    TEVO_LOG_LEVEL_NONE  = 0,
    TEVO_LOG_LEVEL_DEBUG = 1,
    TEVO_LOG_LEVEL_INFO  = 2,
    TEVO_LOG_LEVEL_WARN  = 3,
    TEVO_LOG_LEVEL_ERROR = 4,
};

// Receives back the user_data pointer that was installed with it, so one function can serve
// several sinks.
typedef void (*tevo_log_callback)(enum tevo_log_level level, const char * text, void * user_data);
// Not the same as tevo_abort_callback below: this type receives an error message and is installed
// with tevo_set_abort_callback, while tevo_abort_callback is polled with a data pointer during CPU
// graph computation and returns whether to stop.
typedef void (*tevo_abort_callback_t)(const char * error_message);
// asked by a CPU graph computation after each node; true stops it
typedef bool (*tevo_abort_callback)(void * data);

// A fixed 16-byte identifier; as an array type it cannot be passed or returned by value, which is
// why the pointer form below exists.
typedef uint8_t tevo_guid[16];
// A pointer to a whole 16-byte array, not to its first byte, so indexing needs (*guid)[i].
typedef tevo_guid * tevo_guid_t;

// The format attribute makes the compiler check the arguments after format (from position 3)
// against the printf conversions in format (position 2).
TEVO_API void tevo_log_internal(enum tevo_log_level level, const char * format, ...)
    __attribute__((format(printf, 2, 3)));
// Installs the callback and its user data (NULL: tevo_log_callback_default)
// for every thread. Made outside a log callback, when it returns the old
// callback is never called again and its calls under way on other threads
// have returned, so its user data may be freed. Made inside one (of this
// library or of a library built on it), it returns at once: other threads
// may still be inside the old callback, and the next set made outside a
// callback waits for them too. A set made inside takes effect unless a set
// made outside a callback has stored its pair since the thread's outermost
// call of a callback began (that set waits for the call, and nothing set
// there undoes it). Where the speech library is in use, each state it makes
// hands this library its own pair again, in place of one set here alone.
//
// A callback may run on several threads at once. It may set the log, call
// the libraries, throw (the exception ends that call of the callback and
// no more: the work that logged goes on) or end its thread (pthread_exit,
// cancellation; not where the program called in from a catch handler of
// its own, out of which the C++ runtime cannot unwind a thread's end). It
// must not wait for another thread that sets the log, such as for a lock
// that the program holds around a set. It must not leave by longjmp: its
// call would stay under way, and every later set made outside a callback
// would wait for ever.
TEVO_API void tevo_log_set(tevo_log_callback callback, void * user_data);
// For a library built on this one that calls a log callback of its own:
// runs call(arg) counted as a call of a log callback, so that a set made
// outside a call on another thread waits for it to return, and a set made
// meanwhile on this thread returns at once.
TEVO_API void tevo_log_call(void (*call)(void * arg), void * arg);
// For such a library, which keeps a pair of its own: a set of the log, as
// tevo_log_set is (it waits, or takes effect, as that would), to the pair
// that write(arg, &callback, &user_data) gives. write runs only when the
// set takes effect, under the lock that orders every set, so that the
// library writes its own pair in the same step; it must not call a callback
// or this library.
TEVO_API void tevo_log_set_with(void (*write)(void * arg, tevo_log_callback * callback, void ** user_data),
                                void * arg);
// Reads the installed callback and user data into the two out-pointers; since another thread may
// set the log at any time, the pair read can already be replaced when the call returns.
TEVO_API void tevo_log_get(tevo_log_callback * callback, void ** user_data);
// Has the tevo_log_callback signature, so it can be installed with tevo_log_set or called from a
// program's own callback to forward text to it.
TEVO_API void tevo_log_callback_default(enum tevo_log_level level, const char * text, void * user_data);

// Declared noreturn, so the compiler treats every call as ending the control path; the format
// attribute checks arguments from position 4 against the format at position 3.
TEVO_API void tevo_abort(const char * file, int line, const char * fmt, ...)
    __attribute__((noreturn, format(printf, 3, 4)));
// Installs a handler of the message-taking tevo_abort_callback_t kind, not the per-node
// tevo_abort_callback that CPU graph runs poll.
TEVO_API tevo_abort_callback_t tevo_set_abort_callback(tevo_abort_callback_t callback);
TEVO_API void tevo_print_backtrace(void);

// Pairs with tevo_aligned_free below, which takes a byte count as well as the pointer.
TEVO_API void * tevo_aligned_malloc(size_t size);
// Needs a size besides the pointer, so a caller must keep the size of every block it allocated
// until the block is freed.
TEVO_API void   tevo_aligned_free(void * ptr, size_t size);

// Maps the four tevo_status values to text for logs and errors.
TEVO_API const char * tevo_status_to_string(enum tevo_status status);
TEVO_API const char * tevo_version(void);
TEVO_API const char * tevo_commit(void);

// tevo_time_ms and tevo_time_us return 64-bit counts, so differences of two readings give elapsed
// milliseconds or microseconds.
TEVO_API void    tevo_time_init(void);
TEVO_API int64_t tevo_time_ms(void);
TEVO_API int64_t tevo_time_us(void);
// Cycle counts are meaningful in relation to tevo_cycles_per_ms, which converts a difference of
// two readings into milliseconds.
TEVO_API int64_t tevo_cycles(void);
TEVO_API int64_t tevo_cycles_per_ms(void);

// Same signature and mode strings as the standard fopen, returning a stdio FILE that is closed
// with fclose.
TEVO_API FILE * tevo_fopen(const char * fname, const char * mode);

// Returns a 64-bit number for a graph; its unsigned type gives room for far more graphs than a
// program makes.
TEVO_API uint64_t tevo_graph_next_uid(void);
// Compares two 16-byte identifiers given as pointers to whole arrays.
TEVO_API bool     tevo_guid_matches(tevo_guid_t guid_a, tevo_guid_t guid_b);

// ---------------------------------------------------------------------------
// element types

typedef uint16_t tevo_fp16_t;
// Wrapping the 16 bits in a struct makes bf16 a distinct type from tevo_fp16_t: both hold 16 bits,
// but the compiler rejects passing one where the other is expected, and a plain integer cannot be
// assigned to a tevo_bf16_t.
typedef struct { uint16_t bits; } tevo_bf16_t;

// Numbers are explicit because retired values leave gaps (4, 5, 31 to 33, 36 to 38); a new type
// must take a fresh number rather than reuse a gap or renumber existing entries.
enum tevo_type {
    TEVO_TYPE_F32     = 0,
    TEVO_TYPE_F16     = 1,
    TEVO_TYPE_Q4_0    = 2,
    TEVO_TYPE_Q4_1    = 3,
    // 4, 5 retired
    TEVO_TYPE_Q5_0    = 6,
    TEVO_TYPE_Q5_1    = 7,
    TEVO_TYPE_Q8_0    = 8,
    TEVO_TYPE_Q8_1    = 9,
    TEVO_TYPE_Q2_K    = 10,
    TEVO_TYPE_Q3_K    = 11,
    TEVO_TYPE_Q4_K    = 12,
    TEVO_TYPE_Q5_K    = 13,
    TEVO_TYPE_Q6_K    = 14,
    TEVO_TYPE_Q8_K    = 15,
    TEVO_TYPE_IQ2_XXS = 16,
    TEVO_TYPE_IQ2_XS  = 17,
    TEVO_TYPE_IQ3_XXS = 18,
    TEVO_TYPE_IQ1_S   = 19,
    TEVO_TYPE_IQ4_NL  = 20,
    TEVO_TYPE_IQ3_S   = 21,
    TEVO_TYPE_IQ2_S   = 22,
    TEVO_TYPE_IQ4_XS  = 23,
    TEVO_TYPE_I8      = 24,
    TEVO_TYPE_I16     = 25,
    TEVO_TYPE_I32     = 26,
    TEVO_TYPE_I64     = 27,
    TEVO_TYPE_F64     = 28,
    TEVO_TYPE_IQ1_M   = 29,
    TEVO_TYPE_BF16    = 30,
    // 31, 32, 33 retired
    TEVO_TYPE_TQ1_0   = 34,
    TEVO_TYPE_TQ2_0   = 35,
    // 36, 37, 38 retired
    TEVO_TYPE_MXFP4   = 39,
    TEVO_TYPE_NVFP4   = 40,
    TEVO_TYPE_Q1_0    = 41,
    TEVO_TYPE_Q2_0    = 42,
    // One past the highest value, 42, so an array indexed by tevo_type and sized TEVO_TYPE_COUNT
    // also has slots for the retired numbers.
    TEVO_TYPE_COUNT   = 43,
};

// A separate numbering from tevo_type: Q8_0 is type 8 but ftype 7, and Q5_0 is type 6 but ftype 8.
// A value of one enum must never be cast to the other; tevo_ftype_to_tevo_type translates between
// them.
enum tevo_ftype {
    TEVO_FTYPE_UNKNOWN        = -1,
    TEVO_FTYPE_ALL_F32        = 0,
    TEVO_FTYPE_MOSTLY_F16     = 1,
    TEVO_FTYPE_MOSTLY_Q4_0    = 2,
    TEVO_FTYPE_MOSTLY_Q4_1    = 3,
    // A mixed ftype with no tevo_type of its own; ftype numbers 5 and 6 are not assigned.
    TEVO_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    TEVO_FTYPE_MOSTLY_Q8_0    = 7,
    TEVO_FTYPE_MOSTLY_Q5_0    = 8,
    TEVO_FTYPE_MOSTLY_Q5_1    = 9,
    TEVO_FTYPE_MOSTLY_Q2_K    = 10,
    TEVO_FTYPE_MOSTLY_Q3_K    = 11,
    TEVO_FTYPE_MOSTLY_Q4_K    = 12,
    TEVO_FTYPE_MOSTLY_Q5_K    = 13,
    TEVO_FTYPE_MOSTLY_Q6_K    = 14,
    TEVO_FTYPE_MOSTLY_IQ2_XXS = 15,
    TEVO_FTYPE_MOSTLY_IQ2_XS  = 16,
    TEVO_FTYPE_MOSTLY_IQ3_XXS = 17,
    TEVO_FTYPE_MOSTLY_IQ1_S   = 18,
    TEVO_FTYPE_MOSTLY_IQ4_NL  = 19,
    TEVO_FTYPE_MOSTLY_IQ3_S   = 20,
    TEVO_FTYPE_MOSTLY_IQ2_S   = 21,
    TEVO_FTYPE_MOSTLY_IQ4_XS  = 22,
    TEVO_FTYPE_MOSTLY_IQ1_M   = 23,
    TEVO_FTYPE_MOSTLY_BF16    = 24,
    TEVO_FTYPE_MOSTLY_MXFP4   = 25,
    TEVO_FTYPE_MOSTLY_NVFP4   = 26,
    TEVO_FTYPE_MOSTLY_Q1_0    = 27,
    TEVO_FTYPE_MOSTLY_Q2_0    = 28,
};

// Reads k elements of a packed row at x and writes k floats to y.
typedef void (*tevo_to_float_t)(const void * x, float * y, int64_t k);
// The reverse of tevo_to_float_t: k floats in, a packed row of the element type out.
typedef void (*tevo_from_float_t)(const float * x, void * y, int64_t k);

// One row per element type, looked up by tevo_get_type_traits. is_quantized separates the
// block-coded types from the plain ones, and to_float and from_float_ref convert rows through the
// typedefs above.
struct tevo_type_traits {
    const char *      type_name;
    int64_t           blck_size;
    int64_t           blck_size_interleave; // 0 in every row
    size_t            type_size;
    bool              is_quantized;
    tevo_to_float_t   to_float;
    tevo_from_float_t from_float_ref;
};

// Takes any tevo_type value; the retired numbers still fall inside the range below
// TEVO_TYPE_COUNT.
TEVO_API const struct tevo_type_traits * tevo_get_type_traits(enum tevo_type type);

// blck_size and type_size come from the traits row of the type; tevo_row_size combines them for a
// row of ne elements.
TEVO_API int64_t      tevo_blck_size(enum tevo_type type);
TEVO_API size_t       tevo_type_size(enum tevo_type type);
TEVO_API size_t       tevo_row_size(enum tevo_type type, int64_t ne);
// Returns a double because for block-coded types the size per element need not be a whole number
// of bytes.
TEVO_API double       tevo_type_sizef(enum tevo_type type);
TEVO_API const char * tevo_type_name(enum tevo_type type);
// Reads the is_quantized flag of the type's traits row.
TEVO_API bool         tevo_is_quantized(enum tevo_type type);
// The bridge between the two numberings above; it is needed because ftype and type values of the
// same format differ.
TEVO_API enum tevo_type tevo_ftype_to_tevo_type(enum tevo_ftype ftype);

// Single-value conversions; fp16 values travel as raw 16-bit patterns in tevo_fp16_t, not as
// numbers, so arithmetic on a tevo_fp16_t directly gives meaningless results.
TEVO_API float       tevo_fp16_to_fp32(tevo_fp16_t h);
TEVO_API tevo_fp16_t tevo_fp32_to_fp16(float f);
// bf16 values go in and out wrapped in tevo_bf16_t, matching the struct above.
TEVO_API float       tevo_bf16_to_fp32(tevo_bf16_t h);
TEVO_API tevo_bf16_t tevo_fp32_to_bf16(float f);

// Row forms of the conversions, for n elements at a time.
TEVO_API void tevo_fp16_to_fp32_row(const tevo_fp16_t * x, float * y, int64_t n);
TEVO_API void tevo_fp32_to_fp16_row(const float * x, tevo_fp16_t * y, int64_t n);
TEVO_API void tevo_bf16_to_fp32_row(const tevo_bf16_t * x, float * y, int64_t n);
// Two entry points for the same float to bf16 row conversion, one with the _ref suffix; both share
// the row signature.
TEVO_API void tevo_fp32_to_bf16_row_ref(const float * x, tevo_bf16_t * y, int64_t n);
TEVO_API void tevo_fp32_to_bf16_row(const float * x, tevo_bf16_t * y, int64_t n);

// ---------------------------------------------------------------------------
// operators

enum tevo_op {
    // Values are implicit, counted from 0 in listed order, so inserting an operator in the middle
    // renumbers every later one; arrays indexed by operator are sized by TEVO_OP_COUNT.
    TEVO_OP_NONE = 0,
    TEVO_OP_DUP,
    TEVO_OP_ADD,
    TEVO_OP_ADD_ID,
    TEVO_OP_ADD1,
    TEVO_OP_ACC,
    TEVO_OP_SUB,
    TEVO_OP_MUL,
    TEVO_OP_DIV,
    TEVO_OP_SQR,
    TEVO_OP_SQRT,
    TEVO_OP_LOG,
    TEVO_OP_SIN,
    TEVO_OP_COS,
    TEVO_OP_SUM,
    TEVO_OP_SUM_ROWS,
    TEVO_OP_CUMSUM,
    TEVO_OP_MEAN,
    TEVO_OP_ARGMAX,
    TEVO_OP_COUNT_EQUAL,
    TEVO_OP_REPEAT,
    TEVO_OP_REPEAT_BACK,
    TEVO_OP_CONCAT,
    TEVO_OP_SILU_BACK,
    TEVO_OP_NORM,
    TEVO_OP_RMS_NORM,
    TEVO_OP_RMS_NORM_BACK,
    TEVO_OP_GROUP_NORM,
    TEVO_OP_L2_NORM,
    TEVO_OP_MUL_MAT,
    TEVO_OP_MUL_MAT_ID,
    TEVO_OP_OUT_PROD,
    TEVO_OP_SCALE,
    TEVO_OP_SET,
    TEVO_OP_CPY,
    TEVO_OP_CONT,
    TEVO_OP_RESHAPE,
    TEVO_OP_VIEW,
    TEVO_OP_PERMUTE,
    TEVO_OP_TRANSPOSE,
    TEVO_OP_GET_ROWS,
    TEVO_OP_GET_ROWS_BACK,
    TEVO_OP_SET_ROWS,
    TEVO_OP_DIAG,
    TEVO_OP_DIAG_MASK_INF,
    TEVO_OP_DIAG_MASK_ZERO,
    TEVO_OP_SOFT_MAX,
    TEVO_OP_SOFT_MAX_BACK,
    TEVO_OP_ROPE,
    TEVO_OP_ROPE_BACK,
    TEVO_OP_CLAMP,
    TEVO_OP_CONV_TRANSPOSE_1D,
    TEVO_OP_IM2COL,
    TEVO_OP_IM2COL_BACK,
    TEVO_OP_IM2COL_3D,
    TEVO_OP_COL2IM_1D,
    TEVO_OP_CONV_2D,
    TEVO_OP_CONV_3D,
    TEVO_OP_CONV_2D_DW,
    TEVO_OP_CONV_TRANSPOSE_2D,
    TEVO_OP_POOL_1D,
    TEVO_OP_POOL_2D,
    TEVO_OP_POOL_2D_BACK,
    TEVO_OP_UPSCALE,
    TEVO_OP_PAD,
    TEVO_OP_PAD_REFLECT_1D,
    TEVO_OP_ROLL,
    TEVO_OP_ARANGE,
    TEVO_OP_TIMESTEP_EMBEDDING,
    TEVO_OP_ARGSORT,
    TEVO_OP_TOP_K,
    TEVO_OP_LEAKY_RELU,
    TEVO_OP_TRI,
    TEVO_OP_FILL,
    TEVO_OP_FLASH_ATTN_EXT,
    TEVO_OP_FLASH_ATTN_BACK,
    TEVO_OP_SSM_CONV,
    TEVO_OP_SSM_SCAN,
    TEVO_OP_WIN_PART,
    TEVO_OP_WIN_UNPART,
    TEVO_OP_GET_REL_POS,
    TEVO_OP_ADD_REL_POS,
    TEVO_OP_RWKV_WKV6,
    TEVO_OP_GATED_LINEAR_ATTN,
    TEVO_OP_RWKV_WKV7,
    TEVO_OP_SOLVE_TRI,
    TEVO_OP_GATED_DELTA_NET,
    TEVO_OP_LIGHTNING_INDEXER,
    TEVO_OP_DSV4_HC_COMB,
    TEVO_OP_DSV4_HC_PRE,
    TEVO_OP_DSV4_HC_POST,
    // One node kind for every function in tevo_unary_op; tevo_get_unary_op reads back from the
    // tensor which one a TEVO_OP_UNARY node applies.
    TEVO_OP_UNARY,
    TEVO_OP_MAP_CUSTOM1,
    TEVO_OP_MAP_CUSTOM2,
    TEVO_OP_MAP_CUSTOM3,
    TEVO_OP_CUSTOM,
    TEVO_OP_CROSS_ENTROPY_LOSS,
    TEVO_OP_CROSS_ENTROPY_LOSS_BACK,
    TEVO_OP_OPT_STEP_ADAMW,
    TEVO_OP_OPT_STEP_SGD,
    // Likewise one node kind for every tevo_glu_op; tevo_get_glu_op recovers which.
    TEVO_OP_GLU,
    // Must stay last so it counts the operators.
    TEVO_OP_COUNT,
};

// Selects the function applied by a TEVO_OP_UNARY node; tevo_unary and tevo_unary_inplace take it
// directly, and the named constructors such as tevo_relu fix it.
enum tevo_unary_op {
    TEVO_UNARY_OP_ABS,
    TEVO_UNARY_OP_SGN,
    TEVO_UNARY_OP_NEG,
    TEVO_UNARY_OP_STEP,
    TEVO_UNARY_OP_TANH,
    TEVO_UNARY_OP_ELU,
    TEVO_UNARY_OP_RELU,
    TEVO_UNARY_OP_SIGMOID,
    TEVO_UNARY_OP_GELU,
    TEVO_UNARY_OP_GELU_QUICK,
    TEVO_UNARY_OP_SILU,
    TEVO_UNARY_OP_HARDSWISH,
    TEVO_UNARY_OP_HARDSIGMOID,
    TEVO_UNARY_OP_EXP,
    TEVO_UNARY_OP_EXPM1,
    TEVO_UNARY_OP_SOFTPLUS,
    TEVO_UNARY_OP_GELU_ERF,
    TEVO_UNARY_OP_XIELU,
    TEVO_UNARY_OP_FLOOR,
    TEVO_UNARY_OP_CEIL,
    TEVO_UNARY_OP_ROUND,
    TEVO_UNARY_OP_TRUNC,
    // Counts the unary operators, so it must stay last.
    TEVO_UNARY_OP_COUNT,
};

// Selects the function applied by a TEVO_OP_GLU node; the reglu, geglu and swiglu constructors
// below each fix one of these.
enum tevo_glu_op {
    TEVO_GLU_OP_REGLU,
    TEVO_GLU_OP_GEGLU,
    TEVO_GLU_OP_SWIGLU,
    TEVO_GLU_OP_SWIGLU_OAI,
    TEVO_GLU_OP_GEGLU_ERF,
    TEVO_GLU_OP_GEGLU_QUICK,
    TEVO_GLU_OP_SWIGLU_CLAMP,
    TEVO_GLU_OP_COUNT,
};

// ---------------------------------------------------------------------------
// contexts, objects, tensors

enum tevo_object_type {
    // The three kinds of records a context hands out through tevo_new_object.
    TEVO_OBJECT_TYPE_TENSOR    = 0,
    TEVO_OBJECT_TYPE_GRAPH     = 1,
    TEVO_OBJECT_TYPE_WORK_BUFFER = 2,
};

// Distinct powers of two, so several can be set at once in a tensor's flags word and each tested
// with a bitwise and; INPUT | OUTPUT is 3.
enum tevo_tensor_flag {
    TEVO_TENSOR_FLAG_INPUT   = 1,
    TEVO_TENSOR_FLAG_OUTPUT  = 2,
    TEVO_TENSOR_FLAG_PARAM   = 4,
    TEVO_TENSOR_FLAG_LOSS    = 8,
    TEVO_TENSOR_FLAG_COMPUTE = 16,
};

// Header of one record inside a context's memory: offs and size place the record, and next links
// it to the following one, so the records of a context form a singly linked chain.
struct tevo_object {
    size_t                 offs;
    size_t                 size;
    struct tevo_object *   next;
    enum tevo_object_type  type;
    // Spells out the bytes that alignment would add anyway after the enum: with 8-byte size_t and
    // pointers and a 4-byte enum the struct is 8 + 8 + 8 + 4 + 4 = 32 bytes.
    char                   padding[4];
};

// Bytes taken by one object header; space reserved for an object includes this on top of its
// payload.
#define TEVO_OBJECT_SIZE sizeof(struct tevo_object)

// Declared only by name here: code outside the backend sees these types through pointers alone.
struct tevo_backend_buffer;
struct tevo_context;
struct tevo_cgraph;

// A node of the computation: extents, strides, element type, the operator that produces it with
// its parameters and inputs, and where its values are stored.
struct tevo_tensor {
    enum tevo_type type;

    // The backend buffer that holds the data, if the tensor was placed in one.
    struct tevo_backend_buffer * buffer;

    // For an F32 tensor with four columns and three rows, ne is {4, 3, 1, 1}: the unused higher
    // dimensions hold 1, so the element count is the product of all four.
    int64_t ne[TEVO_MAX_DIMS]; // extents, dimension 0 fastest
    // For that contiguous F32 tensor nb is {4, 16, 48, 48}: each stride is the previous stride
    // times the previous extent. Views, permutes and transposes reorder or change these strides
    // without moving data, which is why operators check contiguity before treating memory as
    // packed rows.
    size_t  nb[TEVO_MAX_DIMS]; // byte strides

    // Which tevo_op produces this tensor from its sources.
    enum tevo_op op;

    // Sixteen 32-bit words of operator parameters; the rope mode, for instance, sits in word 2 of
    // a rope node.
    int32_t op_params[TEVO_MAX_OP_PARAMS / sizeof(int32_t)];

    // A combination of tevo_tensor_flag bits, set by tevo_set_input, tevo_set_output,
    // tevo_set_param and tevo_set_loss.
    int32_t flags;

    // The operator's inputs, at most TEVO_MAX_SRC of them.
    struct tevo_tensor * src[TEVO_MAX_SRC];

    // For a view, the tensor whose storage it shares, with view_offs the byte offset into that
    // storage.
    struct tevo_tensor * view_src;
    size_t               view_offs;

    // Address of the first element; element (i0, i1, i2, i3) lies at data + i0*nb[0] + i1*nb[1] +
    // i2*nb[2] + i3*nb[3] bytes.
    void * data;

    // Fixed-size name buffer, searched by tevo_get_tensor and tevo_graph_get_tensor.
    char name[TEVO_MAX_NAME];

    void * extra;

    // Trailing bytes that round the struct out; they carry no data.
    char padding[8];
};

// Declared static in a header, so each translation unit that includes it has its own copy of the
// constant.
static const size_t TEVO_TENSOR_SIZE = sizeof(struct tevo_tensor);

// Passed by value to tevo_init. no_alloc also has a getter and a setter on the context, so it can
// be changed after creation.
struct tevo_init_params {
    size_t mem_size;
    void * mem_buffer;
    bool   no_alloc;
};

TEVO_API const char * tevo_op_name(enum tevo_op op);
TEVO_API const char * tevo_op_symbol(enum tevo_op op);
TEVO_API const char * tevo_unary_op_name(enum tevo_unary_op op);
TEVO_API const char * tevo_glu_op_name(enum tevo_glu_op op);
// Takes the tensor rather than the operator, so it can describe nodes whose op alone does not say
// which function they apply, such as unary and glu nodes.
TEVO_API const char * tevo_op_desc(const struct tevo_tensor * t);
// Only meaningful for a TEVO_OP_UNARY node; tevo_get_glu_op likewise only for a TEVO_OP_GLU node.
TEVO_API enum tevo_unary_op tevo_get_unary_op(const struct tevo_tensor * tensor);
TEVO_API enum tevo_glu_op   tevo_get_glu_op(const struct tevo_tensor * tensor);

// The product of all four extents: {4, 3, 2, 1} gives 24.
TEVO_API int64_t tevo_nelements(const struct tevo_tensor * tensor);
TEVO_API int64_t tevo_nrows(const struct tevo_tensor * tensor);
TEVO_API size_t  tevo_nbytes(const struct tevo_tensor * tensor);
TEVO_API size_t  tevo_nbytes_pad(const struct tevo_tensor * tensor);
TEVO_API size_t  tevo_element_size(const struct tevo_tensor * tensor);
TEVO_API int     tevo_n_dims(const struct tevo_tensor * tensor);
// Splits a flat element index into four coordinates, dimension 0 fastest. With ne {4, 3, 2, 1} and
// i = 13: i0 = 13 % 4 = 1, i1 = (13 / 4) % 3 = 0, i2 = 13 / 12 = 1, i3 = 0.
TEVO_API void    tevo_unravel_index(const struct tevo_tensor * tensor, int64_t i,
                                    int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);

TEVO_API bool tevo_is_scalar(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_vector(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_matrix(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_3d(const struct tevo_tensor * tensor);
// Shape predicates read only ne and nb; none of them touches data.
TEVO_API bool tevo_is_empty(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_transposed(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_permuted(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_view(const struct tevo_tensor * tensor);
TEVO_API bool tevo_are_same_shape(const struct tevo_tensor * t0, const struct tevo_tensor * t1);
TEVO_API bool tevo_are_same_stride(const struct tevo_tensor * t0, const struct tevo_tensor * t1);
TEVO_API bool tevo_can_repeat(const struct tevo_tensor * t0, const struct tevo_tensor * t1);
// The numbered contiguity variants test the stride rule of nb only from a given dimension on or up
// to a given dimension, for operators that need packed rows but tolerate gaps between larger
// slices.
TEVO_API bool tevo_is_contiguous(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_0(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_1(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_2(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_to_1(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_to_2(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_to_3(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_rows(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguous_channels(const struct tevo_tensor * tensor);
TEVO_API bool tevo_is_contiguously_allocated(const struct tevo_tensor * tensor);

// Creates the context from parameters passed by value; its memory is later given up with tevo_free
// or reused with tevo_reset.
TEVO_API struct tevo_context * tevo_init(struct tevo_init_params params);
TEVO_API void   tevo_reset(struct tevo_context * ctx);
TEVO_API void   tevo_free(struct tevo_context * ctx);
// Bytes taken so far in the context's memory, object headers included.
TEVO_API size_t tevo_used_mem(const struct tevo_context * ctx);
TEVO_API bool   tevo_get_no_alloc(struct tevo_context * ctx);
// Lets a context switch between creating tensors with and without their data after it has been
// created.
TEVO_API void   tevo_set_no_alloc(struct tevo_context * ctx, bool no_alloc);
TEVO_API void * tevo_get_mem_buffer(const struct tevo_context * ctx);
TEVO_API size_t tevo_get_mem_size(const struct tevo_context * ctx);
TEVO_API size_t tevo_get_max_tensor_size(const struct tevo_context * ctx);

// Appends one record of the given kind and payload size to the context; every tensor, graph and
// work buffer comes from this chain.
TEVO_API struct tevo_object * tevo_new_object(struct tevo_context * ctx, enum tevo_object_type type, size_t size);

// ne points to n_dims extents; the 1d to 4d forms below pass them as separate arguments.
TEVO_API struct tevo_tensor * tevo_new_tensor(struct tevo_context * ctx, enum tevo_type type,
                                              int n_dims, const int64_t * ne);
TEVO_API struct tevo_tensor * tevo_new_tensor_1d(struct tevo_context * ctx, enum tevo_type type, int64_t ne0);
TEVO_API struct tevo_tensor * tevo_new_tensor_2d(struct tevo_context * ctx, enum tevo_type type, int64_t ne0,
                                                 int64_t ne1);
TEVO_API struct tevo_tensor * tevo_new_tensor_3d(struct tevo_context * ctx, enum tevo_type type, int64_t ne0,
                                                 int64_t ne1, int64_t ne2);
TEVO_API struct tevo_tensor * tevo_new_tensor_4d(struct tevo_context * ctx, enum tevo_type type, int64_t ne0,
                                                 int64_t ne1, int64_t ne2, int64_t ne3);
// Work space taken from the same context memory, for example the work buffer that
// tevo_graph_compute_with_ctx takes from the context.
TEVO_API void * tevo_new_buffer(struct tevo_context * ctx, size_t nbytes);

TEVO_API struct tevo_tensor * tevo_dup_tensor(struct tevo_context * ctx, const struct tevo_tensor * src);
TEVO_API struct tevo_tensor * tevo_view_tensor(struct tevo_context * ctx, struct tevo_tensor * src);
TEVO_API struct tevo_tensor * tevo_dup(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_dup_inplace(struct tevo_context * ctx, struct tevo_tensor * a);

// Walks the tensor records of a context in creation order; pass the previous result to
// tevo_get_next_tensor to get the one after it.
TEVO_API struct tevo_tensor * tevo_get_first_tensor(const struct tevo_context * ctx);
TEVO_API struct tevo_tensor * tevo_get_next_tensor(const struct tevo_context * ctx, struct tevo_tensor * tensor);
// Looks a tensor up by the text stored in its name field.
TEVO_API struct tevo_tensor * tevo_get_tensor(struct tevo_context * ctx, const char * name);

TEVO_API void *       tevo_get_data(const struct tevo_tensor * tensor);
TEVO_API float *      tevo_get_data_f32(const struct tevo_tensor * tensor);
TEVO_API const char * tevo_get_name(const struct tevo_tensor * tensor);
// Both naming functions return the tensor passed in, so a call can wrap the constructor that made
// it.
TEVO_API struct tevo_tensor * tevo_set_name(struct tevo_tensor * tensor, const char * name);
// The format attribute checks the variadic arguments (from position 3) against fmt (position 2).
TEVO_API struct tevo_tensor * tevo_format_name(struct tevo_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Bytes a context needs per tensor for its bookkeeping, before any data; used when sizing a
// context meant to hold only tensor descriptions.
TEVO_API size_t tevo_tensor_overhead(void);

TEVO_API void tevo_print_object(const struct tevo_object * obj);
TEVO_API void tevo_print_objects(const struct tevo_context * ctx);

// ---------------------------------------------------------------------------
// quantization entry points

TEVO_API bool   tevo_quantize_requires_imatrix(enum tevo_type type);
// Per-type preparation before tevo_quantize_chunk, with tevo_quantize_free releasing what it set
// up.
TEVO_API void   tevo_quantize_init(enum tevo_type type);
TEVO_API void   tevo_quantize_free(void);
// Quantizes nrows rows of n_per_row floats each, beginning at element start of src, and returns a
// byte count; imatrix supplies per-column importance weights for the types for which
// tevo_quantize_requires_imatrix is true.
TEVO_API size_t tevo_quantize_chunk(enum tevo_type type, const float * src, void * dst, int64_t start,
                                    int64_t nrows, int64_t n_per_row, const float * imatrix);
// whether nbytes of data are whole blocks of the type without an infinite or
// NaN value or block scale; the first fault is reported on standard error
TEVO_API bool   tevo_validate_row_data(enum tevo_type type, const void * data, size_t nbytes);

// ---------------------------------------------------------------------------
// thread-pool parameters

enum tevo_sched_priority {
    // Ordered from LOW at -1 through NORMAL at 0 up to REALTIME at 3, so priorities compare
    // numerically.
    TEVO_SCHED_PRIO_LOW      = -1,
    TEVO_SCHED_PRIO_NORMAL   = 0,
    TEVO_SCHED_PRIO_MEDIUM   = 1,
    TEVO_SCHED_PRIO_HIGH     = 2,
    TEVO_SCHED_PRIO_REALTIME = 3,
};

// Settings for creating a worker pool with tevo_threadpool_new; tevo_threadpool_params_init and
// tevo_threadpool_params_default fill them for a given thread count.
struct tevo_threadpool_params {
    // One flag per processor index, bounded by TEVO_MAX_N_THREADS.
    bool                     cpumask[TEVO_MAX_N_THREADS];
    int                      n_threads;
    enum tevo_sched_priority priority;
    uint32_t                 poll_rounds;
    bool                     strict_placement;
    // The pause state the pool starts in; a pause takes effect between runs and the next run
    // resumes the pool.
    bool                     paused;
};

TEVO_API void tevo_threadpool_params_init(struct tevo_threadpool_params * p, int n_threads);
TEVO_API struct tevo_threadpool_params tevo_threadpool_params_default(int n_threads);
// Compares two parameter sets, so a caller can tell whether an existing pool already matches the
// settings it wants.
TEVO_API bool tevo_threadpool_params_match(const struct tevo_threadpool_params * p0,
                                           const struct tevo_threadpool_params * p1);

// ---------------------------------------------------------------------------
// computation graphs and graph-building operators
// (declared below as they are built)

// graphs

enum tevo_cgraph_eval_order {
    // COUNT is not an order but the number of orders, for loops and range checks.
    TEVO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    TEVO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    TEVO_CGRAPH_EVAL_ORDER_COUNT
};

// Bytes a context must hold for a default graph; tevo_graph_overhead_custom gives the figure for a
// chosen node capacity, with or without gradient arrays.
TEVO_API size_t tevo_graph_overhead(void);
TEVO_API size_t tevo_graph_overhead_custom(size_t size, bool grads);

TEVO_API struct tevo_cgraph * tevo_new_graph(struct tevo_context * ctx);
// size is the node capacity and grads asks for gradient arrays, which tevo_build_backward_expand
// needs.
TEVO_API struct tevo_cgraph * tevo_new_graph_custom(struct tevo_context * ctx, size_t size, bool grads);
// force_grads gives the copy gradient arrays whether or not the source graph has them.
TEVO_API struct tevo_cgraph * tevo_graph_dup(struct tevo_context * ctx, struct tevo_cgraph * cgraph, bool force_grads);
// The source comes first and the destination second, the reverse of memcpy's argument order.
TEVO_API void tevo_graph_cpy(struct tevo_cgraph * src, struct tevo_cgraph * dst);
// tevo_graph_clear and tevo_graph_reset both leave the graph object usable; tevo_set_zero below
// returns the tensor it is given.
TEVO_API void tevo_graph_clear(struct tevo_cgraph * cgraph);
TEVO_API void tevo_graph_reset(struct tevo_cgraph * cgraph);

TEVO_API struct tevo_tensor * tevo_set_zero(struct tevo_tensor * tensor);

TEVO_API int                   tevo_graph_size(struct tevo_cgraph * cgraph);
TEVO_API int                   tevo_graph_n_nodes(struct tevo_cgraph * cgraph);
TEVO_API struct tevo_tensor ** tevo_graph_nodes(struct tevo_cgraph * cgraph);
// Returns the node at position i of the graph's node array; tevo_graph_n_nodes gives the count.
TEVO_API struct tevo_tensor *  tevo_graph_node(struct tevo_cgraph * cgraph, int i);
// Appends one node directly, without following the tensor's sources as tevo_build_forward_expand
// does.
TEVO_API void                  tevo_graph_add_node(struct tevo_cgraph * cgraph, struct tevo_tensor * tensor);

TEVO_API struct tevo_tensor * tevo_graph_get_tensor(const struct tevo_cgraph * cgraph, const char * name);
// Gradients are looked up per forward node; tevo_graph_get_grad_acc returns the accumulator for
// the node if tevo_build_backward_expand was given one.
TEVO_API struct tevo_tensor * tevo_graph_get_grad(const struct tevo_cgraph * cgraph, const struct tevo_tensor * node);
TEVO_API struct tevo_tensor * tevo_graph_get_grad_acc(const struct tevo_cgraph * cgraph,
                                                      const struct tevo_tensor * node);

TEVO_API void tevo_build_forward_expand(struct tevo_cgraph * cgraph, struct tevo_tensor * tensor);
// adds the tensor and its sources without marking them for computation
TEVO_API void tevo_build_forward_order(struct tevo_cgraph * cgraph, struct tevo_tensor * tensor);
// adds all tensors, marks only tensors[idx] for computation; returns it
TEVO_API struct tevo_tensor * tevo_build_forward_select(struct tevo_cgraph * cgraph, struct tevo_tensor ** tensors,
                                                        int n_tensors, int idx);
// appends the gradients of the loss with respect to every parameter; the
// graph needs gradient arrays; grad_accs (by forward node index, may be NULL)
// gives nodes accumulators that contributions are added into in place
TEVO_API void tevo_build_backward_expand(struct tevo_context * ctx, struct tevo_cgraph * cgraph,
                                         struct tevo_tensor ** grad_accs);

// Each of these sets its tevo_tensor_flag bit in the tensor's flags word.
TEVO_API void tevo_set_input(struct tevo_tensor * tensor);
TEVO_API void tevo_set_output(struct tevo_tensor * tensor);
TEVO_API void tevo_set_param(struct tevo_tensor * tensor);
TEVO_API void tevo_set_loss(struct tevo_tensor * tensor);

// Prints the graph's nodes; tevo_graph_dump_dot writes a file instead.
TEVO_API void tevo_graph_print(const struct tevo_cgraph * cgraph);
// gf may be NULL
TEVO_API void tevo_graph_dump_dot(const struct tevo_cgraph * gb, const struct tevo_cgraph * gf, const char * filename);

// operators: arithmetic ... rotary embedding

// rotary-embedding modes (word 2 of a rope node); bit 3 marks the
// multi-section modes, which take four positions per sequence element
#define TEVO_ROPE_TYPE_NORMAL            0
// Bit 1 (value 2) with bit 3 clear, so HALVES is not one of the multi-section modes.
#define TEVO_ROPE_TYPE_HALVES            2
// Bit 3 is the marker the multi-section modes share: 8, 24 = 8 + 16 and 40 = 8 + 32 all give mode
// & TEVO_ROPE_TYPE_MULTI nonzero, while 0 and 2 give zero.
#define TEVO_ROPE_TYPE_MULTI             8
#define TEVO_ROPE_TYPE_VISION            24
#define TEVO_ROPE_TYPE_MULTI_INTERLEAVED 40

// b is broadcast over a; the result has a's type and extents
TEVO_API struct tevo_tensor * tevo_add(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
// The _inplace forms write their result over a's storage instead of new memory, so a must not be
// needed afterwards with its old values.
TEVO_API struct tevo_tensor * tevo_add_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_sub(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_sub_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_mul(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_mul_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_div(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_div_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);
// Like tevo_add, but the result is made in the given type instead of a's type.
TEVO_API struct tevo_tensor * tevo_add_cast(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                            enum tevo_type type);
// adds to row i1 of matrix i2 of a the row ids[i1, i2] of b
TEVO_API struct tevo_tensor * tevo_add_id(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                          struct tevo_tensor * ids);
// The tevo_add1 pair adds b to every element of a.
TEVO_API struct tevo_tensor * tevo_add1(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_add1_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                struct tevo_tensor * b);
// b added into the window of a at byte offset with strides nb1..nb3; the
// strides and offset must fit in 31 bits and the window must lie inside a
TEVO_API struct tevo_tensor * tevo_acc(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
// Offsets and strides are byte counts: to add b into rows 2 and 3 of an F32 matrix with 8 columns,
// pass nb1 = 32 and offset = 2 * 32 = 64. A stride of 2^31 bytes or more does not fit the 31-bit
// limit.
TEVO_API struct tevo_tensor * tevo_acc_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                               size_t offset);

// Elementwise functions; each has a form that makes new memory and an _inplace form that
// overwrites a.
TEVO_API struct tevo_tensor * tevo_sqr(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sqr_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sqrt(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sqrt_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_log(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_log_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sin(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sin_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_cos(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_cos_inplace(struct tevo_context * ctx, struct tevo_tensor * a);

// Reductions over a: the whole tensor (tevo_sum, tevo_mean) or each row (tevo_sum_rows,
// tevo_cumsum, tevo_argmax).
TEVO_API struct tevo_tensor * tevo_sum(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sum_rows(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_mean(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_cumsum(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_argmax(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_count_equal(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);

// b only gives the target shape
TEVO_API struct tevo_tensor * tevo_repeat(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
// Like tevo_repeat, but the target extents are given as numbers instead of by a shape tensor.
TEVO_API struct tevo_tensor * tevo_repeat_4d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                             int64_t ne1, int64_t ne2, int64_t ne3);
TEVO_API struct tevo_tensor * tevo_repeat_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);
// dim is the dimension, 0 to 3, along which b is appended after a.
TEVO_API struct tevo_tensor * tevo_concat(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                          int dim);

// The generic form behind the named unary constructors below; each of those fixes the
// tevo_unary_op.
TEVO_API struct tevo_tensor * tevo_unary(struct tevo_context * ctx, struct tevo_tensor * a, enum tevo_unary_op op);
TEVO_API struct tevo_tensor * tevo_unary_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                 enum tevo_unary_op op);
TEVO_API struct tevo_tensor * tevo_abs(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_abs_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sgn(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sgn_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_neg(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_neg_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_step(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_step_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_tanh(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_tanh_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_elu(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_elu_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_relu(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_relu_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sigmoid(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_sigmoid_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_gelu(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_gelu_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_gelu_quick(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_gelu_quick_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_silu(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_silu_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_hardswish(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_hardsigmoid(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_exp(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_exp_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_expm1(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_expm1_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_softplus(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_softplus_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_gelu_erf(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_gelu_erf_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
// The only unary constructor with parameters; it has no _inplace form.
TEVO_API struct tevo_tensor * tevo_xielu(struct tevo_context * ctx, struct tevo_tensor * a, float alpha_n,
                                         float alpha_p, float beta, float eps);
TEVO_API struct tevo_tensor * tevo_floor(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_floor_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_ceil(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_ceil_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_round(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_round_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_trunc(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_trunc_inplace(struct tevo_context * ctx, struct tevo_tensor * a);

// A flag selects in-place instead of a separate _inplace function.
TEVO_API struct tevo_tensor * tevo_leaky_relu(struct tevo_context * ctx, struct tevo_tensor * a, float negative_slope,
                                              bool inplace);
TEVO_API struct tevo_tensor * tevo_silu_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                             struct tevo_tensor * b);

// gated linear units: with one source the two halves of each row are the
// activation input and the gate (exchanged when swapped)
TEVO_API struct tevo_tensor * tevo_glu(struct tevo_context * ctx, struct tevo_tensor * a, enum tevo_glu_op op,
                                       bool swapped);
// Each glu shorthand fixes the tevo_glu_op; the _swapped forms exchange the roles of the two
// halves of each row.
TEVO_API struct tevo_tensor * tevo_reglu(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_reglu_swapped(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_geglu(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_geglu_swapped(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_swiglu(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_swiglu_swapped(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_geglu_erf(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_geglu_erf_swapped(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_geglu_quick(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_geglu_quick_swapped(struct tevo_context * ctx, struct tevo_tensor * a);
// the gate comes from b (b NULL: as tevo_glu, not swapped)
TEVO_API struct tevo_tensor * tevo_glu_split(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                             enum tevo_glu_op op);
// The split forms take the gate from b instead of the second half of each row of a.
TEVO_API struct tevo_tensor * tevo_reglu_split(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_geglu_split(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_swiglu_split(struct tevo_context * ctx, struct tevo_tensor * a,
                                                struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_geglu_erf_split(struct tevo_context * ctx, struct tevo_tensor * a,
                                                   struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_geglu_quick_split(struct tevo_context * ctx, struct tevo_tensor * a,
                                                     struct tevo_tensor * b);
// alpha and limit are parameters of this glu variant; tevo_swiglu_clamp takes only limit.
TEVO_API struct tevo_tensor * tevo_swiglu_oai(struct tevo_context * ctx, struct tevo_tensor * a,
                                              struct tevo_tensor * b, float alpha, float limit);
TEVO_API struct tevo_tensor * tevo_swiglu_clamp(struct tevo_context * ctx, struct tevo_tensor * a,
                                                struct tevo_tensor * b, float limit);

// eps is the small constant of the normalizer; the group form also takes the number of groups.
TEVO_API struct tevo_tensor * tevo_norm(struct tevo_context * ctx, struct tevo_tensor * a, float eps);
TEVO_API struct tevo_tensor * tevo_norm_inplace(struct tevo_context * ctx, struct tevo_tensor * a, float eps);
TEVO_API struct tevo_tensor * tevo_rms_norm(struct tevo_context * ctx, struct tevo_tensor * a, float eps);
TEVO_API struct tevo_tensor * tevo_rms_norm_inplace(struct tevo_context * ctx, struct tevo_tensor * a, float eps);
TEVO_API struct tevo_tensor * tevo_rms_norm_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                                 struct tevo_tensor * b, float eps);
TEVO_API struct tevo_tensor * tevo_group_norm(struct tevo_context * ctx, struct tevo_tensor * a, int n_groups,
                                              float eps);
TEVO_API struct tevo_tensor * tevo_group_norm_inplace(struct tevo_context * ctx, struct tevo_tensor * a, int n_groups,
                                                      float eps);
TEVO_API struct tevo_tensor * tevo_l2_norm(struct tevo_context * ctx, struct tevo_tensor * a, float eps);
TEVO_API struct tevo_tensor * tevo_l2_norm_inplace(struct tevo_context * ctx, struct tevo_tensor * a, float eps);

// F32 [a.ne[1], b.ne[1], b.ne[2], b.ne[3]]: every row of a dotted with every row of b
TEVO_API struct tevo_tensor * tevo_mul_mat(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
// as: stack of experts; ids: I32 [n_selected, n_tokens] expert numbers
TEVO_API struct tevo_tensor * tevo_mul_mat_id(struct tevo_context * ctx, struct tevo_tensor * as,
                                              struct tevo_tensor * b, struct tevo_tensor * ids);
TEVO_API struct tevo_tensor * tevo_out_prod(struct tevo_context * ctx, struct tevo_tensor * a,
                                            struct tevo_tensor * b);
// Precision and hint setters change an existing node rather than creating one; tevo_prec_set_acc
// and tevo_prec_set_src return a bool.
TEVO_API void tevo_mul_mat_set_prec(struct tevo_tensor * a, int32_t prec);
// hint 1 asks the CPU backend for its Walsh-Hadamard transform path
TEVO_API void tevo_mul_mat_set_hint(struct tevo_tensor * a, int32_t hint);
TEVO_API bool tevo_prec_set_acc(struct tevo_tensor * t, int32_t acc);
TEVO_API bool tevo_prec_set_src(struct tevo_tensor * t, int32_t prec, int idx);

// Multiplies every element by s; the bias forms below add b after scaling.
TEVO_API struct tevo_tensor * tevo_scale(struct tevo_context * ctx, struct tevo_tensor * a, float s);
TEVO_API struct tevo_tensor * tevo_scale_inplace(struct tevo_context * ctx, struct tevo_tensor * a, float s);
// a*s + b
TEVO_API struct tevo_tensor * tevo_scale_bias(struct tevo_context * ctx, struct tevo_tensor * a, float s, float b);
// With s = 2 and b = 1, an element 3 becomes 2 * 3 + 1 = 7.
TEVO_API struct tevo_tensor * tevo_scale_bias_inplace(struct tevo_context * ctx, struct tevo_tensor * a, float s,
                                                      float b);

// b written into the window of a at byte offset with strides nb1..nb3; the
// strides must fit in 31 bits, the offset below 1 GiB, the window inside a
TEVO_API struct tevo_tensor * tevo_set(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
// The offset limit of 1 GiB is 2^30 = 1073741824 bytes, half the 31-bit limit the strides have.
TEVO_API struct tevo_tensor * tevo_set_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                               size_t offset);
// The 1d and 2d forms need fewer strides: the 1d form takes only the byte offset, the 2d form one
// row stride and the offset.
TEVO_API struct tevo_tensor * tevo_set_1d(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                          size_t offset);
TEVO_API struct tevo_tensor * tevo_set_1d_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                  struct tevo_tensor * b, size_t offset);
TEVO_API struct tevo_tensor * tevo_set_2d(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                          size_t nb1, size_t offset);
TEVO_API struct tevo_tensor * tevo_set_2d_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                  struct tevo_tensor * b, size_t nb1, size_t offset);

// a copied into b's storage, converted to b's type; returns a view of b
TEVO_API struct tevo_tensor * tevo_cpy(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
// Converts a to the given element type; the copy itself goes through the same kind of node as
// tevo_cpy.
TEVO_API struct tevo_tensor * tevo_cast(struct tevo_context * ctx, struct tevo_tensor * a, enum tevo_type type);
// The cont forms make a packed copy, optionally with new extents given in the 1d to 4d variants.
TEVO_API struct tevo_tensor * tevo_cont(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_cont_1d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0);
TEVO_API struct tevo_tensor * tevo_cont_2d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                           int64_t ne1);
TEVO_API struct tevo_tensor * tevo_cont_3d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2);
TEVO_API struct tevo_tensor * tevo_cont_4d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2, int64_t ne3);

// tevo_reshape takes the new shape from b; the numbered forms take the extents directly.
TEVO_API struct tevo_tensor * tevo_reshape(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_reshape_1d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0);
TEVO_API struct tevo_tensor * tevo_reshape_2d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                              int64_t ne1);
TEVO_API struct tevo_tensor * tevo_reshape_3d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                              int64_t ne1, int64_t ne2);
TEVO_API struct tevo_tensor * tevo_reshape_4d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                              int64_t ne1, int64_t ne2, int64_t ne3);
// offsets are in bytes
TEVO_API struct tevo_tensor * tevo_view_1d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                           size_t offset);
// Selecting rows 2 to 4 of an F32 tensor of 8 columns and 10 rows: ne0 = 8, ne1 = 3, nb1 =
// a->nb[1] = 32 and offset = 2 * 32 = 64 bytes.
TEVO_API struct tevo_tensor * tevo_view_2d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0, int64_t ne1,
                                           size_t nb1, size_t offset);
TEVO_API struct tevo_tensor * tevo_view_3d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, size_t nb1, size_t nb2, size_t offset);
TEVO_API struct tevo_tensor * tevo_view_4d(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3,
                                           size_t offset);
// dimension i of a becomes dimension axis_i of the result
TEVO_API struct tevo_tensor * tevo_permute(struct tevo_context * ctx, struct tevo_tensor * a, int axis0, int axis1,
                                           int axis2, int axis3);
// For tevo_permute just above: with ne {2, 3, 4, 5} and axes (2, 0, 1, 3), dimension 0 goes to 2,
// 1 to 0 and 2 to 1, so the result has ne {3, 4, 2, 5}.
TEVO_API struct tevo_tensor * tevo_transpose(struct tevo_context * ctx, struct tevo_tensor * a);

// rows of a picked by the I32 row numbers in b
TEVO_API struct tevo_tensor * tevo_get_rows(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b);
// Takes a third tensor c in addition to the a and b of tevo_get_rows.
TEVO_API struct tevo_tensor * tevo_get_rows_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                                 struct tevo_tensor * b, struct tevo_tensor * c);
// rows of b written into a at the row numbers in c; returns a view of a
TEVO_API struct tevo_tensor * tevo_set_rows(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                            struct tevo_tensor * c);
// The diag_mask forms take n_past to position the mask, each with an _inplace variant.
TEVO_API struct tevo_tensor * tevo_diag(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_diag_mask_inf(struct tevo_context * ctx, struct tevo_tensor * a, int n_past);
TEVO_API struct tevo_tensor * tevo_diag_mask_inf_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                         int n_past);
TEVO_API struct tevo_tensor * tevo_diag_mask_zero(struct tevo_context * ctx, struct tevo_tensor * a, int n_past);
TEVO_API struct tevo_tensor * tevo_diag_mask_zero_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                          int n_past);
// Limits every element to the range from min to max.
TEVO_API struct tevo_tensor * tevo_clamp(struct tevo_context * ctx, struct tevo_tensor * a, float min, float max);
TEVO_API struct tevo_tensor * tevo_clamp_inplace(struct tevo_context * ctx, struct tevo_tensor * a, float min,
                                                 float max);

TEVO_API struct tevo_tensor * tevo_soft_max(struct tevo_context * ctx, struct tevo_tensor * a);
TEVO_API struct tevo_tensor * tevo_soft_max_inplace(struct tevo_context * ctx, struct tevo_tensor * a);
// softmax(a*scale + slope*mask) per row; mask may be NULL when max_bias is 0
TEVO_API struct tevo_tensor * tevo_soft_max_ext(struct tevo_context * ctx, struct tevo_tensor * a,
                                                struct tevo_tensor * mask, float scale, float max_bias);
// To combine a scale with a mask without slopes, pass max_bias 0; the existing comment allows mask
// NULL only in that case.
TEVO_API struct tevo_tensor * tevo_soft_max_ext_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                        struct tevo_tensor * mask, float scale, float max_bias);
// per-head sink logits (F32, one per head); NULL detaches them
TEVO_API void tevo_soft_max_add_sinks(struct tevo_tensor * a, struct tevo_tensor * sinks);
// Backward forms take the same scale and max_bias that the forward softmax used.
TEVO_API struct tevo_tensor * tevo_soft_max_ext_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                                     struct tevo_tensor * b, float scale, float max_bias);
TEVO_API struct tevo_tensor * tevo_soft_max_ext_back_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                             struct tevo_tensor * b, float scale, float max_bias);

// b: I32 positions (four per element in the multi-section modes); c: optional
// F32 frequency factors
TEVO_API struct tevo_tensor * tevo_rope(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                        int n_dims, int mode);
// For ten sequence elements b holds ten positions, or forty in a multi-section mode, where mode &
// TEVO_ROPE_TYPE_MULTI is nonzero.
TEVO_API struct tevo_tensor * tevo_rope_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                struct tevo_tensor * b, int n_dims, int mode);
// The ext form adds the optional frequency-factor tensor c and the frequency and extension
// parameters to the simple form.
TEVO_API struct tevo_tensor * tevo_rope_ext(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                            struct tevo_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                            float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                            float beta_fast, float beta_slow);
TEVO_API struct tevo_tensor * tevo_rope_ext_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                    struct tevo_tensor * b, struct tevo_tensor * c, int n_dims,
                                                    int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                                    float ext_factor, float attn_factor, float beta_fast,
                                                    float beta_slow);
// The multi forms take four section sizes, one for each of the four positions per element.
TEVO_API struct tevo_tensor * tevo_rope_multi(struct tevo_context * ctx, struct tevo_tensor * a,
                                              struct tevo_tensor * b, struct tevo_tensor * c, int n_dims,
                                              const int sections[4], int mode, int n_ctx_orig, float freq_base,
                                              float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                              float beta_slow);
TEVO_API struct tevo_tensor * tevo_rope_multi_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                      struct tevo_tensor * b, struct tevo_tensor * c, int n_dims,
                                                      const int sections[4], int mode, int n_ctx_orig,
                                                      float freq_base, float freq_scale, float ext_factor,
                                                      float attn_factor, float beta_fast, float beta_slow);
TEVO_API struct tevo_tensor * tevo_rope_custom(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b, int n_dims, int mode, int n_ctx_orig,
                                               float freq_base, float freq_scale, float ext_factor,
                                               float attn_factor, float beta_fast, float beta_slow);
TEVO_API struct tevo_tensor * tevo_rope_custom_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                       struct tevo_tensor * b, int n_dims, int mode, int n_ctx_orig,
                                                       float freq_base, float freq_scale, float ext_factor,
                                                       float attn_factor, float beta_fast, float beta_slow);
// The back forms take the same arguments as the forward forms they pair with.
TEVO_API struct tevo_tensor * tevo_rope_ext_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                                 struct tevo_tensor * b, struct tevo_tensor * c, int n_dims, int mode,
                                                 int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                                 float attn_factor, float beta_fast, float beta_slow);
TEVO_API struct tevo_tensor * tevo_rope_multi_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                                   struct tevo_tensor * b, struct tevo_tensor * c, int n_dims,
                                                   const int sections[4], int mode, int n_ctx_orig, float freq_base,
                                                   float freq_scale, float ext_factor, float attn_factor,
                                                   float beta_fast, float beta_slow);
// the YaRN correction dimensions: dims[0] low, dims[1] high
TEVO_API void tevo_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                                       float dims[2]);
// first rotated dimension of every row of an existing rope node
TEVO_API struct tevo_tensor * tevo_rope_set_offset(struct tevo_tensor * a, int n_offs);

// operators: convolution ... hyper-connection

enum tevo_op_pool {
    // COUNT is the number of pooling kinds, not one of them.
    TEVO_OP_POOL_MAX,
    TEVO_OP_POOL_AVG,
    TEVO_OP_POOL_COUNT,
};

// bits 0-7 of the resampling mode word; flags above them
enum tevo_scale_mode {
    // The method sits in bits 0 to 7 and the flags start at bit 8, so BILINEAR | ALIGN_CORNERS is
    // 257 and 257 & 0xFF gives back 1.
    TEVO_SCALE_MODE_NEAREST  = 0,
    TEVO_SCALE_MODE_BILINEAR = 1,
    TEVO_SCALE_MODE_BICUBIC  = 2,
    TEVO_SCALE_MODE_COUNT    = 3,
};

// Values 256 and 512, both above bit 7, so they never collide with a scale mode.
enum tevo_scale_flag {
    TEVO_SCALE_FLAG_ALIGN_CORNERS = (1 << 8),
    TEVO_SCALE_FLAG_ANTIALIAS     = (1 << 9),
};

// Passed to tevo_argsort to choose ascending or descending indices.
enum tevo_sort_order {
    TEVO_SORT_ORDER_ASC  = 0,
    TEVO_SORT_ORDER_DESC = 1,
};

// The four choices of which triangle tevo_tri keeps and whether the diagonal belongs to it.
enum tevo_tri_type {
    TEVO_TRI_TYPE_UPPER_DIAG = 0,
    TEVO_TRI_TYPE_UPPER      = 1,
    TEVO_TRI_TYPE_LOWER_DIAG = 2,
    TEVO_TRI_TYPE_LOWER      = 3,
};

// user functions of the custom operators, called once per thread
typedef void (*tevo_map1_fn)(struct tevo_tensor * dst, const struct tevo_tensor * a, int ith, int nth,
                             void * userdata);
// ith runs from 0 to nth - 1; since each thread gets one call with the same dst, the function must
// split its work by ith and nth, or every thread repeats all of it.
typedef void (*tevo_map2_fn)(struct tevo_tensor * dst, const struct tevo_tensor * a, const struct tevo_tensor * b,
                             int ith, int nth, void * userdata);
typedef void (*tevo_map3_fn)(struct tevo_tensor * dst, const struct tevo_tensor * a, const struct tevo_tensor * b,
                             const struct tevo_tensor * c, int ith, int nth, void * userdata);
// The custom form passes no inputs of its own: they are reached through dst, whose sources are the
// args given to tevo_custom_4d or tevo_custom_inplace.
typedef void (*tevo_custom_fn)(struct tevo_tensor * dst, int ith, int nth, void * userdata);

// a: kernel, b: data
TEVO_API struct tevo_tensor * tevo_im2col(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D,
                                          enum tevo_type dst_type);
// ne gives the extents of the result of the backward pass.
TEVO_API struct tevo_tensor * tevo_im2col_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b, const int64_t * ne, int s0, int s1, int p0,
                                               int p1, int d0, int d1, bool is_2D);
TEVO_API struct tevo_tensor * tevo_im2col_3d(struct tevo_context * ctx, struct tevo_tensor * a,
                                             struct tevo_tensor * b, int64_t IC, int s0, int s1, int s2, int p0,
                                             int p1, int p2, int d0, int d1, int d2, enum tevo_type dst_type);
// s0 is the stride, oc the output channel count and p0 the padding.
TEVO_API struct tevo_tensor * tevo_col2im_1d(struct tevo_context * ctx, struct tevo_tensor * a, int s0, int oc,
                                             int p0);

// s, p and d arguments are stride, padding and dilation, per dimension where numbered.
TEVO_API struct tevo_tensor * tevo_conv_1d(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                           int s0, int p0, int d0);
// padding of half the kernel width
TEVO_API struct tevo_tensor * tevo_conv_1d_ph(struct tevo_context * ctx, struct tevo_tensor * a,
                                              struct tevo_tensor * b, int s, int d);
TEVO_API struct tevo_tensor * tevo_conv_1d_dw(struct tevo_context * ctx, struct tevo_tensor * a,
                                              struct tevo_tensor * b, int s0, int p0, int d0);
TEVO_API struct tevo_tensor * tevo_conv_1d_dw_ph(struct tevo_context * ctx, struct tevo_tensor * a,
                                                 struct tevo_tensor * b, int s0, int d0);
TEVO_API struct tevo_tensor * tevo_conv_transpose_1d(struct tevo_context * ctx, struct tevo_tensor * a,
                                                     struct tevo_tensor * b, int s0, int p0, int d0);

// The 2d form takes stride, padding and dilation per dimension; the sk_p0 and s1_ph shorthands
// that follow fix them.
TEVO_API struct tevo_tensor * tevo_conv_2d(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                           int s0, int s1, int p0, int p1, int d0, int d1);
// stride equal to the kernel, no padding
TEVO_API struct tevo_tensor * tevo_conv_2d_sk_p0(struct tevo_context * ctx, struct tevo_tensor * a,
                                                 struct tevo_tensor * b);
// stride 1, padding of half the kernel
TEVO_API struct tevo_tensor * tevo_conv_2d_s1_ph(struct tevo_context * ctx, struct tevo_tensor * a,
                                                 struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_conv_2d_dw(struct tevo_context * ctx, struct tevo_tensor * a,
                                              struct tevo_tensor * b, int s0, int s1, int p0, int p1, int d0, int d1);
TEVO_API struct tevo_tensor * tevo_conv_2d_dw_direct(struct tevo_context * ctx, struct tevo_tensor * a,
                                                     struct tevo_tensor * b, int s0, int s1, int p0, int p1, int d0,
                                                     int d1);
TEVO_API struct tevo_tensor * tevo_conv_2d_direct(struct tevo_context * ctx, struct tevo_tensor * a,
                                                  struct tevo_tensor * b, int s0, int s1, int p0, int p1, int d0,
                                                  int d1);
TEVO_API struct tevo_tensor * tevo_conv_transpose_2d_p0(struct tevo_context * ctx, struct tevo_tensor * a,
                                                        struct tevo_tensor * b, int stride);

// The 3d form also takes IC, the input channel count, besides the stride, padding and dilation of
// each dimension.
TEVO_API struct tevo_tensor * tevo_conv_3d(struct tevo_context * ctx, struct tevo_tensor * a, struct tevo_tensor * b,
                                           int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0,
                                           int d1, int d2);
TEVO_API struct tevo_tensor * tevo_conv_3d_direct(struct tevo_context * ctx, struct tevo_tensor * a,
                                                  struct tevo_tensor * b, int s0, int s1, int s2, int p0, int p1,
                                                  int p2, int d0, int d1, int d2, int c, int n, int oc);

// k is the kernel size, s the stride and p the padding; the 2d form takes float paddings.
TEVO_API struct tevo_tensor * tevo_pool_1d(struct tevo_context * ctx, struct tevo_tensor * a, enum tevo_op_pool op,
                                           int k0, int s0, int p0);
TEVO_API struct tevo_tensor * tevo_pool_2d(struct tevo_context * ctx, struct tevo_tensor * a, enum tevo_op_pool op,
                                           int k0, int k1, int s0, int s1, float p0, float p1);
TEVO_API struct tevo_tensor * tevo_pool_2d_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                                struct tevo_tensor * af, enum tevo_op_pool op, int k0, int k1,
                                                int s0, int s1, float p0, float p1);

// mode: a tevo_scale_mode, optionally with tevo_scale_flag bits
TEVO_API struct tevo_tensor * tevo_upscale(struct tevo_context * ctx, struct tevo_tensor * a, int scale_factor,
                                           int32_t mode);
// upscale_ext and interpolate take target extents instead of a factor, with the mode word built as
// described for tevo_scale_mode.
TEVO_API struct tevo_tensor * tevo_upscale_ext(struct tevo_context * ctx, struct tevo_tensor * a, int ne0, int ne1,
                                               int ne2, int ne3, int32_t mode);
TEVO_API struct tevo_tensor * tevo_interpolate(struct tevo_context * ctx, struct tevo_tensor * a, int64_t ne0,
                                               int64_t ne1, int64_t ne2, int64_t ne3, int32_t mode);

// pads after each dimension
TEVO_API struct tevo_tensor * tevo_pad(struct tevo_context * ctx, struct tevo_tensor * a, int p0, int p1, int p2,
                                       int p3);
// The ext forms take separate left and right padding for each dimension; tevo_pad pads only after.
TEVO_API struct tevo_tensor * tevo_pad_ext(struct tevo_context * ctx, struct tevo_tensor * a, int lp0, int rp0,
                                           int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
TEVO_API struct tevo_tensor * tevo_pad_circular(struct tevo_context * ctx, struct tevo_tensor * a, int p0, int p1,
                                                int p2, int p3);
TEVO_API struct tevo_tensor * tevo_pad_ext_circular(struct tevo_context * ctx, struct tevo_tensor * a, int lp0,
                                                    int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
TEVO_API struct tevo_tensor * tevo_pad_reflect_1d(struct tevo_context * ctx, struct tevo_tensor * a, int p0, int p1);
// One shift per dimension.
TEVO_API struct tevo_tensor * tevo_roll(struct tevo_context * ctx, struct tevo_tensor * a, int shift0, int shift1,
                                        int shift2, int shift3);

TEVO_API struct tevo_tensor * tevo_timestep_embedding(struct tevo_context * ctx, struct tevo_tensor * timesteps,
                                                      int dim, int max_period);
// start, stop and step are floats, so the count of values follows from the range divided by the
// step.
TEVO_API struct tevo_tensor * tevo_arange(struct tevo_context * ctx, float start, float stop, float step);
TEVO_API struct tevo_tensor * tevo_tri(struct tevo_context * ctx, struct tevo_tensor * a, enum tevo_tri_type type);
TEVO_API struct tevo_tensor * tevo_fill(struct tevo_context * ctx, struct tevo_tensor * a, float c);
TEVO_API struct tevo_tensor * tevo_fill_inplace(struct tevo_context * ctx, struct tevo_tensor * a, float c);

// Takes the tevo_sort_order, ascending or descending.
TEVO_API struct tevo_tensor * tevo_argsort(struct tevo_context * ctx, struct tevo_tensor * a,
                                           enum tevo_sort_order order);
// indices of the k largest values of each row, largest first
TEVO_API struct tevo_tensor * tevo_argsort_top_k(struct tevo_context * ctx, struct tevo_tensor * a, int k);
// Takes the same k as tevo_argsort_top_k.
TEVO_API struct tevo_tensor * tevo_top_k(struct tevo_context * ctx, struct tevo_tensor * a, int k);

// result [v.ne[0], q.ne[2], q.ne[1], q.ne[3]]: heads of one query row side by side
TEVO_API struct tevo_tensor * tevo_flash_attn_ext(struct tevo_context * ctx, struct tevo_tensor * q,
                                                  struct tevo_tensor * k, struct tevo_tensor * v,
                                                  struct tevo_tensor * mask, float scale, float max_bias,
                                                  float logit_softcap);
// Setters and getters that change an existing flash-attention node rather than building a new one.
TEVO_API void    tevo_flash_attn_ext_set_prec(struct tevo_tensor * a, int32_t prec);
TEVO_API int32_t tevo_flash_attn_ext_get_prec(const struct tevo_tensor * a);
TEVO_API void    tevo_flash_attn_ext_set_n_kv_max(struct tevo_tensor * a, int32_t n_kv_max);
TEVO_API void    tevo_flash_attn_ext_add_sinks(struct tevo_tensor * a, struct tevo_tensor * sinks);
// retired: always aborts
TEVO_API struct tevo_tensor * tevo_flash_attn_back(struct tevo_context * ctx, struct tevo_tensor * q,
                                                   struct tevo_tensor * k, struct tevo_tensor * v,
                                                   struct tevo_tensor * d, bool masked);
// mask is the optional fourth input besides queries, keys and weights.
TEVO_API struct tevo_tensor * tevo_lightning_indexer(struct tevo_context * ctx, struct tevo_tensor * q,
                                                     struct tevo_tensor * k, struct tevo_tensor * weights,
                                                     struct tevo_tensor * mask);

TEVO_API struct tevo_tensor * tevo_ssm_conv(struct tevo_context * ctx, struct tevo_tensor * sx,
                                            struct tevo_tensor * c);
TEVO_API struct tevo_tensor * tevo_ssm_scan(struct tevo_context * ctx, struct tevo_tensor * s, struct tevo_tensor * x,
                                            struct tevo_tensor * dt, struct tevo_tensor * A, struct tevo_tensor * B,
                                            struct tevo_tensor * C, struct tevo_tensor * ids, int64_t K);
TEVO_API struct tevo_tensor * tevo_rwkv_wkv6(struct tevo_context * ctx, struct tevo_tensor * k,
                                             struct tevo_tensor * v, struct tevo_tensor * r, struct tevo_tensor * tf,
                                             struct tevo_tensor * td, struct tevo_tensor * state);
TEVO_API struct tevo_tensor * tevo_gated_linear_attn(struct tevo_context * ctx, struct tevo_tensor * k,
                                                     struct tevo_tensor * v, struct tevo_tensor * q,
                                                     struct tevo_tensor * g, struct tevo_tensor * state,
                                                     float scale);
TEVO_API struct tevo_tensor * tevo_rwkv_wkv7(struct tevo_context * ctx, struct tevo_tensor * r,
                                             struct tevo_tensor * w, struct tevo_tensor * k, struct tevo_tensor * v,
                                             struct tevo_tensor * a, struct tevo_tensor * b,
                                             struct tevo_tensor * state);
TEVO_API struct tevo_tensor * tevo_gated_delta_net(struct tevo_context * ctx, struct tevo_tensor * q,
                                                   struct tevo_tensor * k, struct tevo_tensor * v,
                                                   struct tevo_tensor * g, struct tevo_tensor * beta,
                                                   struct tevo_tensor * state, int K);

// w is the window size; tevo_win_unpart also takes the original w0 and h0 extents.
TEVO_API struct tevo_tensor * tevo_win_part(struct tevo_context * ctx, struct tevo_tensor * a, int w);
TEVO_API struct tevo_tensor * tevo_win_unpart(struct tevo_context * ctx, struct tevo_tensor * a, int w0, int h0,
                                              int w);
TEVO_API struct tevo_tensor * tevo_get_rel_pos(struct tevo_context * ctx, struct tevo_tensor * a, int qh, int kh);
TEVO_API struct tevo_tensor * tevo_add_rel_pos(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * pw, struct tevo_tensor * ph);
TEVO_API struct tevo_tensor * tevo_add_rel_pos_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                       struct tevo_tensor * pw, struct tevo_tensor * ph);

// n_tasks: a positive thread count, or TEVO_N_TASKS_MAX for all threads
TEVO_API struct tevo_tensor * tevo_map_custom1(struct tevo_context * ctx, struct tevo_tensor * a, tevo_map1_fn fun,
                                               int n_tasks, void * userdata);
// n_tasks is a positive count or TEVO_N_TASKS_MAX.
TEVO_API struct tevo_tensor * tevo_map_custom1_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                       tevo_map1_fn fun, int n_tasks, void * userdata);
TEVO_API struct tevo_tensor * tevo_map_custom2(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b, tevo_map2_fn fun, int n_tasks,
                                               void * userdata);
TEVO_API struct tevo_tensor * tevo_map_custom2_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                       struct tevo_tensor * b, tevo_map2_fn fun, int n_tasks,
                                                       void * userdata);
TEVO_API struct tevo_tensor * tevo_map_custom3(struct tevo_context * ctx, struct tevo_tensor * a,
                                               struct tevo_tensor * b, struct tevo_tensor * c, tevo_map3_fn fun,
                                               int n_tasks, void * userdata);
TEVO_API struct tevo_tensor * tevo_map_custom3_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                       struct tevo_tensor * b, struct tevo_tensor * c,
                                                       tevo_map3_fn fun, int n_tasks, void * userdata);
// Creates a new result of the given type and extents whose sources are the n_args tensors in args.
TEVO_API struct tevo_tensor * tevo_custom_4d(struct tevo_context * ctx, enum tevo_type type, int64_t ne0,
                                             int64_t ne1, int64_t ne2, int64_t ne3, struct tevo_tensor ** args,
                                             int n_args, tevo_custom_fn fun, int n_tasks, void * userdata);
TEVO_API struct tevo_tensor * tevo_custom_inplace(struct tevo_context * ctx, struct tevo_tensor * a,
                                                  struct tevo_tensor ** args, int n_args, tevo_custom_fn fun,
                                                  int n_tasks, void * userdata);

TEVO_API struct tevo_tensor * tevo_cross_entropy_loss(struct tevo_context * ctx, struct tevo_tensor * a,
                                                      struct tevo_tensor * b);
TEVO_API struct tevo_tensor * tevo_cross_entropy_loss_back(struct tevo_context * ctx, struct tevo_tensor * a,
                                                           struct tevo_tensor * b, struct tevo_tensor * c);
// adamw_params: 7 F32 values; params: 2 F32 values
TEVO_API struct tevo_tensor * tevo_opt_step_adamw(struct tevo_context * ctx, struct tevo_tensor * a,
                                                  struct tevo_tensor * grad, struct tevo_tensor * m,
                                                  struct tevo_tensor * v, struct tevo_tensor * adamw_params);
// params holds the 2 F32 values this step reads.
TEVO_API struct tevo_tensor * tevo_opt_step_sgd(struct tevo_context * ctx, struct tevo_tensor * a,
                                                struct tevo_tensor * grad, struct tevo_tensor * params);
// X with a·X = b; only lower-triangular, left-side, non-unit-diagonal
TEVO_API struct tevo_tensor * tevo_solve_tri(struct tevo_context * ctx, struct tevo_tensor * a,
                                             struct tevo_tensor * b, bool left, bool lower, bool uni);

// n_iter and eps are parameters of the hyper-connection mix.
TEVO_API struct tevo_tensor * tevo_dsv4_hc_comb(struct tevo_context * ctx, struct tevo_tensor * mixes,
                                                struct tevo_tensor * scale, struct tevo_tensor * base, int n_iter,
                                                float eps);
TEVO_API struct tevo_tensor * tevo_dsv4_hc_pre(struct tevo_context * ctx, struct tevo_tensor * x,
                                               struct tevo_tensor * weights);
// The gated form also takes a float scale.
TEVO_API struct tevo_tensor * tevo_dsv4_hc_pre_gated(struct tevo_context * ctx, struct tevo_tensor * x,
                                                     struct tevo_tensor * weights, float scale);
// comb may be NULL
TEVO_API struct tevo_tensor * tevo_dsv4_hc_post(struct tevo_context * ctx, struct tevo_tensor * x,
                                                struct tevo_tensor * residual, struct tevo_tensor * post,
                                                struct tevo_tensor * comb);

#ifdef __cplusplus
}
#endif
