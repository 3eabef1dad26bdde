// The allowed requesters: while the folder holds at least one ".pem" file
// only those keys are answered; without one, every requester is.  Refusals
// are written about, within bounds.
#pragma once

#include <string>

#include <cryptopp/rsa.h>

#include "service/allowedfolder.h"
#include "service/limits.h"
#include "service/reports.h"

// Whether a requester with this key is answered.
bool requesterallowed(const allowedrequesters& allowed, const CryptoPP::RSAFunction& key);

// Whether a requester whose key has this keyidentity is answered.
bool identityallowed(const allowedrequesters& allowed, const std::string& identity);

// The allowed requesters and the lines written about those refused.
struct admission {
  allowedrequesters allowed;
  reportlimiter refusals;
};

// Whether the requester at `address` with `key` is answered, as the folder
// was last read (the request loop reads it again first when its watch
// says it may have changed).  A refusal is reported (the key's fingerprint and the
// address) within refusalreports.
bool admitted(admission& gate, const CryptoPP::RSAFunction& key, const std::string& address,
              clocktime now);
