#include "service/server.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "sealing/sealing.h"

namespace {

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
    std::string bytes(static_cast<const char*>(request.data()), request.size());
    return chiperfindusb(bytes);
  } catch (...) {
    // A request that is not a key, or memory running out: the empty reply
    // keeps the REP socket ready for the next request.
    return {};
  }
}

// Waits 10 ms, resuming after interruptions for the time that remains.
void pausebeforereply() {
  timespec interval{0, 10'000'000};
  while (nanosleep(&interval, &interval) == -1 && errno == EINTR) {
  }
}

}  // namespace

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
