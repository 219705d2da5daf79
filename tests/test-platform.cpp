/*
 * Tests the platform layer: strided float vector routines (element-wise binary, vector-scalar,
 * sum, mean of squares and max), a 16-byte pattern fill, page allocation and system queries. The
 * vector tests lay strided vectors in buffers with origin and extent and compare bit for bit with
 * plain index-order loops, over the lengths in kLengths and strides that include zero and negative
 * ones. Output buffers carry sentinel values in their gaps and tails, so any write outside the
 * intended elements shows up. The system tests check the return contracts: lengths, truncation to
 * the buffer, error codes, saturation and monotonic order.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

// 0 checks empty input. 7, 8 and 9 straddle eight, the scan width the max test names, and 33 and
// 1000 leave remainders after whole groups.
const size_t kLengths[] = {0, 1, 7, 8, 9, 33, 1000};

// Gives the raw bits, so results are compared exactly, telling -0.0 from 0.0.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Each call seeds its own generator, so a given length always gets the same data. Values within
// 0.05 of zero become 0.5, which keeps the vdiv divisors away from zero.
std::vector<float> random_floats(size_t n, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = dist(rng);
        if (std::fabs(x) < 0.05f) {
            x = 0.5f; // keep divisors away from zero
        }
    }
    return v;
}

// Address of element 0 of a strided vector inside buf: negative strides
// start at the top and walk down.
float * origin(std::vector<float> & buf, ptrdiff_t stride, size_t n) {
    // With stride −2 and n = 3, element 0 is at buf + 4 and the elements sit at 4, 2 and 0, so a
    // negative stride never leaves the buffer.
    if (stride < 0 && n > 0) {
        return buf.data() + (ptrdiff_t) (n - 1) * -stride;
    }
    return buf.data();
}

size_t extent(ptrdiff_t stride, size_t n) {
    // This is the span of a strided vector: (n − 1)·|stride| + 1. Stride 0 gives 1, since every
    // element is the same one, and n = 0 also gives 1 so data() points at a real element.
    const size_t s = (size_t) (stride < 0 ? -stride : stride);
    return n == 0 ? 1 : (n - 1) * s + 1;
}

// ---------------------------------------------------------------------------
// element-wise binary routines

typedef void (*binary_fn)(const float *, ptrdiff_t, const float *, ptrdiff_t, float *, ptrdiff_t, size_t);

struct binary_case {
    const char * name;
    binary_fn    fn;
    // The reference gets its arguments in the order the routine receives them, first the a vector
    // and then the b vector.
    float (*ref)(float a, float b); // result from (first argument, second argument)
};

float ref_add(float a, float b) { return a + b; }
// vsub and vdiv compute the second operand minus, or over, the first: with a = 1 and b = 8, vsub
// gives 7 and vdiv gives 8.
float ref_sub(float a, float b) { return b - a; }
float ref_mul(float a, float b) { return a * b; }
float ref_div(float a, float b) { return b / a; }

const binary_case kBinary[] = {
    {"vadd", tevo_vdsp_vadd, ref_add},
    {"vsub", tevo_vdsp_vsub, ref_sub},
    {"vmul", tevo_vdsp_vmul, ref_mul},
    {"vdiv", tevo_vdsp_vdiv, ref_div},
};

struct strides {
    ptrdiff_t ia, ib, ic;
};

// Stride sets for a, b and c. Zero strides broadcast one input element; −1 on a reads it
// backwards; −1 on c writes the output backwards; mixed steps such as 2, 1, 3 check that each
// operand keeps its own stride.
const strides kStrides[] = {
    {1, 1, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}, {2, 2, 2}, {2, 1, 3}, {1, 2, 1}, {-1, 1, 1}, {1, 1, -1},
};

TEST(PlatformVector, BinaryMatchesPlainLoop) {
    for (const auto & op : kBinary) {
        for (const auto & st : kStrides) {
            for (size_t n : kLengths) {
                std::vector<float> abuf = random_floats(extent(st.ia, n), 1 + (unsigned) n);
                std::vector<float> bbuf = random_floats(extent(st.ib, n), 100 + (unsigned) n);
                // The output buffer has 8 extra elements, and every element starts at 12345, so an
                // overrun or a write into a gap shows up.
                std::vector<float> cbuf(extent(st.ic, n) + 8, 12345.0f);
                const float * a = origin(abuf, st.ia, n);
                const float * b = origin(bbuf, st.ib, n);
                float * c = origin(cbuf, st.ic, n);

                // expect starts as a copy of the sentinel buffer, so every slot the routine should
                // not touch must still read 12345.
                std::vector<float> expect(cbuf);
                float * e = origin(expect, st.ic, n);
                for (size_t i = 0; i < n; i++) {
                    const ptrdiff_t k = (ptrdiff_t) i;
                    e[k * st.ic] = op.ref(a[k * st.ia], b[k * st.ib]);
                }

                op.fn(a, st.ia, b, st.ib, c, st.ic, n);
                // The whole buffer is compared, the gaps and the tail included, not just the n
                // strided outputs.
                for (size_t j = 0; j < cbuf.size(); j++) {
                    ASSERT_EQ(bits(cbuf[j]), bits(expect[j]))
                        << op.name << " n=" << n << " strides " << st.ia << "," << st.ib << "," << st.ic << " at " << j;
                }
            }
        }
    }
}

TEST(PlatformVector, BinaryInPlace) {
    for (const auto & op : kBinary) {
        for (ptrdiff_t stride : {1, 2}) {
            for (size_t n : kLengths) {
                // Target 0 writes the output over a and target 1 over b, with the same stride for
                // all three operands.
                for (int target = 0; target < 2; target++) { // output over the first or the second input
                    std::vector<float> abuf = random_floats(extent(stride, n), 7 + (unsigned) n);
                    std::vector<float> bbuf = random_floats(extent(stride, n), 70 + (unsigned) n);
                    // Expected values are computed from the untouched inputs before the routine
                    // overwrites one of them.
                    std::vector<float> expect = target == 0 ? abuf : bbuf;
                    for (size_t i = 0; i < n; i++) {
                        expect[i * stride] = op.ref(abuf[i * stride], bbuf[i * stride]);
                    }
                    float * c = target == 0 ? abuf.data() : bbuf.data();
                    op.fn(abuf.data(), stride, bbuf.data(), stride, c, stride, n);
                    const std::vector<float> & got = target == 0 ? abuf : bbuf;
                    for (size_t j = 0; j < got.size(); j++) {
                        ASSERT_EQ(bits(got[j]), bits(expect[j]))
                            << op.name << " n=" << n << " stride " << stride << " target " << target << " at " << j;
                    }
                }
            }
        }
    }
}

TEST(PlatformVector, OperandOrderOfSubAndDiv) {
    // With a = 5 and b = 20, vsub must give 20 − 5 = 15 and vdiv 20 / 5 = 4; a = 8 and b = 8 give
    // 0 for vsub, and a = 4 gives 8 / 4 = 2 for vdiv.
    const float a[9] = {1, 2, 4, 8, 1, 2, 4, 8, 5};
    const float b[9] = {8, 8, 8, 8, 8, 8, 8, 8, 20};
    float c[9];
    tevo_vdsp_vsub(a, 1, b, 1, c, 1, 9);
    EXPECT_EQ(c[0], 7.0f);
    EXPECT_EQ(c[3], 0.0f);
    EXPECT_EQ(c[8], 15.0f);
    tevo_vdsp_vdiv(a, 1, b, 1, c, 1, 9);
    EXPECT_EQ(c[0], 8.0f);
    EXPECT_EQ(c[2], 2.0f);
    EXPECT_EQ(c[8], 4.0f);
}

// ---------------------------------------------------------------------------
// vector-scalar routines

TEST(PlatformVector, ScalarRoutinesMatchPlainLoop) {
    const float s = -1.375f;
    const float t = 0.3f;
    // Input strides include 0 (one repeated element) and −1, while output strides stay positive.
    for (ptrdiff_t ia : {1, 0, 2, -1}) {
        for (ptrdiff_t ic : {1, 2}) {
            for (size_t n : kLengths) {
                std::vector<float> abuf = random_floats(extent(ia, n), 3 + (unsigned) n);
                const float * a = origin(abuf, ia, n);
                for (int which = 0; which < 3; which++) {
                    // Each routine writes into a fresh buffer of sentinel −7, so an element it
                    // fails to write, or one it should not touch, does not match the expected
                    // values.
                    std::vector<float> cbuf(extent(ic, n) + 8, -7.0f);
                    std::vector<float> expect(cbuf);
                    for (size_t i = 0; i < n; i++) {
                        const float x = a[(ptrdiff_t) i * ia];
                        if (which == 0) {
                            expect[i * ic] = x + s;
                        } else if (which == 1) {
                            expect[i * ic] = x * s;
                        } else {
                            volatile float p = x * s; // two roundings, never a fused multiply-add
                            expect[i * ic] = p + t;
                        }
                    }
                    if (which == 0) {
                        // The scalars are passed by pointer and must be read as values: s is
                        // added, multiplied by, and used as the factor in x·s + t.
                        tevo_vdsp_vsadd(a, ia, &s, cbuf.data(), ic, n);
                    } else if (which == 1) {
                        tevo_vdsp_vsmul(a, ia, &s, cbuf.data(), ic, n);
                    } else {
                        tevo_vdsp_vsmsa(a, ia, &s, &t, cbuf.data(), ic, n);
                    }
                    for (size_t j = 0; j < cbuf.size(); j++) {
                        ASSERT_EQ(bits(cbuf[j]), bits(expect[j]))
                            << "routine " << which << " n=" << n << " ia=" << ia << " ic=" << ic << " at " << j;
                    }
                }
            }
        }
    }
}

TEST(PlatformVector, ScalarRoutinesInPlace) {
    const float s = 0.7f;
    const float t = -2.5f;
    for (ptrdiff_t stride : {1, 2}) {
        for (size_t n : kLengths) {
            for (int which = 0; which < 3; which++) {
                std::vector<float> buf = random_floats(extent(stride, n), 11 + (unsigned) n);
                std::vector<float> expect(buf);
                for (size_t i = 0; i < n; i++) {
                    const float x = buf[i * stride];
                    // The volatile product forces x·s to be rounded before t is added, as in the
                    // non-in-place test.
                    volatile float p = x * s;
                    expect[i * stride] = which == 0 ? x + s : which == 1 ? x * s : p + t;
                }
                float * p = buf.data();
                if (which == 0) {
                    tevo_vdsp_vsadd(p, stride, &s, p, stride, n);
                } else if (which == 1) {
                    tevo_vdsp_vsmul(p, stride, &s, p, stride, n);
                } else {
                    tevo_vdsp_vsmsa(p, stride, &s, &t, p, stride, n);
                }
                for (size_t j = 0; j < buf.size(); j++) {
                    ASSERT_EQ(bits(buf[j]), bits(expect[j])) << "routine " << which << " n=" << n << " at " << j;
                }
            }
        }
    }
}

TEST(PlatformVector, ScaleByElementOfTheSameRow) {
    // the factor is read before the row is overwritten
    std::vector<float> row = random_floats(20, 5);
    // The scale factor is &row[0], which is also the first output. If it were reread after row[0]
    // was replaced by orig0², later elements would come out as orig·orig0² instead of orig·orig0.
    const std::vector<float> orig(row);
    tevo_vdsp_vsmul(row.data(), 1, &row[0], row.data(), 1, row.size());
    for (size_t i = 0; i < row.size(); i++) {
        ASSERT_EQ(bits(row[i]), bits(orig[i] * orig[0])) << i;
    }
}

// ---------------------------------------------------------------------------
// reductions

TEST(PlatformVector, SumAndMeanOfSquares) {
    for (ptrdiff_t ia : {1, 0, 2, -1}) {
        for (size_t n : kLengths) {
            std::vector<float> buf = random_floats(extent(ia, n), 17 + (unsigned) n, -3.0f, 5.0f);
            const float * a = origin(buf, ia, n);
            // The references are summed in double, and sum_abs scales the bound for the signed
            // sum.
            double sum = 0.0, sum_abs = 0.0, sq = 0.0;
            for (size_t i = 0; i < n; i++) {
                const double x = a[(ptrdiff_t) i * ia];
                sum += x;
                sum_abs += std::fabs(x);
                sq += x * x;
            }
            // The 123 sentinels make sure the routines also write a result for n = 0.
            float got_sum = 123.0f, got_sq = 123.0f;
            tevo_vdsp_sve(a, ia, &got_sum, n);
            tevo_vdsp_measqv(a, ia, &got_sq, n);
            // Empty input must give +0.0 by bits for both routines, which rules out -0.0 and the
            // NaN that 0/0 would give for the mean.
            if (n == 0) {
                EXPECT_EQ(bits(got_sum), bits(0.0f));
                EXPECT_EQ(bits(got_sq), bits(0.0f));
                continue;
            }
            // the error bound of recursive float summation: n rounding units of the absolute sum
            const double tol = 6e-8 * (double) (n + 1);
            EXPECT_NEAR(got_sum, sum, tol * sum_abs) << "n=" << n << " ia=" << ia;
            const double mean_sq = sq / (double) n;
            // Squares are never negative, so the bound is relative to the mean itself.
            EXPECT_NEAR(got_sq, mean_sq, tol * mean_sq) << "n=" << n << " ia=" << ia;
        }
    }
}

float scan_max(const float * a, ptrdiff_t ia, size_t n) {
    // Starting at −inf, the strict > skips every NaN, since any comparison with NaN is false, and
    // keeps the first of equal values. Among zeros, the first one seen wins, because -0.0 > 0.0
    // and 0.0 > -0.0 are both false.
    float m = -INFINITY;
    for (size_t i = 0; i < n; i++) {
        const float v = a[(ptrdiff_t) i * ia];
        if (v > m) {
            m = v;
        }
    }
    return m;
}

TEST(PlatformVector, MaxMatchesIndexOrderScan) {
    for (ptrdiff_t ia : {1, 0, 2, -1}) {
        for (size_t n : kLengths) {
            std::vector<float> buf = random_floats(extent(ia, n), 23 + (unsigned) n, -100.0f, 100.0f);
            const float * a = origin(buf, ia, n);
            float got = 0.0f;
            // got starts at 0, so a routine that leaves it unwritten fails wherever the true
            // maximum differs.
            tevo_vdsp_maxv(a, ia, &got, n);
            EXPECT_EQ(bits(got), bits(scan_max(a, ia, n))) << "n=" << n << " ia=" << ia;
        }
    }
    float got = 0.0f;
    // n = 0 with a null pointer must read nothing and give −inf, the scan's starting value.
    tevo_vdsp_maxv(nullptr, 1, &got, 0);
    EXPECT_EQ(got, -INFINITY);
}

TEST(PlatformVector, MaxSpecialValues) {
    const float nan = NAN;
    const float inf = INFINITY;
    struct max_case {
        std::vector<float> v;
        float expect;
    };
    // All-NaN inputs give −inf because NaN never compares greater. Mixed inputs ignore their NaNs,
    // an infinity wins outright, and among zeros the sign of the first one in index order is kept.
    std::vector<max_case> cases = {
        {{nan}, -inf},
        {std::vector<float>(19, nan), -inf},
        {{nan, 1, 2, 3, 4, 5, 6, 7, 8, nan, 9.5f, nan}, 9.5f},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, nan, 3}, 15.0f},
        {{-inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf}, -inf},
        {{-1, -2, inf, -3, -4, -5, -6, -7, -8, -9}, inf},
        // equal zeros: the first one wins, with its sign
        {{-1, -0.0f, -2, -3, -4, -5, -6, 0.0f, -8, 0.0f, -9}, -0.0f},
        {{-1, -2, -3, -4, -5, -6, -7, -8, 0.0f, -0.0f}, 0.0f},
        {{-1, -2, -3, -4, -5, -6, -7, -0.0f, -9, 0.0f}, -0.0f},
        // the zeros in different lanes of an eight-wide scan, the later one in a lower lane
        {{-1, 0.0f, -2, -3, -4, -5, -6, -7, -0.0f, -9, -9, -9, -9, -9, -9, -9}, 0.0f},
        {{-1, -0.0f, -2, -3, -4, -5, -6, -7, 0.0f, -9, -9, -9, -9, -9, -9, -9}, -0.0f},
    };
    // Each case is checked against both its written expectation and the index-order scan, so the
    // two agree with each other too.
    for (size_t k = 0; k < cases.size(); k++) {
        float got = 42.0f;
        tevo_vdsp_maxv(cases[k].v.data(), 1, &got, cases[k].v.size());
        EXPECT_EQ(bits(got), bits(cases[k].expect)) << "case " << k;
        EXPECT_EQ(bits(got), bits(scan_max(cases[k].v.data(), 1, cases[k].v.size()))) << "case " << k;
    }
}

// ---------------------------------------------------------------------------
// pattern fill

TEST(PlatformMemory, MemsetPattern16) {
    // A pattern of 16 distinct bytes makes a shifted or truncated copy visible.
    unsigned char pattern[16];
    for (int i = 0; i < 16; i++) {
        pattern[i] = (unsigned char) (0xA0 + i);
    }
    // The lengths cover empty, shorter than one pattern, exactly one, and lengths that are not
    // multiples of 16 (37, 69).
    for (size_t len : {0, 5, 16, 37, 64, 69}) {
        // 16 extra bytes of 0x11 catch any write past len.
        std::vector<unsigned char> buf(len + 16, 0x11);
        tevo_memset_pattern16(buf.data(), pattern, len);
        for (size_t i = 0; i < buf.size(); i++) {
            // Byte i gets pattern[i mod 16]: with len 37, byte 36 gets pattern[4], and byte 37 and
            // beyond must still be 0x11.
            const unsigned char want = i < len ? pattern[i % 16] : 0x11;
            ASSERT_EQ(buf[i], want) << "len " << len << " byte " << i;
        }
    }
    // four negative infinities, as the attention kernels fill score rows
    const uint32_t ninf[4] = {0xFF800000u, 0xFF800000u, 0xFF800000u, 0xFF800000u};
    // 12 floats are 48 bytes, exactly three copies of the pattern; the 13th float must keep its
    // 1.0.
    std::vector<float> row(13, 1.0f);
    tevo_memset_pattern16(row.data(), ninf, 12 * sizeof(float));
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(row[i], -INFINITY);
    }
    EXPECT_EQ(row[12], 1.0f);
}

// ---------------------------------------------------------------------------
// system services

TEST(PlatformMemory, PageAllocIsAlignedAndZeroed) {
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    // Three pages plus one byte spans four pages, so the check covers a partial last page.
    const size_t size = 3 * page + 1;
    int err = -1;
    unsigned char * p = (unsigned char *) tevo_platform_page_alloc(size, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t) p % page, 0u);
    for (size_t i = 0; i < size; i++) {
        ASSERT_EQ(p[i], 0) << i;
    }
    // Writing every byte shows the whole size is usable before the memory is freed; freeing
    // nullptr must also return normally.
    memset(p, 0x5A, size);
    tevo_platform_page_free(p, size);
    tevo_platform_page_free(nullptr, size);
}

TEST(PlatformMemory, PageAllocFailures) {
    int err = -1;
    // A 2^62-byte request must fail with error code 3 and a zero-byte request with code 1. A null
    // error pointer must also be accepted.
    EXPECT_EQ(tevo_platform_page_alloc((size_t) 1 << 62, &err), nullptr);
    EXPECT_EQ(err, 3);
    err = -1;
    EXPECT_EQ(tevo_platform_page_alloc(0, &err), nullptr);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(tevo_platform_page_alloc((size_t) 1 << 62, nullptr), nullptr);
}

TEST(PlatformSystem, ExecutablePath) {
    char buf[4096];
    const size_t len = tevo_platform_exe_path(buf, sizeof(buf));
    ASSERT_GT(len, 0u);
    EXPECT_EQ(strlen(buf), len);
    const std::string path(buf);
    // The check relies on the test binary being named test-platform.
    const std::string tail = "/test-platform";
    ASSERT_GE(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);

    // it fits exactly with its terminator, and not one byte less
    std::vector<char> exact(len + 1, 'x');
    // A buffer of exactly len + 1 bytes holds the path and its terminator, and the full length
    // comes back.
    EXPECT_EQ(tevo_platform_exe_path(exact.data(), exact.size()), len);
    EXPECT_STREQ(exact.data(), buf);
    std::vector<char> small(len, 'x');
    // One byte short, the call must return 0 and still leave an empty string.
    EXPECT_EQ(tevo_platform_exe_path(small.data(), small.size()), 0u);
    EXPECT_EQ(small[0], '\0');
    // A null buffer of size 0 must return 0.
    EXPECT_EQ(tevo_platform_exe_path(nullptr, 0), 0u);
}

TEST(PlatformSystem, CpuBrand) {
    char buf[256];
    const size_t len = tevo_platform_cpu_brand(buf, sizeof(buf));
    ASSERT_GT(len, 0u);
    EXPECT_EQ(strlen(buf), len);
    // The brand must be non-empty, with no leading space.
    EXPECT_NE(buf[0], ' ');

    char small[4];
    // A 4-byte buffer holds at most 3 characters and the terminator. The returned count is
    // min(len, 3), and what was written is a prefix of the full brand.
    EXPECT_EQ(tevo_platform_cpu_brand(small, sizeof(small)), len < 3 ? len : 3u);
    EXPECT_EQ(strncmp(small, buf, strlen(small)), 0);
}

TEST(PlatformSystem, MemoryTotal) {
    const uint64_t total = tevo_platform_mem_total();
    // The total must be above 16 MiB (2^24 bytes) and a whole number of pages.
    EXPECT_GT(total, (uint64_t) 1 << 24);
    EXPECT_EQ(total % (uint64_t) sysconf(_SC_PAGESIZE), 0u);
}

TEST(PlatformSystem, MonotonicClockNeverGoesBack) {
    int64_t prev = tevo_platform_monotonic_ns();
    // The clock must start above zero and never decrease over 10000 back-to-back reads; equal
    // values are allowed.
    EXPECT_GT(prev, 0);
    for (int i = 0; i < 10000; i++) {
        const int64_t now = tevo_platform_monotonic_ns();
        ASSERT_GE(now, prev);
        prev = now;
    }
}

// Busy time is summed over the processors given, from the per-processor
// lines: user, nice, system, interrupts; not idle, waiting for input or
// output, or taken by a hypervisor. Where no line names a processor given
// (a container numbering its own from 0 while the mask holds the host's
// numbers) the total line stands for them.
TEST(PlatformSystem, BusyTimeOfTheProcessorsGiven) {
    // In each line the busy fields are the 1st, 2nd, 3rd, 6th and 7th numbers. cpu0 gives 10 + 1 +
    // 2 + 3 + 2 = 18 ticks, cpu1 gives 24, cpu3 gives 48, and the total line gives 126. At 100
    // ticks a second, a tick is 10000000 ns.
    const char * text = "cpu  100 1 20 900 5 3 2 7 0 0\n"
                        "cpu0 10 1 2 90 5 3 2 7 0 0\n"
                        "cpu1 20 0 4 80 0 0 0 0 0 0\n"
                        "cpu3 40 0 8 60 0 0 0 0 0 0\n"
                        "intr 123 4 5\n"
                        "ctxt 999\n";
    const bool all[4]    = { true, true, true, true };
    const bool one[4]    = { false, true, false, false };
    // cpu2 is allowed but has no line, so only cpu0 and cpu3 count: 18 + 48 = 66 ticks.
    const bool two_of[4] = { true, false, true, true }; // cpu2 has no line: offline
    const bool none[4]   = { false, false, true, false };
    bool       host[16]  = {}; // a container's processors by the host's numbers
    for (int cpu = 8; cpu < 12; cpu++) {
        host[cpu] = true;
    }
    const struct {
        const bool * allowed;
        int          n_allowed;
        int64_t      ns; // at 100 ticks a second
    } cases[] = {
        { all, 4, (18 + 24 + 48) * 10000000ll },
        { one, 4, 24 * 10000000ll },
        { two_of, 4, (18 + 48) * 10000000ll },
        { none, 4, 126 * 10000000ll },
        { host, 16, 126 * 10000000ll },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(tevo_platform_busy_ns_of(text, c.allowed, c.n_allowed, 100), c.ns);
    }
    // With n_allowed = 2 only cpu0 and cpu1 are considered, and only cpu1 is allowed. At 1000
    // ticks a second, 24 ticks are 24 ms.
    EXPECT_EQ(tevo_platform_busy_ns_of(text, one, 2, 1000), 24 * 1000000ll);
    // a line cut short, and texts without processor lines
    EXPECT_EQ(tevo_platform_busy_ns_of("cpu0 1 2 3 4 5\n", all, 4, 100), -1);
    EXPECT_EQ(tevo_platform_busy_ns_of("", all, 4, 100), -1);
    EXPECT_EQ(tevo_platform_busy_ns_of("intr 1 2 3\n", all, 4, 100), -1);
    // absurd counts saturate instead of overflowing
    const char * huge = "cpu0 9223372036854775807 9223372036854775807 99999999999999999999 0 0 5 5 0\n";
    // Counts past the int64 range, or a sum that would overflow, must clamp to INT64_MAX, while a
    // negative count gives −1.
    EXPECT_EQ(tevo_platform_busy_ns_of(huge, all, 4, 100), INT64_MAX);
    EXPECT_EQ(tevo_platform_busy_ns_of("cpu0 -5 0 0 0 0 0 0 0\n", all, 4, 100), -1);
}

// The processors this process runs on were busy at least as long as the
// process itself: threads that spin show in both.
TEST(PlatformSystem, BusyTimeHoldsTheProcessTime) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    // Allowed processors are flagged from this process's affinity mask, indexed by processor
    // number.
    bool allowed[CPU_SETSIZE];
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        allowed[cpu] = CPU_ISSET(cpu, &mask);
    }
    const auto process_ns = [] {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
    };
    // A negative result means the busy time is unavailable, and the test is skipped.
    if (tevo_platform_busy_ns(allowed, CPU_SETSIZE) < 0) {
        GTEST_SKIP() << "the system does not publish its busy time";
    }
    const int64_t busy0 = tevo_platform_busy_ns(allowed, CPU_SETSIZE);
    const int64_t own0  = process_ns();
    std::atomic<bool>        stop{ false };
    std::vector<std::thread> threads;
    // Two threads spin for 300 ms, so the process's CPU time grows while the allowed processors
    // are busy.
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (std::thread & t : threads) {
        t.join();
    }
    const int64_t busy = tevo_platform_busy_ns(allowed, CPU_SETSIZE) - busy0;
    const int64_t own  = process_ns() - own0;
    EXPECT_GT(own, 0);
    // the system counts in ticks of 10 ms on each processor
    const int64_t tick_slack = 20000000ll * (int64_t) std::thread::hardware_concurrency();
    EXPECT_GE(busy + tick_slack, own);
}

// The backtrace is captured from standard error and must name the test binary.
TEST(PlatformSystem, NativeBacktraceWritesToStandardError) {
    testing::internal::CaptureStderr();
    tevo_platform_native_backtrace();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.empty());
    EXPECT_NE(out.find("test-platform"), std::string::npos) << out;
}

} // namespace
