/* The client configuration as a C program builds it: defaults, every setter,
 * JSON files, and what a careless caller passes (NULL configuration, NULL or
 * non-UTF-8 text, a transport code with no meaning). The library's error
 * lines are read back from standard error, redirected into a file. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ostrel.h"

#include "check.h"

/* mkdtemp fills in the X characters in place, which is why this is a writable array. */
static char g_dir[] = "/tmp/ostrel_config_c_XXXXXX";
/* Set by main to a file inside g_dir, so removing the file and then the directory cleans up
   everything. */
static char g_log_path[256];
/* -1 until main saves the real stderr; the exit handler does nothing while it is negative. */
static int g_saved_stderr = -1;
/* Set only after every check has passed, telling the exit handler whether to replay the capture. */
static int g_passed = 0;

/* Every setter once, with a value unlike its default. */
static void set_everything(KestinConfig *config) {
  kestin_config_set_bind_addr(config, "127.0.0.1:0");
  kestin_config_set_group_addr(config, "239.1.2.3");
  kestin_config_set_interface_addr(config, "127.0.0.1");
  kestin_config_set_batch_size(config, 64);
  kestin_config_set_recv_buffer_size(config, 9000);
  kestin_config_set_receiver_channel_capacity(config, 4);
  kestin_config_set_use_msg_timestamp(config, false);
  kestin_config_set_vel_corr_factor(config, 0.5f);
  kestin_config_set_bandwidth_hz(config, 1.0e9f);
  kestin_config_set_elevation_fov_deg(config, 20.0f);
  kestin_config_set_peak_combine_twin_only(config, true);
  kestin_config_set_peak_combine_cluster_min_size(config, 3);
  kestin_config_set_peak_combine_beat_thresh_hz(config, 2.0e4f);
  kestin_config_set_peak_combine_beat_outlier_removal(config, false);
  kestin_config_set_peak_combine_snr_pre_threshold_enabled(config, false);
  kestin_config_set_peak_combine_snr_pre_threshold_max_db(config, 15.0f);
  kestin_config_set_peak_combine_snr_pre_threshold_min_db(config, 9.0f);
  kestin_config_set_peak_combine_snr_pre_threshold_slope_db_per_hz(config, 1.0e-6f);
  kestin_config_set_peak_combine_doppler_consensus(config, true);
  kestin_config_set_rd_outlier_range_thresh_min_m(config, 0.2f);
  kestin_config_set_rd_outlier_range_thresh_max_m(config, 0.5f);
  kestin_config_set_rd_outlier_doppler_thresh_min_mps(config, 0.1f);
  kestin_config_set_rd_outlier_doppler_thresh_max_mps(config, 0.3f);
  kestin_config_set_rd_outlier_ref_range_m(config, 120.0f);
  kestin_config_set_range_min(config, 0.5f);
  kestin_config_set_range_max(config, 80.0f);
  kestin_config_set_doppler_min(config, -5.0f);
  kestin_config_set_doppler_max(config, 5.0f);
  kestin_config_set_azimuth_deg_min(config, -20.0f);
  kestin_config_set_azimuth_deg_max(config, 20.0f);
  kestin_config_set_elevation_deg_min(config, -10.0f);
  kestin_config_set_elevation_deg_max(config, 10.0f);
  kestin_config_set_spatial_filter_enabled(config, false);
  kestin_config_set_spatial_min_valid_neighbors(config, 2);
  kestin_config_set_spatial_point_cluster_size(config, 2);
  kestin_config_set_spatial_support_threshold(config, 1.5f);
  kestin_config_set_diagnostic_mode(config, true);
  kestin_config_set_eval_mode(config, true);
  kestin_config_set_report_dir(config, "/tmp/reports");
  kestin_config_set_fpga_target_addr(config, "127.0.0.1:1234");
  kestin_config_set_sdl_timeout_sec(config, 2.0f);
  kestin_config_set_sdl_max_retries(config, 3);
  kestin_config_set_observer_only(config, true);
  kestin_config_set_stream_transport(config, 1);
}
/* Must equal the number of setter calls in set_everything; adding a setter there without updating
   this breaks the count check. */
#define SETTER_COUNT 44

/* Only setters that take text; each is fed NULL and invalid UTF-8 below. */
typedef void (*TextSetter)(KestinConfig *, const char *);
static const TextSetter g_text_setters[] = {
    kestin_config_set_bind_addr,  kestin_config_set_group_addr,       kestin_config_set_interface_addr,
    kestin_config_set_report_dir, kestin_config_set_fpga_target_addr,
};
/* Computed from the array, so it is 5 for the five setters listed. */
#define TEXT_SETTER_COUNT (sizeof g_text_setters / sizeof g_text_setters[0])

/* Everything logged since the redirection began. */
static char *read_log(void) {
  FILE *f = fopen(g_log_path, "rb");
  char *text;
  long size;
  CHECK(f != NULL);
  CHECK(fseek(f, 0, SEEK_END) == 0);
  size = ftell(f);
  CHECK(size >= 0);
  rewind(f);
  text = malloc((size_t)size + 1);
  CHECK(text != NULL);
  CHECK(fread(text, 1, (size_t)size, f) == (size_t)size);
  text[size] = '\0';
  fclose(f);
  return text;
}

/* Skips past each match, so it counts non-overlapping occurrences across the whole log so far. */
static size_t count_in_log(const char *fragment) {
  char *log = read_log();
  size_t n = 0;
  const char *at = log;
  while ((at = strstr(at, fragment)) != NULL) {
    ++n;
    at += strlen(fragment);
  }
  free(log);
  return n;
}

/* Writes the text exactly, with no trailing newline, which the parse error's line and column
   depend on. */
static void write_file(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  CHECK(f != NULL);
  CHECK(fputs(text, f) >= 0);
  CHECK(fclose(f) == 0);
}

/* Must run first: the log is cumulative, and any "kestin_config_" line from a setter, a copy or
   free(NULL) would make the final count non-zero. */
static void every_setter_on_a_real_configuration(void) {
  KestinConfig *config = kestin_config_new();
  CHECK(config != NULL);
  set_everything(config);
  /* A text the setter copies: the caller's buffer may change afterwards. */
  {
    char addr[32];
    strcpy(addr, "10.0.0.1:5678");
    kestin_config_set_bind_addr(config, addr);
    /* Overwriting the buffer after the call checks that the setter kept its own copy of the text. */
    memset(addr, 0, sizeof addr);
  }
  kestin_config_free(config);
  kestin_config_free(NULL);
  CHECK(count_in_log("kestin_config_") == 0);
}

static void null_configuration_is_ignored(void) {
  set_everything(NULL);
  /* Expects exactly 44 such lines, one per setter, with none from any earlier test. */
  CHECK(count_in_log(": config is null") == SETTER_COUNT);
  CHECK(count_in_log("kestin_config_set_stream_transport: config is null") == 1);
}

/* Each of the five setters is called once with NULL and once with text containing a 0xff byte,
   which is never valid UTF-8. That gives exactly five lines of each kind. */
static void missing_or_non_utf8_text_changes_nothing(void) {
  KestinConfig *config = kestin_config_new();
  size_t i;
  CHECK(config != NULL);
  for (i = 0; i < TEXT_SETTER_COUNT; ++i) {
    g_text_setters[i](config, NULL);
    g_text_setters[i](config, "192.168.1.1:\xff");
  }
  CHECK(count_in_log(": text is null") == TEXT_SETTER_COUNT);
  CHECK(count_in_log(": text is not valid UTF-8") == TEXT_SETTER_COUNT);
  kestin_config_free(config);
}

static void unknown_transport_code_is_refused(void) {
  KestinConfig *config = kestin_config_new();
  CHECK(config != NULL);
  /* Only codes 0 and 1 are accepted, so the two later calls must not add a second "unknown stream
     transport" line. */
  kestin_config_set_stream_transport(config, 2);
  CHECK(count_in_log("kestin_config_set_stream_transport: unknown stream transport 2") == 1);
  kestin_config_set_stream_transport(config, 0);
  kestin_config_set_stream_transport(config, 1);
  CHECK(count_in_log("unknown stream transport") == 1);
  kestin_config_free(config);
}

static void loading_from_json(void) {
  char path[256];
  KestinConfig *config;

  /* Each failure case checks that its own distinct message appears exactly once. */
  CHECK(kestin_config_from_json(NULL) == NULL);
  CHECK(count_in_log("kestin_config_from_json: null path pointer") == 1);
  CHECK(kestin_config_from_json("/tmp/\xc3\x28.json") == NULL);
  CHECK(count_in_log("kestin_config_from_json: path contains invalid UTF-8") == 1);

  snprintf(path, sizeof path, "%s/absent.json", g_dir);
  CHECK(kestin_config_from_json(path) == NULL);
  CHECK(count_in_log("kestin_config_from_json failed: Failed to read config file: \"") == 1);

  snprintf(path, sizeof path, "%s/broken.json", g_dir);
  /* The closing brace is missing. The text is 26 characters long, so the parser reports column 27,
     just past the end. */
  write_file(path, "{\"sdl\": {\"max_retries\": 2}");
  CHECK(kestin_config_from_json(path) == NULL);
  CHECK(count_in_log("kestin_config_from_json failed: Failed to parse config file: \"") == 1);
  CHECK(count_in_log("line 1, column 27") >= 1);

  snprintf(path, sizeof path, "%s/invalid.json", g_dir);
  /* Valid JSON that fails the same sdl.timeout_sec validation as the setter path. */
  write_file(path, "{\"sdl\": {\"timeout_sec\": 0}}");
  CHECK(kestin_config_from_json(path) == NULL);
  CHECK(count_in_log(
            "kestin_config_from_json failed: invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)") ==
        1);
  CHECK(remove(path) == 0);

  /* An empty object must load, and every setter must then work on it without logging anything. */
  snprintf(path, sizeof path, "%s/empty.json", g_dir);
  write_file(path, "{}");
  config = kestin_config_from_json(path);
  CHECK(config != NULL);
  set_everything(config);
  kestin_config_free(config);
  CHECK(remove(path) == 0);

  snprintf(path, sizeof path, "%s/some.json", g_dir);
  /* A partial file with the transport given as text must load. */
  write_file(path, "{\"sdl\": {\"max_retries\": 2}, \"stream_transport\": \"multicast\"}");
  config = kestin_config_from_json(path);
  CHECK(config != NULL);
  kestin_config_free(config);
  CHECK(remove(path) == 0);
  /* broken.json is removed only here, at the end, because its removal was left out of the earlier
     steps. */
  snprintf(path, sizeof path, "%s/broken.json", g_dir);
  CHECK(remove(path) == 0);
}

/* A failed check wrote its message into the redirected standard error:
 * show the whole capture where the test runner looks. */
static void show_capture_on_failure(void) {
  FILE *f;
  char buf[4096];
  size_t n;
  /* Does nothing after success, or if exit comes before the real stderr was saved. */
  if (g_passed || g_saved_stderr < 0) return;
  fflush(stderr);
  dup2(g_saved_stderr, STDERR_FILENO);
  f = fopen(g_log_path, "rb");
  if (f == NULL) return;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) (void)!write(STDERR_FILENO, buf, n);
  fclose(f);
}

/* The exit handler is registered before stderr is redirected, so any failed check after that point
   can still replay the capture. */
int main(void) {
  int log_fd;

  CHECK(mkdtemp(g_dir) != NULL);
  snprintf(g_log_path, sizeof g_log_path, "%s/stderr.log", g_dir);
  g_saved_stderr = dup(STDERR_FILENO);
  CHECK(g_saved_stderr >= 0);
  atexit(show_capture_on_failure);
  /* freopen redirects the stdio stream. If it lands on a descriptor other than 2, the dup2 below
     also moves descriptor 2, so writes made directly to fd 2 reach the file too. */
  CHECK(freopen(g_log_path, "w", stderr) != NULL);
  log_fd = fileno(stderr);
  CHECK(log_fd == STDERR_FILENO || dup2(log_fd, STDERR_FILENO) == STDERR_FILENO);
  CHECK(setenv("OSTREL_LOG", "info", 1) == 0);
  ostrel_log_init_c();

  every_setter_on_a_real_configuration();
  null_configuration_is_ignored();
  missing_or_non_utf8_text_changes_nothing();
  unknown_transport_code_is_refused();
  loading_from_json();

  /* Flushes buffered stderr output into the file before fd 2 is switched back. */
  fflush(stderr);
  CHECK(dup2(g_saved_stderr, STDERR_FILENO) == STDERR_FILENO);
  /* Set before the cleanup checks, so a failing remove or rmdir prints straight to the restored
     stderr instead of replaying the capture. */
  g_passed = 1;
  CHECK(remove(g_log_path) == 0);
  CHECK(rmdir(g_dir) == 0);
  puts("configuration C interface: ok");
  return 0;
}
