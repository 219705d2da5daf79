/*
 * Gives the worker's end-to-end tests a strict checker for its output: valid_utf8 screens the
 * bytes of a line, json_parser builds a json_value tree from it, and parse_line runs both under
 * non-fatal gtest expectations. expect_ready_line and expect_answer build on parse_line to check
 * the exact keys, in written order, and the field kinds of the two line shapes. expect_clean_end
 * runs parse_line over every line a finished worker_process left. ready_worker starts a
 * worker_process and consumes its first line, so callers read answers next.
 */
#pragma once

// Helpers of the worker's end-to-end tests: a strict JSON and UTF-8 checker
// for every line the worker writes, the checks of its lines, and the shipped
// clips. KESTU_WORKER_PATH and KESTU_MODELS_DIR come from the build.

#include "sample-clips.h"
#include "worker-process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace worker_test {

// Both paths are fixed at build time; neither function checks that the directory or file exists.
inline std::string models_dir() {
    return KESTU_MODELS_DIR;
}

inline std::string model_path(const char * name) {
    return models_dir() + "/" + name;
}

// ---------------------------------------------------------------------------
// UTF-8 and JSON

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(const std::string & s) {
    const unsigned char * p = (const unsigned char *) s.data();
    const size_t          n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        size_t              len;
        // lo and hi bound only the byte right after the lead: 0xE0 needs 0xA0 or more (no overlong
        // three-byte forms), 0xED at most 0x9F (no surrogates), 0xF0 at least 0x90 (no overlong
        // four-byte forms), 0xF4 at most 0x8F (nothing past U+10FFFF).
        unsigned char       lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo  = c == 0xE0 ? 0xA0 : 0x80;
            hi  = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo  = c == 0xF0 ? 0x90 : 0x80;
            hi  = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Lead bytes 0x80–0xC1 (stray continuations and two-byte overlong leads) and 0xF5–0xFF
            // never start a valid sequence.
            return false;
        }
        // The length test comes first so a sequence cut off at the end is rejected before any byte
        // past the string is read; a lone 0xE2 as the last byte gives i + 3 > n.
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) {
            return false;
        }
        // Bytes after the first continuation byte are always limited to 0x80–0xBF, whatever the
        // lead byte.
        for (size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

// A parsed JSON value as a plain tree: kind says which of the other fields holds the data, and the
// rest stay at their defaults. Members keep duplicates and written order, so keys() can be
// compared against an exact expected list.
struct json_value {
    enum kind_t { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool                                             boolean = false;
    double                                           number  = 0;
    std::string                                      text;  // number's spelling, or the decoded string
    std::vector<json_value>                          items;
    std::vector<std::pair<std::string, json_value>> members; // in the order written

    // Linear search returning the first member with that key, or nullptr; with duplicate keys the
    // later ones are never found. The pointer is valid only while members is unchanged.
    const json_value * get(const std::string & key) const {
        for (const auto & m : members) {
            if (m.first == key) {
                return &m.second;
            }
        }
        return nullptr;
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (const auto & m : members) {
            k.push_back(m.first);
        }
        return k;
    }
};

// RFC 8259 parser, strict: one value, no trailing text, no lone surrogates.
class json_parser {
public:
    // Keeps a reference, not a copy, so the string must outlive the parser.
    explicit json_parser(const std::string & s) : s_(s) {}

    // Single use: pos_ and error_ are never reset, so a second call continues where the first
    // stopped. On failure error gets the innermost reason plus the offset where parsing stopped;
    // {"ab" 1} gives "expected ':' at byte 6".
    bool parse(json_value & out, std::string & error) {
        skip_ws();
        if (!value(out, 0)) {
            error = error_ + " at byte " + std::to_string(pos_);
            return false;
        }
        skip_ws();
        if (pos_ != s_.size()) {
            error = "trailing text at byte " + std::to_string(pos_);
            return false;
        }
        return true;
    }

private:
    const std::string & s_;
    size_t              pos_ = 0;
    // Reason of the most recent fail(); object() reads it to keep a key's string error instead of
    // a generic one.
    std::string         error_;

    // Always returns false so callers can write return fail(...); it overwrites any earlier
    // reason.
    bool fail(const char * why) {
        error_ = why;
        return false;
    }

    // Only the four JSON whitespace bytes are skipped; a form feed or vertical tab stays and
    // causes a later error.
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Checks only the word's own bytes: text right after it, as in truex, is rejected later by the
    // caller's next expectation. A cut-off word such as tru at the end compares unequal and fails.
    bool literal(const char * word) {
        const size_t n = strlen(word);
        if (s_.compare(pos_, n, word) != 0) {
            return fail("bad literal");
        }
        pos_ += n;
        return true;
    }

    // The parser is chosen from the first byte alone; anything unmatched, such as a stray ']' or a
    // letter, goes to number(), which fails with "bad value". The top value has depth 0 and each
    // enclosing array or object adds one, so a value may sit inside at most 64 containers.
    bool value(json_value & v, int depth) {
        if (depth > 64) {
            return fail("nesting too deep");
        }
        if (pos_ >= s_.size()) {
            return fail("missing value");
        }
        const char c = s_[pos_];
        if (c == '{') {
            return object(v, depth);
        }
        if (c == '[') {
            return array(v, depth);
        }
        if (c == '"') {
            v.kind = json_value::STRING;
            return string(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind    = json_value::BOOLEAN;
            v.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = json_value::NUL;
            return literal("null");
        }
        return number(v);
    }

    // Entered with pos_ on '{'. After a comma the loop demands another key, so a trailing comma as
    // in {"a":1,} fails with "expected a key".
    bool object(json_value & v, int depth) {
        v.kind = json_value::OBJECT;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            std::string key;
            if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) {
                // error_ is non-empty here only when string() failed on the key, so its reason is
                // kept; otherwise the byte at pos_ was not an opening quote.
                return fail(error_.empty() ? "expected a key" : error_.c_str());
            }
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') {
                return fail("expected ':'");
            }
            ++pos_;
            skip_ws();
            json_value item;
            if (!value(item, depth + 1)) {
                return false;
            }
            // Duplicate keys are all kept, in order.
            v.members.emplace_back(key, std::move(item));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    // Same shape as object(); a trailing comma as in [1,] sends ']' to value() and so to number(),
    // which fails with "bad value".
    bool array(json_value & v, int depth) {
        v.kind = json_value::ARRAY;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            json_value item;
            if (!value(item, depth + 1)) {
                return false;
            }
            v.items.push_back(std::move(item));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    // Reads exactly four hex digits of either case and leaves pos_ after them; on a bad digit pos_
    // has already passed it, so the reported byte is one beyond the offending digit.
    bool hex4(uint32_t & u) {
        if (pos_ + 4 > s_.size()) {
            return fail("short \\u escape");
        }
        u = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[pos_++];
            u <<= 4;
            if (h >= '0' && h <= '9') {
                u |= (uint32_t) (h - '0');
            } else if (h >= 'a' && h <= 'f') {
                u |= (uint32_t) (h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                u |= (uint32_t) (h - 'A' + 10);
            } else {
                return fail("bad hex digit");
            }
        }
        return true;
    }

    // string() passes only values below 0x110000 that are not lone surrogates, so the lead byte of
    // the four-byte form needs at most three bits; U+1F600 gives F0 9F 98 80.
    static void append_utf8(std::string & out, uint32_t u) {
        if (u < 0x80) {
            out += (char) u;
        } else if (u < 0x800) {
            out += (char) (0xC0 | (u >> 6));
            out += (char) (0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += (char) (0xE0 | (u >> 12));
            out += (char) (0x80 | ((u >> 6) & 0x3F));
            out += (char) (0x80 | (u & 0x3F));
        } else {
            out += (char) (0xF0 | (u >> 18));
            out += (char) (0x80 | ((u >> 12) & 0x3F));
            out += (char) (0x80 | ((u >> 6) & 0x3F));
            out += (char) (0x80 | (u & 0x3F));
        }
    }

    // Entered with pos_ on the opening quote, and out is cleared first. Raw bytes of 0x20 and
    // above, non-ASCII included, are copied unchanged, leaving UTF-8 validity to valid_utf8. A
    // backslash as the very last byte breaks out to "unterminated string".
    bool string(std::string & out) {
        ++pos_; // opening quote
        out.clear();
        while (pos_ < s_.size()) {
            const unsigned char c = (unsigned char) s_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return fail("raw control character in a string");
            }
            if (c != '\\') {
                out += (char) c;
                continue;
            }
            if (pos_ >= s_.size()) {
                break;
            }
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t u;
                    if (!hex4(u)) {
                        return false;
                    }
                    if (u >= 0xDC00 && u <= 0xDFFF) {
                        return fail("lone low surrogate");
                    }
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        uint32_t lo;
                        if (s_.compare(pos_, 2, "\\u") != 0) {
                            return fail("lone high surrogate");
                        }
                        pos_ += 2;
                        if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) {
                            return fail("lone high surrogate");
                        }
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, u);
                    break;
                }
                default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    // Follows the JSON grammar: optional minus, then a single 0 or digits not starting with 0,
    // then an optional fraction and exponent, each needing at least one digit. A leading zero ends
    // the integer part, so 012 at top level stops after 0 and fails as "trailing text at byte 1";
    // a plus sign or leading dot fails with "bad value".
    bool number(json_value & v) {
        const size_t start = pos_;
        auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
        if (pos_ < s_.size() && s_[pos_] == '-') {
            ++pos_;
        }
        if (!digit(pos_)) {
            return fail("bad value");
        }
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit(pos_)) {
                ++pos_;
            }
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digit(pos_)) {
                return fail("bad fraction");
            }
            while (digit(pos_)) {
                ++pos_;
            }
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
                ++pos_;
            }
            if (!digit(pos_)) {
                return fail("bad exponent");
            }
            while (digit(pos_)) {
                ++pos_;
            }
        }
        v.kind   = json_value::NUMBER;
        // text keeps the exact spelling so callers can compare numbers as written; number is
        // strtod's reading, which is infinite for an exponent too large for a double.
        v.text   = s_.substr(start, pos_ - start);
        v.number = strtod(v.text.c_str(), nullptr);
        return true;
    }
};

// One line of the worker's output (without its line feed) as a JSON object
// in valid UTF-8; a test failure names the line otherwise.
inline json_value parse_line(const std::string & line) {
    // All three checks are EXPECT, not ASSERT, so the test goes on after a bad line and the
    // returned value may be partly filled or still NUL.
    json_value v;
    EXPECT_TRUE(valid_utf8(line)) << "not valid UTF-8: " << line;
    std::string error;
    EXPECT_TRUE(json_parser(line).parse(v, error)) << error << ": " << line;
    EXPECT_EQ(v.kind, json_value::OBJECT) << line;
    return v;
}

// Every test's closing checks: the exit status, nothing on stderr, and
// every stdout line a JSON object in valid UTF-8.
inline void expect_clean_end(const worker_result & r, int status) {
    // status stays -1 when the worker could not be started, so any expected status of 0 or more
    // also catches a failed start.
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "") << "standard error must stay empty";
    EXPECT_EQ(r.unterminated, "") << "output after the last line feed";
    for (const auto & line : r.lines) {
        parse_line(line);
    }
}

// ---------------------------------------------------------------------------
// requests and clips

using clip = sample_clip;

// Raw 32-bit floats in host byte order with no header; a size that is not a multiple of 4 fails
// the test and the trailing bytes are dropped.
inline std::vector<float> read_f32(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(f.good() || f.eof()) << path;
    EXPECT_EQ(bytes.size() % 4, 0u) << path;
    std::vector<float> samples(bytes.size() / 4);
    memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// the shipped clips with the words spoken in each, from samples.tsv
inline const std::vector<clip> & sample_clips() {
    // Built once, on the first call, and shared by every later call in the test program.
    static const std::vector<clip> clips = read_sample_clips(models_dir(), read_f32);
    return clips;
}

// The ready line's fields, checked for shape; returns the thread count.
inline int expect_ready_line(const std::string & line) {
    const json_value v = parse_line(line);
    // The key list is compared in order, so an extra, missing or reordered field fails, yet the
    // lookups below still run on what is present.
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"ready", "load_ms", "threads", "system"})) << line;
    const json_value * ready   = v.get("ready");
    const json_value * load_ms = v.get("load_ms");
    const json_value * threads = v.get("threads");
    const json_value * system  = v.get("system");
    if (!ready || !load_ms || !threads || !system) {
        ADD_FAILURE() << "not a ready line: " << line;
        // -1 marks a line too malformed to read; ready_worker keeps it as its threads value.
        return -1;
    }
    EXPECT_TRUE(ready->kind == json_value::BOOLEAN && ready->boolean) << line;
    EXPECT_EQ(load_ms->kind, json_value::NUMBER);
    EXPECT_GE(load_ms->number, 0);
    EXPECT_EQ(system->kind, json_value::STRING);
    EXPECT_EQ(threads->kind, json_value::NUMBER);
    // A threads field that is not a number still has number 0, so 0 is returned alongside the
    // failed kind check.
    return (int) threads->number;
}

// An ordinary answer's fields, checked for shape; returns the text.
inline std::string expect_answer(const std::string & line, long audio_ms) {
    const json_value v = parse_line(line);
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"ok", "text", "ms", "audio_ms"})) << line;
    const json_value * ok   = v.get("ok");
    const json_value * text = v.get("text");
    const json_value * ms   = v.get("ms");
    const json_value * ams  = v.get("audio_ms");
    if (!ok || !text || !ms || !ams) {
        ADD_FAILURE() << "not an answer: " << line;
        // An empty text is returned for a line that lacks a field, so the caller's own text checks
        // fail as well.
        return "";
    }
    EXPECT_TRUE(ok->kind == json_value::BOOLEAN && ok->boolean) << line;
    EXPECT_EQ(text->kind, json_value::STRING) << line;
    EXPECT_EQ(ms->kind, json_value::NUMBER) << line;
    EXPECT_GE(ms->number, 0) << line;
    EXPECT_EQ(ams->kind, json_value::NUMBER) << line;
    // audio_ms is compared by spelling, not by value: 1000 matches, but 1000.0 or 1e3 fail.
    EXPECT_EQ(ams->text, std::to_string(audio_ms)) << line;
    return text->text;
}

// a fresh directory under the test temporary directory, removed with all
// it holds at the end of the test
struct temp_dir {
    std::string path;

    // mkdtemp fills in the six X's in place, so tmpl must be writable; on failure the test is only
    // marked failed and path is not a created directory.
    temp_dir() {
        std::string tmpl = testing::TempDir() + "kestu-worker-XXXXXX";
        EXPECT_NE(mkdtemp(&tmpl[0]), nullptr);
        path = tmpl;
    }

    ~temp_dir() {
        std::error_code ec;
        // The error-code form keeps a missing or half-removed directory from throwing out of the
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// ASSERT_TRUE here returns only from write_file, not from the calling test; a caller that must
// stop has to check for a fatal failure itself.
inline void write_file(const std::string & path, const std::string & bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), (std::streamsize) bytes.size());
    ASSERT_TRUE(f.good()) << path;
}

// the model most tests run on
constexpr const char * SHARED_MODEL = "digits-tiny-f16.bin";

// The shared model's path comes first, then the extra arguments in their order.
inline std::vector<std::string> shared_model_args(const std::vector<std::string> & more = {}) {
    std::vector<std::string> args = {model_path(SHARED_MODEL)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// a worker started with these arguments whose ready line was read
struct ready_worker {
    // Declared before threads and built first, so the worker is running before its ready line is
    // read.
    worker_process process;
    int            threads = -1; // from the ready line

    // On a missing ready line threads stays -1 and the worker is left running; worker_process's
    // destructor then kills and reaps it.
    explicit ready_worker(const std::vector<std::string> & args, const worker_stdio & io = {})
        : process(args, KESTU_WORKER_PATH, io) {
        std::string line;
        if (!process.read_line(line)) {
            ADD_FAILURE() << "no ready line";
            return;
        }
        threads = expect_ready_line(line);
    }
};

} // namespace worker_test
