// The kestin-sim program as a user runs it: a command line it cannot honour
// ends with a clear message and the documented exit code, never a crash or
// a silent run that streams nothing.
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestin_sim/simulator.hpp"
#include "kestin_sim/tests/sim_test_support.hpp"

namespace {

struct ToolRun {
  int exit_code = -1; // -1: ended by a signal
  std::string output; // standard output and error together
};

ToolRun run_sim(const std::string &arguments) {
  // One file per run: the cases of this suite run as parallel processes.
  static int runs = 0;
  const std::string log =
      fmt::format("{}kestin_sim_tool_test.{}.{}.out", ::testing::TempDir(), ::getpid(), ++runs);
  const std::string command = fmt::format("'{}' {} >'{}' 2>&1", KESTIN_SIM_BINARY, arguments, log);
  const int status = std::system(command.c_str());
  ToolRun run;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  std::remove(log.c_str());
  return run;
}

struct BadCommandLine {
  const char *name;
  std::string arguments;
  int exit_code;
  std::string message;
};

TEST(KestinSimTool, CommandLinesThatCannotWorkEndWithTheReasonAndTheirExitCode) {
  // Holds a port so that a second simulator cannot have it.
  kestin_sim::test::LoopbackSocket taken;
  ASSERT_TRUE(taken.bound());
  const std::string quick = "--register-bind 127.0.0.1:0 --duration 0.5";
  const BadCommandLine cases[] = {
      {"destination without port", quick + " --data-dest localhost", 2,
       "kestin-sim: data destination localhost: invalid socket address syntax"},
      {"IPv6 destination", quick + " --data-dest [::1]:5678", 2,
       "kestin-sim: data destination [::1]:5678: the sensor streams to IPv4 addresses only"},
      {"destination port 0", quick + " --data-dest 127.0.0.1:0", 2,
       "kestin-sim: data destination 127.0.0.1:0: port 0 cannot be streamed to"},
      {"bad stream bind", quick + " --data-bind nowhere", 2, "kestin-sim: data bind address: "},
      {"bad multicast interface", quick + " --multicast-interface eth0", 2,
       "kestin-sim: invalid multicast interface eth0"},
      {"drift not a number", quick + " --drift-ppm nan", 2, "kestin-sim: invalid value for --drift-ppm: nan"},
      {"loss out of range", quick + " --loss 2", 2, "kestin-sim: invalid value for --loss: 2"},
      {"speed out of range", quick + " --speed 0", 2, "kestin-sim: pacing speed must be in (0, 1000], got 0"},
      {"unknown option", "--bogus", 2, "kestin-sim: unknown option --bogus"},
      {"register port in use", fmt::format("--register-bind {} --duration 0.5", taken.address()), 1,
       fmt::format("kestin-sim: cannot bind the register socket {}: Address already in use",
                   taken.address())},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_sim(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

TEST(KestinSimTool, QuietPrintsNothingAndHelpNamesTheExitCodes) {
  kestin_sim::test::LoopbackSocket sink;
  ASSERT_TRUE(sink.bound());
  const ToolRun quiet =
      run_sim(fmt::format("--register-bind 127.0.0.1:0 --data-dest {} --frames 1 --quiet", sink.address()));
  EXPECT_EQ(quiet.exit_code, 0) << quiet.output;
  EXPECT_EQ(quiet.output, "");

  const ToolRun help = run_sim("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Exit status: 0 done, 1 the simulator could not run"), std::string::npos)
      << help.output;
}

// The in-process simulator fails the same way: the error comes back and
// nothing is left running (this used to crash in the destructor).
TEST(SimulatorStart, AFailedStartReturnsTheErrorAndCleansUp) {
  kestin_sim::test::LoopbackSocket taken;
  ASSERT_TRUE(taken.bound());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"register_bind", "cannot bind the register socket " + taken.address()},
      {"data_bind", "cannot bind the stream socket " + taken.address()},
  };
  for (const auto &[field, message] : cases) {
    SCOPED_TRACE(field);
    kestin_sim::SimConfig config;
    config.register_bind = "127.0.0.1:0";
    config.data_dest = "127.0.0.1:9";
    (field == "register_bind" ? config.register_bind : config.data_bind) = taken.address();
    auto sim = kestin_sim::Simulator::start(config);
    ASSERT_FALSE(sim);
    EXPECT_NE(sim.error().chain().find(message), std::string::npos) << sim.error().chain();
  }
}

} // namespace
