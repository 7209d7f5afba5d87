/*
 * Tests the C boundary helpers with a log capture installed. It covers null handles in both forms,
 * exceptions turned into failure values, mutex locking and argument checks. Each case is judged by
 * the returned value and the captured error lines.
 */
#include "ostrel_capi/boundary.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"

namespace {

using logging_utils::Level;
using logging_utils::LogCapture;

constexpr ostrel_capi::Call kCall{
    .target = "ostrel_capi::tests", .function = "demo_fn", .handle = "demo handle"};

// Has no mutex member, so with_handle runs the body without locking.
struct Plain {
  int value = 7;
};

struct Locked {
  // The mutex member is what makes with_handle lock. inside counts bodies running at once, and
  // most_inside keeps its peak.
  std::mutex mutex;
  int inside = 0;
  int most_inside = 0;
};

class Boundary : public ::testing::Test {
protected:
  void SetUp() override {
    capture_ = LogCapture::install();
    ASSERT_NE(capture_, nullptr);
    // Cleared for each test, so counts and emptiness checks see only this test's lines.
    capture_->clear();
  }
  LogCapture *capture_ = nullptr;
};

TEST_F(Boundary, NullHandlesAnswerTheirValueWithOneLine) {
  Plain *none = nullptr;
  Plain *const *no_slot = nullptr;
  Plain *const *empty_slot = &none;
  // The four-argument form answers -1 for both null and failure. The slot forms use on_null -2,
  // which sets a missing pointer or an empty slot apart from a thrown failure. All three log the
  // handle name from kCall.
  EXPECT_EQ(ostrel_capi::with_handle(kCall, none, -1, [](Plain &p) { return p.value; }), -1);
  EXPECT_EQ(ostrel_capi::with_handle(kCall, no_slot, -2, -1, [](Plain &p) { return p.value; }), -2);
  EXPECT_EQ(ostrel_capi::with_handle(kCall, empty_slot, -2, -1, [](Plain &p) { return p.value; }), -2);
  EXPECT_EQ(capture_->count_containing("demo_fn: demo handle is null"), 3u);
}

TEST_F(Boundary, BodySeesTheObjectBehindEitherHandleForm) {
  Plain object;
  Plain *direct = &object;
  EXPECT_EQ(ostrel_capi::with_handle(kCall, direct, -1, [](Plain &p) { return p.value; }), 7);
  EXPECT_EQ(ostrel_capi::with_handle(kCall, &direct, -1, [](Plain &p) { return p.value; }), 7);
  EXPECT_TRUE(capture_->records().empty());
}

TEST_F(Boundary, AnExceptionBecomesTheFailureValueAndAnErrorLine) {
  Plain object;
  // on_null 0 goes unused because the handle is set; the throw answers with failure -1.
  const int answer = ostrel_capi::with_handle(kCall, &object, 0, -1,
                                              [](Plain &) -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(answer, -1);
  EXPECT_TRUE(capture_->contains(Level::Error, "demo_fn: internal error: boom"));
  // A thrown int is not a std::exception, so only the plain internal-error line is written.
  EXPECT_EQ(ostrel_capi::guarded(kCall, false, []() -> bool { throw 3; }), false);
  EXPECT_TRUE(capture_->contains(Level::Error, "demo_fn: internal error"));
}

TEST_F(Boundary, HandlesWithAMutexAreUsedByOneThreadAtATime) {
  Locked object;
  std::vector<std::thread> threads;
  // Four threads make 2000 calls each; a peak above one would mean two bodies overlapped.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        (void)ostrel_capi::with_handle(kCall, &object, 0, [](Locked &l) {
          ++l.inside;
          if (l.inside > l.most_inside) l.most_inside = l.inside;
          --l.inside;
          return 1;
        });
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(object.most_inside, 1);
}

TEST_F(Boundary, PresentNamesTheMissingArgument) {
  const int x = 1;
  EXPECT_TRUE(ostrel_capi::present(kCall, &x, "dst"));
  // The explicit int is needed because nullptr alone cannot deduce P.
  EXPECT_FALSE(ostrel_capi::present<int>(kCall, nullptr, "dst"));
  EXPECT_TRUE(capture_->contains(Level::Error, "demo_fn: dst is null"));
}

TEST_F(Boundary, TextArgumentsMustBeSetAndUtf8) {
  EXPECT_EQ(ostrel_capi::text_argument(kCall, "127.0.0.1:9", "target"), "127.0.0.1:9");
  EXPECT_TRUE(capture_->records().empty());
  EXPECT_EQ(ostrel_capi::text_argument(kCall, nullptr, "target"), std::nullopt);
  EXPECT_EQ(ostrel_capi::text_argument(kCall, "\xff\xfe", "target"), std::nullopt);
  EXPECT_EQ(capture_->count_containing("demo_fn: target is null or not valid UTF-8"), 2u);
}

} // namespace
