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
result<std::string> secretline(const keystoreenvironment& env, const keyplaces& places,
                               const std::string& text) {
  std::optional<std::string> publicfile;
  if (env.exists(publickeypath(places))) publicfile = env.read(publickeypath(places)).value;
  const result<std::string> secret = servicesecret(text, publicfile);
  if (!secret) return failed(secret.why);
  char z85[41];
  zmq_z85_encode(z85, reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size());
  return succeeded(std::string(z85, 40) + "\n");
}

// The public key's line for a secret's line.
std::string publicline(const std::string& secretline) {
  const result<std::string> secret = servicesecret(secretline, std::nullopt);
  return secret ? curvepublictext(*secret) + "\n" : "";
}

// Seals `secret` and checks that what was sealed opens again to it: the
// credential's text.
result<std::string> sealed(const keystoreenvironment& env, const std::string& secret) {
  result<std::string> credential = env.encrypt(secret, credentialname);
  if (!credential) return credential;
  const result<std::string> opened = env.decrypt(*credential, credentialname);
  if (!opened) return failed("the sealed key does not open again: " + opened.why);
  if (*opened != secret) return failed("the sealed key opens to other bytes than were sealed");
  return credential;
}

// The sealed secret opened, read from its file.
result<std::string> openedsealed(const keystoreenvironment& env, const keyplaces& places) {
  const result<std::string> credential = env.read(sealedsecretpath(places));
  if (!credential) return credential;
  return env.decrypt(*credential, credentialname);
}

// Puts `text` at `path` and reads it back: what the host wrote must be
// what was given, or the file is put back as it was (removed when it was
// not there) and why not is said.
result<done> replacefile(const keystoreenvironment& env, const std::string& path,
                         const std::string& text, mode_t mode) {
  const std::optional<std::string> previous =
      env.exists(path) ? env.read(path).value : std::nullopt;
  const result<done> written = env.write(path, text, mode);
  if (!written) return written;
  const result<std::string> back = env.read(path);
  if (back && *back == text) return succeeded();
  std::string why = back ? path + ": read back other bytes than were written" : back.why;
  const result<done> undone = previous ? env.write(path, *previous, mode) : env.remove(path);
  if (!undone) why += (previous ? "; not put back: " : "; not removed: ") + undone.why;
  return failed(why);
}

// A failed step: its one line, status 1.
keyresult failedstep(const std::string& why) { return {1, "", why}; }

// Removes the plain secret that a sealed one, in place, replaces.
keyresult removeplain(const keystoreenvironment& env, const keyplaces& places) {
  const result<done> removed = env.remove(plainsecretpath(places));
  if (removed) return {};
  return failedstep("sealed, but the plain secret stays: " + removed.why + "; remove " +
                    plainsecretpath(places) + " by hand");
}

// The sealed credential (one that `sealed` saw open again) put in place and
// read back, and only then the plain secret it replaces removed: no failed
// write leaves the key nowhere.
keyresult putsealed(const keystoreenvironment& env, const keyplaces& places,
                    const std::string& credential) {
  const result<done> put = replacefile(env, sealedsecretpath(places), credential, 0600);
  if (!put) return failedstep(put.why);
  return removeplain(env, places);
}

// Makes a new pair: sealed when it can be, else, when `plainallowed`, in
// the clear with a line saying why.
keyresult makepair(const keystoreenvironment& env, const keyplaces& places,
                   bool plainallowed) {
  const std::string secret = env.newsecret() + "\n";
  const std::string publickey = publicline(secret);
  if (publickey.empty()) return failedstep("libzmq made no CURVE key pair");
  const result<std::string> credential = sealed(env, secret);
  if (!credential && !plainallowed) return failedstep("cannot seal the new key: " + credential.why);
  // The public half first: an interruption leaves a public key without its
  // secret, which the next run replaces, never a secret nobody can pin.  A
  // secret that cannot be put in place puts the old public key back.
  const std::optional<std::string> oldpublic =
      env.exists(publickeypath(places)) ? env.read(publickeypath(places)).value : std::nullopt;
  const result<done> publicput = replacefile(env, publickeypath(places), publickey, 0644);
  if (!publicput) return failedstep(publicput.why);
  const result<done> secretput =
      credential ? replacefile(env, sealedsecretpath(places), *credential, 0600)
                 : replacefile(env, plainsecretpath(places), secret, 0600);
  if (!secretput) {
    std::string why = secretput.why;
    if (oldpublic) {
      const result<done> unput = replacefile(env, publickeypath(places), *oldpublic, 0644);
      if (!unput) why += "; the old public key is not put back: " + unput.why;
    }
    return failedstep(why);
  }
  keyresult made;
  if (credential) {
    made = removeplain(env, places);
  } else {
    made.err = "the service's secret key is kept in the clear in " + plainsecretpath(places) +
               ": systemd-creds cannot seal it here (" + credential.why + ")";
  }
  if (made.status == 0) made.out = publickey;
  return made;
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
  const result<std::string> text = env.read(plainsecretpath(places));
  const result<std::string> secret = text ? secretline(env, places, *text) : text;
  if (!secret) {
    return failedstep("the plain secret is not sealed: " + plainsecretpath(places) + ": " +
                      secret.why);
  }
  const result<std::string> credential = sealed(env, *secret);
  if (!credential) {
    return {0, "", "the service's secret key stays in the clear in " + plainsecretpath(places) +
                       ": systemd-creds cannot seal it here (" + credential.why + ")"};
  }
  return putsealed(env, places, *credential);
}

keyresult sealkey(const keystoreenvironment& env, const keyplaces& places,
                  const std::string& from) {
  std::string source = from;
  result<std::string> text = failed("");
  if (!from.empty()) {
    text = env.read(from);
  } else if (env.exists(plainsecretpath(places))) {
    source = plainsecretpath(places);
    text = env.read(source);
  } else if (env.exists(sealedsecretpath(places))) {
    source = sealedsecretpath(places);
    text = openedsealed(env, places);
  } else {
    return failedstep("no secret key to seal: neither " + plainsecretpath(places) + " nor " +
                      sealedsecretpath(places) + " is there");
  }
  const result<std::string> secret = text ? secretline(env, places, *text) : text;
  if (!secret) return failedstep(source + ": " + secret.why);
  if (!env.exists(publickeypath(places))) {
    const result<done> put = replacefile(env, publickeypath(places), publicline(*secret), 0644);
    if (!put) return failedstep(put.why);
  }
  const result<std::string> credential = sealed(env, *secret);
  if (!credential) return failedstep("cannot seal " + source + ": " + credential.why);
  keyresult sealedstep = putsealed(env, places, *credential);
  if (sealedstep.status != 0) return sealedstep;
  sealedstep.out = sealedsecretpath(places) + ": sealed by " + sealingof(*credential) + "\n";
  if (!from.empty() && from != plainsecretpath(places)) {
    sealedstep.err = from + " still holds the secret in the clear: keep it offline or remove it";
  }
  return sealedstep;
}

keyresult rotatekey(const keystoreenvironment& env, const keyplaces& places) {
  // A sealed key stays sealed: where it cannot be sealed now, the old pair
  // is kept rather than a new one left in the clear.
  return makepair(env, places, !env.exists(sealedsecretpath(places)));
}

keyresult exportkey(const keystoreenvironment& env, const keyplaces& places,
                    const std::string& to) {
  if (env.exists(to)) return failedstep(to + " exists already; give a new file");
  result<std::string> text = failed("");
  if (env.exists(sealedsecretpath(places))) {
    text = openedsealed(env, places);
  } else if (env.exists(plainsecretpath(places))) {
    text = env.read(plainsecretpath(places));
  } else {
    return failedstep("no secret key to export");
  }
  if (!text) return failedstep("cannot open the secret key: " + text.why);
  const result<done> put = replacefile(env, to, *text, 0600);
  if (!put) return failedstep(put.why);
  return {0, "", to + " holds the service's secret key in the clear"};
}

keyresult showkey(const keystoreenvironment& env, const keyplaces& places) {
  keyresult shown;
  const std::optional<std::string> publickey =
      env.exists(publickeypath(places)) ? env.read(publickeypath(places)).value : std::nullopt;
  shown.out = "public key: " + publickeypath(places) + ": " +
              (publickey ? *publickey : std::string("none\n"));
  const bool sealedthere = env.exists(sealedsecretpath(places));
  const bool plainthere = env.exists(plainsecretpath(places));
  if (sealedthere) {
    const result<std::string> credential = env.read(sealedsecretpath(places));
    shown.out += "secret key: " + sealedsecretpath(places) + ": sealed by " +
                 (credential ? sealingof(*credential) : "? (" + credential.why + ")") + "\n";
  }
  if (plainthere) {
    shown.out += "secret key: " + plainsecretpath(places) + ": in the clear\n";
  }
  if (sealedthere && plainthere) {
    shown.err = "the plain secret is a copy that sealing cannot protect: seal again "
                "(sealed-seriald-keygen seal) or remove it";
  }
  if (!sealedthere && !plainthere) {
    shown.out += "secret key: none (port 7903 is not served)\n";
    shown.status = 1;
  }
  if (env.exists(openedsecretpath(places))) {
    shown.out += "this boot: opened for the service\n";
  } else if (env.exists(unopenednotepath(places))) {
    const result<std::string> note = env.read(unopenednotepath(places));
    shown.out += "this boot: not opened: " + (note ? *note : note.why + "\n");
  } else {
    shown.out += "this boot: not opened\n";
  }
  return shown;
}

keyresult openkey(const keystoreenvironment& env, const keyplaces& places) {
  for (const std::string& stale : {openedsecretpath(places), unopenednotepath(places)}) {
    const result<done> removed = env.remove(stale);
    if (!removed) return failedstep(removed.why);
  }
  result<std::string> secret = failed("");
  if (env.exists(sealedsecretpath(places))) {
    secret = openedsealed(env, places);
    if (!secret) {
      const std::string note = "the sealed key " + sealedsecretpath(places) +
                               " does not open on this host (" + secret.why + ")";
      const result<done> noted = env.write(unopenednotepath(places), note + "\n", 0644);
      return {0, "", note + "; port 7903 stays closed" +
                         (noted ? "" : " (the service is not told why: " + noted.why + ")")};
    }
  } else if (env.exists(plainsecretpath(places))) {
    secret = env.read(plainsecretpath(places));
    if (!secret) return failedstep(plainsecretpath(places) + ": " + secret.why);
  } else {
    return {0, "no secret key: port 7903 stays closed\n", ""};
  }
  const result<done> put = replacefile(env, openedsecretpath(places), *secret, 0600);
  if (!put) return failedstep(put.why);
  return {};
}
