// The floor of one exchange on this machine: a REP server that does no work
// of its own.  It receives a request, sleeps the 10 ms that the service
// pauses before every reply (with the same 1 ns timer slack) and answers
// with a reply as long as a 2048-bit key's ciphertext.  The service's
// latency and throughput are read as ratios to this server's, measured in
// the same run.
//
//   floorserver [ENDPOINT]     (default tcp://*:7902)
#include <sys/prctl.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <zmq.hpp>

int main(int argc, char** argv) {
  const char* endpoint = argc > 1 ? argv[1] : "tcp://*:7902";
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  zmq::context_t context(1, 1023);
  zmq::socket_t socket(context, zmq::socket_type::rep);
  socket.bind(endpoint);
  const std::string reply(256, '\0');
  for (;;) {
    zmq::message_t request;
    (void)socket.recv(request, zmq::recv_flags::none);
    while (socket.get(zmq::sockopt::rcvmore)) {
      (void)socket.recv(request, zmq::recv_flags::none);
    }
    timespec interval{0, 10'000'000};
    while (nanosleep(&interval, &interval) == -1 && errno == EINTR) {
    }
    socket.send(zmq::buffer(reply), zmq::send_flags::none);
  }
}
