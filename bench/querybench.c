/* The cost of one query through libsealedserial's C function: asks the
 * service at ENDPOINT N times with the key in KEY-FILE, one query after
 * another, and prints each query's milliseconds, one per line; then, on
 * standard error, the process's peak resident memory (its VmHWM line).
 *
 *   querybench ENDPOINT KEY-FILE N */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sealed-serial/sealed_serial.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fputs("usage: querybench ENDPOINT KEY-FILE N\n", stderr);
    return 64;
  }
  static unsigned char bytes[64 * 1024];
  FILE *file = fopen(argv[2], "rb");
  if (file == NULL) return 64;
  size_t size = fread(bytes, 1, sizeof bytes, file);
  fclose(file);
  sealed_serial_key *key = NULL;
  if (sealed_serial_key_from_bytes(bytes, size, &key) != SEALED_SERIAL_KEY_OK) return 64;
  int failures = 0;
  for (long i = atol(argv[3]); i > 0; --i) {
    double began = now_ms();
    sealed_serial_outcome outcome = sealed_serial_query(argv[1], key, NULL, 0, 5000, NULL);
    printf("%.3f\n", now_ms() - began);
    failures += outcome != SEALED_SERIAL_SERIAL;
  }
  sealed_serial_key_free(key);
  FILE *status = fopen("/proc/self/status", "r");
  char line[256];
  while (status != NULL && fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) fputs(line, stderr);
  }
  if (status != NULL) fclose(status);
  return failures ? 1 : 0;
}
