/*
 * Maps an outcome code to fixed text: a short word, or a sentence for people. Both functions
 * return string literals, so the caller frees nothing and the pointers stay valid for the whole
 * run. Neither switch has a default label, which lets a compiler warn when an enumerator has no
 * case.
 */
#include "client/outcomes.h"

const char* outcomeword(sealed_serial_outcome outcome) {
  switch (outcome) {
    case SEALED_SERIAL_SERIAL: return "serial";
    case SEALED_SERIAL_NOSTICK: return "nostick";
    case SEALED_SERIAL_REFUSED: return "refused";
    case SEALED_SERIAL_NOANSWER: return "noanswer";
    case SEALED_SERIAL_BADREPLY: return "badreply";
    case SEALED_SERIAL_BADKEY: return "badkey";
    case SEALED_SERIAL_UNPROVEN: return "unproven";
    case SEALED_SERIAL_BADARGUMENT: return "badargument";
    case SEALED_SERIAL_NOMEMORY: return "nomemory";
    case SEALED_SERIAL_UNCHANGED: return "unchanged";
  }
  // Reached only by a value without a case above; test for null before making a std::string of the
  // result.
  return nullptr;
}

const char* outcomesentence(sealed_serial_outcome outcome) {
  switch (outcome) {
    case SEALED_SERIAL_SERIAL:
      return "the service sealed the tagged USB stick's serial";
    case SEALED_SERIAL_NOSTICK:
      return "the service found no tagged USB stick, or could not read its serial";
    case SEALED_SERIAL_REFUSED:
      // judgereply uses this text for an empty reply frame, which does not tell these causes
      // apart, so the sentence names them all.
      return "the service could not seal the serial for this key (too small for the "
             "serial, or a key it refuses), or the key is not among the service's "
             "allowed requesters";
    case SEALED_SERIAL_NOANSWER:
      return "no reply within the time-out";
    case SEALED_SERIAL_BADREPLY:
      return "a reply that does not decrypt with this key, of more than one frame, "
             "or longer than any reply of the service";
    case SEALED_SERIAL_BADKEY:
      return "the pinned service key is neither 32 bytes nor 40 Z85 characters";
    case SEALED_SERIAL_UNPROVEN:
      return "the service did not prove it holds the pinned service key";
    case SEALED_SERIAL_BADARGUMENT:
      return "the call's arguments are not usable: a NULL or malformed endpoint, "
             "or a NULL pointer where one is needed";
    case SEALED_SERIAL_NOMEMORY:
      return "memory or file descriptors ran out";
    case SEALED_SERIAL_UNCHANGED:
      return "the answer is still the one known at the time-out";
  }
  // Never null, unlike outcomeword: judgereply and callerfault turn the result straight into a
  // std::string.
  return "not an outcome";
}
