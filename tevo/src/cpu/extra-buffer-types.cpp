// Keeps one process-wide list of extra CPU buffer types, built on first use from the repack buffer
// type when the backend provides one. Membership checks, compute dispatch and work-size queries
// all walk that same list and ask each type's tensor traits whether they handle a given node.
#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

#include "cpu/extra-buffer-types.h"

#include "core/once.h"

namespace tevo::cpu {

tensor_traits::~tensor_traits() {}

extra_buffer_type::~extra_buffer_type() {}

}  // namespace tevo::cpu

std::vector<tevo_backend_buffer_type_t> & tevo_backend_cpu_get_extra_buffer_types() {
    // concurrent first callers wait for the one that builds it
    static tevo_once<std::vector<tevo_backend_buffer_type_t>> bufts;
    return bufts.get([] {
        std::vector<tevo_backend_buffer_type_t> list;
        // The repack type can be absent, so the list may be empty, in which case every lookup
        // below finds nothing.
        if (tevo_backend_buffer_type_t repack = tevo_backend_cpu_repack_buffer_type()) {
            list.push_back(repack);
        }
        return list;
    });
}

// A null type is refused before the list is built or walked.
bool tevo_backend_cpu_is_extra_buffer_type(tevo_backend_buffer_type_t buft) {
    if (buft == NULL) {
        return false;
    }
    for (tevo_backend_buffer_type_t extra : tevo_backend_cpu_get_extra_buffer_types()) {
        if (extra == buft) {
            return true;
        }
    }
    return false;
}

// The first traits that return true computed the node; false tells the caller to fall back to the
// ordinary operator dispatch.
bool tevo_cpu_extra_compute_forward(struct tevo_compute_params * params, struct tevo_tensor * op) {
    for (tevo_backend_buffer_type_t extra : tevo_backend_cpu_get_extra_buffer_types()) {
        if (extra == NULL || extra->context == NULL) {
            continue;
        }
        // The context of every listed type is taken to be a tevo::cpu::extra_buffer_type.
        auto * buft_extra = (tevo::cpu::extra_buffer_type *) extra->context;
        tevo::cpu::tensor_traits * traits = buft_extra->get_tensor_traits(op);
        if (traits != NULL && traits->compute_forward(params, op)) {
            return true;
        }
    }
    return false;
}

// Only traits that claim the node write *size; on false it is left as the caller set it.
bool tevo_cpu_extra_work_size(int n_threads, const struct tevo_tensor * op, size_t * size) {
    for (tevo_backend_buffer_type_t extra : tevo_backend_cpu_get_extra_buffer_types()) {
        if (extra == NULL || extra->context == NULL) {
            continue;
        }
        auto * buft_extra = (tevo::cpu::extra_buffer_type *) extra->context;
        tevo::cpu::tensor_traits * traits = buft_extra->get_tensor_traits(op);
        if (traits != NULL && traits->work_size(n_threads, op, *size)) {
            return true;
        }
    }
    return false;
}
