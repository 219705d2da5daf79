#pragma once

// The shipped model as a model converted from a byte-level vocabulary would
// hold it: its first 256 texts (fillers whose embedding rows are zero, as
// every row but the trained words') become the single bytes in byte-level
// order, so that text 188 is the one byte 0. Written by the model writer.
//
// With a word given, that word's row of the token embedding trades places
// with the row of the NUL byte's token: the model then says the NUL token
// where it said the word, and decodes on exactly as before.

#include "model-writer.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// id of the text of the one byte 0 in a byte-level vocabulary
constexpr int32_t BYTE_LEVEL_NUL_ID = 188;

inline std::vector<uint8_t> byte_level_model(const std::string & shipped_path, const std::string & nul_word = "") {
    kestu_model_recipe             recipe = kestu_read_model_file(shipped_path);
    const std::vector<std::string> bytes  = kestu_writer_byte_level_texts();
    std::copy(bytes.begin(), bytes.end(), recipe.vocab.begin());

    if (!nul_word.empty()) {
        const auto word = std::find(recipe.vocab.begin(), recipe.vocab.end(), nul_word);
        if (word == recipe.vocab.end()) {
            throw std::invalid_argument("no token " + nul_word);
        }
        std::vector<float> & rows  = recipe.overrides.at("decoder.token_embedding.weight");
        const size_t         width = size_t(recipe.n_text_state);
        std::swap_ranges(rows.begin() + long(size_t(word - recipe.vocab.begin()) * width),
                         rows.begin() + long(size_t(word - recipe.vocab.begin() + 1) * width),
                         rows.begin() + long(size_t(BYTE_LEVEL_NUL_ID) * width));
    }
    return kestu_write_model(recipe);
}

// the words of a text (single spaces between) without the given word
inline std::string without_word(const std::string & text, const std::string & word) {
    std::string out;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string w = text.substr(at, end - at);
        if (w != word) {
            out += (out.empty() ? "" : " ") + w;
        }
        at = end + 1;
    }
    return out;
}
