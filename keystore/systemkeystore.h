// The key store's real world: files, and systemd-creds run as a program of
// its own, the secrets passed through pipes, never through a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "keystore/keystore.h"

// Where systemd-creds is: a fixed path, whatever the caller's PATH.
inline constexpr char systemdcreds[] = "/usr/bin/systemd-creds";

// The files of this system, and `program` as systemd-creds.
class systemkeystore final : public keystoreenvironment {
 public:
  explicit systemkeystore(std::string program = systemdcreds);
  result<std::string> encrypt(const std::string& secret, const std::string& name) const override;
  result<std::string> decrypt(const std::string& credential,
                              const std::string& name) const override;
  bool exists(const std::string& path) const override;
  result<std::string> read(const std::string& path) const override;
  result<done> write(const std::string& path, const std::string& text,
                     mode_t mode) const override;
  result<done> remove(const std::string& path) const override;
  std::string newsecret() const override;

 private:
  std::string program_;
};

// Writes `text` whole to a fresh temporary file in `folder` with `mode`,
// flushed to the disk: its path.
result<std::string> writetemporaryfile(const std::string& folder, const std::string& text,
                                       mode_t mode);

// What a program run to its end gave: its exit status (-1 when it could
// not be run or was ended by a signal), its standard output, and its
// standard error, each read with a bound.
struct programrun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input, a plain environment
// (PATH and LC_ALL=C alone) and at most `seconds` to end.
programrun runprogram(const std::vector<std::string>& argv, const std::string& input,
                      int seconds);
