#include "keystore/keystore.h"

#include <array>
#include <cstdint>

#include <zmq.h>

#include "service/servicekey.h"

namespace {

// The identifiers systemd writes at the head of a credential for each way
// of sealing it (the first 16 bytes, before the base64 of the rest).
struct sealingkind {
  const char* id;
  const char* name;
};
constexpr std::array<sealingkind, 3> sealingkinds{{
    {"93a8940948744490" "90caf2fc93cab553", "the TPM2 and the host key"},
    {"5a1c6a86df9d4096" "b1d5a65e0862f19a", "the host key"},
    {"0c7cc07b11764591" "9c4b0bea08bc20fe", "the TPM2"},
}};

// The value of one base64 character, or -1.
int base64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The first `count` bytes of base64 `text`, as hexadecimal; empty when the
// text is too short or not base64.
std::string headhex(const std::string& text, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (hex.size() == 2 * count) break;
    const int value = base64value(c);
    if (value < 0) return "";
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      const unsigned byte = (bits >> held) & 0xff;
      hex += digits[byte >> 4];
      hex += digits[byte & 0xf];
    }
  }
  return hex.size() == 2 * count ? hex : "";
}

// The secret of a plain key file's `text`, checked against the public key
// file as the service checks it: its one line of 40 Z85 characters and a
// newline, the form the service reads.
std::optional<std::string> secretline(const keystoreenvironment& env, const keyplaces& places,
                                      const std::string& text, std::string& why) {
  std::optional<std::string> publicfile;
  if (env.exists(publickeypath(places))) {
    std::string ignored;
    publicfile = env.read(publickeypath(places), ignored);
  }
  const std::optional<std::string> secret = servicesecret(text, publicfile, why);
  if (!secret) return std::nullopt;
  char z85[41];
  zmq_z85_encode(z85, reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size());
  return std::string(z85, 40) + "\n";
}

// The public key's line for a secret's line.
std::string publicline(const std::string& secretline) {
  std::string why;
  const std::optional<std::string> secret = servicesecret(secretline, std::nullopt, why);
  return secret ? curvepublictext(*secret) + "\n" : "";
}

// Seals `secret` and checks that what was sealed opens again to it: the
// credential's text, or nothing with `why` set.
std::optional<std::string> sealed(const keystoreenvironment& env, const std::string& secret,
                                  std::string& why) {
  std::optional<std::string> credential = env.encrypt(secret, credentialname, why);
  if (!credential) return std::nullopt;
  const std::optional<std::string> opened = env.decrypt(*credential, credentialname, why);
  if (!opened) {
    why = "the sealed key does not open again: " + why;
    return std::nullopt;
  }
  if (*opened != secret) {
    why = "the sealed key opens to other bytes than were sealed";
    return std::nullopt;
  }
  return credential;
}

// The sealed secret opened, read from its file.
std::optional<std::string> openedsealed(const keystoreenvironment& env,
                                        const keyplaces& places, std::string& why) {
  const std::optional<std::string> credential = env.read(sealedsecretpath(places), why);
  if (!credential) return std::nullopt;
  return env.decrypt(*credential, credentialname, why);
}

// Puts `text` at `path` and reads it back: what the host wrote must be
// what was given, or the file is put back as it was (removed when it was
// not there) and why not is said.
std::string replacefile(const keystoreenvironment& env, const std::string& path,
                        const std::string& text, mode_t mode) {
  std::string why;
  const std::optional<std::string> previous =
      env.exists(path) ? env.read(path, why) : std::nullopt;
  why = env.write(path, text, mode);
  if (!why.empty()) return why;
  std::string unread;
  const std::optional<std::string> back = env.read(path, unread);
  if (back && *back == text) return "";
  why = path + ": " + (back ? "read back other bytes than were written" : unread);
  if (previous) {
    const std::string failed = env.write(path, *previous, mode);
    if (!failed.empty()) why += "; not put back: " + failed;
  } else {
    const std::string failed = env.remove(path);
    if (!failed.empty()) why += "; not removed: " + failed;
  }
  return why;
}

// Removes the plain secret that a sealed one, in place, replaces.
keyresult removeplain(const keystoreenvironment& env, const keyplaces& places) {
  const std::string why = env.remove(plainsecretpath(places));
  if (why.empty()) return {};
  return {1, "", "sealed, but the plain secret stays: " + why + "; remove " +
                     plainsecretpath(places) + " by hand"};
}

// The sealed credential (one that `sealed` saw open again) put in place and
// read back, and only then the plain secret it replaces removed: no failed
// write leaves the key nowhere.
keyresult putsealed(const keystoreenvironment& env, const keyplaces& places,
                    const std::string& credential) {
  const std::string why = replacefile(env, sealedsecretpath(places), credential, 0600);
  if (!why.empty()) return {1, "", why};
  return removeplain(env, places);
}

// Makes a new pair: sealed when it can be, else, when `plainallowed`, in
// the clear with a line saying why.
keyresult makepair(const keystoreenvironment& env, const keyplaces& places,
                   bool plainallowed) {
  const std::string secret = env.newsecret() + "\n";
  const std::string publickey = publicline(secret);
  if (publickey.empty()) return {1, "", "libzmq made no CURVE key pair"};
  std::string why;
  const std::optional<std::string> credential = sealed(env, secret, why);
  if (!credential && !plainallowed) return {1, "", "cannot seal the new key: " + why};
  // The public half first: an interruption leaves a public key without its
  // secret, which the next run replaces, never a secret nobody can pin.  A
  // secret that cannot be put in place puts the old public key back.
  std::string unread;
  const std::optional<std::string> oldpublic =
      env.exists(publickeypath(places)) ? env.read(publickeypath(places), unread)
                                        : std::nullopt;
  std::string failed = replacefile(env, publickeypath(places), publickey, 0644);
  if (!failed.empty()) return {1, "", failed};
  failed = credential ? replacefile(env, sealedsecretpath(places), *credential, 0600)
                      : replacefile(env, plainsecretpath(places), secret, 0600);
  if (!failed.empty()) {
    if (oldpublic) {
      const std::string unput = replacefile(env, publickeypath(places), *oldpublic, 0644);
      if (!unput.empty()) failed += "; the old public key is not put back: " + unput;
    }
    return {1, "", failed};
  }
  keyresult result;
  if (credential) {
    result = removeplain(env, places);
  } else {
    result.err = "the service's secret key is kept in the clear in " +
                 plainsecretpath(places) + ": systemd-creds cannot seal it here (" + why + ")";
  }
  if (result.status == 0) result.out = publickey;
  return result;
}

}  // namespace

std::string plainsecretpath(const keyplaces& places) { return places.folder + "/service.key"; }
std::string publickeypath(const keyplaces& places) { return places.folder + "/service.key.pub"; }
std::string sealedsecretpath(const keyplaces& places) {
  return places.credstore + "/" + credentialname;
}
std::string openedsecretpath(const keyplaces& places) { return places.runtime + "/service.key"; }
std::string unopenednotepath(const keyplaces& places) { return places.runtime + "/unopened"; }

std::string sealingof(const std::string& credential) {
  const std::string id = headhex(credential, 16);
  for (const sealingkind& kind : sealingkinds) {
    if (id == kind.id) return kind.name;
  }
  return id.empty() ? "nothing systemd-creds wrote" : "a kind unknown here (" + id + ")";
}

keyresult installkey(const keystoreenvironment& env, const keyplaces& places) {
  if (env.exists(sealedsecretpath(places))) return {};
  if (!env.exists(plainsecretpath(places))) return makepair(env, places, true);
  std::string why;
  const std::optional<std::string> text = env.read(plainsecretpath(places), why);
  const std::optional<std::string> secret =
      text ? secretline(env, places, *text, why) : std::nullopt;
  if (!secret) return {1, "", "the plain secret is not sealed: " + plainsecretpath(places) + ": " + why};
  const std::optional<std::string> credential = sealed(env, *secret, why);
  if (!credential) {
    return {0, "", "the service's secret key stays in the clear in " + plainsecretpath(places) +
                       ": systemd-creds cannot seal it here (" + why + ")"};
  }
  return putsealed(env, places, *credential);
}

keyresult sealkey(const keystoreenvironment& env, const keyplaces& places,
                  const std::string& from) {
  std::string why;
  std::optional<std::string> text;
  std::string source = from;
  if (!from.empty()) {
    text = env.read(from, why);
  } else if (env.exists(plainsecretpath(places))) {
    source = plainsecretpath(places);
    text = env.read(source, why);
  } else if (env.exists(sealedsecretpath(places))) {
    source = sealedsecretpath(places);
    text = openedsealed(env, places, why);
  } else {
    return {1, "", "no secret key to seal: neither " + plainsecretpath(places) + " nor " +
                       sealedsecretpath(places) + " is there"};
  }
  const std::optional<std::string> secret =
      text ? secretline(env, places, *text, why) : std::nullopt;
  if (!secret) return {1, "", source + ": " + why};
  if (!env.exists(publickeypath(places))) {
    const std::string failed = replacefile(env, publickeypath(places), publicline(*secret), 0644);
    if (!failed.empty()) return {1, "", failed};
  }
  const std::optional<std::string> credential = sealed(env, *secret, why);
  if (!credential) return {1, "", "cannot seal " + source + ": " + why};
  keyresult result = putsealed(env, places, *credential);
  if (result.status != 0) return result;
  result.out = sealedsecretpath(places) + ": sealed by " + sealingof(*credential) + "\n";
  if (!from.empty() && from != plainsecretpath(places)) {
    result.err = from + " still holds the secret in the clear: keep it offline or remove it";
  }
  return result;
}

keyresult rotatekey(const keystoreenvironment& env, const keyplaces& places) {
  // A sealed key stays sealed: where it cannot be sealed now, the old pair
  // is kept rather than a new one left in the clear.
  return makepair(env, places, !env.exists(sealedsecretpath(places)));
}

keyresult exportkey(const keystoreenvironment& env, const keyplaces& places,
                    const std::string& to) {
  if (env.exists(to)) return {1, "", to + " exists already; give a new file"};
  std::string why;
  std::optional<std::string> text;
  if (env.exists(sealedsecretpath(places))) {
    text = openedsealed(env, places, why);
  } else if (env.exists(plainsecretpath(places))) {
    text = env.read(plainsecretpath(places), why);
  } else {
    return {1, "", "no secret key to export"};
  }
  if (!text) return {1, "", "cannot open the secret key: " + why};
  why = replacefile(env, to, *text, 0600);
  if (!why.empty()) return {1, "", why};
  return {0, "", to + " holds the service's secret key in the clear"};
}

keyresult showkey(const keystoreenvironment& env, const keyplaces& places) {
  keyresult result;
  std::string why;
  const std::optional<std::string> publickey = env.exists(publickeypath(places))
                                                   ? env.read(publickeypath(places), why)
                                                   : std::nullopt;
  result.out = "public key: " + publickeypath(places) + ": " +
               (publickey ? *publickey : std::string("none\n"));
  const bool sealedthere = env.exists(sealedsecretpath(places));
  const bool plainthere = env.exists(plainsecretpath(places));
  if (sealedthere) {
    const std::optional<std::string> credential = env.read(sealedsecretpath(places), why);
    result.out += "secret key: " + sealedsecretpath(places) + ": sealed by " +
                  (credential ? sealingof(*credential) : "? (" + why + ")") + "\n";
  }
  if (plainthere) {
    result.out += "secret key: " + plainsecretpath(places) + ": in the clear\n";
  }
  if (sealedthere && plainthere) {
    result.err = "the plain secret is a copy that sealing cannot protect: seal again "
                 "(sealed-seriald-keygen seal) or remove it";
  }
  if (!sealedthere && !plainthere) {
    result.out += "secret key: none (port 7903 is not served)\n";
    result.status = 1;
  }
  if (env.exists(openedsecretpath(places))) {
    result.out += "this boot: opened for the service\n";
  } else if (env.exists(unopenednotepath(places))) {
    const std::optional<std::string> note = env.read(unopenednotepath(places), why);
    result.out += "this boot: not opened: " + (note ? *note : why + "\n");
  } else {
    result.out += "this boot: not opened\n";
  }
  return result;
}

keyresult openkey(const keystoreenvironment& env, const keyplaces& places) {
  for (const std::string& stale : {openedsecretpath(places), unopenednotepath(places)}) {
    const std::string why = env.remove(stale);
    if (!why.empty()) return {1, "", why};
  }
  std::string why;
  std::optional<std::string> secret;
  if (env.exists(sealedsecretpath(places))) {
    secret = openedsealed(env, places, why);
    if (!secret) {
      const std::string note = "the sealed key " + sealedsecretpath(places) +
                               " does not open on this host (" + why + ")";
      env.write(unopenednotepath(places), note + "\n", 0644);
      return {0, "", note + "; port 7903 stays closed"};
    }
  } else if (env.exists(plainsecretpath(places))) {
    secret = env.read(plainsecretpath(places), why);
    if (!secret) return {1, "", plainsecretpath(places) + ": " + why};
  } else {
    return {0, "no secret key: port 7903 stays closed\n", ""};
  }
  why = replacefile(env, openedsecretpath(places), *secret, 0600);
  if (!why.empty()) return {1, "", why};
  return {};
}
