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
