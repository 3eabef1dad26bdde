#include "service/server.h"

#include <malloc.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "device/lookup.h"
#include "sealing/sealing.h"
#include "service/governing.h"
#include "service/reports.h"
#include "service/status.h"
#include "service/waiting.h"

namespace {

// A requester's REQ socket has one request in flight at a time; a few more
// queued per connection leave room for DEALER requesters that pipeline.
// libzmq's default of 1000 would let one connection queue a thousand
// requests in the service's memory.  The service's own queue holds as many
// per peer (see addwaiting).
constexpr std::size_t requestsqueuedperpeer = 4;
// The longest DER request for a key the service seals is 2092 bytes (a
// 16384-bit modulus with a 64-bit exponent; a 3072-bit modulus with an
// exponent as long takes 806).  Twice that leaves room for BER's longer
// length forms; libzmq drops a connection that sends a longer frame.
constexpr int64_t maxrequestbytes = 4096;

// What the service holds of requests it has taken from the socket but not
// yet answered; past it, requests wait in libzmq, bounded per connection.
// More than the most connections held (256, see governing.cc) can queue,
// 4 requests of 4 KiB each: a request is taken, and so has its turn, as
// soon as it has come, however many a host keeps waiting.
constexpr std::size_t maxwaitingbytes = 6 << 20;

// Receives one whole message: its envelope and no more of its request
// frames than the framing rule needs to tell.  False when `flags` says not
// to wait and none is waiting.
bool receivemessage(zmq::socket_t& socket, message& frames, zmq::recv_flags flags) {
  zmq::message_t frame;
  if (!socket.recv(frame, flags)) return false;
  bool envelopefound = false;
  std::size_t requestframes = 0;
  for (;;) {
    const bool more = frame.more();
    const bool delimiter = !envelopefound && frame.size() == 0;
    if (frameworthkeeping(envelopefound, requestframes)) frames.push_back(std::move(frame));
    if (envelopefound) ++requestframes;
    envelopefound = envelopefound || delimiter;
    if (!more) return true;
    // The parts of a message arrive together: the rest is already there.
    frame = zmq::message_t();
    (void)socket.recv(frame, zmq::recv_flags::none);
  }
}

// The source address a message came from, for its turn; libzmq names it
// on the frames from the wire (the routing id before them is the socket's
// own).
std::string sourceaddress(const message& frames) {
  if (frames.size() < 2) return {};
  const char* address =
      zmq_msg_gets(const_cast<zmq_msg_t*>(frames[1].handle()), "Peer-Address");
  return address ? address : "";
}

// Queues a received request for its turn; past the peer's share, for the
// empty reply at once.  Either way its connection has sent a whole message.
void takerequest(message& frames, waitingrequests& waiting,
                 std::vector<message>& refused, governor& g) {
  if (frames.size() >= 2) noteheard(g, frames[1]);
  if (!addwaiting(waiting, frames, sourceaddress(frames), requestsqueuedperpeer)) {
    refused.push_back(std::move(frames));
  }
}

// Takes the requests waiting on the socket, without waiting for more,
// until none is left or the service holds its most; requests past their
// peer's share go to `refused`, to be answered empty at once.  Reading
// until the socket has none left is what lets libzmq finish connections
// that have closed: its fair queue reads a closed connection's end only
// when its round passes that connection again, and while new connections
// keep arriving the round follows them and never comes back to the
// connections already served.  Each would keep its pipes and session,
// some 2 KiB, for as long as requests keep coming.
void takewaiting(zmq::socket_t& socket, waitingrequests& waiting,
                 std::vector<message>& refused, governor& g) {
  while (waiting.bytes < maxwaitingbytes) {
    message frames;
    if (!receivemessage(socket, frames, zmq::recv_flags::dontwait)) return;
    takerequest(frames, waiting, refused, g);
  }
}

// Sends `reply` back with the envelope of its request; a message that has
// no envelope is not a request, and gets no reply.
void sendreply(zmq::socket_t& socket, message& frames, const std::string& reply) {
  const framing f = framingof(frames);
  if (f.kind == requestkind::unanswered) return;
  for (std::size_t i = 0; i < f.envelope; ++i) {
    socket.send(frames[i], zmq::send_flags::sndmore);
  }
  socket.send(zmq::const_buffer(reply.empty() ? nullptr : reply.data(), reply.size()),
              zmq::send_flags::none);
}

// Reports a failed receive or send and gives the exit status.  Replies
// still queued for slow peers must not hold up the exit that follows.
int stopserving(zmq::socket_t& socket, const char* step,
                const zmq::error_t& failure) {
  report(priority::err, std::string(step) + ": " + failure.what());
  const int linger = 0;
  zmq_setsockopt(socket.handle(), ZMQ_LINGER, &linger, sizeof linger);
  return 1;
}

// The reply to one received request: its sealed serial, or empty when the
// request is not a usable key or anything else fails while it is handled.
// Never throws, so that every request gets its one reply.
std::string replyto(const zmq::message_t& request, const std::string& address,
                    admission& gate, servicestatus& status) noexcept {
  try {
    CryptoPP::RSAFunction key = requesterkey(std::string_view(
        static_cast<const char*>(request.data()), request.size()));
    // A requester the operator has not named gets the empty reply, and
    // nothing is looked up for it.
    if (!admitted(gate, key, address, std::chrono::steady_clock::now())) {
      ++status.refused;
      return {};
    }
    return sealfor(key, [&status] {
      const lookupoutcome outcome = lookuptagged(realmounttable, realsysroot);
      status.lastfound = lookupfound(outcome);
      status.lastat = std::chrono::system_clock::now();
      return serveoutcome(outcome);
    });
  } catch (...) {
    // A request that is not a key, or memory running out: the empty reply
    // still answers it, and serving goes on.
    return {};
  }
}

// Hands the pages of freed heap memory back to the kernel.  Every new
// connection makes libzmq's I/O thread allocate some 30 KiB (its decoder
// and encoder buffers and engine), all freed when the connection goes;
// with several connections at once their lifetimes interleave, the I/O
// thread's heap fragments, and glibc gives back only memory at the top of
// a heap: pages of the free chunks below stay resident, and the heap's
// high-water mark keeps rising with connections opened over time.
// malloc_trim releases every free page, wherever it lies.  Not after every
// request: the pages it hands back are faulted in again by the next
// allocations, a cost paid on every request under steady load; once every
// so many requests holds no more than those requests leave behind.
constexpr std::size_t requestspertrim = 256;

// Waits until 10 ms after the call, resuming after interruptions.  The
// connections are governed during the wait and, when asked, freed memory
// is given back, so that the reply leaves no later for either.
void pausebeforereply(governor& g, bool releasefreedmemory) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += 10'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    ++deadline.tv_sec;
  }
  governpass(g);
  if (releasefreedmemory) malloc_trim(0);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) ==
         EINTR) {
  }
}

// --- Meeting the supervisor ---------------------------------------------

// Once asked to stop, the service goes on answering until no request has
// come for this long and none may be on its way: libzmq goes on accepting
// connections from the listening socket until the service ends, and a
// requester whose connection it accepted is answered before it stops.
// Those that connect afterwards wait in the listening socket, which
// systemd keeps, for the next process.
constexpr std::chrono::milliseconds quietbeforestop{100};
// A connection accepted this recently that has not yet asked may be a
// requester about to: it is waited for.
constexpr milliseconds freshconnection = 1000;
// ...but no longer than this after the request to stop, whatever comes.
constexpr std::chrono::milliseconds longeststop{2000};
// How long replies already sent may take to leave once it stops.
constexpr int lingerafterstop = 1000;

// The loop's dealings with its supervisor so far.
struct watchstate {
  std::chrono::steady_clock::time_point lastalive{};
  std::optional<std::chrono::steady_clock::time_point> stopby;
  servicestatus status;
  statusnotice notice;
};

// Tells the supervisor the loop is alive, when half a wake interval has
// passed since it last did: a wait that ends a hair before its full
// interval must still count, or the next word would come only after two.
void keepalive(const supervision& supervisor, watchstate& state) {
  if (!supervisor.wake || !supervisor.alive) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - state.lastalive < *supervisor.wake / 2) return;
  supervisor.alive();
  state.lastalive = now;
}

// Tells the supervisor the status line, when it is due.
void tellstatus(const supervision& supervisor, watchstate& state, const governor& g) {
  if (!supervisor.status) return;
  state.status.held = g.table.size();
  state.status.dropped = g.dropped;
  const auto line = statusdue(state.notice, state.status, std::chrono::steady_clock::now());
  if (line) supervisor.status(*line);
}

// Whether anything watches the loop or may ask it to stop.
bool supervised(const supervision& supervisor) {
  return supervisor.wake || supervisor.stopfd >= 0 || supervisor.status;
}

// Whether a request may be on its way on a connection held, as the
// connections are now.
bool requestcoming(governor& g) {
  governpass(g);
  return requestmaybecoming(g.table, monotonicnow(), freshconnection);
}

// Called at each pass of the loop.  With `block`, waits until a request is
// waiting; the wait wakes at least every pass interval, to govern the
// connections when their pass is due and to tell the supervisor the loop is
// alive.  Without it (requests are queued) only looks whether a stop was
// asked.  False when the loop is to stop now: asked to stop, and no request
// came within the quiet time nor may be on its way, or the longest stop has
// passed.
bool awaitrequests(zmq::socket_t& socket, governor& g, const supervision& supervisor,
                   watchstate& state, bool block) {
  if (!block && !supervised(supervisor)) return true;
  auto quietfrom = std::chrono::steady_clock::now();
  for (;;) {
    zmq_pollitem_t items[2] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                               {nullptr, supervisor.stopfd, ZMQ_POLLIN, 0}};
    const int count = supervisor.stopfd >= 0 && !state.stopby ? 2 : 1;
    const int ready = zmq_poll(items, count, block ? millisecondstopass(g) : 0);
    if (ready < 0 && zmq_errno() != EINTR) throw zmq::error_t();
    if (block && millisecondstopass(g) == 0) governpass(g);
    keepalive(supervisor, state);
    tellstatus(supervisor, state, g);
    const auto now = std::chrono::steady_clock::now();
    if (count == 2 && (items[1].revents & ZMQ_POLLIN)) {
      signalfd_siginfo info;
      (void)read(supervisor.stopfd, &info, sizeof info);
      state.stopby = now + longeststop;
      quietfrom = now;
      continue;
    }
    if (state.stopby && now >= *state.stopby) return false;
    if (!block || (items[0].revents & ZMQ_POLLIN)) return true;
    if (state.stopby && now - quietfrom >= quietbeforestop && !requestcoming(g)) return false;
  }
}

// Ends serving as asked, giving the replies already sent a moment to leave.
int stopasked(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::linger, lingerafterstop);
  return 0;
}

}  // namespace

void limitrequests(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::rcvhwm, static_cast<int>(requestsqueuedperpeer));
  socket.set(zmq::sockopt::maxmsgsize, maxrequestbytes);
}

int serve(zmq::socket_t& socket, governor& g, admission& gate,
          const supervision& supervisor) {
  waitingrequests waiting;
  watchstate watch;
  std::size_t answered = 0;
  for (;;) {
    std::vector<message> refused;
    try {
      if (!awaitrequests(socket, g, supervisor, watch, waiting.turns.empty())) {
        return stopasked(socket);
      }
      takewaiting(socket, waiting, refused, g);
    } catch (const zmq::error_t& failure) {
      return stopserving(socket, "receive", failure);
    }
    try {
      for (message& frames : refused) sendreply(socket, frames, std::string());
    } catch (const zmq::error_t& failure) {
      return stopserving(socket, "send", failure);
    }
    if (waiting.turns.empty()) continue;
    message frames = nextwaiting(waiting);
    const framing f = framingof(frames);
    if (f.kind == requestkind::unanswered) continue;
    const std::string reply =
        f.kind == requestkind::sealed
            ? replyto(frames[f.envelope], sourceaddress(frames), gate, watch.status)
            : std::string();
    pausebeforereply(g, ++answered % requestspertrim == 0);
    try {
      sendreply(socket, frames, reply);
    } catch (const zmq::error_t& failure) {
      return stopserving(socket, "send", failure);
    }
    if (!reply.empty()) ++watch.status.answered;
    tellstatus(supervisor, watch, g);
  }
}
