#pragma once
// The data receiver: reads the sensor's stream, checks the per-kind
// sequence numbers, counts what went missing, and hands decoded messages to
// the points pipeline in batches.
//
// The receive loop never waits for the pipeline: a batch the queue cannot
// take is dropped whole and counted as backpressure.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kestin_interface_contract/interface_messages.hpp"
#include "ostrel_runtime/bounded_queue.hpp"
#include "ostrel_runtime/task.hpp"
#include "ostrel_support/error.hpp"
#include "ostrel_types/sensor_state.hpp"
#include "udp_base/config.hpp"

namespace kestin_receiver {

// The stream's default socket: the sensor's multicast group, joined on the
// host's usual sensor-network address.
[[nodiscard]] udp_base::MulticastReceiverConfig default_stream_socket();

struct ReceiverConfig {
  udp_base::MulticastReceiverConfig multicast = default_stream_socket();
  std::size_t batch_size = 32;         // messages per batch
  std::size_t recv_buffer_size = 4096; // bytes one datagram is received into
  // Batches the queue to the pipeline holds. 256 batches of 32 ramps are
  // about 130 ms of stream (1.3 MB when full): room for the pipeline to wait
  // for a core on a busy host without the receiver dropping data. Ten, the
  // figure this started from, held 5 ms and lost batches whenever the host
  // was briefly busy.
  std::size_t channel_capacity = 256;
  bool use_msg_timestamp = true; // false: stamp messages with the host receive time

  [[nodiscard]] ostrel_support::Status validate() const;
};

// JSON form (key "receiver" of the client configuration): every key
// optional, unknown and repeated keys rejected.
ostrel_support::Status read_json(const nlohmann::ordered_json &value, ReceiverConfig &out,
                                 std::string_view path);
std::string debug_text(const ReceiverConfig &config);

// One decoded message: a ramp, or the raw state snapshot of a heartbeat.
using ReceiverMessage = std::variant<kestin_interface_contract::PeaksMessage, ostrel_types::SensorStateRawV1>;
using Batch = std::vector<ReceiverMessage>;
using BatchQueue = ostrel_runtime::BoundedQueue<Batch>;

struct KestinReceiverDropsReport {
  std::uint64_t dsp_received = 0;
  std::uint64_t dsp_dropped = 0;
  std::uint64_t dsp_duplicates = 0;
  std::uint64_t backpressure_dropped = 0;
  std::uint64_t heartbeat_received = 0;
  std::uint64_t heartbeat_dropped = 0;
  std::uint64_t heartbeat_duplicates = 0;
  float dsp_drop_rate = 0;       // dropped / (received + dropped)
  float heartbeat_drop_rate = 0; // dropped / (received + dropped)
  // Datagrams the kernel discarded because the socket's receive buffer was
  // full: loss in the host, not in the network.
  std::uint64_t kernel_dropped = 0;
  // Datagrams that arrived but were not a stream message: too short, an
  // unknown opcode, a payload of the wrong size, a failed checksum.
  std::uint64_t undecodable_dropped = 0;
  // Datagrams longer than `recv_buffer_size`, which no stream message is.
  std::uint64_t truncated_dropped = 0;

  void log_summary() const;
};

// Counters shared by the receive task (writer) and the owner (reader).
struct ReceiverCounters {
  std::atomic<std::uint64_t> dsp_received{0};
  std::atomic<std::uint64_t> dsp_dropped{0};
  std::atomic<std::uint64_t> dsp_duplicates{0};
  std::atomic<std::uint64_t> heartbeat_received{0};
  std::atomic<std::uint64_t> heartbeat_dropped{0};
  std::atomic<std::uint64_t> heartbeat_duplicates{0};
  std::atomic<std::uint64_t> backpressure_dropped{0};
  std::atomic<std::uint64_t> kernel_dropped{0};
  std::atomic<std::uint64_t> undecodable_dropped{0};
  std::atomic<std::uint64_t> truncated_dropped{0};
};

class KestinReceiver {
public:
  // Validates the configuration. `eval_mode` changes nothing the receiver
  // reports or forwards.
  [[nodiscard]] static ostrel_support::Result<KestinReceiver> create(ReceiverConfig config,
                                                                     bool eval_mode = false);

  KestinReceiver(KestinReceiver &&) noexcept = default;
  KestinReceiver &operator=(KestinReceiver &&) noexcept = default;
  // Logs "KestinReceiver shutting down" and the drops summary, then aborts
  // the task. (A moved-from receiver says nothing.)
  ~KestinReceiver();

  // Opens the socket, moves it onto `executor` and starts the receive task,
  // which offers batches to `queue` and closes its sending side when it
  // ends. A socket error is returned and no task runs. Starting again
  // replaces (and detaches) an earlier task.
  [[nodiscard]] ostrel_support::Status start_receiver_task(const asio::any_io_executor &executor,
                                                           std::shared_ptr<BatchQueue> queue);

  [[nodiscard]] KestinReceiverDropsReport generate_drops_report() const;
  [[nodiscard]] const ReceiverConfig &config() const { return config_; }
  // The bound address of the running socket (port 0 binds read back here).
  [[nodiscard]] std::optional<udp_base::Endpoint> local_endpoint() const { return local_endpoint_; }
  [[nodiscard]] const ostrel_runtime::Task &task() const { return task_; }

private:
  explicit KestinReceiver(ReceiverConfig config) : config_(std::move(config)) {}

  ReceiverConfig config_;
  std::shared_ptr<ReceiverCounters> counters_ = std::make_shared<ReceiverCounters>();
  std::optional<udp_base::Endpoint> local_endpoint_;
  ostrel_runtime::Task task_;
};

// Gaps in a counter that runs 0..=max and wraps: none for a repeat, else
// the number of values skipped (max -> 0 skips none).
[[nodiscard]] ostrel_support::Result<std::optional<std::uint16_t>>
count_drops_with_max(std::uint16_t previous, std::uint16_t current, std::uint16_t max);

} // namespace kestin_receiver
