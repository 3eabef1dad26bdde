// The service's long-term CURVE key pair through its life: made, sealed by
// systemd's credentials (the TPM2 and the host's credential key, or the
// host key alone), opened at each boot for the service, shown, sealed
// again, rotated and exported.  The rules here; the files and systemd-creds
// behind `keystoreenvironment` (keystore/systemkeystore.h for the real
// ones), so that the tests drive the code the command runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

// Where the pair lives.  The public half stays in the clear beside the
// requesters' folder; the secret is either sealed in systemd's store of
// encrypted credentials or, where nothing can seal it, a root-only file.
struct keyplaces {
  std::string folder = "/etc/sealed-serial";          // service.key, service.key.pub
  std::string credstore = "/etc/credstore.encrypted";  // sealed-seriald.key
  std::string runtime = "/run/sealed-serial-key";      // this boot's opened key
};

// The credential's name, sealed into it: systemd refuses to open it under
// another name.
inline constexpr char credentialname[] = "sealed-seriald.key";

std::string plainsecretpath(const keyplaces& places);
std::string publickeypath(const keyplaces& places);
std::string sealedsecretpath(const keyplaces& places);
// Where the boot's opening puts the secret for the service, and the one
// line saying why it could not.
std::string openedsecretpath(const keyplaces& places);
std::string unopenednotepath(const keyplaces& places);

// The key store's world: systemd-creds, the files, and libzmq's key pairs.
// The system's in keystore/systemkeystore.h, a fake host in the tests;
// every member must be given, so an environment cannot lack one.
class keystoreenvironment {
 public:
  virtual ~keystoreenvironment() = default;
  // systemd-creds encrypt --with-key=auto of `secret` under `name`: the
  // credential's text, or what systemd-creds said.
  virtual result<std::string> encrypt(const std::string& secret,
                                      const std::string& name) const = 0;
  // systemd-creds decrypt of the credential `credential` under `name`.
  virtual result<std::string> decrypt(const std::string& credential,
                                      const std::string& name) const = 0;
  virtual bool exists(const std::string& path) const = 0;
  // A small file's contents, read with a bound; why not names the path.
  virtual result<std::string> read(const std::string& path) const = 0;
  // Puts `text` at `path` whole or not at all, with `mode`, its folder made
  // (0700 or as the folder's rules say) when missing.
  virtual result<done> write(const std::string& path, const std::string& text,
                             mode_t mode) const = 0;
  // Removes `path`; a missing one is no failure.
  virtual result<done> remove(const std::string& path) const = 0;
  // A fresh secret key: 40 Z85 characters.
  virtual std::string newsecret() const = 0;
};

// What a step did: the lines for standard output and error, and the
// command's exit status.
struct keyresult {
  int status = 0;
  std::string out;
  std::string err;
};

// How a credential is sealed, from the identifier at its head: "the TPM2
// and the host key", "the host key", "the TPM2", or a line naming the
// identifier systemd wrote when it is none of those.
std::string sealingof(const std::string& credential);

// At installation and upgrade: a sealed secret is kept; a plain one is
// sealed (the public key unchanged) and then removed; with neither, a new
// pair is made, its secret sealed without ever reaching the disk in the
// clear.  Where nothing can seal, the plain file is kept or made, and one
// line says so.
keyresult installkey(const keystoreenvironment& env, const keyplaces& places);

// Seals again: the secret of `from` (a file holding a plain secret that the
// operator supplies), else of the plain file, else of the sealed one as it
// opens now; it must be the secret half of the public key requesters pin.
// The plain file is removed once the sealed one opens again.
keyresult sealkey(const keystoreenvironment& env, const keyplaces& places,
                  const std::string& from);

// A new pair, sealed where the old secret was sealed or where it can be:
// its public key printed for the requesters' pins.
keyresult rotatekey(const keystoreenvironment& env, const keyplaces& places);

// Writes the secret, opened, into the new file `to` (0600): the way to move
// the key to another host or back to a version that reads the plain file.
keyresult exportkey(const keystoreenvironment& env, const keyplaces& places,
                    const std::string& to);

// Where the key lives and how it is sealed, and whether this boot opened it.
keyresult showkey(const keystoreenvironment& env, const keyplaces& places);

// At boot, for the service: the secret put where the service's unit loads
// it (opened from the sealed file, or copied from the plain one).  A sealed
// file that does not open leaves nothing there, and one line saying why,
// for the journal and, in the runtime folder, for the service, which then
// serves port 7902 alone: that is this boot's outcome, not a failure
// (status 0).
keyresult openkey(const keystoreenvironment& env, const keyplaces& places);
