// Termination signals raised in this very process: every waiting handler
// flips, each logs once, and the process lives on.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging_utils/capture.hpp"
#include "ostrel_runtime/runtime.hpp"
#include "shutdown_handler/shutdown_handler.hpp"

namespace {

using namespace std::chrono_literals;
using shutdown_handler::ShutdownHandler;

// Polls until every handler reports not running, or the time is up.
bool all_stopped(const std::vector<ShutdownHandler> &handlers, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (const auto &h : handlers) any = any || h.running();
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
}

std::size_t lines(logging_utils::LogCapture &logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto &r : logs.records()) {
    if (r.message == text && r.target == "shutdown_handler" && r.level == logging_utils::Level::Info) ++n;
  }
  return n;
}

class ShutdownHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs_ = logging_utils::LogCapture::install();
    ASSERT_NE(logs_, nullptr);
    logs_->clear();
  }
  logging_utils::LogCapture *logs_ = nullptr;
};

TEST_F(ShutdownHandlerTest, SignalClearsEveryHandlerOnceAndTheProcessSurvives) {
  ostrel_runtime::Runtime runtime(2);
  std::vector<ShutdownHandler> handlers;
  for (int i = 0; i < 3; ++i) handlers.push_back(ShutdownHandler::create(runtime.executor()));
  for (const auto &h : handlers) EXPECT_TRUE(h.running());

  const auto raised = std::chrono::steady_clock::now();
  ASSERT_EQ(std::raise(SIGTERM), 0);
  // Normally well under 10 ms; the bound allows for a loaded CI machine.
  ASSERT_TRUE(all_stopped(handlers, 2s));
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - raised);
  RecordProperty("signal_to_flag_us", static_cast<int>(took.count()));
  std::printf("signal to every flag cleared: %lld us\n", static_cast<long long>(took.count()));
  EXPECT_EQ(lines(*logs_, "\nReceived SIGTERM (kill/systemctl stop)"), 3u);

  // The listeners have ended: a second signal changes nothing and is
  // absorbed rather than killing the process.
  ASSERT_EQ(std::raise(SIGINT), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines(*logs_, "\nReceived SIGINT (Ctrl+C)"), 0u);
  EXPECT_EQ(lines(*logs_, "\nReceived SIGTERM (kill/systemctl stop)"), 3u);

  // A handler made afterwards listens afresh.
  const auto fresh = ShutdownHandler::create(runtime.executor());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fresh.running());
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_TRUE(all_stopped({fresh}, 2s));
  EXPECT_EQ(lines(*logs_, "\nReceived SIGHUP (terminal hangup)"), 1u);
}

TEST_F(ShutdownHandlerTest, EachSignalHasItsLine) {
  struct Case {
    int signal;
    const char *line;
  };
  for (const Case c :
       {Case{SIGINT, "\nReceived SIGINT (Ctrl+C)"}, Case{SIGTERM, "\nReceived SIGTERM (kill/systemctl stop)"},
        Case{SIGHUP, "\nReceived SIGHUP (terminal hangup)"}, Case{SIGQUIT, "\nReceived SIGQUIT (Ctrl+\\)"}}) {
    ostrel_runtime::Runtime runtime(1);
    logs_->clear();
    const auto handler = ShutdownHandler::create(runtime.executor());
    ASSERT_EQ(std::raise(c.signal), 0);
    ASSERT_TRUE(all_stopped({handler}, 2s)) << c.line;
    EXPECT_EQ(lines(*logs_, c.line), 1u) << c.line;
  }
}

TEST_F(ShutdownHandlerTest, SignalWithNoRuntimeRunningIsNotDeliveredLater) {
  {
    ostrel_runtime::Runtime runtime(1);
    const auto handler = ShutdownHandler::create(runtime.executor());
    EXPECT_TRUE(handler.running());
  } // the runtime goes first: its listener is cancelled
  ASSERT_EQ(std::raise(SIGINT), 0);
  std::this_thread::sleep_for(100ms);

  ostrel_runtime::Runtime runtime(1);
  const auto handler = ShutdownHandler::create(runtime.executor());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(handler.running());
  EXPECT_EQ(lines(*logs_, "\nReceived SIGINT (Ctrl+C)"), 0u);
}

} // namespace
