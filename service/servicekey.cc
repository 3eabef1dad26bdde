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

// The file's bytes, at most the bound and one more; nothing, with `why`
// set, when it cannot be opened or read.
std::optional<std::string> readkeyfile(const std::string& path, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = errnotext(errno);
    return std::nullopt;
  }
  std::optional<std::string> bytes = readatmost(fd, mostkeyfilebytes, why);
  close(fd);
  return bytes;
}

// Overwrites what held a secret before it is freed.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace

std::string curvepublictext(const std::string& secret) {
  char secrettext[curvekeytextlength + 1];
  char publictext[curvekeytextlength + 1];
  zmq_z85_encode(secrettext, reinterpret_cast<const uint8_t*>(secret.data()),
                 secret.size());
  zmq_curve_public(publictext, secrettext);
  std::memset(secrettext, 0, sizeof secrettext);
  return publictext;
}

std::optional<std::string> servicesecret(std::string_view secretfile,
                                         const std::optional<std::string>& publicfile,
                                         std::string& why) {
  if (secretfile.size() > mostkeyfilebytes) {
    why = "longer than a key file";
    return std::nullopt;
  }
  std::optional<std::string> secret = curvekeyline(secretfile, why);
  if (!secret || !publicfile) return secret;
  // A public key file that holds no key is no check: the secret alone is
  // what the service needs.
  std::string publicwhy;
  const std::optional<std::string> publickey = curvekeyline(*publicfile, publicwhy);
  if (!publickey) return secret;
  if (*publickey == *secret) {
    why = "holds the public key, not the secret one";
  } else if (z85decodekey(curvepublictext(*secret)) != publickey) {
    why = std::string("is not the secret half of ") + servicepublicpath;
  } else {
    return secret;
  }
  wipe(*secret);
  return std::nullopt;
}

std::string servicesecretsource(const char* credentialsdirectory) {
  if (!credentialsdirectory || !*credentialsdirectory) return servicesecretpath;
  return std::string(credentialsdirectory) + "/" + servicecredential;
}

std::optional<std::string> readservicesecret(const std::string& secretsource,
                                             const std::string& shown,
                                             const std::string& publicsource,
                                             std::string& why) {
  std::optional<std::string> contents = readkeyfile(secretsource, why);
  if (!contents) {
    why = shown + ": " + why;
    return std::nullopt;
  }
  std::string ignored;
  const std::optional<std::string> publicfile = readkeyfile(publicsource, ignored);
  std::optional<std::string> secret = servicesecret(*contents, publicfile, why);
  wipe(*contents);
  if (!secret) why = shown + ": " + why;
  return secret;
}

std::string unopenedreason(const char* credentialsdirectory) {
  if (!credentialsdirectory || !*credentialsdirectory) return "";
  std::string why;
  const std::optional<std::string> contents =
      readkeyfile(std::string(credentialsdirectory) + "/" + unopenedcredential, why);
  if (!contents) return "";
  return contents->substr(0, std::min(contents->find('\n'), mostkeyfilebytes));
}
