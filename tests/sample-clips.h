// The shipped sample clips: samples/samples.tsv names each clip's file of
// raw little-endian floats (16 kHz mono) and the words spoken in it. Free of
// the test framework, so that programs the tests run read them alike.

#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct sample_clip {
    std::string        name;
    std::string        text; // what is spoken
    std::vector<float> samples;
};

// a file of raw floats, whole
inline std::vector<float> read_f32_file(const std::string & path) {
    std::ifstream      f(path, std::ios::binary);
    std::vector<char>  bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// the clips under models_dir in the list's order, each file read by read
// (a test's own reader may check what it reads)
template <typename Read>
std::vector<sample_clip> read_sample_clips(const std::string & models_dir, Read read) {
    std::vector<sample_clip> clips;
    std::ifstream            tsv(models_dir + "/samples/samples.tsv");
    std::string              line;
    std::getline(tsv, line); // header
    while (std::getline(tsv, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        sample_clip c;
        c.name    = line.substr(0, tab);
        c.text    = line.substr(tab + 1);
        c.samples = read(models_dir + "/samples/" + c.name);
        clips.push_back(std::move(c));
    }
    return clips;
}
