// The service's long-term CURVE key pair, which lets requesters that pin
// its public key know they reach this host's service: the secret is read
// once at start; without a usable one, port 7903 is not served and 7902 is
// served as always.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// Where the operator's key pair is kept.
inline constexpr char servicesecretpath[] = "/etc/sealed-serial/service.key";
inline constexpr char servicepublicpath[] = "/etc/sealed-serial/service.key.pub";
// The name under which systemd hands the secret over (LoadCredential=), so
// that the service's own user never reads the root-only file.
inline constexpr char servicecredential[] = "service.key";
// The key unit's line saying why the sealed secret did not open at this
// boot, handed over the same way (empty when it opened, or was never sealed).
inline constexpr char unopenedcredential[] = "service.key.unopened";

// The secret's 32 bytes from its file's contents, checked against the
// public key file's contents when there is one: a public key where the
// secret should be, or a secret that is not the public key's half, would
// make every requester that pins the public key fail.  Why not, for a
// secret that is no usable key.
result<std::string> servicesecret(std::string_view secretfile,
                                  const std::optional<std::string>& publicfile);

// The public key of a secret's 32 bytes, as 40 Z85 characters.
std::string curvepublictext(const std::string& secret);

// Where the secret is read from: systemd's credential when the service is
// handed credentials (`credentialsdirectory` set), else the operator's file.
std::string servicesecretsource(const char* credentialsdirectory);

// Reads the secret from `secretsource`, checked against the public key at
// `publicsource`; why not, in one line naming the secret as `shown`, when
// there is no usable secret.
result<std::string> readservicesecret(const std::string& secretsource,
                                      const std::string& shown,
                                      const std::string& publicsource);

// Why the sealed secret did not open at this boot: the first line of the
// credential `unopenedcredential` in `credentialsdirectory`, or empty when
// there is none (run by hand, or the key opened).
std::string unopenedreason(const char* credentialsdirectory);
