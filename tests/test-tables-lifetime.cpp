// The built-in tables read from a program's own global constructor and
// destructor. This file's objects come first in the link, so its constructor
// runs before any of the libraries' start-up code and its destructor after
// any of their exit code: the tables must be whole at both ends of the
// process, made by their first reader and never destroyed.

#include "kestu-impl.h"

#include "forked-child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool same_text(const char * a, const char * b) {
    return a != nullptr && strcmp(a, b) == 0;
}

// one read of each table, through the public functions where there are some
const struct {
    const char * what;
    bool (*whole)();
} k_reads[] = {
    { "kestu_lang_id", [] { return kestu_lang_id("de") == 2 && kestu_lang_id("haitian creole") == 80; } },
    { "kestu_lang_str", [] { return same_text(kestu_lang_str(99), "yue"); } },
    { "kestu_lang_str_full", [] { return same_text(kestu_lang_str_full(53), "armenian"); } },
    { "kestu_lang_max_id", [] { return kestu_lang_max_id() == 99; } },
    { "tensor names",
      [] {
          return kestu_tensor_names().size() == 3 &&
                 same_text(kestu_tensor_names().at(KESTU_KIND_CROSS).at(KESTU_ROLE_ATTN_K_W),
                           "decoder.blocks.%d.cross_attn.key.weight");
      } },
    { "tensor operators", [] { return kestu_tensor_ops().at(KESTU_ROLE_MLP_0_W) == TEVO_OP_MUL_MAT; } },
    { "voice-activity tables",
      [] {
          return kestu_vad_tensor_ops().at(9) == TEVO_OP_MUL_MAT &&
                 same_text(kestu_vad_tensor_names().at(14), "_model.decoder.decoder.2.bias");
      } },
    { "model type names", [] { return kestu_model_type_names().at(5) == "large"; } },
    { "alignment-head presets",
      [] {
          const kestu_alignment_heads & p = kestu_aheads_presets().at(KESTU_AHEADS_PRESET_7);
          return p.n_heads == 19 && p.heads[18].text_layer == 11 && p.heads[18].head == 4;
      } },
    { "non-speech texts",
      [] { return kestu_non_speech_tokens().size() == 54 && kestu_non_speech_tokens()[53] == "\xE2\x99\xAF"; } },
    { "trigonometric tables",
      [] {
          const kestu_trig_tables & t = kestu_trig();
          return t.hann_window[200] == 1.0f && t.cos_vals[0] == 1.0f && t.sin_vals[300] == -1.0f &&
                 t.mel_leaf_cos[1][1] == t.cos_vals[16] && t.mel_leaf_sin[24][31] == 0.0f;
      } },
    { "empty grammar parts",
      [] {
          return kestu_grammar_part<kestu_grammar_rules>().empty() &&
                 kestu_grammar_part<kestu_grammar_stack_graph>().empty();
      } },
};

// the tables whose read was not what they hold, "" when all were
std::string tables_not_whole() {
    std::string bad;
    for (const auto & r : k_reads) {
        if (!r.whole()) {
            bad += std::string(bad.empty() ? "" : ", ") + r.what;
        }
    }
    return bad;
}

// set in a child that ends through the process's exit code
bool g_read_at_exit = false;

struct reader {
    std::string before_main = tables_not_whole();

    ~reader() {
        if (g_read_at_exit) {
            const std::string bad = tables_not_whole();
            if (!bad.empty()) {
                fprintf(stderr, "not whole at exit: %s\n", bad.c_str());
            }
            _exit(bad.empty() ? 0 : 1);
        }
    }
} g_reader;

TEST(TablesLifetime, AGlobalConstructorReadsThemWhole) {
    EXPECT_EQ(g_reader.before_main, "");
}

TEST(TablesLifetime, AGlobalDestructorReadsThemWholeDuringExit) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_read_at_exit = true;
        // the exit handlers and the destructors of everything built after
        // g_reader run first; g_reader's then ends the child with what it
        // read, so status 2 means it never ran
        std::exit(2);
    }
    EXPECT_EQ(forked_child::status_within(pid, 120), 0);
}

} // namespace
