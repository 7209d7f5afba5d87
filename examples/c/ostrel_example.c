/* Drives a Kestin sensor from C: loads a JSON configuration, starts a
 * client, asks the sensor for point clouds, prints a few frames with their
 * point counts and the clock-sync state, and records ten of them.
 *
 *   ostrel_example CONFIG.json OUTPUT.ostl
 *
 * Runs as well against the software sensor (kestin-sim) as against a real
 * one; the configuration says where the sensor is (sdl.target_addr) and
 * where its stream arrives (receiver.multicast.bind_addr). */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "ostrel.h"

enum { kFramesToRecord = 10, kMaxPoints = 200000 };

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static const char *quality_name(uint8_t quality) {
  static const char *const names[] = {"Unsynced", "Poor", "Fair", "Good", "Excellent"};
  return quality < 5 ? names[quality] : "?";
}

/* Takes frames until `count` with points have been recorded (or 30 s pass). */
static int record_frames(KestinClientFfi *client, OstrelRecorder *recorder, PointDataV1 *points, int count) {
  int recorded = 0;
  for (int waited_ms = 0; recorded < count && waited_ms < 30000;) {
    if (!kestin_client_try_receive_frame(client)) {
      sleep_ms(10);
      waited_ms += 10;
      continue;
    }
    OstrelFrameMeta meta = kestin_client_frame_meta(client);
    if (meta.n_points == 0) continue; /* a heartbeat without points */
    const int64_t n = kestin_client_frame_points(client, points, kMaxPoints);
    if (n < 0) return -1;
    meta.n_points = (uint64_t)n;
    TimeSyncState sync;
    kestin_client_get_time_sync_state(client, &sync);
    printf("frame %llu: %lld points, time sync %s (offset %lld ns)\n", (unsigned long long)meta.frame_index,
           (long long)n, quality_name(sync.quality), (long long)sync.offset_ns);
    if (ostrel_recorder_record_frame(&recorder, &meta, points) < 0) return -1;
    ++recorded;
  }
  return recorded;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CONFIG.json OUTPUT.ostl\n", argv[0]);
    return 2;
  }
  ostrel_log_init_c();

  KestinConfig *config = kestin_config_from_json(argv[1]);
  if (config == NULL) return 1; /* the reason is in the log */
  KestinClientFfi *client = kestin_client_new(config);
  kestin_config_free(config); /* the client keeps its own copy */
  if (client == NULL) return 1;

  int status = 1;
  PointDataV1 *points = malloc(sizeof(PointDataV1) * kMaxPoints);
  char error[512];
  OstrelRecorder *recorder =
      ostrel_recorder_create(argv[2], false, true, 0, 0, 0, 0, 0, 0, error, sizeof error);
  if (points == NULL || recorder == NULL) {
    fprintf(stderr, "cannot record: %s\n", recorder == NULL ? error : "out of memory");
    goto done;
  }
  if (!kestin_client_start(client) || !kestin_client_wait_for_heartbeat(client)) goto done;

  const KestinSdlCommandC point_cloud = {.req_state = 7,
                                         .hfov_deg = 45.0f,
                                         .hfov_center_deg = 0.0f,
                                         .frame_rate_fps = 10.0f,
                                         .ramp_bandwidth_ghz = 6.0f};
  const uint8_t sdl = kestin_client_send_sdl_blocking(client, &point_cloud);
  if (sdl != 3) { /* Applied */
    fprintf(stderr, "the sensor did not start streaming (SDL status %u)\n", sdl);
    goto done;
  }
  const int recorded = record_frames(client, recorder, points, kFramesToRecord);
  printf("recorded %d frames to %s\n", recorded, argv[2]);
  status = recorded == kFramesToRecord ? 0 : 1;

done:
  if (recorder != NULL && ostrel_recorder_finalize(recorder) != 1) status = 1;
  kestin_client_stop(client);
  kestin_client_free(client);
  free(points);
  return status;
}
