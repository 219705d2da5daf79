// Logging of the speech library: whole delivery of long messages, the
// default callback's level filter, and the callback shared with the tensor
// library; sets beside loggers, other sets and state creations on other
// threads; the version and the system-information text.

#include "full-test-helpers.h"
#include "kestu-impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct captured_line {
    tevo_log_level level;
    std::string    text;
};

void capture(enum tevo_log_level level, const char * text, void * user_data) {
    static_cast<std::vector<captured_line> *>(user_data)->push_back({level, text});
}

class KestuLog : public ::testing::Test {
protected:
    std::vector<captured_line> lines;

    void SetUp() override { kestu_log_set(capture, &lines); }
    void TearDown() override { kestu_log_set(nullptr, nullptr); }
};

TEST_F(KestuLog, MessagesOfEveryLengthArriveWhole) {
    // 1023 characters fit the stack buffer; from 1024 on the heap takes over
    for (size_t len : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 5000u}) {
        lines.clear();
        const std::string body(len, 'x');
        kestu_log_message(TEVO_LOG_LEVEL_WARN, "%s", body.c_str());
        ASSERT_EQ(lines.size(), 1u) << len;
        EXPECT_EQ(lines[0].text, body) << len;
        EXPECT_EQ(lines[0].level, TEVO_LOG_LEVEL_WARN);
    }
}

TEST_F(KestuLog, MacrosCarryTheirLevelsAndFormatArguments) {
    KESTU_LOG_DEBUG("%s: %d\n", "a", 1);
    KESTU_LOG_INFO("%s: %d\n", "b", 2);
    KESTU_LOG_WARN("%s: %d\n", "c", 3);
    KESTU_LOG_ERROR("%s: %d\n", "d", 4);
    ASSERT_EQ(lines.size(), 4u);
    const tevo_log_level levels[] = {TEVO_LOG_LEVEL_DEBUG, TEVO_LOG_LEVEL_INFO, TEVO_LOG_LEVEL_WARN,
                                     TEVO_LOG_LEVEL_ERROR};
    const char * texts[] = {"a: 1\n", "b: 2\n", "c: 3\n", "d: 4\n"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].level, levels[i]);
        EXPECT_EQ(lines[i].text, texts[i]);
    }
}

TEST_F(KestuLog, TheTensorLibraryLogsThroughTheSameCallback) {
    tevo_log_callback cb = nullptr;
    void * ud = nullptr;
    tevo_log_get(&cb, &ud);
    EXPECT_EQ(cb, &capture);
    EXPECT_EQ(ud, &lines);
}

TEST(KestuLogDefault, NullRestoresTheDefaultWhichDropsDebugOnly) {
    kestu_log_set(nullptr, nullptr);
    kestu_log_callback cb = nullptr;
    void * ud = nullptr;
    kestu_log_get(&cb, &ud);
    EXPECT_EQ(cb, &kestu_log_callback_default);

    testing::internal::CaptureStderr();
    kestu_log_message(TEVO_LOG_LEVEL_DEBUG, "hidden\n");
    kestu_log_message(TEVO_LOG_LEVEL_INFO, "shown %d\n", 1);
    kestu_log_message(TEVO_LOG_LEVEL_ERROR, "shown %d\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 1\nshown 2\n");
}

TEST(KestuSystemInfo, AcceleratorsThenEveryFeatureOfTheCpuRegistry) {
    const std::string text = kestu_print_system_info();
    const std::string head = "KESTU : VITISAI = 0 | COREML = 0 | OPENVINO = 0 | CPU : ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;

    // the feature pairs as the registry hands them out
    std::string features;
    size_t n_features = 0;
    tevo_backend_reg_t cpu = nullptr;
    for (size_t i = 0; i < tevo_backend_reg_count(); i++) {
        if (std::string(tevo_backend_reg_name(tevo_backend_reg_get(i))) == "CPU") {
            cpu = tevo_backend_reg_get(i);
        }
    }
    ASSERT_NE(cpu, nullptr);
    auto get_features =
        (tevo_backend_get_features_t) tevo_backend_reg_get_proc_address(cpu, "tevo_backend_get_features");
    ASSERT_NE(get_features, nullptr);
    for (const tevo_backend_feature * f = get_features(cpu); f->name != nullptr; f++) {
        features += std::string(f->name) + " = " + f->value + " | ";
        n_features++;
    }
    ASSERT_GT(n_features, 0u);
    EXPECT_EQ(tevo_backend_reg_count(), 1u);
    EXPECT_EQ(text, head + features);
    EXPECT_NE(text.find(" REPACK = 1 | "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 3), " | ");
}

TEST(KestuSystemInfo, EveryCallRebuildsTheSameText) {
    const char * first = kestu_print_system_info();
    const std::string copy = first;
    const char * second = kestu_print_system_info();
    EXPECT_EQ(copy, second);
    EXPECT_EQ(std::string(first), copy); // an earlier pointer sees the rebuilt text
}

TEST(KestuVersion, Text) {
    EXPECT_STREQ(kestu_version(), "1.9.5-dev");
}

TEST(KestuLogEmpty, AnEmptyCallbackSilencesBothLibraries) {
    kestu_log_set([](enum tevo_log_level, const char *, void *) {}, nullptr);
    testing::internal::CaptureStderr();
    kestu_log_message(TEVO_LOG_LEVEL_ERROR, "kestu line\n");
    tevo_log_internal(TEVO_LOG_LEVEL_ERROR, "tevo line\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    kestu_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    tevo_log_internal(TEVO_LOG_LEVEL_ERROR, "tevo line\n");
    tevo_log_internal(TEVO_LOG_LEVEL_DEBUG, "tevo debug\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tevo line\n");
}

// User data that the test frees once the set that replaced its callback
// has returned. `payload` is plain memory, as freed memory would be: under
// the thread checker a call that reads it after the free is a data race.
struct owned_data {
    int               payload = 7;
    std::atomic<bool> freed{ false };
    std::atomic<int>  calls{ 0 };
    std::atomic<int>  calls_after_free{ 0 };
};

void owned_callback(enum tevo_log_level, const char *, void * user_data) {
    auto * d = static_cast<owned_data *>(user_data);
    d->calls++;
    // a call takes a while, so that a set that did not wait would return
    // before it ends
    for (int i = 0; i < 20; ++i) {
        std::this_thread::yield();
    }
    if (d->freed || d->payload != 7) {
        d->calls_after_free++;
    }
}

struct log_library {
    const char *                                      name;
    std::function<void(tevo_log_callback, void *)>    set;
    std::vector<std::function<void(const char *)>>    loggers;
};

const log_library log_libraries[] = {
    { "kestu_log_set, both libraries logging",
      kestu_log_set,
      { [](const char * t) { kestu_log_message(TEVO_LOG_LEVEL_INFO, "%s", t); },
        [](const char * t) { tevo_log_internal(TEVO_LOG_LEVEL_INFO, "%s", t); } } },
    { "tevo_log_set", tevo_log_set, { [](const char * t) { tevo_log_internal(TEVO_LOG_LEVEL_INFO, "%s", t); } } },
};

TEST(KestuLogSet, TheOldCallbackIsNeitherCalledNorRunningOnceASetReturns) {
    for (const log_library & lib : log_libraries) {
        SCOPED_TRACE(lib.name);
        constexpr int           n_pairs = 40;
        std::vector<owned_data> data(n_pairs);
        lib.set(owned_callback, &data[0]);
        std::atomic<bool>        stop{ false };
        std::vector<std::thread> loggers;
        for (int t = 0; t < 3; ++t) {
            loggers.emplace_back([&, t] {
                for (int i = 0; !stop; ++i) {
                    lib.loggers[(size_t) (t + i) % lib.loggers.size()]("line\n");
                }
            });
        }
        for (int k = 1; k < n_pairs; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            lib.set(owned_callback, &data[k]);
            data[k - 1].freed   = true;
            data[k - 1].payload = -1;
        }
        lib.set(nullptr, nullptr);
        data[n_pairs - 1].freed   = true;
        data[n_pairs - 1].payload = -1;
        stop                      = true;
        for (std::thread & t : loggers) {
            t.join();
        }
        int calls = 0;
        for (int k = 0; k < n_pairs; ++k) {
            EXPECT_EQ(data[k].calls_after_free.load(), 0) << "pair " << k;
            calls += data[k].calls;
        }
        EXPECT_GT(calls, n_pairs);
    }
    kestu_log_set(nullptr, nullptr);
}

// Sets on two threads at once, and sets beside state creations (which hand
// the speech library's pair to the tensor library): once all have
// returned, both libraries use the same pair, that of the set that came
// last.
TEST(KestuLogSet, BothLibrariesEndOnTheSamePairAfterConcurrentSetsAndStateCreations) {
    kestu_context * ctx = full_test::shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    int tags[2];
    auto both_agree = [](void * want_a, void * want_b) {
        kestu_log_callback kcb = nullptr, tcb = nullptr;
        void *             kud = nullptr, *tud = nullptr;
        kestu_log_get(&kcb, &kud);
        tevo_log_get(&tcb, &tud);
        return kcb == tcb && kud == tud && (kud == want_a || kud == want_b);
    };
    auto at_once = [](std::function<void()> a, std::function<void()> b) {
        std::atomic<int> ready{ 0 };
        std::thread      ta([&] {
            ready++;
            while (ready < 2) {
            }
            a();
        });
        ready++;
        while (ready < 2) {
        }
        b();
        ta.join();
    };
    const auto empty = [](enum tevo_log_level, const char *, void *) {};
    int        disagreed = 0;
    for (int round = 0; round < 1000; ++round) {
        at_once([&] { kestu_log_set(empty, &tags[0]); }, [&] { kestu_log_set(empty, &tags[1]); });
        disagreed += both_agree(&tags[0], &tags[1]) ? 0 : 1;
    }
    EXPECT_EQ(disagreed, 0) << "of 1000 rounds of two sets";
    disagreed = 0;
    for (int round = 0; round < 6; ++round) {
        kestu_log_set(empty, &tags[0]);
        at_once([&] { kestu_free_state(kestu_init_state(ctx)); }, [&] { kestu_log_set(empty, &tags[1]); });
        disagreed += both_agree(&tags[1], &tags[1]) ? 0 : 1;
    }
    EXPECT_EQ(disagreed, 0) << "of 6 rounds of a set beside a state creation";
    kestu_log_set(nullptr, nullptr);
}

// A callback that sets the log: the set does not wait for the call it is
// made from, and the next message goes to the new callback.
std::vector<std::string> seen_by_callbacks;

void second_callback(enum tevo_log_level, const char * text, void *) {
    seen_by_callbacks.push_back(std::string("2 ") + text);
}

void first_callback(enum tevo_log_level, const char * text, void *) {
    seen_by_callbacks.push_back(std::string("1 ") + text);
    kestu_log_set(second_callback, nullptr);
}

TEST(KestuLogSet, ACallbackMaySetTheLogItself) {
    seen_by_callbacks.clear();
    kestu_log_set(first_callback, nullptr);
    kestu_log_message(TEVO_LOG_LEVEL_INFO, "a\n");
    kestu_log_message(TEVO_LOG_LEVEL_INFO, "b\n");
    tevo_log_internal(TEVO_LOG_LEVEL_INFO, "c\n");
    kestu_log_set(nullptr, nullptr);
    EXPECT_EQ(seen_by_callbacks, (std::vector<std::string>{ "1 a\n", "2 b\n", "2 c\n" }));
}

// A callback that creates a state while another thread replaces it: the set
// waits for the call, which goes on to its end (the state's creation hands
// the pair to the tensor library without waiting for the set).
struct state_in_callback {
    kestu_context *   ctx = nullptr;
    std::atomic<bool> called{ false };
    std::atomic<bool> inside{ false };
    std::atomic<bool> setting{ false };
    std::atomic<bool> made{ false };
};

void make_state_in_callback(enum tevo_log_level, const char *, void * user_data) {
    auto * c = static_cast<state_in_callback *>(user_data);
    if (c->called.exchange(true)) {
        return; // the state's own lines
    }
    c->inside = true;
    while (!c->setting) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the set is waiting now
    kestu_state * state = kestu_init_state(c->ctx);
    c->made             = state != nullptr;
    kestu_free_state(state);
}

TEST(KestuLogSet, ACallbackMayCreateAStateWhileAnotherThreadSetsTheLog) {
    state_in_callback c;
    c.ctx = full_test::shared_model("digits-tiny-f16.bin");
    ASSERT_NE(c.ctx, nullptr);
    kestu_log_set(make_state_in_callback, &c);
    std::thread logger([] { kestu_log_message(TEVO_LOG_LEVEL_INFO, "line\n"); });
    while (!c.inside) {
        std::this_thread::yield();
    }
    c.setting = true;
    kestu_log_set([](enum tevo_log_level, const char *, void *) {}, nullptr);
    logger.join();
    EXPECT_TRUE(c.made);
    kestu_log_set(nullptr, nullptr);
}

TEST(KestuSystemInfo, ManyThreadsAtOnceGetTheSameWholeText) {
    const std::string        want = kestu_print_system_info();
    std::atomic<int>         wrong{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (want != kestu_print_system_info()) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread & t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(KestuAssertDeathTest, ReportsSourceLineAndCondition) {
    kestu_log_set(nullptr, nullptr);
    EXPECT_DEATH(KESTU_ASSERT(1 + 1 == 3), "KESTU_ASSERT: src/kestu:[0-9]+: 1 \\+ 1 == 3");
}

} // namespace
