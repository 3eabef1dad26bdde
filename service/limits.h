// Every bound the service keeps, and its one clock.  Each value carries the
// reason it is what it is; the code passes them by name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The service's one clock: monotonic, never set back.
using clocktime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

inline clocktime clocknow() { return std::chrono::steady_clock::now(); }

// The endpoint bound when no socket is passed in: TCP port 7902 on every
// IPv4 interface, as requesters expect it.
inline constexpr char serviceendpoint[] = "tcp://*:7902";
// The same exchange under CURVE, for requesters that pin the service's
// public key; bound only with a usable secret key.
inline constexpr char curveendpoint[] = "tcp://*:7903";

// ---- The exchange ----

// Every reply leaves this long after its sealing ends: it paces requesters
// to 100 replies a second at most.
inline constexpr milliseconds replypause{10};

// The longest DER request for a key the service seals is 2092 bytes (a
// 16384-bit modulus, 64-bit exponent); twice that leaves room for BER's
// longer length forms.  libzmq drops a connection that sends a longer frame.
inline constexpr std::int64_t maxrequestbytes = 4096;

// A REQ requester has one request in flight; a few more leave room for a
// DEALER that pipelines.  Both libzmq's queue and the service's own hold at
// most this many per connection.
inline constexpr std::size_t requestsqueuedperpeer = 4;

// What the service takes from the socket ahead of answering: more than the
// most connections held can queue (256 x 4 requests of 4 KiB), so that a
// request has its turn as soon as it has come.
inline constexpr std::size_t maxwaitingbytes = 6 << 20;

// ---- Watching ----

// The first frame of a watch request: no DER key begins with "w" (a
// SubjectPublicKeyInfo begins with 0x30), so a query is never taken for one.
inline constexpr char watchmarker[] = "watch";

// Requesters waiting at once for their answer to change.  Past it a watch
// gets the empty reply and no token at once.  Each holds a connection of
// its own, beside the most other connections held (mostconnections): some
// 24 KiB in libzmq while it only waits, some 100 KiB once messages have
// passed through it (libzmq's message queues keep their blocks), and at
// most mostbytesperwatcher here; some 110 MiB for all of them told of a
// change every second, within the unit's memory bounds.
inline constexpr std::size_t mostwatchers = 1024;

// The longest a watch waits when nothing changes, whatever the requester
// asks for: it then hears the same answer again, and knows the service is
// alive.  Ten digits at most are read.
inline constexpr milliseconds longestwatch{3'600'000};

// A watcher's reply goes back behind the envelope it came with: a direct
// peer's is its routing id and the empty frame, a proxy adds a few labels.
// A longer one is not held (the empty reply and no token at once).
inline constexpr std::size_t mostwatchenvelopeframes = 8;
inline constexpr std::size_t mostwatchenvelopebytes = 1024;

// What the service holds for one watcher, all told (see watcherbytes): its
// key of at most maxrequestbytes, the key's identity (as long again), its
// envelope, its address and the table's entries for it.
inline constexpr std::size_t mostbytesperwatcher = 12 << 10;

// A token is an epoch drawn at each start and a change counter.
inline constexpr std::size_t epochbytes = 8;
inline constexpr std::size_t tokenbytes = epochbytes + 8;

// Every connection hears a ZMTP PING this often, and one that has sent
// nothing for heartbeattimeout after a PING is closed: a watcher whose host
// vanished frees its place within 15 s, and a requester that hears nothing
// for as long knows the service is gone (the PING tells libzmq peers the
// same bound).  A PING every 5 s costs a thousand idle watchers' I/O some
// 200 wake-ups a second in all; a connection that never asks is still
// dropped by the grace time first (its first PING comes 5 s after it is
// accepted).
inline constexpr milliseconds heartbeatinterval{5'000};
inline constexpr milliseconds heartbeattimeout{10'000};
// The PING's TTL is heartbeattimeout: a libzmq peer closes a connection
// that has heard nothing for as long, so two PINGs must fit in it.
static_assert(heartbeattimeout >= 2 * heartbeatinterval);
// Between its messages a watcher sends only its answers to those PINGs (7
// bytes each, some 5 KiB over the longest wait), which TCP's counts cannot
// tell from a message begun.  On a watching connection the first bytes
// after its latest message, up to this many, count as such answers, under
// no bound; past them its watch is answered at once (the same answer and
// token, as at its time-out), and the watch it sends next starts the count
// again.  So 1,024 watchers leave at most 256 KiB on the wire uncounted.
inline constexpr std::uint64_t heartbeatanswerbytes = 256;

// ---- The connections ----

// Connections the kernel queues until the service accepts them, when it
// binds its own port: as many as systemd's socket units queue.  Under a
// flood of CURVE handshakes, which keep the I/O thread busy, libzmq's
// default of 100 fills, and a requester's connection is then dropped and
// retried only a second or more later.
inline constexpr int listenbacklog = 4096;

// A requester sends its request (at most 4 KiB) as soon as it has
// connected: one that has sent nothing whole after this is idle or broken.
inline constexpr milliseconds gracetime{10'000};

// Some 24 KiB each in libzmq when idle: well under the unit's memory
// bounds, and at 100 replies a second more requesters would wait seconds.
inline constexpr std::size_t mostconnections = 256;

// Sixteen times the longest request: no requester comes near it.
inline constexpr std::uint64_t unfinishedperconnection = 64 << 10;

// Empty frames of a message still coming cost libzmq some 32 times their
// bytes, so what all connections have sent of unfinished messages together
// stays small: at most some 8 MiB of memory.
inline constexpr std::uint64_t unfinishedinall = 256 << 10;

// The connections are governed when something happens to them; while
// bytes of one wait unread in the kernel (libzmq reads them with no news to
// tell of it), or while the service stops, they are looked at again this
// often.
inline constexpr milliseconds passinterval = replypause;

// At most this often, every connection's counts are read when traffic came
// that libzmq took before the governor could see whose it was.
inline constexpr milliseconds sweepinterval{1'000};

// With nothing due, the loop still looks round this often: nothing it waits
// for is ever later than this, whatever a clock or a lost wake-up did.
inline constexpr milliseconds longestidlewait{60'000};

// A request comes one round trip after its connection is accepted: until a
// pass has come and gone, a new connection is neither dropped nor counted
// for the most held.
inline constexpr milliseconds settletime = passinterval;

// A connection that has sent no more than this has sent its handshake at
// most (a 64-byte greeting and a READY command): a request takes more.
inline constexpr std::uint64_t handshakebytes = 256;
// Under CURVE the handshake is longer: the greeting, HELLO (202 bytes) and
// INITIATE with its metadata (some 300) come to about 560 bytes.
inline constexpr std::uint64_t curvehandshakebytes = 1024;

// TCP keepalive finds peers that vanished (power lost, a NAT that forgot
// the connection): first probe after 2 idle minutes, 4 probes 30 s apart.
inline constexpr int keepaliveidle = 120;
inline constexpr int keepaliveinterval = 30;
inline constexpr int keepaliveprobes = 4;

// ---- Handing freed memory back ----

// libzmq frees a closed connection's buffers a moment after it closes: the
// memory goes back once closes have stopped for this long...
inline constexpr milliseconds quietafterclose{200};
// ...or at this interval while they go on (a flood of connections).
inline constexpr milliseconds trimwhileclosing{250};
// Under steady load with no closes, once every so many replies: the pages
// handed back are faulted in again, so not after every one.
inline constexpr std::size_t repliespertrim = 256;

// ---- Stopping when asked ----

// libzmq accepts until the end: the service stops once no request has come
// for this long and none may be on its way.
inline constexpr milliseconds quietbeforestop{100};
// A connection accepted this recently that has not yet asked may be a
// requester about to: it is waited for.
inline constexpr milliseconds freshconnection{1000};
// ...but no longer than this after the request to stop.
inline constexpr milliseconds longeststop{2000};
// How long replies already sent may take to leave once it stops.
inline constexpr int lingerafterstop = 1000;

// ---- The process ----

// Two I/O threads, one per port: a CURVE handshake costs its thread some
// public-key operations, so a flood of handshakes on 7903 slows 7903's
// thread alone and never the null-security exchange on 7902.
inline constexpr int iothreads = 2;
// Which I/O thread each port's connections go to (ZMQ_AFFINITY bits).
inline constexpr std::uint64_t plainaffinity = 1;
inline constexpr std::uint64_t curveaffinity = 2;
inline constexpr int maxsockets = 1023;
// From this size on, what the heap cannot give from free memory is a
// mapping of its own, handed back the moment it is freed: libzmq's
// per-connection buffers would otherwise stay scattered in the heap.
inline constexpr int mmapthreshold = 8 << 10;

// ---- The service's CURVE key ----

// A key file is one line of 41 bytes; a little room lets a longer file be
// told as such rather than cut to look like a key.
inline constexpr std::size_t mostkeyfilebytes = 1024;

// ---- The allowed requesters ----

// The folder whose ".pem" files name the requesters answered.
inline constexpr char requestersfolder[] = "/etc/sealed-serial/requesters";
// Far above a 16384-bit key in PEM (some 2.8 KB).
inline constexpr std::size_t mostpemfilebytes = 64 * 1024;
// Bounds the work of one reading of the folder and the keys held.
inline constexpr std::size_t mostpemfiles = 10000;
// Without inotify (out of watches), the folder is read again at most this
// often: a key added is answered within it, and a request costs no read.
inline constexpr std::chrono::seconds rereadinterval{1};

// ---- Lines on what peers do ----

// How many lines about one kind of event may be written: one per source
// address per `peraddress`, and `persecond` in all, so that no flood of
// peers floods the journal.
struct reportbounds {
  std::chrono::seconds peraddress;
  std::size_t persecond;
};
// Refused requesters: at most one line per address a minute, five a second.
inline constexpr reportbounds refusalreports{std::chrono::seconds(60), 5};
// Dropped connections, summed per address and rule: the same.
inline constexpr reportbounds dropreportbounds{std::chrono::seconds(60), 5};
// Summaries of drops waiting for their line; past it, drops are only
// counted, so a flood from any number of addresses holds no more.
inline constexpr std::size_t mostpendingdrops = 1024;
// Lines on dropped connections are written at most this often, each
// summing the drops since the last: a flood writes a line a second, not
// one per drop.
inline constexpr std::chrono::seconds droplinepace{1};
// The status line is told systemd at most this often.
inline constexpr std::chrono::seconds statusinterval{1};
