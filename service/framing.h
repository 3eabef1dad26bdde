// What a message received on the service's ROUTER socket is to the
// service: the exchange's one framing rule.  No socket is touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zmq.hpp>

// The frames of one message as a ROUTER socket hands it over: the envelope
// (the peer's routing id, any labels a proxy added, then an empty frame)
// and the request's frames.
using message = std::vector<zmq::message_t>;

// What a received message is to the service, and so what it answers.
enum class requestkind {
  unanswered,     // no envelope: not a request (a REP socket drops it)
  answeredempty,  // an envelope, then no frame or several: outside the exchange
  sealed,         // an envelope, then exactly one frame: a requester's key
  watch,          // an envelope, then four frames, the first watchmarker
};

struct framing {
  requestkind kind;
  std::size_t envelope;  // frames the reply goes back with (none when unanswered)
};

// The envelope runs up to and including the first empty frame that has
// frames after it; a request is the one frame after its envelope, a watch
// request the four after it of which the first is watchmarker.
// `frames` may end early (the service keeps no more of a message than the
// rule needs, see frameworthkeeping): a message of more frames than were
// kept has its last kept frame marked "more".
framing framingof(const message& frames);

// Whether the next frame of a message still being received can change what
// framingof says of it: not once an envelope and two frames after it are
// held, or five when the first is watchmarker (`watchmarked`).
// `envelopefound` and `requestframes` describe the frames held so far.
bool frameworthkeeping(bool envelopefound, std::size_t requestframes, bool watchmarked);

// Whether a request frame is watchmarker.
bool iswatchmarker(const zmq::message_t& frame);

// The bytes a frame of `size` takes on the wire (ZMTP 3): its flags, its
// length in one byte or eight, its body; under CURVE the body is a MESSAGE
// command holding it boxed (a name of 8 bytes, a nonce of 8, a MAC of 16
// and a flags byte before it).
std::uint64_t wireframebytes(std::size_t size, bool curve);
