/* Asking a sealed-seriald service for the tagged USB stick's serial, from C
 * and from any language that calls C (libsealedserial.so.1).
 *
 *   sealed_serial_result *r = NULL;
 *   if (sealed_serial_query("tcp://127.0.0.1:7902", NULL, NULL, 0, 5000, &r) ==
 *       SEALED_SERIAL_SERIAL) {
 *     size_t size;
 *     const unsigned char *serial = sealed_serial_result_serial(r, &size);
 *     ...
 *   }
 *   sealed_serial_result_free(r);
 *
 * Every function may be called from any thread at any time, on objects of
 * its own or on one key shared by many queries at once; nothing needs to be
 * set up first.  The library keeps no state between calls, never writes to
 * standard output or error, never ends the process and raises no signal.
 * Outcomes of the exchange are values.  Strings the library hands out are
 * NUL-terminated and owned by the object they come from (or static).
 *
 * What a query promises the program it runs in, whatever the server does:
 *  - its own connection: a query opens one TCP socket at a time (and,
 *    while it looks a host name up, the few sockets of that lookup),
 *    speaks ZMTP over it itself and closes it before it returns.  It acts on no
 *    descriptor it did not open: none of the program's is read, written,
 *    duplicated, closed or shut down, so its sockets and the POSIX locks
 *    it holds stay as they are.  No thread is started.
 *  - memory: a reply is never held past the longest one the service sends
 *    (a few KiB); a server that sends more ends the query as BADREPLY.
 *  - time: the query returns within its time-out (and a few milliseconds),
 *    looking up the host name and closing included; a fresh key's making
 *    (a fraction of a second, which cannot be cut short) counts against
 *    it.  The time-out runs on CLOCK_BOOTTIME: time the machine spends
 *    suspended counts.
 *  - signals: a signal the program handles (SA_RESTART or not, however
 *    often) interrupts nothing; the wait goes on with the time left.
 *    Dispositions and the signal mask are left as they are, and so is
 *    errno; no SIGPIPE is raised (every write is sent with MSG_NOSIGNAL).
 *  - limits: running out of descriptors, memory, address space or
 *    processes (RLIMIT_NPROC) ends the query with an outcome (NOMEMORY,
 *    or the one the exchange reached), never the process.
 *  - caller errors: a malformed endpoint or a pinned key that is none is
 *    judged before any key is made or any time counted.
 *  - output: nothing is written to standard output or error. */
#ifndef SEALED_SERIAL_SEALED_SERIAL_H
#define SEALED_SERIAL_SEALED_SERIAL_H

#include <stddef.h>

/* The version of this header; sealed_serial_version() tells the library's.
 * SEALED_SERIAL_VERSION_NUMBER compares: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define SEALED_SERIAL_VERSION_MAJOR 1
#define SEALED_SERIAL_VERSION_MINOR 3
#define SEALED_SERIAL_VERSION_PATCH 0
#define SEALED_SERIAL_VERSION_NUMBER                                  \
  (SEALED_SERIAL_VERSION_MAJOR * 10000 + SEALED_SERIAL_VERSION_MINOR * 100 + \
   SEALED_SERIAL_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* How a query ended. */
typedef enum sealed_serial_outcome {
  /* The serial, as the service sealed it (its spaces removed), without the
   * kernel's newline at its end; sealed_serial_result_sealed gives the bytes
   * as sealed.  Empty when the stick's serial attribute is empty. */
  SEALED_SERIAL_SERIAL = 0,
  /* The service found no tagged stick, or could not read its serial. */
  SEALED_SERIAL_NOSTICK = 1,
  /* The empty reply: the key is not among the service's allowed requesters,
   * or the service could not seal for it (too small for the serial). */
  SEALED_SERIAL_REFUSED = 2,
  /* No reply within the time-out, nothing listening, or a host name that
   * could not be looked up within it. */
  SEALED_SERIAL_NOANSWER = 3,
  /* A reply that does not decrypt with the key, of more than one frame, or
   * whose frames together pass the longest reply the service sends. */
  SEALED_SERIAL_BADREPLY = 4,
  /* The pinned service key is neither 32 bytes nor 40 Z85 characters. */
  SEALED_SERIAL_BADKEY = 5,
  /* The service did not prove it holds the pinned key: its CURVE handshake
   * failed (another key, or no CURVE server at all). */
  SEALED_SERIAL_UNPROVEN = 6,
  /* A fault of the call itself: a NULL or malformed endpoint (not
   * "tcp://HOST:PORT"), a host name no nameserver knows (since 1.3.0), or
   * a NULL pointer where one is needed.  Nothing was asked. (Since 1.2.0.) */
  SEALED_SERIAL_BADARGUMENT = 7,
  /* Memory or file descriptors ran out before or during the query. (Since
   * 1.2.0.) */
  SEALED_SERIAL_NOMEMORY = 8,
  /* Returned by sealed_serial_watch alone, never a result's outcome: the
   * answer is still the known one at the time-out.  (Since 1.3.0.) */
  SEALED_SERIAL_UNCHANGED = 9
} sealed_serial_outcome;

/* Why a key's bytes are no usable key. */
typedef enum sealed_serial_keystatus {
  SEALED_SERIAL_KEY_OK = 0,
  SEALED_SERIAL_KEY_NOTRSA = 1,    /* neither PEM nor DER of an RSA private key */
  SEALED_SERIAL_KEY_ENCRYPTED = 2, /* an encrypted PEM key */
  SEALED_SERIAL_KEY_OTHERPEM = 3,  /* a PEM block of another kind */
  SEALED_SERIAL_KEY_BADPEM = 4,    /* a PEM block holding no usable RSA key */
  SEALED_SERIAL_KEY_NOMEMORY = 5,  /* memory ran out */
  SEALED_SERIAL_KEY_BADARGUMENT = 6 /* a NULL out-pointer (since 1.2.0) */
} sealed_serial_keystatus;

/* An RSA private key a query asks with. */
typedef struct sealed_serial_key sealed_serial_key;

/* What one query found: its outcome, the serial or a text saying why not. */
typedef struct sealed_serial_result sealed_serial_result;

/* The library's version, e.g. "1.1.0". */
const char *sealed_serial_version(void);

/* The outcome's word: "serial", "nostick", "refused", "noanswer",
 * "badreply", "badkey", "unproven", "badargument", "nomemory" or
 * "unchanged"; NULL for a value that is none. */
const char *sealed_serial_outcome_name(sealed_serial_outcome outcome);

/* One sentence saying what the outcome means, for people. */
const char *sealed_serial_outcome_text(sealed_serial_outcome outcome);

/* One sentence saying why a key's bytes are no key, or "a usable RSA
 * private key" for SEALED_SERIAL_KEY_OK. */
const char *sealed_serial_keystatus_text(sealed_serial_keystatus status);

/* A fresh RSA-2048 key; NULL when none could be made. */
sealed_serial_key *sealed_serial_key_new(void);

/* An RSA private key from its bytes: PEM or DER, PKCS#8 ("PRIVATE KEY") or
 * PKCS#1 ("RSA PRIVATE KEY"), unencrypted.  On SEALED_SERIAL_KEY_OK, *key
 * holds it; otherwise *key is NULL.  A NULL `key`, or NULL bytes of a size
 * above 0, is SEALED_SERIAL_KEY_BADARGUMENT. */
sealed_serial_keystatus sealed_serial_key_from_bytes(const void *bytes, size_t size,
                                                     sealed_serial_key **key);

/* The key's public half as PEM ("-----BEGIN PUBLIC KEY-----", lines of 64),
 * as `openssl pkey -pubout` writes it: what an operator puts in the
 * service's allowed requesters.  Lives as long as the key. */
const char *sealed_serial_key_public_pem(const sealed_serial_key *key);

/* The key itself as unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"),
 * for keeping a fresh key.  Lives as long as the key. */
const char *sealed_serial_key_private_pem(const sealed_serial_key *key);

/* Frees a key; NULL is allowed. */
void sealed_serial_key_free(sealed_serial_key *key);

/* The service key a pin file holds: a copy of the service host's
 * /etc/sealed-serial/service.key.pub, one line of 40 Z85 characters, its end
 * of line ("\n" or "\r\n") optional, nothing else.  Returns 1 with the key's
 * 32 bytes in `key`; 0 for anything else, with a sentence saying why
 * written to `why` (cut to `why_size` bytes, NUL included) when `why` is not
 * NULL.  A NULL `key`, or NULL bytes of a size above 0, is 0 too.
 * (Since 1.2.0.) */
int sealed_serial_service_key_from_bytes(const void *bytes, size_t size,
                                         unsigned char key[32], char *why,
                                         size_t why_size);

/* One exchange with the service at `endpoint` ("tcp://HOST:PORT").
 *
 * `key` asks; NULL makes a fresh RSA-2048 key for this query alone.  Only
 * the key's public half is sent.
 *
 * `service_key` pins the service: its CURVE public key as 32 bytes or 40 Z85
 * characters (`service_key_size` says which; NULL pins nothing, and any
 * other size ends the query as SEALED_SERIAL_BADKEY before anything is
 * asked).  The
 * query then goes over CURVE with a client key pair made for it alone, and
 * ends as SEALED_SERIAL_UNPROVEN, before the time-out, once the handshake
 * shows the service does not hold the matching secret key.
 *
 * `timeout_ms` bounds the whole query (a negative value counts as 0): a
 * fresh key's making and closing count against it, and a signal the
 * program handles does not end the wait.  When
 * the connection that carried the request closes past its handshake (a
 * service stopping for a restart), the request is asked again at once on a
 * fresh connection, three asks at most within the time-out.
 *
 * HOST is an IPv4 address, an IPv6 address in brackets, or a name (since
 * 1.3.0; 1.2.0 took the names of /etc/hosts alone), looked up within the
 * time-out as the system looks it up: /etc/hosts first, then the
 * nameservers and search domains of /etc/resolv.conf, A and AAAA records,
 * with no thread and no signal.  Each address is asked in turn, in its
 * share of the time left, until one gives more than no answer (at most 8).
 * A name no nameserver knows is SEALED_SERIAL_BADARGUMENT; one whose lookup
 * was not answered in time, SEALED_SERIAL_NOANSWER ("the name lookup took
 * the whole time-out").
 *
 * A NULL `endpoint` or one not of the form "tcp://HOST:PORT" is
 * SEALED_SERIAL_BADARGUMENT.
 *
 * Returns the outcome.  When `result` is not NULL, *result is set to a new
 * result (free it with sealed_serial_result_free), or to NULL when memory
 * ran out. */
sealed_serial_outcome sealed_serial_query(const char *endpoint,
                                          const sealed_serial_key *key,
                                          const void *service_key,
                                          size_t service_key_size, int timeout_ms,
                                          sealed_serial_result **result);

/* How long sealed_serial_watch waits for any byte of the service (a reply
 * or one of the PINGs it sends every 5 s) before it takes the connection
 * for lost, when its `heartbeat_ms` is 0 or less.  (Since 1.3.0.) */
#define SEALED_SERIAL_HEARTBEAT_MS 15000

/* Waits until the service's answer for `key` differs from `known`, or
 * `timeout_ms` has passed (the watch exchange, docs/watch.md).  `endpoint`,
 * `key`, `service_key` and `service_key_size` are as sealed_serial_query
 * takes them; a NULL `key` makes a fresh key for this call alone, which
 * every call's answer is compared across all the same (the comparison is
 * of what the replies decrypt to).
 *
 * `known` is what the caller last learned: a result of an earlier
 * sealed_serial_watch (or of sealed_serial_query), or NULL for nothing
 * known, which is answered at once.  Two answers are the same when their
 * outcomes are and, for SEALED_SERIAL_SERIAL, their serials' bytes; the
 * library decides it from what it decrypts, so that a restart of the
 * service is no change.
 *
 * Returns the outcome of the answer when it differs from `known` (a
 * SEALED_SERIAL_NOANSWER when the service could not be heard by the
 * time-out, after a serial, is one), or SEALED_SERIAL_UNCHANGED when the
 * answer at `timeout_ms` is still the known one: heard again, or held by
 * the service on a connection that is alive.  *result (when `result` is
 * not NULL) is set in both cases to a new result holding the answer now
 * known (for SEALED_SERIAL_UNCHANGED, the known answer again) with the
 * service's latest token, to be passed as `known` to the next call and
 * freed with sealed_serial_result_free; NULL when memory ran out.  The
 * caller may free `known` once the call returned.
 *
 *   sealed_serial_result *known = NULL;
 *   for (;;) {
 *     sealed_serial_result *now = NULL;
 *     if (sealed_serial_watch(endpoint, key, NULL, 0, known, 30000, 0, &now) !=
 *         SEALED_SERIAL_UNCHANGED)
 *       tell(now);
 *     sealed_serial_result_free(known);
 *     known = now;
 *   }
 *
 * Within the call, one connection carries the watch requests; each is sent
 * with the latest token, and a reply whose answer is the known one is
 * followed by the next.  A connection that closes (the service
 * restarting), is refused, or brings no byte for `heartbeat_ms` (0 or
 * less: SEALED_SERIAL_HEARTBEAT_MS; the service PINGs every 5 s, so a bound
 * below some 6 s makes a healthy service look gone) is made again every
 * 100 ms and the watch sent again.  A service not heard from (no
 * connection made, no byte) for `heartbeat_ms` is told as
 * SEALED_SERIAL_NOANSWER then, before the time-out, when the known answer
 * was another; a restart quicker than that is no change.  Failures other than no answer
 * (SEALED_SERIAL_BADREPLY, including a service that does not watch, and
 * SEALED_SERIAL_UNPROVEN) are returned at once when they differ from
 * `known`, and asked again each second until the time-out when they do
 * not.  The caller's faults (SEALED_SERIAL_BADARGUMENT, SEALED_SERIAL_BADKEY)
 * are returned at once, whatever `known` holds.
 *
 * Every promise of sealed_serial_query holds, the time-out included: its
 * own connection, closed before the call returns (a watch holds one
 * connection while it waits, and none between calls), the bytes a server
 * may send bounded for each request however long it is held (a server
 * that sends more, PINGs included, is SEALED_SERIAL_BADREPLY), signals,
 * descriptors, no thread, nothing written.  (Since 1.3.0.) */
sealed_serial_outcome sealed_serial_watch(const char *endpoint, const sealed_serial_key *key,
                                          const void *service_key, size_t service_key_size,
                                          const sealed_serial_result *known, int timeout_ms,
                                          int heartbeat_ms, sealed_serial_result **result);

/* Room enough for any endpoint sealed_serial_known_service writes, its NUL
 * included: "tcp://", a host of at most 253 characters, ":" and a port.
 * (Since 1.3.0.) */
#define SEALED_SERIAL_ENDPOINT_SIZE 272

/* The service the files of the services one knows pin for `host` (a name
 * or an address, an IPv6 one with or without its brackets; names matched
 * without regard to case): ~/.config/sealed-serial/known_services ($HOME's),
 * then /etc/sealed-serial/known_services, each of one line per service,
 * "HOST[:PORT] PIN" (the port 7903 when the line gives none, PIN the 40
 * Z85 characters of the service's service.key.pub), with blank lines and
 * lines of comment (their first character that is not a space is '#').
 * The files are read again at each call, each at most 1 MiB.
 *
 * Returns 1 when the first line naming the host pins it: `key` holds the
 * pin's 32 bytes and `endpoint` "tcp://HOST:PORT", to be asked with them
 * (sealed_serial_query(endpoint, k, key, 32, ...)).  Returns 0 when no line
 * names the host: it may be asked as before, unpinned.  Returns -1 when
 * the host must not be asked unpinned: the first line naming it is
 * malformed (a bad or missing pin, more words), or a file that is there
 * could not be read whole; or for a NULL `host`, `key` or `endpoint`, or
 * an `endpoint_size` below SEALED_SERIAL_ENDPOINT_SIZE.  Apart from 1,
 * `key` and `endpoint` are left as they were.
 *
 * `why`, when not NULL, receives (cut to `why_size` bytes, NUL included)
 * for -1 the sentence saying why, naming the file and line ("FILE:LINE:
 * ..."), and "" otherwise.  (Since 1.3.0.) */
int sealed_serial_known_service(const char *host, unsigned char key[32], char *endpoint,
                                size_t endpoint_size, char *why, size_t why_size);

/* The query's outcome; SEALED_SERIAL_NOANSWER for NULL. */
sealed_serial_outcome sealed_serial_result_outcome(const sealed_serial_result *result);

/* The serial's bytes, `*size` of them followed by a NUL byte, when the
 * outcome is SEALED_SERIAL_SERIAL; NULL (and *size 0) otherwise.  The one
 * newline the kernel ends the serial with is not among them (since 1.2.0;
 * 1.1.0 kept it).  A serial may hold any byte, NUL included.  `size` may
 * be NULL. */
const unsigned char *sealed_serial_result_serial(const sealed_serial_result *result,
                                                 size_t *size);

/* The same bytes as the service sealed them, the kernel's newline kept.
 * (Since 1.2.0.) */
const unsigned char *sealed_serial_result_sealed(const sealed_serial_result *result,
                                                 size_t *size);

/* Why the query did not give a serial, naming what it was about (the
 * endpoint, the host and port); "" for a serial or NULL. */
const char *sealed_serial_result_detail(const sealed_serial_result *result);

/* Frees a result; NULL is allowed. */
void sealed_serial_result_free(sealed_serial_result *result);

#ifdef __cplusplus
}
#endif

#endif /* SEALED_SERIAL_SEALED_SERIAL_H */
