/*
 * Exercises the record layout and the process-wide logger installed by ostrel_log_init. Layout
 * tests call format_record directly with a fixed timestamp. Installation tests run each scenario
 * in a forked child through stderr_of_child, set the filter and style variables there, and inspect
 * what the child wrote to standard error. No test installs a logger in the test process itself.
 */
#include "logging_utils/logger.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ostrel.h"

namespace logging_utils {
namespace {

using namespace std::chrono_literals;

// 2026-01-05T09:30:12Z
const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1767605412)};

// Level names are padded to five characters, and fractions of a second are dropped, so 999 ms
// still prints the same second. Each extra message line is indented by four spaces, and colouring
// wraps only the level name.
TEST(FormatRecord, MatchesTheLineLayout) {
  EXPECT_EQ(
      format_record({Level::Info, "kestin_client::kestin_client", "KestinClient started"}, kTime, false),
      "[2026-01-05T09:30:12Z INFO  kestin_client::kestin_client] KestinClient started\n");
  EXPECT_EQ(format_record({Level::Error, "t", "x"}, kTime + 999ms, false),
            "[2026-01-05T09:30:12Z ERROR t] x\n");
  EXPECT_EQ(format_record({Level::Warn, "a::b", "first\nsecond\nthird"}, kTime, false),
            "[2026-01-05T09:30:12Z WARN  a::b] first\n    second\n    third\n");
  EXPECT_EQ(format_record({Level::Debug, "t", "m"}, kTime, true),
            "[2026-01-05T09:30:12Z \x1b[34mDEBUG\x1b[0m t] m\n");
}

// Runs `body` in a child process with the given environment and returns
// what it wrote to standard error. The logger is process-wide and installed
// once, so every scenario gets a fresh process.
template <class Body>
std::string stderr_of_child(const char *filter, const char *style, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  // The child points standard error at the pipe and sets the environment before body runs, so
  // ostrel_log_init sees both.
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    if (filter != nullptr)
      ::setenv(kFilterVariable, filter, 1);
    else
      ::unsetenv(kFilterVariable);
    if (style != nullptr)
      ::setenv(kStyleVariable, style, 1);
    else
      ::unsetenv(kStyleVariable);
    // _exit skips static destructors and atexit handlers in the child, so the child never returns
    // into the test runner.
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closes its write end first; otherwise read would never see end of file. It reads
  // until 0 and then reaps the child; the exit status is not examined.
  std::string out;
  std::array<char, 4096> buf{};
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf.data(), buf.size())) > 0)
    out.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Each message holds its level initial and target number: target 1 gets all five levels, target 2
// gets Warn, Info and Debug.
void log_one_of_each() {
  OSTREL_ERROR("kestin_client::kestin_client", "e{}", 1);
  OSTREL_WARN("kestin_client::kestin_client", "w{}", 1);
  OSTREL_INFO("kestin_client::kestin_client", "i{}", 1);
  OSTREL_DEBUG("kestin_client::kestin_client", "d{}", 1);
  OSTREL_TRACE("kestin_client::kestin_client", "t{}", 1);
  OSTREL_WARN("udp_base::udp_receiver", "w{}", 2);
  OSTREL_INFO("udp_base::udp_receiver", "i{}", 2);
  OSTREL_DEBUG("udp_base::udp_receiver", "d{}", 2);
}

// Looks for the end of a header plus the message, e.g. "INFO  t] after\n", so the padded level
// name and the target are checked too.
bool has(const std::string &out, const char *level_and_target, const char *message) {
  return out.find(std::string(level_and_target) + "] " + message + "\n") != std::string::npos;
}

TEST(OstrelLogInit, EnvironmentSelectsWhatIsWritten) {
  struct Case {
    const char *filter;
    std::vector<const char *> shown;
    std::vector<const char *> hidden;
  };
  // Rows give the filter variable and which messages must and must not appear. In the last row the
  // pattern accepts every message here, so d1 is hidden by the Info level alone.
  const Case cases[] = {
      {nullptr, {"e1", "w1", "i1", "w2", "i2"}, {"d1", "t1", "d2"}},
      {"kestin_client=debug", {"e1", "w1", "i1", "d1", "i2"}, {"t1", "d2"}},
      {"warn,kestin_client=trace", {"e1", "w1", "i1", "d1", "t1", "w2"}, {"i2", "d2"}},
      {"off", {}, {"e1", "w1", "i1", "d1", "t1", "w2", "i2", "d2"}},
      {"info/[12]$", {"e1", "i2"}, {"d1"}},
  };
  for (const auto &c : cases) {
    const std::string out = stderr_of_child(c.filter, "never", [] {
      // Exit code 3 makes the child write nothing, so every shown-message check fails if
      // installation is refused.
      if (!ostrel_log_init()) ::_exit(3);
      log_one_of_each();
    });
    const std::string label = c.filter ? c.filter : "<unset>";
    // Searching for "] message\n" ties each message to the end of a header line.
    for (const char *m : c.shown)
      EXPECT_NE(out.find(std::string("] ") + m + "\n"), std::string::npos) << label << m;
    for (const char *m : c.hidden)
      EXPECT_EQ(out.find(std::string("] ") + m + "\n"), std::string::npos) << label << m;
  }
  const std::string out = stderr_of_child(nullptr, "never", [] {
    (void)ostrel_log_init();
    log_one_of_each();
  });
  EXPECT_TRUE(has(out, "INFO  kestin_client::kestin_client", "i1")) << out;
  EXPECT_TRUE(has(out, "WARN  udp_base::udp_receiver", "w2")) << out;
}

TEST(OstrelLogInit, BadDirectivesAreReportedAndTheRestApply) {
  const std::string out = stderr_of_child("x=loud,debug", "never", [] {
    (void)ostrel_log_init();
    OSTREL_DEBUG("x::y", "still here");
  });
  EXPECT_NE(out.find("warning: invalid logging spec 'x=loud', ignoring it\n"), std::string::npos) << out;
  EXPECT_TRUE(has(out, "DEBUG x::y", "still here")) << out;
}

TEST(OstrelLogInit, SecondInstallationIsRefusedAndLoggingGoesOn) {
  const std::string out = stderr_of_child(nullptr, "never", [] {
    // Exit codes 3 and 4 stop the child before it logs, so a wrong return value shows up as
    // missing output.
    if (!ostrel_log_init()) ::_exit(3);
    if (ostrel_log_init()) ::_exit(4);
    ostrel_log_init_c(); // must neither replace the logger nor end the process
    OSTREL_INFO("t", "after");
    ::fprintf(stderr, "survived\n");
  });
  EXPECT_TRUE(has(out, "INFO  t", "after")) << out;
  EXPECT_NE(out.find("survived\n"), std::string::npos) << out;
}

TEST(OstrelLogInit, ConcurrentFirstCallsInstallExactlyOnce) {
  const std::string out = stderr_of_child(nullptr, "never", [] {
    std::array<std::thread, 8> threads;
    std::atomic<int> installed{0};
    // Eight threads race on the first call. The shared counter sums the true results and must end
    // at exactly one.
    for (auto &t : threads) t = std::thread([&] { installed += ostrel_log_init() ? 1 : 0; });
    for (auto &t : threads) t.join();
    ::fprintf(stderr, "installed=%d\n", installed.load());
  });
  EXPECT_NE(out.find("installed=1\n"), std::string::npos) << out;
}

TEST(OstrelLogInit, StyleAlwaysColoursLevelNames) {
  const std::string out = stderr_of_child(nullptr, "always", [] {
    (void)ostrel_log_init();
    OSTREL_WARN("t", "m");
  });
  // With style "always" the padded level name sits inside the colour codes, and the reset comes
  // before the space that precedes the target.
  EXPECT_NE(out.find("\x1b[33mWARN \x1b[0m t] m\n"), std::string::npos) << out;
}

TEST(Facade, NothingIsFormattedBeforeALoggerIsInstalled) {
  // Without a logger the maximum level is off: arguments are not evaluated.
  int evaluated = 0;
  // count() sits in the argument list, so formatting would raise evaluated to 1. This test relies
  // on this process never having installed a logger.
  auto count = [&] { return ++evaluated; };
  OSTREL_ERROR("t", "{}", count());
  EXPECT_EQ(evaluated, 0);
}

} // namespace
} // namespace logging_utils
