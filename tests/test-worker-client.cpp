// The client in tools/: it sends 16-bit PCM WAV files at 16 kHz mono and raw
// float files (named .f32 or .raw, or any name with --raw) to the worker and
// prints each answer; any other WAV file, other audio formats, text and
// unknown bytes are refused with what they hold; a directory, a socket and
// the like are refused by name, and a file too long by its size, unread.
// Pipes, standard input and character devices are read as they come, never
// past the length limit, and one that brings nothing is given up. Every file
// gets one line, in order, also when the worker fails; faults of the worker
// or its start are one line naming the path at fault, never a traceback.

#include "worker-test-helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace worker_test;

namespace {

const char * const PYTHON = "/usr/bin/python3";

void put_u32(std::string & s, uint32_t v) {
    s.append((const char *) &v, 4);
}

void put_u16(std::string & s, uint16_t v) {
    s.append((const char *) &v, 2);
}

// a canonical WAV file: RIFF header, fmt chunk, data chunk
std::string wav_file(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string & data) {
    std::string fmt;
    put_u16(fmt, format);
    put_u16(fmt, channels);
    put_u32(fmt, rate);
    put_u32(fmt, rate * channels * bits / 8);
    put_u16(fmt, (uint16_t) (channels * bits / 8));
    put_u16(fmt, bits);
    std::string wav = "RIFF";
    put_u32(wav, (uint32_t) (4 + 8 + fmt.size() + 8 + data.size()));
    wav += "WAVEfmt ";
    put_u32(wav, (uint32_t) fmt.size());
    wav += fmt + "data";
    put_u32(wav, (uint32_t) data.size());
    return wav + data;
}

std::string pcm16(const std::vector<float> & samples) {
    std::string out;
    for (float s : samples) {
        const long v = std::lround(std::max(-1.0f, std::min(1.0f, s)) * 32767.0f);
        put_u16(out, (uint16_t) (int16_t) v);
    }
    return out;
}

std::string f32_bytes(const std::vector<float> & samples) {
    return std::string((const char *) samples.data(), samples.size() * 4);
}

worker_result run_client(const std::vector<std::string> & args) {
    std::vector<std::string> all = {KESTU_CLIENT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    worker_process client(all, PYTHON);
    return client.finish();
}

std::vector<std::string> split_lines(const std::string & text) {
    std::vector<std::string> lines;
    size_t                   start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// a file's expected --tsv row: its text, or a refusal that holds `why`
struct row {
    std::string name;
    std::string text;
    std::string why;
};

void expect_rows(const worker_result & r, const std::vector<row> & rows) {
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Errno"), std::string::npos) << r.err;
    ASSERT_EQ(r.lines.size(), rows.size()) << "one row per file\n" << r.err;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].why.empty()) {
            EXPECT_EQ(r.lines[i], rows[i].name + "\t" + rows[i].text);
        } else {
            EXPECT_EQ(r.lines[i].rfind(rows[i].name + "\t[error: ", 0), 0u) << r.lines[i];
            EXPECT_NE(r.lines[i].find(rows[i].why), std::string::npos) << r.lines[i];
        }
    }
}

// a stand-in for the worker: ready at once, answers the first request with
// "hello", then does `then` for each later request
void write_fake_worker(const std::string & path, const std::string & then) {
    write_file(path, "#!/usr/bin/python3\n"
                     "import os, signal, struct, sys\n"
                     "print('{\"ready\":true,\"load_ms\":0,\"threads\":1,\"system\":\"\"}', flush=True)\n"
                     "first = True\n"
                     "while True:\n"
                     "    head = sys.stdin.buffer.read(4)\n"
                     "    if len(head) < 4:\n"
                     "        sys.exit(0)\n"
                     "    sys.stdin.buffer.read(4 * struct.unpack('<I', head)[0])\n"
                     "    if first:\n"
                     "        print('{\"ok\":true,\"text\":\"hello\",\"ms\":1,\"audio_ms\":2}', flush=True)\n"
                     "        first = False\n"
                     "    else:\n"
                     "        " + then + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(WorkerClient, SendsPcmWavAndRawFloatsAndRefusesOtherWav) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;

    const clip & a = sample_clips().at(0);
    const clip & b = sample_clips().at(1);
    write_file(dir + "/speech.wav", wav_file(1, 1, 16000, 16, pcm16(a.samples)));
    write_file(dir + "/stereo.wav", wav_file(1, 2, 44100, 16, pcm16(a.samples)));
    write_file(dir + "/float.wav",
               wav_file(3, 1, 16000, 32, std::string((const char *) b.samples.data(), b.samples.size() * 4)));

    worker_process client({KESTU_CLIENT_PATH, "--worker", KESTU_WORKER_PATH, "--tsv", "--threads", "2",
                           model_path("digits-tiny-f16.bin"), dir + "/speech.wav", dir + "/stereo.wav",
                           dir + "/float.wav", models_dir() + "/samples/" + b.name},
                          PYTHON);
    const worker_result r = client.finish();

    // two files refused, so the status says not everything went through;
    // they keep their rows, in order
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 4u) << r.err;
    EXPECT_EQ(r.lines[0], "speech.wav\t" + a.text);
    EXPECT_EQ(r.lines[1].rfind("stereo.wav\t[error: found 16-bit PCM, 2 channels, 44100 Hz", 0), 0u) << r.lines[1];
    EXPECT_EQ(r.lines[2].rfind("float.wav\t[error: found 32-bit IEEE float, 1 channel, 16000 Hz", 0), 0u)
        << r.lines[2];
    EXPECT_EQ(r.lines[3], b.name + "\t" + b.text);
    EXPECT_NE(r.err.find("stereo.wav: found 16-bit PCM, 2 channels, 44100 Hz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("float.wav: found 32-bit IEEE float, 1 channel, 16000 Hz"), std::string::npos) << r.err;
}

// Only audio is sent: raw floats only from files named as raw, other formats
// by their first bytes; a missing path or a directory is refused in the
// client's words; every file keeps its row.
TEST(WorkerClient, SendsOnlyAudioAndGivesEveryFileARow) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    const clip &      a   = sample_clips().at(0);
    const clip &      b   = sample_clips().at(1);
    const clip &      c   = sample_clips().at(2);

    std::string unknown;  // no known header, not text; a multiple of 4 bytes
    for (int i = 0; i < 4000; ++i) {
        unknown += (char) (i * 37 % 256);
    }
    const std::string convert = "ffmpeg -i IN -ac 1 -ar 16000 -c:a pcm_s16le OUT.wav";
    enum class made { file, missing, directory };
    const struct {
        std::string name;
        std::string bytes;
        row         expected;
        made        as = made::file;
    } files[] = {
        { "speech.wav", wav_file(1, 1, 16000, 16, pcm16(a.samples)), { "speech.wav", a.text, "" } },
        { "clip.f32", f32_bytes(b.samples), { "clip.f32", b.text, "" } },
        { "clip.raw", f32_bytes(c.samples), { "clip.raw", c.text, "" } },
        { "numbers.txt", "0.25 0.5 -0.5 0.125\n0.75 1.0 0.0 -1.000\n", { "numbers.txt", "", "not audio (a text file)" } },
        { "song.flac", std::string("fLaC\0\0\0\x22", 8) + std::string(40, '\x11'), { "song.flac", "", "FLAC audio" } },
        { "song.ogg", std::string("OggS\0\x02", 6) + std::string(42, '\x11'), { "song.ogg", "", "Ogg audio" } },
        { "tagged.mp3", std::string("ID3\x03\0\0\0\0\x01\x11", 10) + std::string(38, '\x11'), { "tagged.mp3", "", "MP3 audio" } },
        { "frames.mp3", std::string("\xff\xfb\x90\x64", 4) + std::string(44, '\x11'), { "frames.mp3", "", "MP3 audio" } },
        { "unknown.bin", unknown, { "unknown.bin", "", "not audio (unrecognised contents" } },
        { "gone.wav", "", { "gone.wav", "", "no such file" }, made::missing },
        { "folder.wav", "", { "folder.wav", "", "a directory, not a file" }, made::directory },
        { "long.f32", std::string((1920000 + 1) * 4, '\0'), { "long.f32", "", "1920001 samples" } },
    };

    std::vector<std::string> args = {"--worker", KESTU_WORKER_PATH, "--tsv", "--threads", "2",
                                     model_path("digits-tiny-f16.bin")};
    std::vector<row>         rows;
    for (const auto & f : files) {
        ASSERT_EQ(f.bytes.size() % 4, 0u) << f.name << " must look like floats by its size";
        if (f.as == made::file) {
            write_file(dir + "/" + f.name, f.bytes);
        } else if (f.as == made::directory) {
            ASSERT_TRUE(std::filesystem::create_directory(dir + "/" + f.name));
        }
        args.push_back(dir + "/" + f.name);
        rows.push_back(f.expected);
    }
    const worker_result r = run_client(args);

    EXPECT_EQ(r.status, 1);
    expect_rows(r, rows);
    for (const auto & f : files) {
        if (f.expected.why.empty()) {
            continue;
        }
        // the same reason on standard error, with the path
        EXPECT_NE(r.err.find(dir + "/" + f.name + ": "), std::string::npos) << r.err;
        const bool container = f.name.find(".flac") != std::string::npos || f.name.find(".ogg") != std::string::npos ||
                               f.name.find(".mp3") != std::string::npos;
        if (container) {
            EXPECT_NE(r.lines[&f - files].find(convert), std::string::npos) << r.lines[&f - files];
        }
    }
    // the length refused gives figures that differ from the limit's
    EXPECT_NE(r.err.find("at most 1920000 samples"), std::string::npos) << r.err;
}

// --raw reads raw floats under any name; WAV files are still read as WAV.
TEST(WorkerClient, RawOptionReadsFloatsUnderAnyName) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    const clip &      a   = sample_clips().at(0);
    const clip &      b   = sample_clips().at(1);
    write_file(dir + "/speech.wav", wav_file(1, 1, 16000, 16, pcm16(a.samples)));
    write_file(dir + "/clip.bin", f32_bytes(b.samples));

    const worker_result r = run_client({"--worker", KESTU_WORKER_PATH, "--tsv", "--raw", "--threads", "2",
                                        model_path("digits-tiny-f16.bin"), dir + "/speech.wav", dir + "/clip.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_rows(r, {{"speech.wav", a.text, ""}, {"clip.bin", b.text, ""}});
}

// A socket or a directory is refused by name, a file too long by its size,
// unread, and an endless device after the bytes of 120 s: the client runs
// with less memory than the long files hold. A named pipe that no writer
// opens is given up. The system's errors on a path are told in the client's
// words. Every file after each still gets its row.
TEST(WorkerClient, RefusesWhatIsNotAFileAndLongFilesUnread) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    const clip &      a   = sample_clips().at(0);
    const std::string ok  = dir + "/ok.f32";
    write_file(ok, f32_bytes(a.samples));
    write_fake_worker(dir + "/worker.py", "print('{\"ok\":true,\"text\":\"hello\",\"ms\":1,\"audio_ms\":2}', flush=True)");

    ASSERT_EQ(mkfifo((dir + "/pipe.f32").c_str(), 0600), 0);
    // a socket cannot be opened at all; nothing listens on this one
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr = {};
    addr.sun_family  = AF_UNIX;
    const std::string sock_path = dir + "/socket.f32";
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(bind(sock, (const sockaddr *) &addr, sizeof(addr)), 0) << strerror(errno);
    // an hour of floats, and two hours of 16-bit PCM behind a header that
    // claims 4 GB, as streaming writers do: both sparse
    const off_t hour = 3600 * 16000;
    write_file(dir + "/hour.f32", "");
    ASSERT_EQ(truncate((dir + "/hour.f32").c_str(), hour * 4), 0);
    std::string wav = wav_file(1, 1, 16000, 16, "");
    wav.replace(wav.size() - 4, 4, std::string(4, '\xff'));
    write_file(dir + "/hours.wav", wav);
    ASSERT_EQ(truncate((dir + "/hours.wav").c_str(), (off_t) wav.size() + 2 * hour * 2), 0);
    // a short clip under the same claim is read to the file's end
    write_file(dir + "/stream.wav", wav + pcm16(a.samples));
    write_file(dir + "/locked.f32", f32_bytes(a.samples));
    ASSERT_EQ(chmod((dir + "/locked.f32").c_str(), 0), 0);
    ASSERT_EQ(symlink("loop-b.f32", (dir + "/loop-a.f32").c_str()), 0);
    ASSERT_EQ(symlink("loop-a.f32", (dir + "/loop-b.f32").c_str()), 0);
    const std::string too_long = std::string(300, 'x') + ".f32";

    const struct {
        std::string path;
        row         expected;
    } files[] = {
        { ok, { "ok.f32", "hello", "" } },
        { dir + "/pipe.f32", { "pipe.f32", "", "nothing came in 1 s (a named pipe without a writer" } },
        { sock_path, { "socket.f32", "", "a socket, not a file" } },
        // endless devices, raw floats by --raw
        { "/dev/zero", { "zero", "", "more than 120 s is too long" } },
        { "/dev/urandom", { "urandom", "", "more than 120 s is too long" } },
        // a device that ends at once
        { "/dev/null", { "null", "", "no samples" } },
        { dir + "/hour.f32", { "hour.f32", "", "57600000 samples (3600.000000 s) is too long" } },
        { dir + "/hours.wav", { "hours.wav", "", "115200000 samples (7200.000000 s) is too long" } },
        { dir + "/stream.wav", { "stream.wav", "hello", "" } },
        { dir + "/locked.f32", { "locked.f32", "", "no permission to read it" } },
        { ok + "/", { "ok.f32", "", "a path through a file" } },
        { dir + "/loop-a.f32", { "loop-a.f32", "", "a loop of symbolic links" } },
        { dir + "/" + too_long, { too_long, "", "a name too long for the system" } },
        { ok, { "ok.f32", "hello", "" } },
    };

    // 128 MB of address space: the client's own needs are far less, and
    // reading either long file whole cannot fit
    std::vector<std::string> args = {"-c", "ulimit -v 131072 && exec \"$@\"", "sh", PYTHON, KESTU_CLIENT_PATH,
                                     "--worker", dir + "/worker.py", "--tsv", "--raw", "--wait", "1",
                                     model_path(SHARED_MODEL)};
    std::vector<row>         rows;
    for (const auto & f : files) {
        // the owner's permissions do not stop root
        if (f.expected.name == "locked.f32" && geteuid() == 0) {
            continue;
        }
        args.push_back(f.path);
        rows.push_back(f.expected);
    }
    worker_process      client(args, "/bin/sh");
    const worker_result r = client.finish();

    EXPECT_EQ(r.status, 1);
    expect_rows(r, rows);
    for (const auto & f : files) {
        if (!f.expected.why.empty() && std::find(args.begin(), args.end(), f.path) != args.end()) {
            EXPECT_NE(r.err.find(f.path + ": " + f.expected.why), std::string::npos) << r.err;
        }
    }
    for (int e : {ENOENT, EACCES, ENOTDIR, ELOOP, ENAMETOOLONG, ENXIO}) {
        EXPECT_EQ(r.err.find(strerror(e)), std::string::npos) << r.err;
    }
    close(sock);
}

// Audio through pipes: standard input, given twice (the second time the
// pipe has ended), raw floats and a WAV file whose header a streaming writer
// sent with unknown sizes through process substitution, an empty pipe.
TEST(WorkerClient, ReadsPipesAndStandardInput) {
    if (access(PYTHON, X_OK) != 0 || access("/bin/bash", X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON << " or no /bin/bash";
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    const clip &      a   = sample_clips().at(0);
    const clip &      b   = sample_clips().at(1);
    const clip &      c   = sample_clips().at(2);
    write_file(dir + "/a.f32", f32_bytes(a.samples));
    write_file(dir + "/b.f32", f32_bytes(b.samples));
    std::string wav = wav_file(1, 1, 16000, 16, pcm16(c.samples));
    wav.replace(4, 4, std::string(4, '\xff'));  // the RIFF size
    wav.replace(40, 4, std::string(4, '\xff')); // the data size
    write_file(dir + "/c.wav", wav);

    // the clips reach the client only through pipes
    const std::string script = "cat \"$1\" | \"$2\" \"$3\" --worker \"$4\" --tsv --raw --threads 2 \"$5\" "
                               "/dev/stdin /dev/stdin <(cat \"$6\") <(cat \"$7\") <(true)";
    worker_process      client({"-c", script, "bash", dir + "/a.f32", PYTHON, KESTU_CLIENT_PATH, KESTU_WORKER_PATH,
                                model_path(SHARED_MODEL), dir + "/b.f32", dir + "/c.wav"},
                               "/bin/bash");
    const worker_result r = client.finish();
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 5u) << r.err;
    EXPECT_EQ(r.lines[0], "stdin\t" + a.text);
    EXPECT_EQ(r.lines[1], "stdin\t[error: no samples]");
    // process substitutions are named by their descriptor's number
    for (size_t i : {2, 3}) {
        const size_t tab = r.lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos) << r.lines[i];
        EXPECT_EQ(r.lines[i].substr(tab + 1), i == 2 ? b.text : c.text) << r.lines[i];
    }
    EXPECT_NE(r.lines[4].find("\t[error: no samples]"), std::string::npos) << r.lines[4];
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
}

// A writer to a named pipe that never stops is read no further than the
// limit (a pipe's capacity more is all it gets to write), also a WAV header
// of no chunks but empty ones, walked once as it comes; a named pipe without
// a writer is given up: none holds up the files after it.
TEST(WorkerClient, EndlessPipesAndPipesWithoutWriterDoNotHoldUpTheNextFile) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    signal(SIGPIPE, SIG_IGN); // the writers learn of the closed pipe by EPIPE
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    const clip &      a   = sample_clips().at(0);
    write_file(dir + "/ok.f32", f32_bytes(a.samples));
    write_fake_worker(dir + "/worker.py", "print('{\"ok\":true,\"text\":\"hello\",\"ms\":1,\"audio_ms\":2}', flush=True)");

    std::string wav_head = wav_file(1, 1, 16000, 16, "");
    wav_head.replace(4, 4, std::string(4, '\xff'));
    wav_head.replace(wav_head.size() - 4, 4, std::string(4, '\xff'));
    const size_t limit_f32 = 1920000 * 4;                    // bytes of 120 s of raw floats
    const size_t limit_wav = wav_head.size() + 1920000 * 2; // and of a 16-bit WAV file

    // each writer writes its head, then zeros until the reader is gone
    struct endless {
        std::string         name;
        std::string         head;
        size_t              read; // by the client
        std::atomic<size_t> written{0};
        int                 capacity = 0;
        std::thread         writer;
    };
    // a sample past the limit is read; a header without a data chunk to
    // the bytes of 120 s of raw floats
    endless pipes[] = {{"zeros.f32", "", limit_f32 + 1},
                       {"zeros.wav", wav_head, limit_wav + 2},
                       {"chunks.wav", std::string("RIFF\xff\xff\xff\xffWAVE", 12), limit_f32}};
    for (endless & e : pipes) {
        const std::string path = dir + "/" + e.name;
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        e.writer = std::thread([&e, path] {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC); // waits for the reader
            if (fd < 0) {
                return;
            }
            e.capacity = fcntl(fd, F_GETPIPE_SZ);
            std::string block = e.head + std::string(65536, '\0');
            for (;;) {
                const ssize_t w = write(fd, block.data(), block.size());
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    break;
                }
                e.written += (size_t) w;
                block.assign(65536, '\0');
            }
            close(fd);
        });
    }
    ASSERT_EQ(mkfifo((dir + "/silent.f32").c_str(), 0600), 0);

    const worker_result r =
        run_client({"--worker", dir + "/worker.py", "--tsv", "--wait", "1", model_path(SHARED_MODEL),
                    dir + "/zeros.f32", dir + "/ok.f32", dir + "/silent.f32", dir + "/ok.f32", dir + "/zeros.wav",
                    dir + "/ok.f32", dir + "/chunks.wav", dir + "/ok.f32"});
    for (endless & e : pipes) {
        // a writer the client never opened for is let go
        const int fd = open((dir + "/" + e.name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        e.writer.join();
        close(fd);
    }

    EXPECT_EQ(r.status, 1);
    expect_rows(r, {{"zeros.f32", "", "more than 120 s is too long"},
                    {"ok.f32", "hello", ""},
                    {"silent.f32", "", "nothing came in 1 s (a named pipe without a writer"},
                    {"ok.f32", "hello", ""},
                    {"zeros.wav", "", "more than 120 s is too long"},
                    {"ok.f32", "hello", ""},
                    {"chunks.wav", "", "WAV file without a fmt chunk"},
                    {"ok.f32", "hello", ""}});
    for (const endless & e : pipes) {
        SCOPED_TRACE(e.name);
        ASSERT_GT(e.capacity, 0);
        EXPECT_GE(e.written.load(), e.read);
        EXPECT_LE(e.written.load(), e.read + (size_t) e.capacity);
    }
}

// A WAV file that a streaming writer sent with unknown sizes is taken to
// the same length through a pipe as from a file: 120 s and an odd byte more
// are taken, a sample more is refused.
TEST(WorkerClient, APipedWavIsTakenToTheSameLengthAsTheFile) {
    if (access(PYTHON, X_OK) != 0 || access("/bin/bash", X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON << " or no /bin/bash";
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    write_fake_worker(dir + "/worker.py", "print('{\"ok\":true,\"text\":\"hello\",\"ms\":1,\"audio_ms\":2}', flush=True)");
    std::string head = wav_file(1, 1, 16000, 16, "");
    head.replace(4, 4, std::string(4, '\xff'));
    head.replace(head.size() - 4, 4, std::string(4, '\xff'));
    write_file(dir + "/at.wav", head + std::string(1920000 * 2 + 1, '\0'));
    write_file(dir + "/over.wav", head + std::string(1920001 * 2, '\0'));

    const std::string script = "\"$1\" \"$2\" --worker \"$3\" --tsv \"$4\" \"$5\" <(cat \"$5\") \"$6\" <(cat \"$6\")";
    worker_process    client({"-c", script, "bash", PYTHON, KESTU_CLIENT_PATH, dir + "/worker.py",
                              model_path(SHARED_MODEL), dir + "/at.wav", dir + "/over.wav"},
                             "/bin/bash");
    const worker_result r = client.finish();
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 4u) << r.err;
    for (size_t i = 0; i < 4; i++) {
        const std::string text = r.lines[i].substr(r.lines[i].find('\t') + 1);
        if (i < 2) {
            EXPECT_EQ(text, "hello") << i;
        } else {
            EXPECT_EQ(text.rfind("[error: ", 0), 0u) << i << ": " << text;
            EXPECT_NE(text.find("is too long"), std::string::npos) << i << ": " << text;
        }
    }
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
}

// A whole WAV file shorter than the bytes that tell what a stream holds,
// from a writer that keeps the pipe open after it, is judged by its data
// chunk's size as soon as its header has come, not given up.
TEST(WorkerClient, AShortWavFromAWriterThatKeepsThePipeOpenIsTaken) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    write_fake_worker(dir + "/worker.py", "sys.exit(1)");
    const std::string path = dir + "/short.wav";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string wav = wav_file(1, 1, 16000, 16, std::string(2000 * 2, '\0')); // 0.125 s
    ASSERT_LT(wav.size(), 4096u);
    std::atomic<bool> done{ false };
    std::thread       writer([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC); // waits for the reader
        if (fd < 0) {
            return;
        }
        EXPECT_EQ(write(fd, wav.data(), wav.size()), (ssize_t) wav.size());
        while (!done.load()) {
            usleep(10000);
        }
        close(fd);
    });
    const worker_result r =
        run_client({"--worker", dir + "/worker.py", "--tsv", "--wait", "3", model_path(SHARED_MODEL), path});
    done.store(true);
    writer.join();
    expect_rows(r, {{"short.wav", "hello", ""}});
}

// --help says which audio the client reads.
TEST(WorkerClient, HelpSaysWhichAudioItReads) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const worker_result r = run_client({"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string help;  // words apart as the terminal's width wrapped them
    for (const auto & line : r.lines) {
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            help += w + " ";
        }
    }
    for (const char * words : {"16-bit PCM WAV at 16000 Hz mono", "raw little-endian 32-bit floats at 16000 Hz mono",
                               "named .f32 or .raw", "at most 120 s"}) {
        EXPECT_NE(help.find(words), std::string::npos) << words << "\n" << help;
    }
}

// A worker that ends, is killed or breaks the protocol mid-run: the file it
// failed on and every later file still get a row, and the one line about the
// fault names the worker and the file.
TEST(WorkerClient, EveryFileGetsARowWhenTheWorkerFails) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    const clip &      a   = sample_clips().at(0);
    write_file(dir + "/1.f32", f32_bytes(a.samples));
    write_file(dir + "/2.f32", f32_bytes(a.samples));
    write_file(dir + "/3.txt", "not audio at all\n");
    write_file(dir + "/4.f32", f32_bytes(a.samples));

    const struct {
        const char * name;
        const char * then;  // the fake worker's doing at the second request
        const char * why;   // in the second file's row
    } cases[] = {
        { "exits", "sys.exit(1)", "ended (status 1) without answering" },
        { "killed", "os.kill(os.getpid(), signal.SIGKILL)", "ended (killed by signal 9) without answering" },
        { "not-json", "print('Segmentation fault', flush=True)",
          "wrote a line that is not one of the worker's JSON lines: 'Segmentation fault'" },
        { "json-array", "print('[1, 2]', flush=True)", "wrote a line that is not one of the worker's JSON lines: '[1, 2]'" },
        { "no-answer", "print('{\"ok\":true}', flush=True)", "wrote a JSON line that is not an answer" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string worker = dir + "/" + c.name + ".py";
        write_fake_worker(worker, c.then);
        const worker_result r = run_client({"--worker", worker, "--tsv", model_path("digits-tiny-f16.bin"),
                                            dir + "/1.f32", dir + "/2.f32", dir + "/3.txt", dir + "/4.f32"});
        EXPECT_EQ(r.status, 1);
        expect_rows(r, {{"1.f32", "hello", ""},
                        {"2.f32", "", std::string("the worker ") + worker + " " + c.why},
                        {"3.txt", "", "not audio"},
                        {"4.f32", "", "not sent"}});
        EXPECT_NE(r.err.find(dir + "/2.f32: not transcribed: the worker " + worker), std::string::npos) << r.err;
    }
}

// A worker path that is not the worker, or a model it cannot load: one line
// naming the path at fault, status 1, no traceback and no rows.
TEST(WorkerClient, StartFailuresAreOneLineNamingThePath) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << "no " << PYTHON;
    }
    const temp_dir    tmp;
    const std::string dir = tmp.path;
    write_file(dir + "/clip.f32", f32_bytes(sample_clips().at(0).samples));
    write_file(dir + "/hello.sh", "#!/bin/sh\necho hello\n");
    write_file(dir + "/silent.sh", "#!/bin/sh\nexit 0\n");
    write_file(dir + "/bad-model.bin", std::string(300, '\x5a'));
    std::filesystem::permissions(dir + "/hello.sh", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir + "/silent.sh", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir + "/a-directory");

    const std::string model = model_path("digits-tiny-f16.bin");
    const struct {
        std::string worker;
        std::string model;
        std::string why;  // on the one line of standard error
    } cases[] = {
        { dir + "/hello.sh", model, dir + "/hello.sh did not start as the worker: it wrote a line that is not" },
        { dir + "/silent.sh", model, dir + "/silent.sh did not start as the worker: it ended (status 0)" },
        { dir + "/a-directory", model, "cannot start the worker " + dir + "/a-directory" },
        { KESTU_WORKER_PATH, dir + "/no-such-model.bin", "no model file at " + dir + "/no-such-model.bin" },
        { KESTU_WORKER_PATH, dir + "/bad-model.bin", "cannot load the model " + dir + "/bad-model.bin" },
        { KESTU_WORKER_PATH, dir + "/a-directory", "no model file at " + dir + "/a-directory: a directory, not a file" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.worker + " " + c.model);
        const worker_result r = run_client({"--worker", c.worker, "--tsv", c.model, dir + "/clip.f32"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.lines.empty());
        const std::vector<std::string> err = split_lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("kestu-client: ", 0), 0u) << r.err;
        EXPECT_NE(err[0].find(c.why), std::string::npos) << r.err;
    }
}

} // namespace
