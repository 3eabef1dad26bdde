#include "service/server.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "sealing/sealing.h"

namespace {

// A requester's REQ socket has one request in flight at a time; a few more
// queued per connection leave room for DEALER requesters that pipeline, and
// past that libzmq stops reading the connection (the kernel's socket
// buffers hold the rest).  libzmq's default of 1000 lets one connection
// queue a thousand requests in the service's memory.
constexpr int requestsqueuedperpeer = 4;
// The longest DER request for a key the service seals is 2092 bytes (a
// 16384-bit modulus with a 64-bit exponent; a 3072-bit modulus with an
// exponent as long takes 806).  Twice that leaves room for BER's longer
// length forms; libzmq drops a connection that sends a longer frame.
constexpr int64_t maxrequestbytes = 4096;

// Reports a failed receive or send and gives the exit status.  Replies
// still queued for slow peers must not hold up the exit that follows.
int stopserving(zmq::socket_t& socket, const char* step,
                const zmq::error_t& failure) {
  fprintf(stderr, "%s: %s\n", step, failure.what());
  const int linger = 0;
  zmq_setsockopt(socket.handle(), ZMQ_LINGER, &linger, sizeof linger);
  return 1;
}

// Takes whatever frames remain of a request; true when there were any.
// Such a request lies outside the protocol and is answered empty.
bool discardrest(zmq::socket_t& socket) {
  bool extra = false;
  while (socket.get(zmq::sockopt::rcvmore)) {
    zmq::message_t frame;
    (void)socket.recv(frame, zmq::recv_flags::none);
    extra = true;
  }
  return extra;
}

// The reply to one received request: its sealed serial, or empty when the
// request is not a usable key or anything else fails while it is handled.
// Never throws, so that every request gets its one reply.
std::string replyto(const zmq::message_t& request) noexcept {
  try {
    return chiperfindusb(std::string_view(
        static_cast<const char*>(request.data()), request.size()));
  } catch (...) {
    // A request that is not a key, or memory running out: the empty reply
    // keeps the REP socket ready for the next request.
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
// malloc_trim releases every free page, wherever it lies.
void releasefreedmemory() { malloc_trim(0); }

// Waits until 10 ms after the call, resuming after interruptions; freed
// memory is given back during the wait, so that the reply leaves no later
// for it.
void pausebeforereply() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += 10'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    ++deadline.tv_sec;
  }
  releasefreedmemory();
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) ==
         EINTR) {
  }
}

}  // namespace

void limitrequests(zmq::socket_t& socket) {
  socket.set(zmq::sockopt::rcvhwm, requestsqueuedperpeer);
  socket.set(zmq::sockopt::maxmsgsize, maxrequestbytes);
}

int serve(zmq::socket_t& socket) {
  for (;;) {
    zmq::message_t request;
    std::string reply;
    try {
      (void)socket.recv(request, zmq::recv_flags::none);
      if (!discardrest(socket)) reply = replyto(request);
    } catch (const zmq::error_t& failure) {
      return stopserving(socket, "receive", failure);
    }
    pausebeforereply();
    try {
      socket.send(zmq::const_buffer(reply.empty() ? nullptr : reply.data(),
                                    reply.size()),
                  zmq::send_flags::none);
    } catch (const zmq::error_t& failure) {
      return stopserving(socket, "send", failure);
    }
  }
}
