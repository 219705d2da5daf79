#!/usr/bin/python3
"""Sends audio files to kestu-worker and prints what it heard in each.

    tools/kestu-client.py [options] MODEL FILE...

Starts the worker on MODEL, waits for its ready line, then sends each FILE as
one request and prints the answer. A FILE is either a 16-bit PCM WAV file at
16 kHz mono, or raw little-endian 32-bit floats at 16 kHz mono in a file named
.f32 or .raw (for example the shipped models/samples/NN.f32), or any other name
with --raw. Other WAV files, other audio formats (FLAC, Ogg, MP3, ...), text
and unknown contents are refused with what they hold, and a FILE that cannot be
read with why (no such file, a directory, a block device or socket, no
permission). A FILE may also be a pipe, standard input (/dev/stdin), a
process substitution <(...) or a character device: it is read as it comes,
and one that brings nothing for --wait seconds (a named pipe without a
writer, a writer that stalled) is given up. A FILE longer than 120 s is
refused: a regular file by its size, unread; a pipe or device at the first
byte past the limit, read no further. Every FILE gets one line, in order: its
text, or why it was not transcribed. Python 3 standard library only.
"""

import argparse
import array
import errno
import io
import json
import os
import select
import stat
import struct
import subprocess
import sys

SAMPLE_RATE = 16000
MAX_SAMPLES = 1920000  # 120 s: the worker refuses longer requests and ends
HEAD = 4096  # first bytes read to tell what a FILE holds
STREAM_WAIT = 10.0  # seconds a pipe or device may bring nothing before it is given up
RAW_SUFFIXES = (".f32", ".raw")
ACCEPTED = ("only 16-bit PCM WAV at 16000 Hz mono is accepted (for example: ffmpeg -i IN -ac 1 "
            "-ar 16000 -c:a pcm_s16le OUT.wav)")

WAV_FORMATS = {
    0x0001: "PCM",
    0x0003: "IEEE float",
    0x0006: "A-law",
    0x0007: "mu-law",
    0x0011: "IMA ADPCM",
    0x0055: "MP3",
    0xFFFE: "extensible",
}


# what a path is when it is not a regular file; audio is not read from these,
# except from pipes and character devices, which are read as streams
NOT_FILES = [
    (stat.S_ISDIR, "a directory, not a file"),
    (stat.S_ISFIFO, "a named pipe, not a file"),
    (stat.S_ISCHR, "a character device, not a file"),
    (stat.S_ISBLK, "a block device, not a file"),
    (stat.S_ISSOCK, "a socket, not a file"),
]

# the client's words for the system's errors on a path
OS_ERRORS = {
    errno.ENOENT: "no such file",
    errno.EACCES: "no permission to read it",
    errno.ENOTDIR: "a path through a file (a name before a / is not a directory)",
    errno.ELOOP: "a loop of symbolic links (or too many in a row)",
    errno.ENAMETOOLONG: "a name too long for the system",
}


# (offset, first bytes, name) of audio containers the worker cannot take
CONTAINERS = [
    (0, b"fLaC", "FLAC"),
    (0, b"OggS", "Ogg"),
    (0, b"ID3", "MP3"),
    (4, b"ftyp", "MP4/M4A"),
    (0, b"\x1a\x45\xdf\xa3", "Matroska/WebM"),
    (0, b"FORM", "AIFF"),
    (0, b".snd", "AU"),
    (0, b"caff", "CAF"),
    (0, b"#!AMR", "AMR"),
    (0, b"\x30\x26\xb2\x75\x8e\x66\xcf\x11", "WMA"),
    (0, b"RF64", "RF64"),
]


class AudioError(Exception):
    pass


class WorkerError(Exception):
    pass


def file_name(path):
    """The name a FILE's row shows; "a/b.f32/" shows b.f32."""
    return os.path.basename(path.rstrip("/")) or path


def default_worker():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(root, "build", "worker", "kestu-worker")


def wav_chunks(f, size):
    """Yields (id, offset of the body, bytes of the body in the file) of each
    chunk after the RIFF/WAVE header, reading only the chunk headers."""
    pos = 12
    while pos + 8 <= size:
        f.seek(pos)
        head = f.read(8)
        if len(head) < 8:
            return
        cid, n = struct.unpack("<4sI", head)
        yield cid, pos + 8, min(n, size - pos - 8)  # streaming writers overstate sizes
        pos += 8 + n + (n & 1)


def read_wav(f, size, head):
    if len(head) < 12 or head[8:12] != b"WAVE":
        raise AudioError("RIFF file that is not WAVE audio")
    fmt = None
    data = None  # (offset, bytes)
    for cid, at, n in wav_chunks(f, size):
        if cid == b"fmt " and fmt is None:
            f.seek(at)
            fmt = f.read(min(n, 40))  # 40: the longest, extensible, fmt body
            if len(fmt) < 16:
                raise AudioError("WAV file with a damaged fmt chunk")
        elif cid == b"data" and data is None:
            data = (at, n)
        if fmt is not None and data is not None:
            break
    if fmt is None:
        raise AudioError("WAV file without a fmt chunk")
    if data is None:
        raise AudioError("WAV file without a data chunk")

    code, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", fmt, 0)
    name = WAV_FORMATS.get(code, "format 0x%04x" % code)
    if code == 0xFFFE and len(fmt) >= 26:
        sub = struct.unpack_from("<H", fmt, 24)[0]
        code = sub
        name = WAV_FORMATS.get(sub, "format 0x%04x" % sub) + " (extensible)"
    if code != 1 or bits != 16 or channels != 1 or rate != SAMPLE_RATE:
        raise AudioError("found %d-bit %s, %d channel%s, %d Hz; %s"
                         % (bits, name, channels, "" if channels == 1 else "s", rate, ACCEPTED))

    check_length(data[1] // 2)
    f.seek(data[0])
    samples = f.read(data[1] // 2 * 2)
    pcm = array.array("h")
    pcm.frombytes(samples[:len(samples) - len(samples) % 2])
    if sys.byteorder != "little":
        pcm.byteswap()
    return array.array("f", (s / 32768.0 for s in pcm))


def container(data):
    """The name of the audio format that the first bytes show, or None."""
    for offset, magic, name in CONTAINERS:
        if data[offset:offset + len(magic)] == magic:
            if name == "AIFF" and data[8:12] not in (b"AIFF", b"AIFC"):
                continue
            return name
    # an MPEG audio frame header: 11 sync bits; layer bits 0 are AAC's ADTS
    if len(data) >= 2 and data[0] == 0xFF and data[1] & 0xE0 == 0xE0:
        return "AAC" if data[1] & 0x06 == 0 else "MP3"
    return None


def is_text(data):
    head = data[:4096]
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.start < len(head) - 3:
            return False
        text = head[:e.start].decode("utf-8")  # a character cut by the 4096 bytes
    return all(c.isprintable() or c in "\t\n\r\f\v\ufeff" for c in text)


def os_error_text(e):
    """An OSError on a path in the words of the other refusals."""
    return OS_ERRORS.get(e.errno) or "cannot be read (%s)" % (e.strerror or e)


def not_a_file(mode):
    """What a stat mode shows when it is not a regular file, or None."""
    for test, what in NOT_FILES:
        if test(mode):
            return what
    return None if stat.S_ISREG(mode) else "not a regular file"


def check_length(n):
    if n == 0:
        raise AudioError("no samples")
    if n > MAX_SAMPLES:
        raise AudioError("%d samples (%.6f s) is too long; at most %d samples (120 s) go in one request"
                         % (n, n / SAMPLE_RATE, MAX_SAMPLES))


def is_stream(mode):
    """A pipe or a character device: read as it comes, with no size to judge."""
    return stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)


def read_audio(path, raw=False, wait=STREAM_WAIT):
    """The file's samples as 16 kHz mono floats. Raw floats have no header to
    tell them from anything else, so only files named or declared as raw are
    read as raw."""
    try:
        # by name first, in the words of the other refusals (a socket cannot
        # even be opened)
        mode = os.stat(path).st_mode
        what = None if is_stream(mode) else not_a_file(mode)
        if what:
            raise AudioError(what)
        # without waiting: opening a named pipe to read waits for a writer
        with open(path, "rb", opener=lambda p, flags: os.open(p, flags | os.O_NONBLOCK | os.O_NOCTTY)) as f:
            st = os.fstat(f.fileno())
            if is_stream(st.st_mode):
                data = read_stream(f.fileno(), path, raw, wait)
                return read_samples(io.BytesIO(data), len(data), path, raw, True)
            what = not_a_file(st.st_mode)
            if what:
                raise AudioError(what)
            return read_samples(f, st.st_size, path, raw, False)
    except OSError as e:
        raise AudioError(os_error_text(e)) from None


class StreamedWav:
    """The data chunk of a WAV header that comes piece by piece: its chunks
    are walked once, as they come, not again from the start at each piece."""

    def __init__(self):
        self.pos = 12  # the next chunk's header
        self.chunk = None

    def data_chunk(self, data):
        """(offset of the body, its stated bytes) of the data chunk of a WAV
        file that begins with `data`, or None while its header has not come."""
        while self.chunk is None and self.pos + 8 <= len(data):
            cid, n = struct.unpack_from("<4sI", data, self.pos)
            if cid == b"data":
                self.chunk = (self.pos + 8, n)
            else:
                self.pos += 8 + n + (n & 1)
        return self.chunk


def stream_limit(data, path, raw, wav):
    """(n, too_long): a stream that began with `data` is read to at most n
    bytes, and when too_long, n bytes are more than 120 s of audio. A WAV
    stream is judged by its data chunk's stated size as soon as that has come
    (a whole short file from a writer that keeps the pipe open is not waited
    on): the samples are read to one sample past 120 s (an odd byte more is
    no sample, in a file as in a stream), and a header in front of its data
    within the bytes of 120 s of raw floats. Anything else is told by its
    first HEAD bytes: raw floats are read to one byte past 120 s, the rest
    not further."""
    raw_bytes = MAX_SAMPLES * 4
    if data[:4] == b"RIFF" and data[8:12] == b"WAVE":
        chunk = wav.data_chunk(data)
        if chunk is None:
            return raw_bytes, False
        at, n = chunk
        if n < (MAX_SAMPLES + 1) * 2:
            return at + n, False  # what follows the samples is not needed
        return at + (MAX_SAMPLES + 1) * 2, True  # sizes unknown to a streaming writer say 4 GB
    if len(data) < HEAD:
        return HEAD, False
    if data[:4] != b"RIFF" and (raw or path.lower().endswith(RAW_SUFFIXES)):
        return raw_bytes + 1, True
    return len(data), False


def read_piece(fd, n, wait):
    """Up to n bytes of a stream, b"" at its end; AudioError when nothing
    came for `wait` seconds. A named pipe opened without waiting reads as
    ended until a writer has come; poll waits for the writer or its bytes."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    timeout_ms = min(wait * 1000, 2 ** 31 - 1)  # poll takes an int: some 24 days at most
    while True:
        if not poller.poll(timeout_ms):
            raise AudioError("nothing came in %g s (a named pipe without a writer, or a writer that "
                             "stalled)" % wait)
        try:
            return os.read(fd, n)
        except BlockingIOError:
            continue  # woken, but another reader took the bytes


def read_stream(fd, path, raw, wait):
    """A pipe's or device's bytes, read no further than a FILE of a length
    the worker takes can reach: an endless source costs the bytes of 120 s."""
    data = bytearray()
    wav = StreamedWav()
    while True:
        limit, too_long = stream_limit(data, path, raw, wav)
        if len(data) >= limit:
            break
        piece = read_piece(fd, min(limit - len(data), 1 << 16), wait)
        if not piece:
            return bytes(data)
        data += piece
    if too_long:
        raise AudioError("more than 120 s is too long; at most %d samples (120 s) go in one request"
                         % MAX_SAMPLES)
    return bytes(data)


def read_samples(f, size, path, raw, stream):
    """Reads at most the first HEAD bytes and the samples of a length the
    worker takes: the length is judged from the file's size (a stream's
    `size` is what came of it)."""
    head = f.read(HEAD)
    if head[:4] == b"RIFF":
        return read_wav(f, size, head)
    if not raw and not path.lower().endswith(RAW_SUFFIXES):
        kind = container(head)
        if kind:
            raise AudioError("%s audio, not WAV; %s" % (kind, ACCEPTED))
        if path.lower().endswith(".wav"):
            raise AudioError("named .wav but has no RIFF header")
        if not head:
            raise AudioError("not audio (%s)" % ("nothing came" if stream else "an empty file"))
        if is_text(head):
            raise AudioError("not audio (a text file)")
        raise AudioError("not audio (unrecognised contents; raw 32-bit floats must be named "
                         ".f32 or .raw, or sent with --raw)")
    if size % 4 != 0:
        raise AudioError("raw audio must be 32-bit floats, but %d bytes is not a multiple of 4"
                         % size)
    check_length(size // 4)
    f.seek(0)
    data = f.read(size)
    samples = array.array("f")
    samples.frombytes(data[:len(data) - len(data) % 4])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def request_bytes(samples):
    body = array.array("f", samples)
    if sys.byteorder != "little":
        body.byteswap()
    return struct.pack("<I", len(body)) + body.tobytes()


def status_text(status):
    return "killed by signal %d" % -status if status < 0 else "status %d" % status


def close_input(worker):
    try:
        worker.stdin.close()
    except BrokenPipeError:
        pass  # what was still buffered for a worker that ended


def read_line(worker, what):
    """The worker's next line as a JSON object; WorkerError when it ended or
    wrote something else."""
    line = worker.stdout.readline()
    if not line:
        close_input(worker)
        try:
            status = worker.wait(timeout=30)
        except subprocess.TimeoutExpired:
            worker.kill()
            status = worker.wait()
        raise WorkerError("ended (%s) without %s" % (status_text(status), what))
    try:
        value = json.loads(line)
    except ValueError:
        value = None
    if not isinstance(value, dict):
        raise WorkerError("wrote a line that is not one of the worker's JSON lines: %r"
                          % line.rstrip(b"\n").decode("utf-8", "replace")[:200])
    return value


def answer_text(answer):
    """(ok, text) of an answer line; WorkerError when it is not one."""
    if answer.get("ok") is True and isinstance(answer.get("text"), str) and \
            isinstance(answer.get("ms"), int) and isinstance(answer.get("audio_ms"), int):
        return True, answer["text"]
    if answer.get("ok") is False and isinstance(answer.get("error"), str):
        return False, "[error: %s]" % answer["error"]
    raise WorkerError("wrote a JSON line that is not an answer: %s" % json.dumps(answer)[:200])


def stop(worker):
    """Ends the worker after it broke the protocol; its state is unknown."""
    close_input(worker)
    worker.kill()
    worker.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model", help="speech model file")
    ap.add_argument("files", nargs="+", metavar="FILE",
                    help="audio files of at most 120 s: 16-bit PCM WAV at 16000 Hz mono, or raw "
                         "little-endian 32-bit floats at 16000 Hz mono named .f32 or .raw (see --raw)")
    ap.add_argument("--worker", default=default_worker(), help="worker program (default: %(default)s)")
    ap.add_argument("--threads", type=int, default=0, help="compute threads (default: the worker's choice)")
    ap.add_argument("--fit", action="store_true", help="size the audio context to each request")
    ap.add_argument("--cpu", action="store_true", help="never use a GPU")
    ap.add_argument("--raw", action="store_true",
                    help="read every FILE that is not WAV as raw 32-bit floats, whatever its name "
                         "(without it, only FILEs named .f32 or .raw)")
    ap.add_argument("--tsv", action="store_true", help="print FILE<TAB>TEXT lines only")
    ap.add_argument("--wait", type=float, default=STREAM_WAIT, metavar="SECONDS",
                    help="how long a pipe or device may bring nothing (no writer yet, or one that "
                         "stalled) before it is given up and the next FILE read (default: %(default)g)")
    args = ap.parse_args()
    if not args.wait > 0:
        ap.error("--wait must be a number of seconds above 0")

    if not os.access(args.worker, os.X_OK):
        sys.exit("kestu-client: no worker at %s (build it first, or give --worker)" % args.worker)

    cmd = [args.worker, args.model, str(args.threads), "cpu" if args.cpu else "any",
           "fit" if args.fit else "full"]
    try:
        worker = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    except OSError as e:
        sys.exit("kestu-client: cannot start the worker %s: %s" % (args.worker, e.strerror or e))

    try:
        ready = read_line(worker, "a ready line")
        if not isinstance(ready.get("ready"), bool):
            raise WorkerError("wrote a JSON line that is not a ready line: %s" % json.dumps(ready)[:200])
    except WorkerError as e:
        if worker.poll() is None:
            stop(worker)
        sys.exit("kestu-client: %s did not start as the worker: it %s" % (args.worker, e))
    if not ready["ready"]:
        close_input(worker)
        status = worker.wait()
        error = ready.get("error", "no reason")
        if error == "model":
            try:
                what = not_a_file(os.stat(args.model).st_mode)
            except FileNotFoundError:
                sys.exit("kestu-client: no model file at %s" % args.model)
            except OSError as e:
                what = os_error_text(e)
            if what:
                sys.exit("kestu-client: no model file at %s: %s" % (args.model, what))
            sys.exit("kestu-client: the worker cannot load the model %s: not a readable model file "
                     "(exit status %d)" % (args.model, status))
        sys.exit("kestu-client: the worker %s is not ready: %s (exit status %d)"
                 % (args.worker, error, status))
    if not args.tsv:
        print("ready in %s ms, %s threads" % (ready.get("load_ms"), ready.get("threads")), file=sys.stderr)

    def not_transcribed(path, why):
        # one line per file, also for the files the worker never saw
        print("%s: %s" % (path, why), file=sys.stderr)
        if args.tsv:
            print("%s\t[error: %s]" % (file_name(path), why))
            sys.stdout.flush()

    failures = 0
    ended = None  # why the worker takes no more requests
    for path in args.files:
        name = file_name(path)
        try:
            samples = read_audio(path, args.raw, args.wait)
            if len(samples) == 0:
                raise AudioError("no samples")  # shorter than its size said: a count of 0 ends the worker
        except AudioError as e:
            not_transcribed(path, e)
            failures += 1
            continue
        if ended:
            not_transcribed(path, "not sent: %s" % ended)
            failures += 1
            continue

        try:
            try:
                worker.stdin.write(request_bytes(samples))
                worker.stdin.flush()
            except BrokenPipeError:
                pass  # it ended: the answer's read says how
            answer = read_line(worker, "answering")
            ok, text = answer_text(answer)
        except WorkerError as e:
            if worker.poll() is None:
                stop(worker)
            ended = "the worker %s stopped at %s" % (args.worker, path)
            not_transcribed(path, "not transcribed: the worker %s %s" % (args.worker, e))
            failures += 1
            continue
        if not ok:
            failures += 1
        if args.tsv:
            print("%s\t%s" % (name, text))
        elif ok:
            print("%s: %s  (%d ms for %d ms of audio)" % (name, text, answer["ms"], answer["audio_ms"]))
        else:
            print("%s: %s" % (name, text))
        sys.stdout.flush()

    if ended:
        return 1
    close_input(worker)
    status = worker.wait()
    if status != 0:
        print("kestu-client: the worker %s ended with %s" % (args.worker, status_text(status)), file=sys.stderr)
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
