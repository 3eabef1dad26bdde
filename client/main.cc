// sealed-serial: asks a sealed-seriald service for the tagged USB stick's
// serial and prints it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "client/explain.h"
#include "client/printing.h"
#include "client/requester.h"
#include "device/lookup.h"

namespace {

// Exit statuses a script can tell apart.
constexpr int exitserial = 0;
constexpr int exitnostick = 2;
constexpr int exitrefused = 3;
constexpr int exitnoanswer = 4;
constexpr int exitbadreply = 5;
constexpr int exitusage = 64;

constexpr char usage[] =
    "usage: sealed-serial [--host HOST] [--port PORT] [--key FILE]\n"
    "                     [--timeout SECONDS] [--hex]\n"
    "       sealed-serial --explain\n";

constexpr char help[] =
    "Asks the sealed-seriald service for the serial number of the tagged USB\n"
    "stick, sealed under an RSA key, and prints it.\n"
    "\n"
    "  --host HOST        the service's host (default 127.0.0.1)\n"
    "  --port PORT        its TCP port (default 7902)\n"
    "  --key FILE         an RSA private key, PEM or DER, PKCS#8 or PKCS#1\n"
    "                     (default: a fresh 2048-bit key for this query)\n"
    "  --timeout SECONDS  how long to wait for the reply (default 5)\n"
    "  --hex              print the serial as hexadecimal bytes\n"
    "  --explain          on the service's machine, asking nothing over the\n"
    "                     network: show step by step how the service finds the\n"
    "                     serial (mount table, disk, /sys/block link, serial\n"
    "                     file) and where it fails; takes no other option\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 serial printed; 2 no tagged stick; 3 the service could\n"
    "not seal for this key; 4 no reply; 5 a reply that does not decrypt;\n"
    "64 usage.  With --explain: 0 the service would seal a serial; 2 no\n"
    "tagged stick; 3 its serial cannot be read, or the mount table cannot\n"
    "be opened; 64 usage.\n";

int fail(int status, const std::string& why) {
  fprintf(stderr, "sealed-serial: %s\n", why.c_str());
  return status;
}

bool readfile(const char* path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), {});
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "7902";
  const char* keyfile = nullptr;
  double timeout = 5;
  bool hex = false;
  bool explain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasvalue = i + 1 < argc;
    if (arg == "--help") {
      fputs(usage, stdout);
      fputs(help, stdout);
      return 0;
    } else if (arg == "--version") {
      printf("sealed-serial %s\n", SEALED_SERIAL_VERSION);
      return 0;
    } else if (arg == "--explain") {
      explain = true;
    } else if (arg == "--hex") {
      hex = true;
    } else if (arg == "--host" && hasvalue) {
      host = argv[++i];
    } else if (arg == "--port" && hasvalue && validport(argv[i + 1])) {
      port = argv[++i];
    } else if (arg == "--key" && hasvalue) {
      keyfile = argv[++i];
    } else if (arg == "--timeout" && hasvalue && validtimeout(argv[i + 1], timeout)) {
      ++i;
    } else {
      fputs(usage, stderr);
      return exitusage;
    }
  }

  if (explain) {
    if (argc != 2) return fail(exitusage, "--explain takes no other option");
    return explainlookup(realmounttable, realsysroot, stdout);
  }

  std::optional<std::string> key;
  if (keyfile) {
    key.emplace();
    if (!readfile(keyfile, *key)) {
      return fail(exitusage, std::string(keyfile) + ": " + strerror(errno));
    }
  }
  const std::string endpoint = "tcp://" + bracketed(host) + ":" + port;
  const queryresult result = queryserial(
      endpoint, key,
      std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
  switch (result.outcome) {
    case queryoutcome::serial:
      fputs((hex ? hexline(result.text) : escapedline(result.text)).c_str(), stdout);
      return exitserial;
    case queryoutcome::nostick:
      return fail(exitnostick, result.text);
    case queryoutcome::refused:
      return fail(exitrefused, result.text);
    case queryoutcome::noanswer:
      return fail(exitnoanswer, result.text);
    case queryoutcome::badreply:
      return fail(exitbadreply, result.text);
    case queryoutcome::badkey:
      return fail(exitusage, std::string(keyfile) + ": " + result.text);
  }
  return exitbadreply;
}
