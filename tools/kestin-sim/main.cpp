// kestin-sim: a software Kestin sensor on the network.
//
// Streams heartbeats and peaks of a simulated scene and serves the register
// interface until interrupted (or for --duration seconds), printing one
// status line a second.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/core.h>

#include "kestin_interface_contract/interface_messages.hpp"
#include "kestin_sim/simulator.hpp"
#include "logging_utils/logger.hpp"
#include "ostrel_support/display.hpp"
#include "ostrel_types/sensor_state.hpp"

namespace {

using kestin_interface_contract::SdlState;

// Collects the simulator configuration plus the frame settings (fps, field of view, centre,
// bandwidth, static line), which are kept apart because main passes them through
// SdlCommand::configure before they become the boot settings. An empty duration_s means the run
// ends only on a signal or when the simulator reports itself finished.
struct Options {
  kestin_sim::SimConfig config;
  float fps = 10.0f;
  float hfov_deg = 45.0f;
  float center_deg = 0.0f;
  float bandwidth_ghz = 6.0f;
  bool static_line = false;
  std::optional<double> duration_s;
  bool quiet = false;
};

// One command-line option. apply writes the parsed value into Options and returns false for a bad
// value, which main reports and turns into exit status 2. For a switch, apply receives an empty
// string.
struct Flag {
  std::string_view name;
  std::string_view argument; // empty: a switch
  std::string_view help;
  std::function<bool(Options &, std::string_view)> apply;
};

// Exit codes: 0 done, 1 the simulator could not run (a socket could not be
// set up), 2 the command line was wrong (unknown option, bad or out-of-range
// value, an address the simulator cannot stream to).
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Finite numbers only: "nan" and "inf" parse but no setting takes them.
bool parse_double(std::string_view text, double &out) {
  // The used check refuses trailing text: for "1.5x", stod consumes 3 of 4 characters, so the
  // result is false. stod throws when there are no digits or the value is out of range, and the
  // catch turns that into false. out is left untouched on any failure.
  try {
    std::size_t used = 0;
    const std::string s(text);
    const double value = std::stod(s, &used);
    if (used != s.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
  } catch (...) {
    return false;
  }
}

// A leading '-' is refused before stoull sees it, because stoull would wrap "-1" to the largest
// unsigned value. Base 0 also accepts hex and octal, so "0x10" gives 16 and "010" gives 8. A value
// above T's range is refused, for example "300" for a std::uint8_t.
template <class T>
bool parse_unsigned(std::string_view text, T &out) {
  try {
    std::size_t used = 0;
    const std::string s(text);
    if (s.empty() || s[0] == '-') return false;
    const unsigned long long value = std::stoull(s, &used, 0);
    if (used != s.size() || value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
    return true;
  } catch (...) {
    return false;
  }
}

// Only the states whose raw values lie in 4..8 can be named. The text must equal the name exactly,
// case included.
std::optional<SdlState> parse_state(std::string_view text) {
  for (int v = 4; v <= 8; ++v) {
    const auto state = static_cast<SdlState>(v);
    if (kestin_interface_contract::name(state) == text) return state;
  }
  return std::nullopt;
}

// A product by its variant name ("Kestin70"); identities no sensor reports
// (Unknown) are refused.
std::optional<std::uint8_t> parse_product(std::string_view text) {
  // Every raw byte from 1 to 255 is tried, so raw 0 can never be named. Raw values that
  // product_id_from_raw rejects are skipped, and the first raw value whose name matches is
  // returned.
  for (int raw = 1; raw <= 255; ++raw) {
    const auto product = ostrel_types::product_id_from_raw(static_cast<std::uint8_t>(raw));
    if (product && ostrel_types::name(*product) == text) return static_cast<std::uint8_t>(raw);
  }
  return std::nullopt;
}

// Both ends are allowed: 0 and 1 are accepted, while 1.01 or -0.1 are refused and leave out
// unchanged.
bool parse_probability(std::string_view text, double &out) {
  double p = 0;
  if (!parse_double(text, p) || p < 0 || p > 1) return false;
  out = p;
  return true;
}

// Builds an apply function for any double member of FaultConfig through a pointer to member, so
// that all the probability flags share one parser and one range check.
auto probability(double kestin_sim::FaultConfig::*member) {
  return [member](Options &o, std::string_view v) { return parse_probability(v, o.config.faults.*member); };
}

// The order here is the order --help prints. main looks options up by exact name and builds this
// list only once.
std::vector<Flag> flags() {
  using O = Options;
  return {
      {"--data-dest", "IP:PORT",
       "where the stream goes until a push-destination write says otherwise (127.0.0.1:5678)",
       [](O &o, std::string_view v) { return o.config.data_dest = v, true; }},
      {"--data-bind", "IP:PORT", "address the stream is sent from (0.0.0.0:0)",
       [](O &o, std::string_view v) { return o.config.data_bind = v, true; }},
      {"--register-bind", "IP:PORT", "register interface address (127.0.0.1:1234)",
       [](O &o, std::string_view v) { return o.config.register_bind = v, true; }},
      {"--multicast-interface", "IP", "outgoing interface for a multicast stream",
       [](O &o, std::string_view v) { return o.config.multicast_interface = v, true; }},
      {"--state", "STATE", "boot state: Standby, WarmUp, Idle, PointCloud, CoolDown (PointCloud)",
       [](O &o, std::string_view v) {
         // The comma expression assigns only when the name parsed and then yields true; an unknown
         // name returns false and leaves the boot state unchanged.
         auto state = parse_state(v);
         return state && (o.config.sensor.boot.state = *state, true);
       }},
      {"--fps", "FPS", "frame rate, 1-20 in steps of 0.5 (10)",
       [](O &o, std::string_view v) {
         // No range is checked here; fps, hfov, centre and bandwidth are only checked later by
         // SdlCommand::configure in main, whose failure exits with 2.
         double d = 0;
         return parse_double(v, d) && (o.fps = static_cast<float>(d), true);
       }},
      {"--hfov", "DEG", "horizontal field of view (45)",
       [](O &o, std::string_view v) {
         double d = 0;
         return parse_double(v, d) && (o.hfov_deg = static_cast<float>(d), true);
       }},
      {"--hfov-center", "DEG", "field-of-view centre, static line only (0)",
       [](O &o, std::string_view v) {
         double d = 0;
         return parse_double(v, d) && (o.center_deg = static_cast<float>(d), true);
       }},
      {"--bandwidth", "GHZ", "ramp bandwidth (6)",
       [](O &o, std::string_view v) {
         double d = 0;
         return parse_double(v, d) && (o.bandwidth_ghz = static_cast<float>(d), true);
       }},
      {"--static-line", "", "boot in the static-line mode (HFOV 0, 900 lines/s)",
       [](O &o, std::string_view) { return o.static_line = true; }},
      {"--scene", "NAME|FILE", "default, static, empty, or a JSON scene file (default)",
       [](O &o, std::string_view v) {
         // The loader's error is printed here because apply can only return a bool; main then
         // prints its own "invalid value" line as well.
         auto scene = kestin_sim::Scene::load(v);
         if (!scene) {
           fmt::print(stderr, "kestin-sim: {:#}\n", scene.error());
           return false;
         }
         o.config.scene = std::move(*scene);
         return true;
       }},
      {"--serial", "N", "serial number (1)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.sensor.identity.serial_number); }},
      {"--product", "NAME",
       "product identity in the heartbeat: Kestin70, KestinBenchtop, SoftwareSimulator, ... "
       "(SoftwareSimulator)",
       [](O &o, std::string_view v) {
         auto product = parse_product(v);
         return product && (o.config.sensor.identity.product_id = *product, true);
       }},
      {"--seed", "N", "random seed for noise and faults (1)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.seed); }},
      {"--strict-transitions", "", "refuse state changes outside the power sequence",
       [](O &o, std::string_view) {
         o.config.sensor.sdl.transitions = kestin_sim::SdlTransitionTable::strict();
         return true;
       }},
      {"--queued-heartbeats", "N", "heartbeats a command shows as queued before its outcome (1)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.sensor.sdl.queued_heartbeats); }},
      {"--drift-ppm", "PPM", "FPGA clock drift (0)",
       [](O &o, std::string_view v) { return parse_double(v, o.config.sensor.clock_drift_ppm); }},
      {"--clock-error-ms", "MS", "FPGA clock start relative to the host clock (0)",
       [](O &o, std::string_view v) {
         // Milliseconds become nanoseconds, so 1.5 gives 1500000. The cast drops any fraction
         // below one nanosecond.
         double ms = 0;
         return parse_double(v, ms) &&
                (o.config.sensor.clock_start_error_ns = static_cast<std::int64_t>(ms * 1e6), true);
       }},
      {"--clutter", "P", "chance of a false peak on a channel without a return (0)",
       [](O &o, std::string_view v) { return parse_probability(v, o.config.synth.clutter_probability); }},
      {"--loss", "P", "chance of losing any stream datagram (0)",
       [](O &o, std::string_view v) {
         // Sets both loss chances at once. Options are applied in command-line order, so a later
         // --peaks-loss or --heartbeat-loss overrides the matching half.
         double p = 0;
         return parse_probability(v, p) &&
                (o.config.faults.peaks_loss = o.config.faults.heartbeat_loss = p, true);
       }},
      {"--peaks-loss", "P", "chance of losing a peaks datagram (0)",
       probability(&kestin_sim::FaultConfig::peaks_loss)},
      {"--heartbeat-loss", "P", "chance of losing a heartbeat (0)",
       probability(&kestin_sim::FaultConfig::heartbeat_loss)},
      {"--lose-every-nth-heartbeat", "N", "lose every Nth heartbeat (0: never)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.faults.lose_every_nth_heartbeat); }},
      {"--duplicate", "P", "chance of a datagram arriving twice (0)",
       probability(&kestin_sim::FaultConfig::duplicate)},
      {"--reorder", "P", "chance of a datagram arriving late (0)",
       probability(&kestin_sim::FaultConfig::reorder)},
      {"--reorder-window", "N", "how many later datagrams a late one may follow (8)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.faults.reorder_window); }},
      {"--restart-every", "FRAMES", "restart the sensor (counters from zero) every N frames (0: never)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.faults.restart_every_frames); }},
      {"--burst-every", "FRAMES", "send every Nth frame as fast as possible (0: never)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.faults.burst_every_frames); }},
      {"--register-drop", "P", "chance a register response is not sent (0)",
       probability(&kestin_sim::FaultConfig::register_drop)},
      {"--register-delay", "MS", "delay of every register response (0)",
       [](O &o, std::string_view v) {
         // Parsed as unsigned, so a negative or fractional delay is refused.
         unsigned ms = 0;
         return parse_unsigned(v, ms) &&
                (o.config.faults.register_delay = std::chrono::milliseconds(ms), true);
       }},
      {"--sdl-reject", "CODE", "refuse SDL commands with this msg_status code (4-8, 14, 15)",
       [](O &o, std::string_view v) {
         // Parsing into a std::uint8_t refuses anything above 255; the codes listed in the help
         // text are not checked here.
         std::uint8_t code = 0;
         return parse_unsigned(v, code) && (o.config.faults.sdl_reject_code = code, true);
       }},
      {"--sdl-reject-count", "N", "refuse only this many SDL commands (0: all)",
       [](O &o, std::string_view v) { return parse_unsigned(v, o.config.faults.sdl_reject_count); }},
      {"--duration", "SECONDS", "run this long (default: until interrupted)",
       [](O &o, std::string_view v) {
         // Zero and negative durations are refused, so an armed deadline always lies after the
         // start.
         double s = 0;
         return parse_double(v, s) && s > 0 && (o.duration_s = s, true);
       }},
      {"--frames", "N", "stop after streaming N frames",
       [](O &o, std::string_view v) {
         // For "0" the value is written before the check fails, but main then exits, so that value
         // is never used.
         return parse_unsigned(v, o.config.max_frames) && o.config.max_frames > 0;
       }},
      {"--max-rate", "", "send as fast as possible instead of in real time",
       [](O &o, std::string_view) { return o.config.pacing.mode = kestin_sim::PacingMode::MaxRate, true; }},
      {"--speed", "X", "real-time pacing at X times the sensor's rate (1)",
       [](O &o, std::string_view v) { return parse_double(v, o.config.pacing.speed); }},
      {"--quiet", "", "no status lines, no summary, log warnings and errors only (unless OSTREL_LOG is set)",
       [](O &o, std::string_view) { return o.quiet = true; }},
  };
}

// --help is not one of the Flag entries, because main handles it before any lookup, so it is
// listed here by hand.
void print_help(const std::vector<Flag> &all) {
  fmt::print("Usage: kestin-sim [OPTIONS]\n\n"
             "A software Kestin sensor: streams heartbeats and peaks of a simulated scene\n"
             "and serves the register interface. Stops on Ctrl-C or SIGTERM.\n\nOptions:\n");
  for (const Flag &flag : all) {
    const std::string left =
        flag.argument.empty() ? std::string(flag.name) : fmt::format("{} {}", flag.name, flag.argument);
    fmt::print("  {:<32} {}\n", left, flag.help);
  }
  fmt::print("  {:<32} {}\n", "--help", "this text");
  fmt::print("\nExit status: 0 done, 1 the simulator could not run (e.g. a socket could not be set up),\n"
             "2 the command line is wrong (unknown option, bad or out-of-range value, unusable address).\n");
}

// Takes one snapshot each of the counters and the status, so the figures on a line come from two
// reads that may differ slightly.
std::string status_line(const kestin_sim::Simulator &sim, double seconds) {
  const auto c = sim.counters();
  const auto s = sim.status();
  return fmt::format("[{:6.1f}s] frames={} datagrams={} ({:.0f}/s, load {:.0f}%) state={} msg_status={} "
                     "frame_count={} dest={}:{} registers={} sdl={} malformed={}",
                     seconds, c.frames, c.sent.datagrams, c.datagram_rate(), 100.0 * c.stream_load(),
                     s.applied.state, s.msg_status, s.frame_count, s.destination.address().to_string(),
                     s.destination.port(), c.register_requests, c.sdl_commands, c.malformed_requests);
}

} // namespace

int main(int argc, char **argv) {
  const auto all = flags();
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help(all);
      return 0;
    }
    // "--fps=12" is split at the first '=' into the name and the value; without an '=', the whole
    // argument is the name.
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const auto flag = std::find_if(all.begin(), all.end(), [&](const Flag &f) { return f.name == name; });
    if (flag == all.end()) {
      fmt::print(stderr, "kestin-sim: unknown option {} (see --help)\n", arg);
      return kExitUsage;
    }
    // With no inline value, the next argument is taken as the value, even one that starts with
    // "--". An option that needs a value but comes last exits with 2.
    if (!flag->argument.empty() && !value) {
      if (i + 1 >= argc) {
        fmt::print(stderr, "kestin-sim: {} needs a value {}\n", name, flag->argument);
        return kExitUsage;
      }
      value = argv[++i];
    }
    if (!flag->apply(options, value.value_or(""))) {
      fmt::print(stderr, "kestin-sim: invalid value for {}: {}\n", name, value.value_or(""));
      return kExitUsage;
    }
  }

  // The boot configuration goes through the same quantisation a command does.
  kestin_interface_contract::SdlCommand command;
  // The command is configured with Idle and a fixed ramp length only to validate and quantise the
  // frame settings; static-line mode forces the field of view to 0 whatever --hfov said.
  auto configured = command.configure(SdlState::Idle, kestin_interface_contract::SdlRampLength::V16_384us,
                                      options.fps, options.static_line ? 0.0f : options.hfov_deg,
                                      options.center_deg, options.bandwidth_ghz);
  if (!configured) {
    fmt::print(stderr, "kestin-sim: {}\n", configured.error());
    return kExitUsage;
  }
  // from_command replaces all the boot settings, state included, so the state chosen with --state
  // is saved here and put back afterwards.
  const SdlState boot_state = options.config.sensor.boot.state;
  options.config.sensor.boot = kestin_sim::SdlSettings::from_command(command);
  options.config.sensor.boot.state = boot_state;
  options.config.truth_frames = 0; // nobody asks for ground truth out here

  // An explicit OSTREL_LOG still wins over --quiet.
  if (options.quiet) ::setenv(logging_utils::kFilterVariable, "warn", 0);
  // This has to come after the setenv above so that the logger picks up the "warn" filter set by
  // --quiet.
  logging_utils::ostrel_log_init();
  auto sim = kestin_sim::Simulator::start(options.config);
  if (!sim) {
    fmt::print(stderr, "kestin-sim: {:#}\n", sim.error());
    // An InvalidInput error, such as an address the simulator cannot stream to, counts as a usage
    // error (2); anything else means the simulator could not run (1).
    return sim.error().kind() == ostrel_support::ErrorKind::InvalidInput ? kExitUsage : kExitFailed;
  }

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A non-zero error code means the wait was cancelled, which must not stop the loop. io.stop
  // makes io.run below return.
  signals.async_wait([&](std::error_code ec, int) {
    if (!ec) io.stop();
  });
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer deadline(io);
  if (options.duration_s) {
    // The double seconds are converted to the clock's own duration, so a fractional value such as
    // 2.5 keeps its fraction.
    deadline.expires_at(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(*options.duration_s)));
    deadline.async_wait([&](std::error_code ec) {
      if (!ec) io.stop();
    });
  }
  asio::steady_timer tick(io);
  // The handler captures itself by reference so that it can rearm itself. The next expiry is
  // counted from the previous expiry rather than from now, so the ticks fall at 1 s, 2 s, 3 s and
  // so on without drift.
  std::function<void(std::error_code)> on_tick = [&](std::error_code ec) {
    if (ec) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!options.quiet) {
      fmt::print("{}\n", status_line(**sim, elapsed));
      std::fflush(stdout);
    }
    // The end of the run is noticed only on a tick, so the loop stops up to a second after the
    // simulator reports that it has finished.
    if ((*sim)->status().finished) {
      io.stop();
      return;
    }
    tick.expires_at(tick.expiry() + std::chrono::seconds(1));
    tick.async_wait(on_tick);
  };
  tick.expires_at(started + std::chrono::seconds(1));
  tick.async_wait(on_tick);
  // Blocks until a signal, the deadline or a finished simulator calls io.stop; the simulator
  // streams on its own threads in the meantime.
  io.run();

  (*sim)->stop();
  // In quiet mode the final summary is skipped, just as the status lines were.
  if (options.quiet) return 0;
  const auto c = (*sim)->counters();
  fmt::print(
      "kestin-sim: {} frames, {} datagrams ({:.0f}/s, {:.0f} ramps/s), stream thread load {:.1f}% of a core, "
      "{} register requests\n",
      c.frames, c.sent.datagrams, c.datagram_rate(), c.ramp_rate(), 100.0 * c.stream_load(),
      c.register_requests);
  return 0;
}
