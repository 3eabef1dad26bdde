// The floor of one exchange on this machine: a REP server that does no work
// of its own.  It receives a request, sleeps the 10 ms that the service
// pauses before every reply (with the same 1 ns timer slack) and answers
// with a reply as long as a 2048-bit key's ciphertext.  The service's
// latency and throughput are read as ratios to this server's, measured in
// the same run.  With --curve-secret it is a CURVE server holding that
// secret key (40 Z85 characters), the floor of the exchange under CURVE.
//
//   floorserver [--curve-secret Z85] [ENDPOINT]     (default tcp://*:7902)
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <zmq.hpp>

int main(int argc, char** argv) {
  std::string endpoint = "tcp://*:7902", secret;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--curve-secret" && i + 1 < argc) {
      secret = argv[++i];
    } else {
      endpoint = arg;
    }
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  zmq::context_t context(1, 1023);
  zmq::socket_t socket(context, zmq::socket_type::rep);
  if (!secret.empty()) {
    char publickey[41];
    if (zmq_curve_public(publickey, secret.c_str()) != 0) {
      fprintf(stderr, "floorserver: --curve-secret: not a key's 40 Z85 characters\n");
      return 64;
    }
    socket.set(zmq::sockopt::curve_server, true);
    socket.set(zmq::sockopt::curve_secretkey, secret);
    socket.set(zmq::sockopt::curve_publickey, std::string(publickey, 40));
  }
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
