/* The UDP helpers as a C program uses them: raw datagrams over loopback. */
#include <stdint.h>
#include <time.h>

#include "ostrel.h"

#include "check.h"

/* The C interface cannot report which port a receiver got, so a receiver
 * takes the first free port from a pseudo-random start instead. */
static UdpReceiver *loopback_receiver(unsigned *port_out) {
  int local;
  unsigned seed = (unsigned)time(NULL) ^ (unsigned)((uintptr_t)&local >> 4);
  unsigned attempt;
  char addr[32];
  for (attempt = 0; attempt < 200; ++attempt) {
    unsigned port = 20000u + (seed + attempt * 7919u) % 40000u;
    UdpReceiver *receiver;
    snprintf(addr, sizeof addr, "127.0.0.1:%u", port);
    receiver = new_unicast_receiver_c(addr);
    if (receiver != NULL) {
      *port_out = port;
      return receiver;
    }
  }
  return NULL;
}

static void refuses_what_is_not_an_address(void) {
  /* Each fails before any name lookup, so no name server is asked. */
  static const char *const bad[] = {
      "", "127.0.0.1", "127.0.0.1:99999", "not an address", "127.0.0.1:\xff\xfe", "127.0.0.1:5\xc0\xaf",
  };
  size_t i;
  CHECK(new_unicast_receiver_c(NULL) == NULL);
  CHECK(new_multicast_receiver_c(NULL, "239.255.77.2", "127.0.0.1") == NULL);
  CHECK(new_multicast_receiver_c("127.0.0.1:0", NULL, "127.0.0.1") == NULL);
  CHECK(new_multicast_receiver_c("127.0.0.1:0", "239.255.77.2", NULL) == NULL);
  CHECK(new_unicast_sender_c(NULL, "127.0.0.1:9") == NULL);
  CHECK(new_unicast_sender_c("127.0.0.1:0", NULL) == NULL);
  CHECK(new_multicast_sender_c(NULL, "239.255.77.2:9", 1) == NULL);
  CHECK(new_multicast_sender_c("127.0.0.1:0", NULL, 1) == NULL);
  for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    CHECK(new_unicast_receiver_c(bad[i]) == NULL);
    CHECK(new_multicast_receiver_c(bad[i], "239.255.77.2", "127.0.0.1") == NULL);
    CHECK(new_unicast_sender_c("127.0.0.1:0", bad[i]) == NULL);
    CHECK(new_multicast_sender_c("127.0.0.1:0", bad[i], 1) == NULL);
  }
  /* Multicast is IPv4 only; the group is checked before anything is bound. */
  CHECK(new_multicast_sender_c("127.0.0.1:0", "[ff02::1]:5678", 0) == NULL);
  CHECK(new_multicast_receiver_c("127.0.0.1:0", "ff02::1", "127.0.0.1") == NULL);
}

static void round_trip(void) {
  static const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', 0, 0xff};
  unsigned port = 0;
  char target[32];
  UdpReceiver *receiver = loopback_receiver(&port);
  UdpSender *sender;
  UdpSender *no_sender = NULL;
  UdpReceiveResult got;

  CHECK(receiver != NULL);
  snprintf(target, sizeof target, "127.0.0.1:%u", port);
  sender = new_unicast_sender_c("127.0.0.1:0", target);
  CHECK(sender != NULL);

  CHECK(send_c(&sender, hello, sizeof hello));
  got = receive_c(receiver);
  CHECK(got.ok);
  CHECK(got.data != NULL);
  CHECK(got.len == sizeof hello);
  CHECK(memcmp(got.data, hello, sizeof hello) == 0);
  free_buffer(got.data, got.len);

  /* An empty datagram is a success with a pointer that owns nothing. */
  CHECK(send_c(&sender, NULL, 0));
  got = receive_c(receiver);
  CHECK(got.ok);
  CHECK(got.data != NULL);
  CHECK(got.len == 0);
  free_buffer(got.data, got.len);

  CHECK(!send_c(&no_sender, hello, sizeof hello));
  CHECK(!send_c(NULL, hello, sizeof hello));
  CHECK(!send_c(&sender, NULL, 4));

  free_sender(sender);
  free_receiver(receiver);
}

static void null_handles_are_harmless(void) {
  uint8_t byte = 0;
  UdpReceiveResult got = receive_c(NULL);
  CHECK(!got.ok && got.data == NULL && got.len == 0);
  free_buffer(&byte, 0);
  free_buffer(NULL, 16);
  free_receiver(NULL);
  free_sender(NULL);
}

int main(void) {
  refuses_what_is_not_an_address();
  round_trip();
  null_handles_are_harmless();
  puts("UDP C interface: ok");
  return 0;
}
