/*
 * Turns a key file's text into a usable secret, or into a short reason why there is none.
 * readservicesecret reads both files and hands their contents to servicesecret, which decodes them
 * and uses curvepublictext to see whether the two halves match. unopenedreason reads its
 * credential under the same size bound.
 */
#include "service/servicekey.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <zmq.h>

#include "common/curvekey.h"
#include "common/errortext.h"
#include "common/readatmost.h"
#include "service/limits.h"

namespace {

// A key file's bytes, at most the bound and one more.
result<std::string> readkeyfileof(const std::string& path) {
  return readfileatmost(path, mostkeyfilebytes);
}

// Overwrites what held a secret before it is freed.
void wipe(std::string& secret) {
  // Writes through a volatile pointer may not be dropped as dead stores ahead of the free.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace

std::string curvepublictext(const std::string& secret) {
  char secrettext[curvekeytextlength + 1];
  char publictext[curvekeytextlength + 1];
  // zmq_curve_public takes the secret as Z85 text, so the raw bytes are encoded first: 4 bytes
  // make 5 characters, so 32 make 40, plus the closing NUL.
  zmq_z85_encode(secrettext, reinterpret_cast<const uint8_t*>(secret.data()),
                 secret.size());
  zmq_curve_public(publictext, secrettext);
  std::memset(secrettext, 0, sizeof secrettext);
  return publictext;
}

result<std::string> servicesecret(std::string_view secretfile,
                                  const std::optional<std::string>& publicfile) {
  if (secretfile.size() > mostkeyfilebytes) return failed("longer than a key file");
  result<std::string> secret = curvekeyline(secretfile);
  if (!secret || !publicfile) return secret;
  // A public key file that holds no key is no check: the secret alone is
  // what the service needs.
  const result<std::string> publickey = curvekeyline(*publicfile);
  if (!publickey) return secret;
  std::string why;
  // Compared first, since a public key in the secret's place would otherwise get the vaguer reason
  // below.
  if (*publickey == *secret) {
    why = "holds the public key, not the secret one";
  } else if (z85decodekey(curvepublictext(*secret)) != publickey.value) {
    why = std::string("is not the secret half of ") + servicepublicpath;
  } else {
    return secret;
  }
  wipe(*secret);
  return failed(why);
}

std::string servicesecretsource(const char* credentialsdirectory) {
  if (!credentialsdirectory || !*credentialsdirectory) return servicesecretpath;
  return std::string(credentialsdirectory) + "/" + servicecredential;
}

result<std::string> readservicesecret(const std::string& secretsource,
                                      const std::string& shown,
                                      const std::string& publicsource) {
  result<std::string> contents = readkeyfileof(secretsource);
  if (!contents) return failed(shown + ": " + contents.why);
  // A failed read is not returned as an error here; its reason goes unreported.
  const result<std::string> publicfile = readkeyfileof(publicsource);
  result<std::string> secret = servicesecret(*contents, publicfile.value);
  // Wiped before the result is looked at, so that both returns below leave the file's text
  // cleared.
  wipe(*contents);
  if (!secret) return failed(shown + ": " + secret.why);
  return secret;
}

std::string unopenedreason(const char* credentialsdirectory) {
  if (!credentialsdirectory || !*credentialsdirectory) return "";
  const result<std::string> contents =
      readkeyfileof(std::string(credentialsdirectory) + "/" + unopenedcredential);
  if (!contents) return "";
  // Without a newline, find gives npos and the bound wins; a leading newline gives an empty
  // reason.
  return contents->substr(0, std::min(contents->find('\n'), mostkeyfilebytes));
}
