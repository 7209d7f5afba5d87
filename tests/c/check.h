/* Minimal assertions for the C test programs. */
#ifndef OSTREL_C_CHECK_H
#define OSTREL_C_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Stops the whole test program at the first false condition and prints the file, line and
   condition text to stderr. Later checks therefore never run after a failure. The do/while(0)
   wrapper lets the macro stand as one statement after an unbraced if. */
#define CHECK(cond)                                                                                          \
  do {                                                                                                       \
    if (!(cond)) {                                                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                               \
      exit(1);                                                                                               \
    }                                                                                                        \
  } while (0)

/* Both arguments must be non-NULL strings for strcmp. On a mismatch, each argument is evaluated a
   second time for the message, so arguments with side effects would run twice. */
#define CHECK_STR(actual, expected)                                                                          \
  do {                                                                                                       \
    if (strcmp((actual), (expected)) != 0) {                                                                 \
      fprintf(stderr, "%s:%d: expected \"%s\", got \"%s\"\n", __FILE__, __LINE__, (expected), (actual));     \
      exit(1);                                                                                               \
    }                                                                                                        \
  } while (0)

#endif
