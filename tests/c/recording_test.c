/* Recording and playback through the C interface: the split and total-limit
 * examples, frames read back field for field, and every entry point given
 * a NULL handle at either level. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ostrel.h"

#include "check.h"

/* Filled by mkdtemp in main with a unique directory under /tmp. Every test builds its paths inside
   it, and main removes it at the end. */
static char g_dir[64];

/* snprintf would quietly cut a long path. The callers' 256-byte buffers hold the 24-character
   directory plus each name used here. */
static void path_in_dir(char *out, size_t len, const char *name) { snprintf(out, len, "%s/%s", g_dir, name); }

/* Each field depends on index and seed, so frames differ byte for byte; for seed 2, index 1, the
   range is 1.5 + 9 = 10.5 and user_data is 63. Zeroing first also clears padding, which the memcmp
   in expect_frames compares. */
static void make_points(PointDataV1 *points, size_t n, unsigned seed) {
  size_t i;
  for (i = 0; i < n; ++i) {
    memset(&points[i], 0, sizeof points[i]);
    points[i].range_m = 1.5f + (float)(i * 7 + seed);
    points[i].azimuth_rad = -0.25f * (float)i;
    points[i].snr = (float)seed;
    points[i].timestamp_nanosecs = (uint32_t)(i * 2048u);
    points[i].azimuth_idx = (uint16_t)i;
    points[i].drop_reason = 1;
    points[i].combine_method = 12;
    points[i].user_data = (uint16_t)(seed * 31u + (unsigned)i);
  }
}

/* A synthetic frame meta record with `n` points. */
static OstrelFrameMeta synthetic(uint32_t frame_index, uint64_t n) {
  /* Frame index f gives seconds 1706745599 + f and nanoseconds 1000 f, so frame 3 reads 1706745602
     s and 3000 ns. n_points is set afterwards because the synthetic constructor leaves it at 0. */
  OstrelFrameMeta meta;
  CHECK(ostrel_synthetic_frame_meta(254, 1706745599 + (int64_t)frame_index, frame_index * 1000u, frame_index,
                                    &meta));
  meta.n_points = n;
  return meta;
}

/* Plays a file and checks its frames against the records that were sent. */
static void expect_frames(const char *path, const OstrelFrameMeta *metas, PointDataV1 points[][8],
                          size_t count) {
  /* Opens a new player per file and requires exactly count frames followed by end of file, where
     next_frame returns 0. A file that cannot be opened ends the process, because nothing could be
     compared. */
  char error[512];
  OstrelPlaybackBase *player = ostrel_playback_create(true);
  size_t i;
  CHECK(player != NULL);
  /* Open, step and accessor calls take the address of the handle; free takes the handle itself. */
  if (!ostrel_playback_open_file(&player, path, error, sizeof error)) {
    fprintf(stderr, "open %s: %s\n", path, error);
    exit(1);
  }
  for (i = 0; i < count; ++i) {
    OstrelFrameMeta got;
    PointDataV1 got_points[8];
    CHECK(ostrel_playback_next_frame(&player) == 1);
    got = ostrel_playback_frame_meta(&player);
    CHECK(memcmp(got.sensor_state, metas[i].sensor_state, sizeof got.sensor_state) == 0);
    CHECK(memcmp(got.host_state, metas[i].host_state, sizeof got.host_state) == 0);
    CHECK(got.state_kind == metas[i].state_kind);
    CHECK(got.timestamp_seconds == metas[i].timestamp_seconds);
    CHECK(got.timestamp_nanoseconds == metas[i].timestamp_nanoseconds);
    CHECK(got.frame_index == metas[i].frame_index);
    CHECK(got.n_points == metas[i].n_points);
    /* frame_points returns how many points it copied, compared here with the record's count. The
       8-point buffer covers every frame in these tests. */
    CHECK(ostrel_playback_frame_points(&player, got_points, 8) == (int64_t)metas[i].n_points);
    CHECK(memcmp(got_points, points[i], sizeof(PointDataV1) * (size_t)metas[i].n_points) == 0);
  }
  CHECK(ostrel_playback_next_frame(&player) == 0);
  ostrel_playback_free(player);
}

/* With 2 as the fourth create argument, five frames spread two, two and one over run.000, run.001
   and run.002. */
static void test_split_example(void) {
  char path[256], file[256], error[512], current[256];
  OstrelFrameMeta metas[5];
  PointDataV1 points[5][8];
  /* record_frame returns 0 for a frame added to the current file and 1 for a frame that opened the
     next split file. */
  const int expected[5] = {0, 0, 1, 0, 1};
  OstrelRecorder *recorder;
  size_t i, length;

  path_in_dir(path, sizeof path, "split/run.ostl");
  recorder = ostrel_recorder_create(path, false, false, 2, 0, 0, 0, 0, 0, error, sizeof error);
  if (recorder == NULL) {
    fprintf(stderr, "create: %s\n", error);
    exit(1);
  }
  /* A fresh recorder already counts its first file as split 1. */
  CHECK(ostrel_recorder_split_count(&recorder) == 1);
  for (i = 0; i < 5; ++i) {
    metas[i] = synthetic((uint32_t)(100 + i), i + 1);
    make_points(points[i], i + 1, (unsigned)i);
    CHECK(ostrel_recorder_record_frame(&recorder, &metas[i], points[i]) == expected[i]);
  }
  CHECK(ostrel_recorder_frames_recorded(&recorder) == 5);
  CHECK(ostrel_recorder_split_count(&recorder) == 3);

  /* Once splitting happens, names gain a three-digit sequence before the extension. After five
     frames the current file is the third, run.002.ostl. */
  path_in_dir(file, sizeof file, "split/run.002.ostl");
  length = ostrel_recorder_current_file_path(&recorder, current, sizeof current);
  CHECK(length == strlen(file));
  CHECK_STR(current, file);
  /* A short buffer takes what fits and learns the full length. */
  CHECK(ostrel_recorder_current_file_path(&recorder, current, 4) == length);
  CHECK(strlen(current) == 3);
  /* finalize returns 1 on success and takes the handle by value; the handle is not used after it. */
  CHECK(ostrel_recorder_finalize(recorder) == 1);

  path_in_dir(file, sizeof file, "split/run.000.ostl");
  /* &points[0] is a pointer to arrays of 8 points, matching expect_frames' parameter, so each
     split file is compared with its own slice of the frames sent. */
  expect_frames(file, &metas[0], &points[0], 2);
  path_in_dir(file, sizeof file, "split/run.001.ostl");
  expect_frames(file, &metas[2], &points[2], 2);
  path_in_dir(file, sizeof file, "split/run.002.ostl");
  expect_frames(file, &metas[4], &points[4], 1);
}

/* With a total limit of 3 (the seventh create argument), the third frame is still written but
   already returns 2. The fourth returns 2 without being written, so frames_recorded stays 3, no
   split happens and the file holds three frames. */
static void test_total_limit(void) {
  char path[256], error[512];
  OstrelFrameMeta metas[4];
  PointDataV1 points[4][8];
  const int expected[4] = {0, 0, 2, 2};
  OstrelRecorder *recorder;
  size_t i;

  path_in_dir(path, sizeof path, "total.ostl");
  recorder = ostrel_recorder_create(path, false, false, 0, 0, 0, 3, 0, 0, error, sizeof error);
  CHECK(recorder != NULL);
  for (i = 0; i < 4; ++i) {
    metas[i] = synthetic((uint32_t)(200 + i), 2);
    make_points(points[i], 2, (unsigned)(10 + i));
    CHECK(ostrel_recorder_record_frame(&recorder, &metas[i], points[i]) == expected[i]);
  }
  CHECK(ostrel_recorder_frames_recorded(&recorder) == 3);
  CHECK(ostrel_recorder_split_count(&recorder) == 1);
  CHECK(ostrel_recorder_finalize(recorder) == 1);
  /* No per-file limit: the file is exactly the output path. */
  expect_frames(path, metas, points, 3);
}

static void test_create_errors(void) {
  char path[256], error[512];
  OstrelRecorder *recorder;
  const char *validation =
      "RecorderConfig validation failed:\nInvalid file extension '.txt'. Only '.ostl' is "
      "supported";

  /* A NULL path and a path with invalid UTF-8 bytes get the same message. */
  CHECK(ostrel_recorder_create(NULL, false, false, 0, 0, 0, 0, 0, 0, error, sizeof error) == NULL);
  CHECK_STR(error, "Output path is null or not valid UTF-8");
  CHECK(ostrel_recorder_create("\xff\xfe.ostl", false, false, 0, 0, 0, 0, 0, 0, error, sizeof error) == NULL);
  CHECK_STR(error, "Output path is null or not valid UTF-8");
  path_in_dir(path, sizeof path, "out.txt");
  CHECK(ostrel_recorder_create(path, false, false, 0, 0, 0, 0, 0, 0, error, sizeof error) == NULL);
  CHECK_STR(error, validation);
  /* The full length comes back through a short buffer too. */
  CHECK(ostrel_recorder_create(path, false, false, 0, 0, 0, 0, 0, 0, error, 8) == NULL);
  CHECK_STR(error, "Recorde");

  /* Zero megabytes per file is unlimited, a huge total saturates. */
  path_in_dir(path, sizeof path, "sizes.ostl");
  recorder = ostrel_recorder_create(path, false, false, 0, 0, 0, 0, 0, UINT64_MAX, error, sizeof error);
  CHECK(recorder != NULL);
  CHECK(ostrel_recorder_finalize(recorder) == 1);
  /* A recorder that recorded no frame still leaves its file on disk once finalized. */
  CHECK(access(path, F_OK) == 0);
  /* Without overwrite the same name is refused. */
  CHECK(ostrel_recorder_create(path, false, false, 0, 0, 0, 0, 0, 0, error, sizeof error) == NULL);
  /* Matched by substring: only this fragment of the message is checked. */
  CHECK(strstr(error, "already exists — refusing to overwrite it") != NULL);
}

/* Each entry point is called with a NULL handle pointer and with a pointer to a NULL handle, and
   both levels give the function's own failure value. That is -2 for record_frame and next_frame,
   -1 for counts, finalize and frame_points, 0 for the path length, and false for the boolean
   calls. */
static void test_null_handles(void) {
  OstrelRecorder *no_recorder = NULL;
  OstrelPlaybackBase *no_player = NULL;
  OstrelPlaybackBase *player;
  OstrelRecorder *recorder;
  OstrelFrameMeta meta = synthetic(1, 1), got;
  PointDataV1 points[1];
  char path[256], error[512], text[16];
  uint64_t out = 7;

  make_points(points, 1, 1);
  CHECK(ostrel_recorder_record_frame(NULL, &meta, points) == -2);
  CHECK(ostrel_recorder_record_frame(&no_recorder, &meta, points) == -2);
  CHECK(ostrel_recorder_frames_recorded(NULL) == -1);
  CHECK(ostrel_recorder_frames_recorded(&no_recorder) == -1);
  CHECK(ostrel_recorder_split_count(NULL) == -1);
  CHECK(ostrel_recorder_split_count(&no_recorder) == -1);
  CHECK(ostrel_recorder_current_file_path(NULL, text, sizeof text) == 0);
  CHECK(ostrel_recorder_current_file_path(&no_recorder, text, sizeof text) == 0);
  CHECK(ostrel_recorder_finalize(NULL) == -1);

  path_in_dir(path, sizeof path, "nulls.ostl");
  recorder = ostrel_recorder_create(path, false, false, 0, 0, 0, 0, 0, 0, error, sizeof error);
  CHECK(recorder != NULL);
  /* On a live recorder, a NULL meta, or a NULL points array with a positive count, also gives -2. */
  CHECK(ostrel_recorder_record_frame(&recorder, NULL, points) == -2);
  CHECK(ostrel_recorder_record_frame(&recorder, &meta, NULL) == -2);
  meta.n_points = 0;
  /* With zero points a NULL array is accepted and the frame is recorded. */
  CHECK(ostrel_recorder_record_frame(&recorder, &meta, NULL) == 0);
  /* A count no entry can hold is refused before the array is read. */
  meta.n_points = UINT64_MAX;
  /* -1 here, unlike -2 for NULL arguments, marks a count that cannot fit. frames_recorded then
     shows only the empty frame was written. */
  CHECK(ostrel_recorder_record_frame(&recorder, &meta, points) == -1);
  CHECK(ostrel_recorder_frames_recorded(&recorder) == 1);
  CHECK(ostrel_recorder_finalize(recorder) == 1);

  CHECK(!ostrel_playback_open_file(NULL, path, error, sizeof error));
  CHECK_STR(error, "Invalid playback instance");
  CHECK(!ostrel_playback_open_file(&no_player, path, error, sizeof error));
  CHECK_STR(error, "Invalid playback instance");
  CHECK(ostrel_playback_next_frame(NULL) == -2);
  CHECK(ostrel_playback_next_frame(&no_player) == -2);
  /* A NULL handle yields a zeroed meta record rather than an error code. */
  got = ostrel_playback_frame_meta(NULL);
  CHECK(got.state_kind == 0 && got.n_points == 0);
  got = ostrel_playback_frame_meta(&no_player);
  CHECK(got.state_kind == 0 && got.n_points == 0);
  CHECK(ostrel_playback_frame_points(NULL, points, 1) == -1);
  CHECK(ostrel_playback_frame_points(&no_player, points, 1) == -1);
  CHECK(!ostrel_playback_current_frame_index(NULL, &out));
  CHECK(!ostrel_playback_current_frame_index(&no_player, &out));
  CHECK(!ostrel_playback_current_frame_timestamp(NULL, &out));
  CHECK(!ostrel_playback_current_frame_timestamp(&no_player, &out));
  /* out kept its starting 7 through four failed calls, so a failed index or timestamp query leaves
     the output alone. */
  CHECK(out == 7);
  CHECK(!ostrel_playback_api_version(NULL, text, sizeof text));
  CHECK(!ostrel_playback_api_version(&no_player, text, sizeof text));
  CHECK(!ostrel_playback_reset(NULL));
  CHECK(!ostrel_playback_reset(&no_player));
  ostrel_playback_free(NULL);

  /* A player without a file, and NULL arguments besides the handle. */
  player = ostrel_playback_create(false);
  CHECK(player != NULL);
  CHECK(ostrel_playback_next_frame(&player) == -1);
  CHECK(!ostrel_playback_reset(&player));
  CHECK(!ostrel_playback_api_version(&player, text, sizeof text));
  /* A NULL path leaves the player usable: opening the same player with a real path then succeeds. */
  CHECK(!ostrel_playback_open_file(&player, NULL, error, sizeof error));
  CHECK_STR(error, "File path is null or not valid UTF-8");
  CHECK(ostrel_playback_open_file(&player, path, error, sizeof error));
  CHECK(ostrel_playback_frame_points(&player, NULL, 1) == -1);
  CHECK(!ostrel_playback_current_frame_index(&player, NULL));
  CHECK(!ostrel_playback_current_frame_timestamp(&player, NULL));
  CHECK(!ostrel_playback_api_version(&player, NULL, 16));
  ostrel_playback_free(player);
}

/* A three-frame file exercises timestamp conversion at both ends of the range, point filtering by
   drop reason, the version text and reset. */
static void test_playback_accessors(void) {
  char path[256], error[512], version[16];
  OstrelFrameMeta metas[3];
  PointDataV1 points[3];
  PointDataV1 got[8];
  OstrelRecorder *recorder;
  OstrelPlaybackBase *player;
  uint64_t value = 99;

  path_in_dir(path, sizeof path, "accessors.ostl");
  recorder = ostrel_recorder_create(path, false, false, 0, 0, 0, 0, 0, 0, error, sizeof error);
  CHECK(recorder != NULL);
  metas[0] = synthetic(1, 0);
  metas[0].timestamp_seconds = INT64_MAX; /* the nanosecond count saturates */
  metas[1] = synthetic(2, 0);
  metas[1].timestamp_seconds = -5; /* before the epoch reads as 0 seconds */
  metas[1].timestamp_nanoseconds = 7;
  metas[2] = synthetic(3, 3);
  make_points(points, 3, 3);
  /* Only the middle point gets drop reason 51; the other two keep the 1 set by make_points. */
  points[1].drop_reason = 51;
  /* NULL points are accepted because these two frames have n_points 0. */
  CHECK(ostrel_recorder_record_frame(&recorder, &metas[0], NULL) == 0);
  CHECK(ostrel_recorder_record_frame(&recorder, &metas[1], NULL) == 0);
  CHECK(ostrel_recorder_record_frame(&recorder, &metas[2], points) == 0);
  CHECK(ostrel_recorder_finalize(recorder) == 1);

  player = ostrel_playback_create(false);
  CHECK(ostrel_playback_open_file(&player, path, error, sizeof error));
  /* Before the first next_frame the index already reads 0 and the meta is zeroed. */
  CHECK(ostrel_playback_current_frame_index(&player, &value) && value == 0);
  CHECK(ostrel_playback_frame_meta(&player).state_kind == 0); /* nothing read yet */
  CHECK(ostrel_playback_next_frame(&player) == 1);
  /* The index counts frames in reading order from 0. It stays 0 after the first frame and becomes
     1 after the second, apart from the records' frame_index values of 1 and 2. */
  CHECK(ostrel_playback_current_frame_index(&player, &value) && value == 0);
  /* The timestamp comes back as one uint64 of nanoseconds since the epoch. Seconds at INT64_MAX
     cannot fit, so it reads UINT64_MAX. */
  CHECK(ostrel_playback_current_frame_timestamp(&player, &value) && value == UINT64_MAX);
  CHECK(ostrel_playback_next_frame(&player) == 1);
  CHECK(ostrel_playback_current_frame_index(&player, &value) && value == 1);
  /* -5 s and 7 ns give 7: negative seconds count as 0, while the meta still shows the stored -5. */
  CHECK(ostrel_playback_current_frame_timestamp(&player, &value) && value == 7);
  CHECK(ostrel_playback_frame_meta(&player).timestamp_seconds == -5);
  CHECK(ostrel_playback_next_frame(&player) == 1);
  /* Frame 3 was recorded with 1706745602 s and 3000 ns, so the combined value is 1706745602 × 10^9
     + 3000. */
  CHECK(ostrel_playback_current_frame_timestamp(&player, &value) &&
        value == (1706745599ull + 3) * 1000000000ull + 3000);
  /* The invalid middle point is left out. */
  CHECK(ostrel_playback_frame_meta(&player).n_points == 2);
  /* frame_points copies at most the given count: 0 gives 0, 1 gives the first point only, and 8
     gives both kept points. */
  CHECK(ostrel_playback_frame_points(&player, got, 0) == 0);
  CHECK(ostrel_playback_frame_points(&player, got, 1) == 1);
  CHECK(ostrel_playback_frame_points(&player, got, 8) == 2);
  /* The kept points are points[0] and points[2], byte for byte; the dropped one is absent. */
  CHECK(memcmp(&got[0], &points[0], sizeof got[0]) == 0);
  CHECK(memcmp(&got[1], &points[2], sizeof got[1]) == 0);

  CHECK(ostrel_playback_api_version(&player, version, sizeof version));
  CHECK_STR(version, "1.0.1");
  /* api_version is true when the whole text and terminator fit. "1.0.1" needs six bytes, so six
     succeeds and five fails, leaving the cut "1.0." in the buffer. */
  CHECK(ostrel_playback_api_version(&player, version, 6));
  CHECK(!ostrel_playback_api_version(&player, version, 5));
  CHECK_STR(version, "1.0.");

  /* End of file keeps returning 0 rather than turning into an error. */
  CHECK(ostrel_playback_next_frame(&player) == 0);
  CHECK(ostrel_playback_next_frame(&player) == 0);
  /* reset goes back to before the first frame: the index returns to 0 and the next frame read is
     the first recorded one, frame_index 1. */
  CHECK(ostrel_playback_reset(&player));
  CHECK(ostrel_playback_current_frame_index(&player, &value) && value == 0);
  CHECK(ostrel_playback_next_frame(&player) == 1);
  CHECK(ostrel_playback_frame_meta(&player).frame_index == 1);
  ostrel_playback_free(player);
}

int main(void) {
  char command[128];
  /* mkdtemp replaces the six X's in place, so g_dir has to be a writable array; its 64 bytes hold
     the 24-character template. */
  strcpy(g_dir, "/tmp/ostrel-c-rec-XXXXXX");
  CHECK(mkdtemp(g_dir) != NULL);
  test_split_example();
  test_total_limit();
  test_create_errors();
  test_null_handles();
  test_playback_accessors();
  /* The directory is removed through the shell with the path quoted, because it holds the split
     subdirectory and several files. */
  snprintf(command, sizeof command, "rm -rf '%s'", g_dir);
  CHECK(system(command) == 0);
  printf("recording: all checks passed\n");
  return 0;
}
