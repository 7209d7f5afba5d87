/*
 * ostrel.h - the C interface of the Ostrel host SDK for Kestin FMCW LiDAR
 * sensors (libostrel.so).
 *
 * Conventions shared by every function below:
 *  - Every pointer argument may be NULL; a function answers NULL, false, 0,
 *    -1 or its documented failure value instead of crashing.
 *  - Objects handed out are opaque heap objects, released by the matching
 *    free function (which accepts NULL).
 *  - Text results are written into caller buffers: at most len - 1 bytes and
 *    a terminating NUL; the full text length is returned so that truncation
 *    can be detected and the call repeated with a larger buffer.
 *  - Texts passed in are NUL-terminated UTF-8.
 *
 * This header is C99 and compiles as C++ as well.
 */
#ifndef OSTREL_H
#define OSTREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_EXPORT __attribute__((visibility("default")))
#else
#define OSTREL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Versions                                                                  */
/* ------------------------------------------------------------------------ */

/* The library's version text ("1.0.1"). Returns the full length. */
OSTREL_EXPORT size_t ostrel_api_version_string(char *buf, size_t len);

/* The version of the sensor interface contract the library speaks ("1.5.6").
 * Returns the full length. */
OSTREL_EXPORT size_t ostrel_interface_contract_version_string(char *buf, size_t len);

/* ------------------------------------------------------------------------ */
/* Points, sensor state and frames                                           */
/* ------------------------------------------------------------------------ */

/* One measured return, 36 bytes; the same record as in log files. A point is
 * valid exactly when drop_reason is 1. Otherwise drop_reason names what
 * dropped it:
 *   11-16  the peak of a ramp (none, zero noise, near DC, frequency
 *          conversion, interpolation, below the SNR pre-threshold)
 *   21-24  the two ramps do not belong together (types, counts, elevation
 *          group, mirror position)
 *   31     combiner: the anchor peak has too few inliers
 *   32     combiner: no partner candidate survived
 *   33     combiner: the Doppler borrowed from a neighbouring pair disagrees
 *          with the anchor's neighbourhood (only with
 *          kestin_config_set_peak_combine_doppler_consensus on)
 *   41-45  range zero or negative, scan direction, azimuth or reflectance,
 *          bandwidth
 *   51-52  spatial filter: isolated, too little support
 *   71     the lead ramps of a static line
 *   81-84  outside the range, Doppler, azimuth or elevation bounds */
typedef struct PointDataV1 {
  float range_m;                /* metres from the lidar datum */
  float azimuth_rad;            /* 0 at boresight, positive to the left */
  float elevation_rad;          /* 0 at boresight, positive up */
  float doppler_mps;            /* positive moving away from the sensor */
  float snr;                    /* linear SNR of the combined chirp pair */
  float calibrated_reflectance; /* dB */
  uint32_t timestamp_nanosecs;  /* since frame start */
  uint16_t azimuth_idx;         /* scan-grid column; (0, 0) is top-left */
  uint16_t elevation_idx;       /* scan-grid row */
  uint8_t drop_reason;          /* 1 = valid, other values name the stage that dropped it */
  uint8_t combine_method;       /* 0 = unknown */
  uint16_t user_data;           /* two user-owned bytes, little-endian */
} PointDataV1;

/* SDL configuration confirmed by the sensor, in physical units. */
typedef struct SdlDeviceState {
  uint8_t device_state; /* SdlState code: 7 = PointCloud */
  uint8_t sdl_status;   /* SdlStatus code: 3 = Applied */
  float frame_rate_fps; /* 900 for the static line */
  float hfov_deg;
  float hfov_center_deg;
  float ramp_bandwidth_ghz;
  uint8_t ramp_length; /* SdlRampLength code: 1 = 8.192 us, 2 = 16.384 us */
} SdlDeviceState;

/* Sensor health in physical units. */
typedef struct HealthState {
  uint64_t error_word;
  uint32_t hardware_health;
  uint8_t power_health;
  float lumis_board_temp_c;
  float dorvan_board_temp_c;
  float pic_temp_c;
  float soa_temp_c;
  float adc_temp_c;
  float fpga_temp_c;
  float ll_fom;
  float ll_fom_smoothed;
  uint16_t lo_power_mon;
} HealthState;

/* Frame and ramp counters. */
typedef struct CounterState {
  uint64_t total_frame_count;
  uint64_t total_ramp_count;
  uint32_t total_drops_count;
  bool any_drops_sticky; /* any drops since sensor boot */
  uint32_t mcu_cycles_counter;
} CounterState;

/* Device identity and firmware versions. */
typedef struct DeviceInfo {
  uint32_t serial_number;
  uint8_t product_id; /* ProductId: 0 Unknown, 1 Tovin, 2 Pelloran, 3 KestinBenchtop, 4 Kestin70,
                         250-254 simulators */
  uint8_t fpga_version_major;
  uint8_t fpga_version_minor;
  uint8_t fpga_version_patch;
  uint8_t mcu_version_major;
  uint8_t mcu_version_minor;
  uint8_t mcu_version_patch;
} DeviceInfo;

/* Calibration data in physical units. */
typedef struct CalibrationState {
  int16_t encoder_azimuth_offset;
  float doppler_calibration_mirror_bias;
  float doppler_calibration_mirror_offset;
  float chirp_bandwidth_hz;
  float datum_delta_x_m;
  float datum_delta_y_m;
  float datum_delta_z_m;
  float encoder_eccentricity_coeffs[6]; /* constant term first */
  float reflectance_poly_coeffs[4];
  float reflectance_channel_scales[7]; /* channels 1..7 relative to channel 0 */
} CalibrationState;

/* DSP header fields of the frame start. */
typedef struct DspHeaderState {
  int64_t timestamp_seconds;
  int32_t timestamp_nanoseconds;
  uint8_t frame_start_toggle; /* 0 = CW, 1 = CCW */
} DspHeaderState;

/* The sensor's state in physical units, as one heartbeat reported it. */
typedef struct SensorState {
  SdlDeviceState sdl;
  HealthState health;
  CounterState counters;
  DeviceInfo device;
  CalibrationState calibration;
  DspHeaderState dsp_header;
  uint32_t peaks_per_frame; /* peak records one frame of this configuration carries */
  uint64_t last_heartbeat_frame;
} SensorState;

/* Host-to-sensor clock agreement. */
typedef struct TimeSyncState {
  uint8_t quality;   /* SyncQuality: 0 Unsynced, 1 Poor, 2 Fair, 3 Good, 4 Excellent */
  bool valid;        /* the latest measurement is fresh */
  int64_t offset_ns; /* host - FPGA; > 0 means the FPGA clock is behind */
  int64_t round_trip_ns;
  int64_t jitter_ns;
  uint32_t sample_count;
  uint64_t age_ms; /* UINT64_MAX when never measured */
} TimeSyncState;

/* An SDL command in physical units. */
typedef struct KestinSdlCommandC {
  uint8_t req_state; /* SdlState code; a host may request 4..8 */
  float hfov_deg;
  float hfov_center_deg;
  float frame_rate_fps;
  float ramp_bandwidth_ghz;
  uint8_t ramp_length; /* filled on output only */
} KestinSdlCommandC;

/* What the host knew when it published a frame. */
typedef struct OstrelHostStateC {
  int16_t state_age_frames; /* frames the sensor state lags the frame */
  uint16_t dropped_ramps;   /* ramps lost within this frame */
  bool sync_valid;
  int64_t sync_offset_ns;
  uint32_t sync_jitter_ns;
  uint32_t sync_round_trip_ns;
} OstrelHostStateC;

/* A frame's metadata, 200 bytes; its points travel in a separate array of
 * n_points PointDataV1 records. sensor_state and host_state are the packed
 * raw images (154 and 21 bytes). */
typedef struct OstrelFrameMeta {
  uint8_t sensor_state[154];
  uint8_t host_state[21];
  uint8_t state_kind; /* 1 state-carrying, 2 stateless, 0 none */
  int64_t timestamp_seconds;
  uint32_t timestamp_nanoseconds;
  uint32_t frame_index;
  uint64_t n_points;
} OstrelFrameMeta;

/* The device id of the record's product and serial ("KST-70-005", "SIM-SW",
 * "Unknown"). Returns the full length; 0 for a NULL meta. */
OSTREL_EXPORT size_t ostrel_frame_device_id(const OstrelFrameMeta *meta, char *buf, size_t len);

/* The record's sensor state in physical units (from the default snapshot
 * for a NULL meta). */
OSTREL_EXPORT SensorState ostrel_frame_sensor_state(const OstrelFrameMeta *meta);

/* The record's host state; all zero for a NULL meta. */
OSTREL_EXPORT OstrelHostStateC ostrel_frame_host_state(const OstrelFrameMeta *meta);

/* Makes the record's SDL readback say the sensor applied this command
 * (16.384 us ramps). The values go through the command's range checks.
 * False, leaving the record unchanged, for a NULL meta, req_state above 15,
 * a record that does not carry state, or values that fail validation. */
OSTREL_EXPORT bool ostrel_frame_meta_with_sdl(OstrelFrameMeta *meta, uint8_t req_state, float frame_rate_fps,
                                              float hfov_deg, float hfov_center_deg,
                                              float ramp_bandwidth_ghz);

/* Fills `out` with a stateless record (points that arrived without sensor
 * state). Negative seconds become 0; nanoseconds clamp to 999999999. False
 * for a NULL out or a source that is not a ProductId value. */
OSTREL_EXPORT bool ostrel_stateless_frame_meta(uint8_t source, uint32_t serial_number,
                                               int64_t timestamp_seconds, uint32_t timestamp_nanoseconds,
                                               uint32_t frame_index, OstrelFrameMeta *out);

/* Fills `out` with a synthetic, state-carrying record with n_points 0.
 * False for a NULL out, a source that is not Unknown or a simulator (250-254),
 * negative seconds or nanoseconds of 1e9 or more. */
OSTREL_EXPORT bool ostrel_synthetic_frame_meta(uint8_t source, int64_t timestamp_seconds,
                                               uint32_t timestamp_nanoseconds, uint32_t frame_index,
                                               OstrelFrameMeta *out);

/* Writes x, y, z (forward, left, up; metres) of `count` points into
 * `xyz_out` (count * 3 floats). False when either pointer is NULL. */
OSTREL_EXPORT bool ostrel_points_xyz(const PointDataV1 *points, size_t count, float *xyz_out);

/* Replaces range and angles of `count` points from x, y, z triples; other
 * fields stay. A triple at the origin or with a non-finite value stores
 * range 0 and angles 0. False when either pointer is NULL. */
OSTREL_EXPORT bool ostrel_points_set_xyz(PointDataV1 *points, size_t count, const float *xyz);

/* Whether laser linearization is still settling after a configuration
 * change (wait for false before trusting measurements). False for NULL. */
OSTREL_EXPORT bool ostrel_sensor_state_is_linearization_settling(const SensorState *state);

/* Rebuilds the SDL command that produces the state's confirmed
 * configuration. 0 and `out` filled on success; 1 (out untouched) for a NULL
 * pointer or a readback that is not a valid command. */
OSTREL_EXPORT int sensor_state_to_sdl_command(const SensorState *state, KestinSdlCommandC *out);

/* ------------------------------------------------------------------------ */
/* Client configuration                                                      */
/* ------------------------------------------------------------------------ */

/* Everything a client is made from: the data receiver, point generation,
 * the outlier filters, bounds, frame assembly, evaluation reports, the
 * sensor link, observer-only mode and the stream transport. Opaque. A
 * configuration is owned by the caller, who releases it with
 * kestin_config_free; a client made from it takes its own copy, so the
 * caller may change or free it afterwards without reaching that client. One
 * configuration must not be changed from two threads at once. */
typedef struct KestinConfig KestinConfig;

/* A new configuration with every default. NULL only when memory runs out. */
OSTREL_EXPORT KestinConfig *kestin_config_new(void);

/* Releases a configuration; NULL is ignored. */
OSTREL_EXPORT void kestin_config_free(KestinConfig *config);

/* Loads a JSON configuration file (path in UTF-8): every key optional and
 * defaulted, unknown or repeated keys refused, then the whole configuration
 * validated. Returns a new configuration the caller frees, or NULL after
 * logging why (a NULL or non-UTF-8 path, an unreadable file, a syntax error
 * with its line and column, an invalid value). */
OSTREL_EXPORT KestinConfig *kestin_config_from_json(const char *path);

/* Setters. Each changes one member of the configuration and returns nothing;
 * a NULL configuration is ignored with an error line. Numbers are stored as
 * given: a client validates the whole configuration when it is made, and
 * refuses it then. Texts (UTF-8) are copied; a NULL or non-UTF-8 text
 * changes nothing. */

/* The data receiver: its socket ("ip:port" to bind, the multicast group and
 * the interface address to join it on), messages per batch, bytes one
 * datagram is received into, batches the queue to the pipeline holds, and
 * whether points are stamped with the sensor's message time (true) or the
 * host's receive time. */
OSTREL_EXPORT void kestin_config_set_bind_addr(KestinConfig *config, const char *bind_addr);
OSTREL_EXPORT void kestin_config_set_group_addr(KestinConfig *config, const char *group_addr);
OSTREL_EXPORT void kestin_config_set_interface_addr(KestinConfig *config, const char *interface_addr);
OSTREL_EXPORT void kestin_config_set_batch_size(KestinConfig *config, size_t batch_size);
OSTREL_EXPORT void kestin_config_set_recv_buffer_size(KestinConfig *config, size_t recv_buffer_size);
OSTREL_EXPORT void kestin_config_set_receiver_channel_capacity(KestinConfig *config, size_t channel_capacity);
OSTREL_EXPORT void kestin_config_set_use_msg_timestamp(KestinConfig *config, bool use_msg_timestamp);

/* Point generation: the mirror-motion Doppler correction factor, a chirp
 * bandwidth override in Hz (instead of the sensor's calibration), the
 * vertical field of view in degrees, and the peak combiner. A beat
 * threshold of 0 Hz removes the override (the threshold then follows the
 * range); any other value sets it. */
OSTREL_EXPORT void kestin_config_set_vel_corr_factor(KestinConfig *config, float vel_corr_factor);
OSTREL_EXPORT void kestin_config_set_bandwidth_hz(KestinConfig *config, float bandwidth_hz);
OSTREL_EXPORT void kestin_config_set_elevation_fov_deg(KestinConfig *config, float elevation_fov_deg);
OSTREL_EXPORT void kestin_config_set_peak_combine_twin_only(KestinConfig *config, bool twin_only);
OSTREL_EXPORT void kestin_config_set_peak_combine_cluster_min_size(KestinConfig *config,
                                                                   size_t cluster_min_size);
OSTREL_EXPORT void kestin_config_set_peak_combine_beat_thresh_hz(KestinConfig *config, float beat_thresh_hz);
OSTREL_EXPORT void kestin_config_set_peak_combine_beat_outlier_removal(KestinConfig *config,
                                                                       bool beat_outlier_removal);
OSTREL_EXPORT void kestin_config_set_peak_combine_snr_pre_threshold_enabled(KestinConfig *config,
                                                                            bool enabled);
OSTREL_EXPORT void kestin_config_set_peak_combine_snr_pre_threshold_max_db(KestinConfig *config,
                                                                           float max_db);
OSTREL_EXPORT void kestin_config_set_peak_combine_snr_pre_threshold_min_db(KestinConfig *config,
                                                                           float min_db);
OSTREL_EXPORT void kestin_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(KestinConfig *config,
                                                                                    float slope_db_per_hz);
/* Off by default. On, a point whose partner frequency the combiner took from
 * a neighbouring ramp pair is dropped (drop_reason 33) when the anchor's own
 * pair or any partner its neighbourhood offered moves differently: at the
 * outline of a moving object that partner may lie on the other surface, and
 * the point's range and Doppler with it. */
OSTREL_EXPORT void kestin_config_set_peak_combine_doppler_consensus(KestinConfig *config,
                                                                    bool doppler_consensus);

/* Range and Doppler tolerances of the combiner's inlier test, growing from
 * the "min" value at the sensor to the "max" value at the reference range
 * (metres, metres per second). */
OSTREL_EXPORT void kestin_config_set_rd_outlier_range_thresh_min_m(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_rd_outlier_range_thresh_max_m(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_rd_outlier_doppler_thresh_min_mps(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_rd_outlier_doppler_thresh_max_mps(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_rd_outlier_ref_range_m(KestinConfig *config, float value);

/* Limits on the points kept (metres, metres per second, degrees). All are
 * unset by default; each setter sets its limit. */
OSTREL_EXPORT void kestin_config_set_range_min(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_range_max(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_doppler_min(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_doppler_max(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_azimuth_deg_min(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_azimuth_deg_max(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_elevation_deg_min(KestinConfig *config, float value);
OSTREL_EXPORT void kestin_config_set_elevation_deg_max(KestinConfig *config, float value);

/* The spatial outlier filter, and diagnostic mode (frames keep rejected
 * points, with the reason each was dropped). */
OSTREL_EXPORT void kestin_config_set_spatial_filter_enabled(KestinConfig *config, bool enabled);
OSTREL_EXPORT void kestin_config_set_spatial_min_valid_neighbors(KestinConfig *config,
                                                                 uint8_t min_valid_neighbors);
OSTREL_EXPORT void kestin_config_set_spatial_point_cluster_size(KestinConfig *config,
                                                                uint8_t point_cluster_size);
OSTREL_EXPORT void kestin_config_set_spatial_support_threshold(KestinConfig *config, float support_threshold);
OSTREL_EXPORT void kestin_config_set_diagnostic_mode(KestinConfig *config, bool diagnostic_mode);

/* Evaluation mode and the directory meant for its reports. */
OSTREL_EXPORT void kestin_config_set_eval_mode(KestinConfig *config, bool enabled);
OSTREL_EXPORT void kestin_config_set_report_dir(KestinConfig *config, const char *report_dir);

/* The sensor's register interface ("ip:port" or "[v6]:port"; host names are
 * refused when a client is made), the SDL command confirmation timeout in
 * seconds (above 0, at most 30) and its retries. */
OSTREL_EXPORT void kestin_config_set_fpga_target_addr(KestinConfig *config, const char *target_addr);
OSTREL_EXPORT void kestin_config_set_sdl_timeout_sec(KestinConfig *config, float timeout_sec);
OSTREL_EXPORT void kestin_config_set_sdl_max_retries(KestinConfig *config, uint8_t max_retries);

/* An observer-only client only receives the stream and never sends anything
 * to the sensor, so it ignores the transport. The stream transport is what
 * a primary client asks the sensor for: 0 unicast (straight back to this
 * host, the default) or 1 multicast (to the receiver's group, for several
 * clients); any other value changes nothing and logs an error line. */
OSTREL_EXPORT void kestin_config_set_observer_only(KestinConfig *config, bool observer_only);
OSTREL_EXPORT void kestin_config_set_stream_transport(KestinConfig *config, uint8_t transport);

/* ------------------------------------------------------------------------ */
/* Client                                                                    */
/* ------------------------------------------------------------------------ */

/* One sensor connection: the data stream turned into frames and, unless the
 * configuration says observer_only, the sensor driven over its register
 * link (SDL commands, clock sync, push destination, link probing). Opaque.
 * A client runs its tasks on worker threads of its own; every function here
 * runs on the caller's thread, and the blocking ones (wait_for_heartbeat,
 * send_sdl_blocking, the calibration functions) sleep on it. One client must
 * not be used from two threads at once; different clients are independent.
 * Every function accepts a NULL client and answers with its failure value. */
typedef struct KestinClientFfi KestinClientFfi;

/* A client made from a copy of `config` (the caller keeps and frees its
 * own). NULL after logging why: a NULL or invalid configuration, or a
 * runtime that could not be built. Free with kestin_client_free. */
OSTREL_EXPORT KestinClientFfi *kestin_client_new(const KestinConfig *config);

/* Stops the client (logging its frame statistics), ends its worker threads
 * and releases it with its current frame; NULL is ignored. */
OSTREL_EXPORT void kestin_client_free(KestinClientFfi *client);

/* Starts receiving (and driving the sensor). False after logging why, for
 * example "Client is already running" or an address that cannot be bound;
 * a failed start leaves the client as it was. A restart begins with an
 * empty frame buffer. */
OSTREL_EXPORT bool kestin_client_start(KestinClientFfi *client);

/* Stops every task; frames already buffered can still be taken. A stopped
 * client can be started again. */
OSTREL_EXPORT void kestin_client_stop(KestinClientFfi *client);

/* True while started, not stopped, and no OS shutdown signal (SIGINT,
 * SIGTERM, SIGHUP, SIGQUIT) has arrived. */
OSTREL_EXPORT bool kestin_client_is_running(KestinClientFfi *client);

/* Takes the next frame without waiting. True when there was one: it becomes
 * the current frame, read with the two functions below and valid until the
 * next successful call or kestin_client_free. The client buffers 4 frames;
 * newer ones are dropped while the buffer is full. */
OSTREL_EXPORT bool kestin_client_try_receive_frame(KestinClientFfi *client);

/* The current frame's metadata; the default record when there is none. */
OSTREL_EXPORT OstrelFrameMeta kestin_client_frame_meta(KestinClientFfi *client);

/* Copies the first min(capacity, n_points) points of the current frame into
 * `dst` and returns how many: -1 with no current frame or a NULL `dst`, 0
 * when `capacity` is 0. */
OSTREL_EXPORT int64_t kestin_client_frame_points(KestinClientFfi *client, PointDataV1 *dst, size_t capacity);

/* The sensor's state from its latest heartbeat. False when `out` is NULL. */
OSTREL_EXPORT bool kestin_client_get_sensor_state(KestinClientFfi *client, SensorState *out);

/* The host-to-sensor clock agreement. False when `out` is NULL. */
OSTREL_EXPORT bool kestin_client_get_time_sync_state(KestinClientFfi *client, TimeSyncState *out);

/* Sends an SDL command (its ramp_length is ignored; 16.384 us ramps are
 * used) and returns the SdlStatus code, normally 2 (Pending): follow it with
 * kestin_client_poll_sdl. A request for PointCloud goes through Idle. 5
 * (InvalidParameter) for a state code of 16 or more, 6
 * (InvalidStateTransition) for a state outside 4..8, 12
 * (CommandBuildFailed) for settings that make no command, 14 (SendFailed)
 * for a NULL command or a client not started, 20 (ObserverOnly). */
OSTREL_EXPORT uint8_t kestin_client_send_sdl(KestinClientFfi *client, const KestinSdlCommandC *command);

/* As kestin_client_send_sdl, then polls every 10 ms until the command is no
 * longer pending and returns that status: 3 (Applied) on success. */
OSTREL_EXPORT uint8_t kestin_client_send_sdl_blocking(KestinClientFfi *client,
                                                      const KestinSdlCommandC *command);

/* Advances the pending SDL command with the latest heartbeat: 2 (Pending)
 * while it is, 1 (Idle) when nothing is pending, else its outcome. */
OSTREL_EXPORT uint8_t kestin_client_poll_sdl(KestinClientFfi *client);

/* Waits up to 10 s for the sensor's first heartbeat. False after logging
 * "no heartbeat from sensor within 10s". */
OSTREL_EXPORT bool kestin_client_wait_for_heartbeat(KestinClientFfi *client);

/* Starts writing the raw peak stream into a sidecar ".ostl" recording at
 * `path` (UTF-8) while frames keep flowing; needs diagnostic_mode in the
 * configuration and a running client. False after logging why. */
OSTREL_EXPORT bool kestin_client_start_diagnostic_capture(KestinClientFfi *client, const char *path,
                                                          bool overwrite);

/* Asks the capture to end at the next frame boundary; returns at once. */
OSTREL_EXPORT void kestin_client_stop_diagnostic_capture(KestinClientFfi *client);

/* True while a capture is writing. */
OSTREL_EXPORT bool kestin_client_is_diagnostic_capturing(KestinClientFfi *client);

/* The error a finished capture ended with: at most len - 1 bytes and a
 * terminating zero go into `buf`, and the full length is returned; 0 when
 * there is no finished capture or it ended well. */
OSTREL_EXPORT size_t kestin_client_diagnostic_capture_error(KestinClientFfi *client, char *buf, size_t len);

/* Brings the sensor to Idle with the calibration's scan settings (10 fps,
 * 45 deg, centred, 6 GHz). False after logging why. */
OSTREL_EXPORT bool kestin_client_ensure_idle_for_calibration(KestinClientFfi *client);

/* Writes the sensor's compiled-in whitening mask into its eight weight
 * memories and verifies them; the sensor must be idle. Blocks until done.
 * False after logging why. */
OSTREL_EXPORT bool kestin_client_apply_default_background_noise(KestinClientFfi *client);

/* Refines the whitening weights from noise measured live, `iterations`
 * rounds at most (0: the default). Blocks until done. False after logging
 * why. */
OSTREL_EXPORT bool kestin_client_refine_background_noise(KestinClientFfi *client, uint32_t iterations);

/* ------------------------------------------------------------------------ */
/* Recording and playback (".ostl" files)                                    */
/* ------------------------------------------------------------------------ */

/* A recorder writing frames into one or more ".ostl" files, and a player
 * reading one back. Both are opaque; every function except the create and
 * release functions takes the ADDRESS of the caller's handle variable and
 * answers with its failure value when that address or the handle in it is
 * NULL. Calls on one handle from several threads are serialised; releasing a
 * handle while another thread uses it is the caller's error. */
typedef struct OstrelRecorder OstrelRecorder;
typedef struct OstrelPlaybackBase OstrelPlaybackBase;

/* Starts a recording at `output_path` (UTF-8, must end in ".ostl") and
 * creates its first file, with any missing directories. A zero limit means
 * unlimited; sizes are in MiB (1048576 bytes). With a per-file limit the
 * files are numbered "name.000.ostl", "name.001.ostl", ...; with
 * `timestamp_filename` the recording's local start time is appended to the
 * name ("name_20240131_235959.ostl"). Without `overwrite` an existing file
 * is never replaced. Returns the handle, owned by the caller and released
 * only by ostrel_recorder_finalize; or NULL with the reason (every
 * configuration problem, or the file error with its cause) written to
 * `error_buf`. */
OSTREL_EXPORT OstrelRecorder *ostrel_recorder_create(const char *output_path, bool timestamp_filename,
                                                     bool overwrite, uint32_t frames_per_file,
                                                     uint64_t duration_per_file, uint64_t size_per_file_mb,
                                                     uint32_t max_total_frames, uint64_t max_total_duration,
                                                     uint64_t max_total_size_mb, char *error_buf,
                                                     size_t error_buf_len);

/* Records one frame: the meta record and its meta->n_points point records,
 * both copied (the caller keeps ownership). The frame has reached the
 * operating system when the call returns. Returns 0 recorded, 1 recorded
 * into a new file (the previous one reached a per-file limit), 2 stop: a
 * total limit is reached (the frame that reaches it is recorded; later
 * calls record nothing and return 2 again); -1 the frame was not recorded
 * (a write error such as a full disk, or a new file that could not be
 * created; nothing is counted); -2 a NULL handle or meta, or NULL points
 * with a non-zero point count. */
OSTREL_EXPORT int ostrel_recorder_record_frame(OstrelRecorder *const *recorder, const OstrelFrameMeta *meta,
                                               const PointDataV1 *points);

/* Frames recorded so far over all files; -1 for a NULL handle. */
OSTREL_EXPORT int64_t ostrel_recorder_frames_recorded(OstrelRecorder *const *recorder);

/* Files opened so far (1 right after creation); -1 for a NULL handle. */
OSTREL_EXPORT int64_t ostrel_recorder_split_count(OstrelRecorder *const *recorder);

/* The path of the file being written. Returns its full length in bytes;
 * 0 for a NULL handle. */
OSTREL_EXPORT size_t ostrel_recorder_current_file_path(OstrelRecorder *const *recorder, char *buf,
                                                       size_t len);

/* Closes the current file (settling its header) and releases the recorder.
 * Takes the handle itself, not its address. Returns 1 when the file was
 * closed cleanly, 0 when closing failed (the handle is released all the
 * same), -1 for NULL. */
OSTREL_EXPORT int ostrel_recorder_finalize(OstrelRecorder *recorder);

/* A player with no file open. With `keep_invalid_points` false, points
 * whose drop_reason is not 1 are left out of every frame. Release it with
 * ostrel_playback_free. NULL only when memory runs out. */
OSTREL_EXPORT OstrelPlaybackBase *ostrel_playback_create(bool keep_invalid_points);

/* Opens a frame recording (path in UTF-8), replacing the open one only on
 * success. False with the reason and its causes written to `error_buf`:
 * "Invalid playback instance" for a NULL handle, "File path is null or not
 * valid UTF-8", or why the file is not a frame recording this library
 * reads (a pre-v1.0.0 file gets the command that converts it). */
OSTREL_EXPORT bool ostrel_playback_open_file(OstrelPlaybackBase *const *player, const char *path,
                                             char *error_buf, size_t error_buf_len);

/* Reads the next frame into the player. Returns 1 a frame was read, 0 the
 * recording ended (also when it ends mid-entry: the complete frames have
 * played; a call after the file grew continues), -1 an error (no file
 * open, a read error; logged), -2 a NULL handle. */
OSTREL_EXPORT int ostrel_playback_next_frame(OstrelPlaybackBase *const *player);

/* The current frame's meta record (n_points says how many points
 * ostrel_playback_frame_points delivers); the default record (state_kind 0,
 * no points) when no frame is current or for a NULL handle. */
OSTREL_EXPORT OstrelFrameMeta ostrel_playback_frame_meta(OstrelPlaybackBase *const *player);

/* Copies up to `capacity` points of the current frame into `dst`. Returns
 * the number copied; 0 for capacity 0 or no current frame; -1 for a NULL
 * handle or `dst`. */
OSTREL_EXPORT int64_t ostrel_playback_frame_points(OstrelPlaybackBase *const *player, PointDataV1 *dst,
                                                   size_t capacity);

/* Frames read since open or reset, minus one (0 before the first frame).
 * False for a NULL handle or `out`. */
OSTREL_EXPORT bool ostrel_playback_current_frame_index(OstrelPlaybackBase *const *player, uint64_t *out);

/* The current frame's timestamp in nanoseconds since the epoch (negative
 * seconds read as 0; saturating). False for a NULL handle or `out`. */
OSTREL_EXPORT bool ostrel_playback_current_frame_timestamp(OstrelPlaybackBase *const *player, uint64_t *out);

/* The version of the library that wrote the open file ("1.0.1"). True when
 * the whole text fitted into `buf`; false when it was cut, when no file is
 * open, or for a NULL handle or buffer. */
OSTREL_EXPORT bool ostrel_playback_api_version(OstrelPlaybackBase *const *player, char *buf, size_t len);

/* Back to the first frame. False when no file is open or the seek fails. */
OSTREL_EXPORT bool ostrel_playback_reset(OstrelPlaybackBase *const *player);

/* Closes the file and releases the player; NULL is ignored. */
OSTREL_EXPORT void ostrel_playback_free(OstrelPlaybackBase *player);

/* ------------------------------------------------------------------------ */
/* Logging                                                                   */
/* ------------------------------------------------------------------------ */

/* Installs the library's standard-error logger, filtered by the OSTREL_LOG
 * environment variable (trace, debug, info, warn, error, off, or
 * target=level directives; info by default). OSTREL_LOG_STYLE = auto,
 * always or never controls colour. Call once at start-up; later calls, or a
 * call after the application installed its own logger, change nothing. */
OSTREL_EXPORT void ostrel_log_init_c(void);

/* ------------------------------------------------------------------------ */
/* UDP helpers: raw sensor datagrams without a client                        */
/* ------------------------------------------------------------------------ */

/* A receiver or sender socket. Used by one thread at a time. */
typedef struct UdpReceiver UdpReceiver;
typedef struct UdpSender UdpSender;

/* One received datagram. `data` is owned by the caller and released with
 * free_buffer(data, len). `ok` is false (and `data` NULL) when nothing was
 * received. */
typedef struct UdpReceiveResult {
  uint8_t *data;
  size_t len;
  bool ok;
} UdpReceiveResult;

/* A blocking receiver bound to "ip:port". NULL on any failure. */
OSTREL_EXPORT UdpReceiver *new_unicast_receiver_c(const char *bind_addr);

/* A blocking receiver bound to "ip:port" that joins the IPv4 multicast group
 * `group_addr` on the interface with address `interface_addr` ("0.0.0.0" for
 * the default). Address and port reuse are on; a 2 MiB receive buffer is
 * requested. NULL on any failure. */
OSTREL_EXPORT UdpReceiver *new_multicast_receiver_c(const char *bind_addr, const char *group_addr,
                                                    const char *interface_addr);

/* A sender bound to `bind_addr` that sends to `target_addr` (both "ip:port").
 * NULL on any failure. */
OSTREL_EXPORT UdpSender *new_unicast_sender_c(const char *bind_addr, const char *target_addr);

/* A sender bound to `bind_addr` that sends to the IPv4 multicast group
 * `group_addr` ("ip:port") with the given time-to-live (0 means 5). NULL on
 * any failure. */
OSTREL_EXPORT UdpSender *new_multicast_sender_c(const char *bind_addr, const char *group_addr, uint32_t ttl);

/* Blocks until one datagram arrives and returns a copy of it. */
OSTREL_EXPORT UdpReceiveResult receive_c(UdpReceiver *receiver);

/* Sends one datagram through the sender whose handle `*sender` holds. True
 * when sent. A unicast send that the network answers with "connection
 * refused" counts as sent. */
OSTREL_EXPORT bool send_c(UdpSender *const *sender, const uint8_t *data, size_t len);

/* Releases a buffer returned by receive_c; does nothing unless both the
 * pointer and the length are non-zero. */
OSTREL_EXPORT void free_buffer(uint8_t *data, size_t len);

/* Leaves the multicast group (if any), closes and frees the receiver. */
OSTREL_EXPORT void free_receiver(UdpReceiver *receiver);

/* Closes and frees the sender. */
OSTREL_EXPORT void free_sender(UdpSender *sender);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OSTREL_H */
