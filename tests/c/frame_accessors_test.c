/* Frames, points and sensor state through the C interface. */
#include <math.h>
#include <stddef.h>

#include "ostrel.h"

#include "check.h"

/* The C compiler lays the records out as the library does; a mismatch fails
 * the build here (negative array size). */
#define LAYOUT(cond, name) typedef char layout_##name[(cond) ? 1 : -1]
/* Each LAYOUT line pins a size or field offset of a record shared with the library. A false
   condition gives the typedef'd array size -1 and stops compilation, so a changed header fails
   here instead of producing misread data at run time. */
LAYOUT(sizeof(PointDataV1) == 36, point_size);
LAYOUT(offsetof(PointDataV1, timestamp_nanosecs) == 24 && offsetof(PointDataV1, user_data) == 34,
       point_fields);
/* With n_points at 192 and a 200-byte total, the point count has 8 bytes. The recording tests
   store UINT64_MAX there. state_kind sits at 175, directly before the 8-aligned seconds field at
   176, so any padding change shows up. */
LAYOUT(sizeof(OstrelFrameMeta) == 200, meta_size);
LAYOUT(offsetof(OstrelFrameMeta, host_state) == 154 && offsetof(OstrelFrameMeta, state_kind) == 175,
       meta_state);
LAYOUT(offsetof(OstrelFrameMeta, timestamp_seconds) == 176 &&
           offsetof(OstrelFrameMeta, timestamp_nanoseconds) == 184,
       meta_time);
LAYOUT(offsetof(OstrelFrameMeta, frame_index) == 188 && offsetof(OstrelFrameMeta, n_points) == 192,
       meta_tail);
LAYOUT(sizeof(SensorState) == 256 && offsetof(SensorState, health) == 24 &&
           offsetof(SensorState, counters) == 80,
       state_head);
LAYOUT(offsetof(SensorState, device) == 112 && offsetof(SensorState, calibration) == 124, state_middle);
LAYOUT(offsetof(SensorState, dsp_header) == 224 && offsetof(SensorState, peaks_per_frame) == 240 &&
           offsetof(SensorState, last_heartbeat_frame) == 248,
       state_tail);
LAYOUT(sizeof(TimeSyncState) == 48 && offsetof(TimeSyncState, age_ms) == 40, time_sync);
/* The host-state record is 24 bytes with the sync offset at 8; test_null_and_host_state reads
   these fields back out of the raw host_state bytes of a meta record. */
LAYOUT(sizeof(OstrelHostStateC) == 24 && offsetof(OstrelHostStateC, sync_offset_ns) == 8, host_state);
LAYOUT(sizeof(KestinSdlCommandC) == 24 && offsetof(KestinSdlCommandC, ramp_length) == 20, sdl_command);

/* Relative tolerance: the allowed gap is 1e-5 times (1 + |b|). Comparing against 60 allows about
   0.00061, while near zero it stays about 1e-5. Used for the HFOV, centre and bandwidth readbacks,
   which the checks do not expect bit-exact. */
static int near(float a, float b) { return fabsf(a - b) <= 1e-5f * (1.0f + fabsf(b)); }

/* Stateless records are built from a product id, a serial, seconds, nanoseconds and a frame index.
   The checks show that a refused call leaves the output untouched, that out-of-range time is
   clamped, and that the device id text comes from product and serial. */
static void test_stateless_records(void) {
  OstrelFrameMeta meta;
  char id[32];

  /* 5 is not a product; the record is left alone. */
  memset(&meta, 0xAB, sizeof meta);
  /* The record was filled with 0xAB, so state_kind still reading 0xAB shows the refused call wrote
     nothing. */
  CHECK(!ostrel_stateless_frame_meta(5, 7, 0, 0, 0, &meta));
  CHECK(meta.state_kind == 0xAB);
  /* A NULL output is refused even for an accepted product id. */
  CHECK(!ostrel_stateless_frame_meta(4, 7, 0, 0, 0, NULL));

  /* Seconds -5 and nanoseconds 2000000000 are both out of range. The checks below show them
     clamped to 0 and 999999999, not normalised: carrying 2e9 ns over would have added two whole
     seconds. */
  CHECK(ostrel_stateless_frame_meta(4, 7, -5, 2000000000u, 42, &meta));
  /* Stateless records carry state_kind 2 and no points. */
  CHECK(meta.state_kind == 2);
  CHECK(meta.timestamp_seconds == 0);
  CHECK(meta.timestamp_nanoseconds == 999999999u);
  CHECK(meta.frame_index == 42);
  CHECK(meta.n_points == 0);
  /* The return is the id's length: product 4 with serial 7 gives "KST-70-007", 10 characters. */
  CHECK(ostrel_frame_device_id(&meta, id, sizeof id) == 10);
  CHECK_STR(id, "KST-70-007");

  /* Stateless frames have no SDL readback to rewrite. */
  CHECK(!ostrel_frame_meta_with_sdl(&meta, 7, 10.0f, 60.0f, 0.0f, 6.0f));
}

/* Synthetic records accept product ids 254 and 0 in these tests but refuse 4 and 7. They also
   refuse times before the epoch and nanoseconds of a full second or more. */
static void test_synthetic_records(void) {
  OstrelFrameMeta meta;
  SensorState state;
  char id[32];

  CHECK(!ostrel_synthetic_frame_meta(4, 0, 0, 0, &meta));             /* real sensor identity */
  CHECK(!ostrel_synthetic_frame_meta(254, -1, 0, 0, &meta));          /* before the epoch */
  CHECK(!ostrel_synthetic_frame_meta(254, 0, 1000000000u, 0, &meta)); /* nanoseconds out of range */
  CHECK(!ostrel_synthetic_frame_meta(7, 0, 0, 0, &meta));             /* not a product */

  CHECK(ostrel_synthetic_frame_meta(254, 1700000000, 5, 9, &meta));
  CHECK(meta.state_kind == 1);
  CHECK(meta.n_points == 0);
  CHECK(meta.frame_index == 9);
  CHECK(ostrel_frame_device_id(&meta, id, sizeof id) == 6);
  CHECK_STR(id, "SIM-SW");

  /* The meta record expands into a full SensorState: product id, frame index as total frame count,
     and the timestamps reappear. Calibration defaults such as reflectance coefficient 2 equal to
     1.0 are filled in. */
  state = ostrel_frame_sensor_state(&meta);
  CHECK(state.device.product_id == 254);
  CHECK(state.counters.total_frame_count == 9);
  CHECK(state.dsp_header.timestamp_seconds == 1700000000);
  CHECK(state.dsp_header.timestamp_nanoseconds == 5);
  CHECK(state.calibration.reflectance_poly_coeffs[2] == 1.0f);
  /* A fresh synthetic record reports SDL status 0, before any command is applied. */
  CHECK(state.sdl.sdl_status == 0);

  /* Applying an SDL command: the readback reads as applied, and the
   * simulator's chirp bandwidth follows the command. */
  CHECK(ostrel_frame_meta_with_sdl(&meta, 7, 10.0f, 60.0f, -5.0f, 6.0f));
  /* The SDL arguments are device state, frame rate, HFOV, HFOV centre and ramp bandwidth in GHz.
     The meta record is rewritten in place, so the state has to be read again to see them. */
  state = ostrel_frame_sensor_state(&meta);
  CHECK(state.sdl.device_state == 7);
  /* After a successful apply the status reads 3 and the ramp length 2; neither was passed in. */
  CHECK(state.sdl.sdl_status == 3);
  CHECK(state.sdl.frame_rate_fps == 10.0f);
  CHECK(near(state.sdl.hfov_deg, 60.0f));
  CHECK(near(state.sdl.hfov_center_deg, -5.0f));
  CHECK(near(state.sdl.ramp_bandwidth_ghz, 6.0f));
  CHECK(state.sdl.ramp_length == 2);
  /* The 6 GHz bandwidth reappears in the calibration block as 6.0e9 Hz, and the per-frame peak
     count is recomputed (5792 here). */
  CHECK(state.calibration.chirp_bandwidth_hz == 6.0e9f);
  CHECK(state.peaks_per_frame == 5792);

  /* Values that fail validation leave the record exactly as it was. */
  {
    /* The copy is taken before four refused calls: HFOV 200, device state 2, device state 16 and a
       NaN frame rate. The memcmp then shows none of them changed a byte. */
    OstrelFrameMeta before = meta;
    CHECK(!ostrel_frame_meta_with_sdl(&meta, 7, 10.0f, 200.0f, 0.0f, 6.0f));
    CHECK(!ostrel_frame_meta_with_sdl(&meta, 2, 10.0f, 60.0f, 0.0f, 6.0f)); /* Boot: not requestable */
    CHECK(!ostrel_frame_meta_with_sdl(&meta, 16, 10.0f, 60.0f, 0.0f, 6.0f));
    CHECK(!ostrel_frame_meta_with_sdl(&meta, 7, NAN, 60.0f, 0.0f, 6.0f));
    CHECK(memcmp(&before, &meta, sizeof meta) == 0);
  }
  CHECK(!ostrel_frame_meta_with_sdl(NULL, 7, 10.0f, 60.0f, 0.0f, 6.0f));
}

/* A SensorState converts back into an SDL command carrying the same fields. The conversion fails
   as a whole, writing nothing, for an inconsistent state or a NULL pointer. */
static void test_sensor_state_conversions(void) {
  OstrelFrameMeta meta;
  SensorState state;
  KestinSdlCommandC cmd;

  /* Product 0 is accepted as a synthetic identity, unlike product 4 above. */
  CHECK(ostrel_synthetic_frame_meta(0, 0, 0, 0, &meta));
  CHECK(ostrel_frame_meta_with_sdl(&meta, 7, 20.0f, 30.0f, 12.5f, 4.0f));
  state = ostrel_frame_sensor_state(&meta);

  memset(&cmd, 0, sizeof cmd);
  /* sensor_state_to_sdl_command returns 0 on success and 1 on failure, the opposite sense of the
     ostrel_ booleans. */
  CHECK(sensor_state_to_sdl_command(&state, &cmd) == 0);
  CHECK(cmd.req_state == 7);
  CHECK(cmd.frame_rate_fps == 20.0f);
  CHECK(near(cmd.hfov_deg, 30.0f));
  CHECK(near(cmd.hfov_center_deg, 12.5f));
  CHECK(near(cmd.ramp_bandwidth_ghz, 4.0f));
  CHECK(cmd.ramp_length == 2);

  /* A static-line readback builds a linescan command at 900 fps. */
  CHECK(ostrel_frame_meta_with_sdl(&meta, 7, 5.0f, 0.0f, 0.0f, 6.0f));
  state = ostrel_frame_sensor_state(&meta);
  /* Asking for HFOV 0 at 5 fps gives a readback of 900 fps and 64 peaks per frame. In this
     static-line case the requested rate is replaced. */
  CHECK(state.sdl.frame_rate_fps == 900.0f);
  CHECK(state.peaks_per_frame == 64);
  CHECK(sensor_state_to_sdl_command(&state, &cmd) == 0);
  CHECK(cmd.frame_rate_fps == 900.0f && cmd.hfov_deg == 0.0f);

  /* HFOV 0 without the line rate is half-formed; out stays untouched. */
  state.sdl.frame_rate_fps = 10.0f;
  /* The 0x5A fill and the copy below show that the refused conversion leaves every byte of the
     command as it was. */
  memset(&cmd, 0x5A, sizeof cmd);
  {
    KestinSdlCommandC before = cmd;
    /* HFOV 0 with 10 fps no longer matches the line rate, so the conversion reports 1. */
    CHECK(sensor_state_to_sdl_command(&state, &cmd) == 1);
    CHECK(memcmp(&before, &cmd, sizeof cmd) == 0);
  }
  CHECK(sensor_state_to_sdl_command(NULL, &cmd) == 1);
  CHECK(sensor_state_to_sdl_command(&state, NULL) == 1);

  /* Settling: 6 GHz threshold is 0.05. */
  state = ostrel_frame_sensor_state(&meta);
  /* At 6 GHz bandwidth, a smoothed figure of merit of 0.06 is above the 0.05 threshold and counts
     as settling; 0.04 is below it. */
  state.health.ll_fom_smoothed = 0.06f;
  CHECK(ostrel_sensor_state_is_linearization_settling(&state));
  state.health.ll_fom_smoothed = 0.04f;
  CHECK(!ostrel_sensor_state_is_linearization_settling(&state));
  state.sdl.device_state = 6;
  state.health.ll_fom_smoothed = 0.0f;
  CHECK(!ostrel_sensor_state_is_linearization_settling(&state));
  CHECK(!ostrel_sensor_state_is_linearization_settling(NULL));
}

/* NULL inputs give default records: product 0, an FPGA temperature of -273.15, unit channel
   scales, no sync and an empty device id. */
static void test_null_and_host_state(void) {
  SensorState state = ostrel_frame_sensor_state(NULL);
  OstrelHostStateC host = ostrel_frame_host_state(NULL);
  OstrelFrameMeta meta;
  char id[8];

  /* The default snapshot, not garbage. */
  CHECK(state.device.product_id == 0);
  CHECK(near(state.health.fpga_temp_c, -273.15f));
  CHECK(state.calibration.reflectance_channel_scales[6] == 1.0f);
  CHECK(host.state_age_frames == 0 && !host.sync_valid && host.sync_offset_ns == 0);
  /* A NULL meta writes nothing and reports length 0. */
  CHECK(ostrel_frame_device_id(NULL, id, sizeof id) == 0);

  CHECK(ostrel_synthetic_frame_meta(254, 0, 0, 0, &meta));
  /* state_age -3, dropped 9, sync valid, offset -70000, jitter 12, round trip 34000 */
  {
    /* The 21 bytes are copied over the start of host_state, and ostrel_frame_host_state turns them
       into the typed fields checked below. */
    const unsigned char image[21] = {0xFD, 0xFF, 9,  0, 1, 0x90, 0xEE, 0xFE, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 12, 0, 0, 0,    0xD0, 0x84, 0,    0};
    memcpy(meta.host_state, image, sizeof image);
  }
  host = ostrel_frame_host_state(&meta);
  CHECK(host.state_age_frames == -3);
  CHECK(host.dropped_ramps == 9);
  CHECK(host.sync_valid);
  CHECK(host.sync_offset_ns == -70000);
  CHECK(host.sync_jitter_ns == 12);
  CHECK(host.sync_round_trip_ns == 34000);

  /* Device ids are cut like every other text and report their length. */
  CHECK(ostrel_stateless_frame_meta(1, 1234, 0, 0, 0, &meta));
  /* A 5-byte buffer fits four characters and the terminator, yet the return is still the full
     length 8. Comparing the result with the buffer size tells the caller the text was cut. */
  CHECK(ostrel_frame_device_id(&meta, id, 5) == 8);
  CHECK_STR(id, "TVN-");
  /* A NULL buffer of size 0 works as a length query. */
  CHECK(ostrel_frame_device_id(&meta, NULL, 0) == 8);
}

/* Points store range, azimuth and elevation. ostrel_points_set_xyz converts Cartesian triples into
   them and ostrel_points_xyz converts back, leaving snr, drop_reason and user_data as they were. */
static void test_cartesian(void) {
  PointDataV1 points[3];
  /* Three triples: (3, -4, 12) of length 13, the origin, and one with NaN in x. */
  float xyz[9] = {3.0f, -4.0f, 12.0f, 0.0f, 0.0f, 0.0f, NAN, 1.0f, 1.0f};
  float back[9];
  int i;

  memset(points, 0, sizeof points);
  for (i = 0; i < 3; ++i) {
    points[i].range_m = 99.0f;
    points[i].azimuth_rad = 1.0f;
    points[i].snr = 7.0f;
    points[i].drop_reason = 1;
    points[i].user_data = 0x3C01;
  }
  CHECK(ostrel_points_set_xyz(points, 3, xyz));
  /* sqrt(9 + 16 + 144) = 13, so the range changes from 99 to 13. */
  CHECK(near(points[0].range_m, 13.0f));
  CHECK(points[1].range_m == 0.0f && points[1].azimuth_rad == 0.0f && points[1].elevation_rad == 0.0f);
  /* A triple containing NaN is stored as all zeros, the same as the origin, so NaN does not spread
     into the point. */
  CHECK(points[2].range_m == 0.0f && points[2].azimuth_rad == 0.0f && points[2].elevation_rad == 0.0f);
  for (i = 0; i < 3; ++i)
    CHECK(points[i].snr == 7.0f && points[i].drop_reason == 1 && points[i].user_data == 0x3C01);

  /* Converting back recovers the first triple within tolerance; the zeroed origin gives exact
     zeros. */
  CHECK(ostrel_points_xyz(points, 3, back));
  CHECK(near(back[0], 3.0f) && near(back[1], -4.0f) && near(back[2], 12.0f));
  CHECK(back[3] == 0.0f && back[4] == 0.0f && back[5] == 0.0f);

  CHECK(!ostrel_points_xyz(NULL, 3, back));
  CHECK(!ostrel_points_xyz(points, 3, NULL));
  CHECK(!ostrel_points_set_xyz(points, 3, NULL));
  /* A zero count succeeds. */
  CHECK(ostrel_points_xyz(points, 0, back));
}

int main(void) {
  test_stateless_records();
  test_synthetic_records();
  test_sensor_state_conversions();
  test_null_and_host_state();
  test_cartesian();
  puts("frame accessors C interface: ok");
  return 0;
}
