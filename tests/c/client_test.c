/* The client as a C program sees it before any sensor answers: what a NULL
 * client, NULL arguments and refused commands give back, and that a
 * configuration the client refuses is reported. The library's error lines
 * are read back from standard error, redirected into a file. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ostrel.h"

#include "check.h"

/* Return codes of the C interface that the checks below expect, for example 14 for any send on a
   NULL client. */
enum { kSendFailed = 14, kIdle = 1, kInvalidParameter = 5, kInvalidStateTransition = 6, kObserverOnly = 20 };

/* The template must be a writable array because main passes it to mkstemp, which replaces the
   trailing X characters in place. */
static char g_log_path[] = "/tmp/ostrel_client_c_XXXXXX";

/* Rereads the whole redirected stderr file on every call, sized with fseek and ftell. The NUL
   terminator is added so strstr can search the text. */
static char *read_log(void) {
  FILE *f = fopen(g_log_path, "rb");
  char *text;
  long size;
  CHECK(f != NULL);
  CHECK(fseek(f, 0, SEEK_END) == 0);
  size = ftell(f);
  rewind(f);
  text = malloc((size_t)size + 1);
  CHECK(text != NULL);
  CHECK(fread(text, 1, (size_t)size, f) == (size_t)size);
  text[size] = '\0';
  fclose(f);
  return text;
}

/* Searches everything logged since main redirected stderr, so a match may come from an earlier
   test function. */
static int logged(const char *fragment) {
  char *log = read_log();
  const int found = strstr(log, fragment) != NULL;
  free(log);
  return found;
}

/* Every entry point must tolerate a NULL client: those that return a value give their failure
   value, and the void ones just return. kestin_client_new(NULL) is called last so its log line can
   be checked right after. */
static void a_null_client_answers_its_failure_values(void) {
  /* The command contents do not matter here; with a NULL client each send must fail with
     kSendFailed. */
  const KestinSdlCommandC command = {.req_state = 6, .hfov_deg = 45, .frame_rate_fps = 10, .ramp_bandwidth_ghz = 6};
  PointDataV1 point;
  SensorState state;
  TimeSyncState sync;
  char buf[8] = "x";
  const OstrelFrameMeta meta = kestin_client_frame_meta(NULL);
  CHECK(meta.n_points == 0);
  CHECK(!kestin_client_start(NULL));
  kestin_client_stop(NULL);
  kestin_client_free(NULL);
  CHECK(!kestin_client_is_running(NULL));
  CHECK(!kestin_client_try_receive_frame(NULL));
  CHECK(kestin_client_frame_points(NULL, &point, 1) == -1);
  CHECK(!kestin_client_get_sensor_state(NULL, &state));
  CHECK(!kestin_client_get_time_sync_state(NULL, &sync));
  CHECK(kestin_client_send_sdl(NULL, &command) == kSendFailed);
  CHECK(kestin_client_send_sdl_blocking(NULL, &command) == kSendFailed);
  CHECK(kestin_client_poll_sdl(NULL) == kSendFailed);
  CHECK(!kestin_client_wait_for_heartbeat(NULL));
  CHECK(!kestin_client_start_diagnostic_capture(NULL, "x.ostl", true));
  kestin_client_stop_diagnostic_capture(NULL);
  CHECK(!kestin_client_is_diagnostic_capturing(NULL));
  /* The buffer starts non-empty, so the 0 result comes from the call itself. */
  CHECK(kestin_client_diagnostic_capture_error(NULL, buf, sizeof buf) == 0);
  CHECK(!kestin_client_ensure_idle_for_calibration(NULL));
  CHECK(!kestin_client_apply_default_background_noise(NULL));
  CHECK(!kestin_client_refine_background_noise(NULL, 0));
  CHECK(kestin_client_new(NULL) == NULL);
  CHECK(logged("kestin_client_new: null config"));
}

/* A timeout of 0 fails validation, and the logged text must match the library's message exactly. */
static void a_refused_configuration_makes_no_client(void) {
  KestinConfig *config = kestin_config_new();
  CHECK(config != NULL);
  kestin_config_set_sdl_timeout_sec(config, 0.0f);
  CHECK(kestin_client_new(config) == NULL);
  CHECK(logged("kestin_client_new: invalid sdl.timeout_sec: 0 (must be finite, > 0, and <= 30)"));
  kestin_config_free(config);
}

/* Port 0 lets the OS pick a free loopback port. The configuration is freed right after creation,
   and the client is then used on its own. */
static void a_client_before_any_frame(void) {
  KestinConfig *config = kestin_config_new();
  KestinClientFfi *client;
  PointDataV1 points[4];
  SensorState state;
  char buf[8];
  CHECK(config != NULL);
  kestin_config_set_bind_addr(config, "127.0.0.1:0");
  kestin_config_set_interface_addr(config, "127.0.0.1");
  kestin_config_set_observer_only(config, true);
  client = kestin_client_new(config);
  kestin_config_free(config);
  CHECK(client != NULL);

  /* No frame yet: -1 whatever the capacity, and the default record. */
  CHECK(kestin_client_frame_points(client, points, 4) == -1);
  /* Even a NULL buffer with capacity 0 gets -1 while no frame has arrived. */
  CHECK(kestin_client_frame_points(client, NULL, 0) == -1);
  CHECK(kestin_client_frame_meta(client).n_points == 0);
  CHECK(kestin_client_poll_sdl(client) == kIdle);
  /* A NULL output pointer is refused, but a valid one succeeds before any sensor has answered. */
  CHECK(!kestin_client_get_sensor_state(client, NULL));
  CHECK(kestin_client_get_sensor_state(client, &state));
  CHECK(kestin_client_diagnostic_capture_error(client, buf, sizeof buf) == 0);

  /* Commands the host refuses before asking the client. */
  {
    /* A requested state of 200 is expected to be rejected as an invalid parameter. */
    const KestinSdlCommandC high = {.req_state = 200, .hfov_deg = 45, .frame_rate_fps = 10, .ramp_bandwidth_ghz = 6};
    const KestinSdlCommandC boot = {.req_state = 2, .hfov_deg = 45, .frame_rate_fps = 10, .ramp_bandwidth_ghz = 6};
    const KestinSdlCommandC cloud = {.req_state = 7, .hfov_deg = 45, .frame_rate_fps = 10, .ramp_bandwidth_ghz = 6};
    CHECK(kestin_client_send_sdl(client, NULL) == kSendFailed);
    CHECK(kestin_client_send_sdl(client, &high) == kInvalidParameter);
    CHECK(kestin_client_send_sdl(client, &boot) == kInvalidStateTransition);
    /* Requested state 7 is refused because this client was configured observer-only. */
    CHECK(kestin_client_send_sdl(client, &cloud) == kObserverOnly);
  }

  CHECK(kestin_client_start(client));
  CHECK(kestin_client_is_running(client));
  /* A second start fails while running and logs why. */
  CHECK(!kestin_client_start(client));
  CHECK(logged("kestin_client_start: Client is already running"));
  /* A capture needs diagnostic mode. */
  CHECK(!kestin_client_start_diagnostic_capture(client, "/tmp/never.ostl", true));
  CHECK(logged("kestin_client_start_diagnostic_capture: diagnostic capture requires diagnostic_mode"));
  /* A NULL path is refused as well. */
  CHECK(!kestin_client_start_diagnostic_capture(client, NULL, true));
  kestin_client_stop(client);
  CHECK(!kestin_client_is_running(client));
  kestin_client_free(client);
}

/* Standard error is pointed at the temporary file before the log is initialised, so the library's
   error lines land where logged() reads them. */
int main(void) {
  int fd = mkstemp(g_log_path);
  CHECK(fd >= 0);
  CHECK(dup2(fd, STDERR_FILENO) == STDERR_FILENO);
  close(fd);
  /* The level is set before ostrel_log_init_c so that info lines are written. */
  CHECK(setenv("OSTREL_LOG", "info", 1) == 0);
  ostrel_log_init_c();

  a_null_client_answers_its_failure_values();
  a_refused_configuration_makes_no_client();
  a_client_before_any_frame();

  /* Reached only when every check passes; a failed CHECK exits first and leaves the file in place. */
  remove(g_log_path);
  puts("client C interface: ok");
  return 0;
}
