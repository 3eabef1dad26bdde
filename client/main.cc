// sealed-serial: asks a sealed-seriald service for the tagged USB stick's
// serial and prints it.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/exitstatus.h"
#include "client/explain.h"
#include "client/keyfile.h"
#include "client/knownservices.h"
#include "client/manyhosts.h"
#include "client/printing.h"
#include "device/lookup.h"
#define SEALED_SERIAL_NO_GLOBAL_NAMES
#include "sealed-serial/requester.h"

using sealed_serial::publickeypem;
using sealed_serial::queryoutcome;
using sealed_serial::queryresult;
using sealed_serial::queryserial;

namespace {

constexpr char usage[] =
    "usage: sealed-serial [--host HOST] [--port PORT] [--key FILE|-]\n"
    "                     [--service-key KEY|FILE] [--timeout SECONDS]\n"
    "                     [--hex | --json]\n"
    "       sealed-serial [--port PORT] [--key FILE|-] [--service-key KEY|FILE]\n"
    "                     [--timeout SECONDS] [--json] HOST... | --all\n"
    "       sealed-serial --watch [--host HOST] [--port PORT] [--key FILE|-]\n"
    "                     [--service-key KEY|FILE] [--timeout SECONDS] [--json]\n"
    "       sealed-serial --key FILE|- --public-key\n"
    "       sealed-serial --explain\n";

constexpr char help[] =
    "Asks the sealed-seriald service for the serial number of the tagged USB\n"
    "stick, sealed under an RSA key, and prints it.\n"
    "\n"
    "  --host HOST        the service's host (default 127.0.0.1); a host\n"
    "                     named (--host, HOST...) that a line of the known\n"
    "                     services pins is asked pinned on that line's port\n"
    "                     (7903 unless it says otherwise), one whose line is\n"
    "                     malformed is not asked\n"
    "  HOST...            ask each host, 32 at a time, each within its own\n"
    "                     time-out, one line per host as it answers (\"HOST\n"
    "                     OUTCOME SERIAL-OR-WHY\", or with --json one object\n"
    "                     with \"host\"); one HOST alone is asked as --host\n"
    "  --all              ask every host of the known services: the files\n"
    "                     ~/.config/sealed-serial/known_services, then\n"
    "                     /etc/sealed-serial/known_services, of lines\n"
    "                     \"HOST[:PORT] PIN\" (PIN: the 40 Z85 characters of\n"
    "                     its service.key.pub)\n"
    "  --port PORT        its TCP port (default 7902, or 7903 pinned)\n"
    "  --key FILE         an RSA private key, PEM or DER, PKCS#8 or PKCS#1,\n"
    "                     of at most 64 KiB, in a regular file or a pipe (a\n"
    "                     FIFO, <(command)), which must give it within the\n"
    "                     time-out; - reads it from standard input (default:\n"
    "                     a fresh 2048-bit key for this query)\n"
    "  --service-key KEY|FILE\n"
    "                     pin the service: ask over CURVE (port 7903 unless\n"
    "                     --port says otherwise) and hear only a service that\n"
    "                     holds this key; KEY is its 40 Z85 characters, FILE a\n"
    "                     file holding them on one line, such as a copy of the\n"
    "                     service host's /etc/sealed-serial/service.key.pub\n"
    "  --timeout SECONDS  how long to wait for the reply, and for a key from a\n"
    "                     pipe (default 5)\n"
    "  --hex              print the serial's bytes as sealed, its newline\n"
    "                     included, as hexadecimal\n"
    "  --json             print one JSON object instead: \"outcome\" (serial,\n"
    "                     nostick, refused, noanswer, badreply, badkey,\n"
    "                     unproven, badargument or nomemory), \"serial\"\n"
    "                     (without its newline; bytes that are not UTF-8 as\n"
    "                     \\udc80 to \\udcff; U+0085, U+2028 and U+2029\n"
    "                     escaped; null unless a usable serial), \"endpoint\"\n"
    "                     and \"detail\" (why not, or \"\"); the exit status\n"
    "                     is the same\n"
      "  --watch            print the answer, then one line each time it changes\n"
    "                     (the stick pulled or put back, the key refused or\n"
    "                     allowed again, the service gone or back), until\n"
    "                     ended by SIGINT or SIGTERM: \"OUTCOME SERIAL-OR-WHY\"\n"
    "                     (\"serial 0A1B2C3D4\", \"nostick ...\", \"noanswer\n"
    "                     ...\"), or with --json one object per line; a\n"
    "                     service restart is no change, a service not heard\n"
    "                     from for 15 s is noanswer once; --timeout bounds\n"
    "                     the first answer alone\n"
    "  --public-key       print the public key of --key as PEM, for the\n"
    "                     service's operator to allow (a file in\n"
    "                     /etc/sealed-serial/requesters/), and ask nothing\n"
    "                     (--host, --port and --service-key are not read)\n"
    "  --explain          on the service's machine, asking nothing over the\n"
    "                     network: show step by step how the service finds the\n"
    "                     serial (mount table, disk, /sys/block link, serial\n"
    "                     file) and where it fails; takes no other option\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 serial printed (or the public key); 2 no tagged stick;\n"
    "3 the service gave the empty reply (a key it does not allow, or could\n"
    "not seal for), or the stick's serial is empty (once its newline and\n"
    "spaces are gone); 4 no reply (or too few descriptors or memory, or a\n"
    "host name not looked up within the time-out); 5 a\n"
    "reply that does not decrypt or is not one frame; 6 the service did not\n"
    "prove it holds the pinned --service-key (its CURVE handshake failed);\n"
    "64 usage, a key file that cannot be read or used, a host name no\n"
    "nameserver knows, or a host whose known services' line is malformed.\n"
    "With several HOSTs or --all: 0 every host gave a serial; 1 some did not\n"
    "(their lines say why); 64 usage.\n"
    "With --explain: 0 the service would seal a serial; 2 no tagged stick;\n"
    "3 its serial cannot be read, or the mount table cannot be opened;\n"
    "64 usage.\n"
    "\n"
    "With --watch: 6 the service did not prove it holds the pinned\n"
    "--service-key; 64 usage, or a key or host that cannot be used (its\n"
    "line printed first); otherwise it runs until a signal ends it (SIGINT,\n"
    "SIGTERM: the shell's 130, 143).\n";

// What the command line asks for.
struct options {
  std::string host = "127.0.0.1";
  std::optional<std::string> port;     // 7902, or 7903 with a service key
  std::optional<std::string> keyfile;  // "-": standard input
  std::optional<std::string> servicekey;  // a key's Z85 text or a file
  std::chrono::milliseconds timeout{5'000};
  bool hex = false;
  bool json = false;
  bool publickey = false;
  bool watch = false;
  bool hostnamed = false;           // --host given: the known services are read
  std::vector<std::string> hosts;   // HOST... given
  bool all = false;                 // --all
};

enum class wanted { query, explain, explainwithothers, help, version, badusage };

bool takesvalue(const std::string& arg) {
  return arg == "--host" || arg == "--port" || arg == "--key" ||
         arg == "--service-key" || arg == "--timeout";
}

// Sets the option `arg`, one that takes a value, to `value`; false, with
// `why` set, for a value it does not accept.
bool setvalue(const std::string& arg, const std::string& value, options& opts,
              std::string& why) {
  if (arg == "--host") {
    opts.host = value;
    opts.hostnamed = true;
  } else if (arg == "--port") {
    if (!validport(value)) {
      why = "--port: \"" + value + "\" is not a TCP port (1 to 65535)";
      return false;
    }
    opts.port = value;
  } else if (arg == "--key") {
    opts.keyfile = value;
  } else if (arg == "--service-key") {
    opts.servicekey = value;
  } else {
    const result<std::chrono::milliseconds> wait = timeoutwait(value);
    if (!wait) {
      why = "--timeout: " + wait.why;
      return false;
    }
    opts.timeout = *wait;
  }
  return true;
}

// Reads the command line into `opts`, in order: the first argument that is
// not understood makes it bad usage, with `why` set.
wanted parsearguments(int argc, char** argv, options& opts, std::string& why) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") return wanted::help;
    if (arg == "--version") return wanted::version;
    if (arg == "--explain") {
      return argc == 2 ? wanted::explain : wanted::explainwithothers;
    }
    if (arg == "--hex") {
      opts.hex = true;
    } else if (arg == "--json") {
      opts.json = true;
    } else if (arg == "--public-key") {
      opts.publickey = true;
    } else if (arg == "--all") {
      opts.all = true;
    } else if (arg == "--watch") {
      opts.watch = true;
    } else if (!takesvalue(arg) && arg.rfind('-', 0) == 0) {
      why = "unknown option " + arg;
      return wanted::badusage;
    } else if (!takesvalue(arg)) {
      opts.hosts.push_back(arg);
    } else if (i + 1 == argc) {
      why = arg + " needs a value";
      return wanted::badusage;
    } else if (!setvalue(arg, argv[++i], opts, why)) {
      return wanted::badusage;
    }
  }
  // HOST... and --all name the hosts alone, and print a line of text
  // or JSON for each.
  const char* alone = opts.hostnamed ? "--host" : opts.hex ? "--hex" : "--public-key";
  if (!opts.hosts.empty() && (opts.hostnamed || opts.hex || opts.publickey)) {
    why = "unexpected argument \"" + opts.hosts.front() + "\" (" + alone +
          " takes no HOST...)";
    return wanted::badusage;
  }
  if (opts.all && (opts.hostnamed || opts.hex || opts.publickey || !opts.hosts.empty())) {
    why = std::string("--all and ") + (opts.hosts.empty() ? alone : "HOST...") +
          " do not go together";
    return wanted::badusage;
  }
  if (opts.watch && (opts.all || opts.hosts.size() > 1 || opts.hex || opts.publickey)) {
    why = std::string("--watch and ") +
          (opts.all ? "--all" : opts.hex ? "--hex" : opts.publickey ? "--public-key" : "HOST...") +
          " do not go together";
    return wanted::badusage;
  }
  if (opts.hosts.size() == 1) {  // one HOST is --host HOST
    opts.host = opts.hosts.front();
    opts.hostnamed = true;
    opts.hosts.clear();
  }
  if (opts.json && (opts.hex || opts.publickey)) {
    why = opts.hex ? "--json and --hex do not go together"
                   : "--json and --public-key do not go together";
    return wanted::badusage;
  }
  return wanted::query;
}

int fail(int status, const std::string& why) {
  fprintf(stderr, "sealed-serial: %s\n", why.c_str());
  return status;
}

std::string keyname(const std::string& keyfile) {
  return keyfile == "-" ? "standard input" : keyfile;
}

// The --key file's bytes; nothing, with `status` set, when it cannot be read.
std::optional<std::string> keyfilebytes(const options& opts, int& status) {
  result<std::string> bytes = readkeyfile(*opts.keyfile, opts.timeout);
  if (!bytes) status = fail(exitusage, keyname(*opts.keyfile) + ": " + bytes.why);
  return std::move(bytes.value);
}

// Prints the public half of the --key file as PEM.
int printpublickey(const options& opts) {
  if (!opts.keyfile) return fail(exitusage, "--public-key needs --key FILE");
  int status = exitusage;
  const std::optional<std::string> bytes = keyfilebytes(opts, status);
  if (!bytes) return status;
  std::string why;
  const std::optional<std::string> pem = publickeypem(*bytes, why);
  if (!pem) return fail(exitusage, keyname(*opts.keyfile) + ": " + why);
  fputs(pem->c_str(), stdout);
  return exitserial;
}

// The exit status of an outcome, and the line that says why when it is a
// failure (empty for a serial printed).
int statusof(const options& opts, const queryresult& result, std::string& why) {
  why = result.text;
  switch (result.outcome) {
    case queryoutcome::serial:
      // An empty serial is no serial: the stick cannot be told from others.
      if (!unusableserial(result.text)) {
        why.clear();
        return exitserial;
      }
      why = result.sealed.empty()
                ? "the tagged USB stick has no usable serial (the service sealed an empty text)"
                : "the tagged USB stick has no usable serial (the service sealed only spaces "
                  "and line ends)";
      return exitnoserial;
    case queryoutcome::nostick:
      return exitnostick;
    case queryoutcome::refused:
      return exitrefused;
    case queryoutcome::noanswer:
      return exitnoanswer;
    case queryoutcome::badreply:
      return exitbadreply;
    case queryoutcome::unproven:
      return exitunproven;
    case queryoutcome::badkey:
      // The service key was checked before asking; a bad key is the --key file's.
      why = keyname(*opts.keyfile) + ": " + result.text;
      return exitusage;
    case queryoutcome::badargument:
      // The host given is the one part of the endpoint not checked already.
      return exitusage;
    case queryoutcome::nomemory:
      return exitnoanswer;
  }
  return exitbadreply;
}

// The outcome as one JSON object on one line; a serial that is no usable
// one is null, as for every failure.
std::string jsonline(const queryresult& result, const std::string& endpoint,
                     const std::string& why, const std::string& host = "") {
  const bool serial = result.outcome == queryoutcome::serial && why.empty();
  const std::string text = serial ? result.text : "";
  return (host.empty() ? std::string("{") : "{\"host\": " + jsonstring(host) + ", ") +
         "\"outcome\": " +
         jsonstring(sealed_serial_outcome_name(
             static_cast<sealed_serial_outcome>(result.outcome))) +
         ", \"serial\": " + (serial ? jsonstring(text) : "null") +
         ", \"endpoint\": " + jsonstring(endpoint) + ", \"detail\": " + jsonstring(why) +
         "}\n";
}

// The known services, read when a host was named (the default host is
// asked as it always was).
knownservices knownfor(const options& opts) {
  const bool named = opts.hostnamed || opts.all || !opts.hosts.empty();
  return named ? readknownservices(knownservicefiles()) : knownservices{};
}

// One host's query with the key's bytes (a fresh key when none), as its
// target says, and its exit status with `why` set: a refused target is
// badkey, saying why, and asks nothing.
queryresult askhost(const hosttarget& target, const std::optional<std::string>& key,
                    const options& opts, int& status, std::string& why) {
  if (!target.refused.empty()) {
    why = target.refused;
    status = exitusage;
    return queryresult{queryoutcome::badkey, target.refused, ""};
  }
  const queryresult result = queryserial(target.endpoint, key, opts.timeout, target.pin);
  status = statusof(opts, result, why);
  return result;
}

// The descriptors this process holds now.
long descriptorsheld() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 3;
  long count = -1;  // the folder's own
  while (readdir(folder) != nullptr) ++count;
  closedir(folder);
  return count - 2;  // "." and ".."
}

int openlimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// Each host of `hosts` asked, a bounded number at a time, one line each as
// its answer comes; 0 when every host gave a serial.
int querymany(const options& opts, const std::vector<std::string>& hosts,
              const knownservices& known, const std::optional<std::string>& key,
              const std::optional<std::string>& servicekey) {
  std::mutex printing;
  std::atomic<bool> allserials{true};
  runatmost(hosts.size(), queriesatonce(hosts.size(), openlimit(), descriptorsheld()),
            [&](std::size_t i) {
              const hosttarget target = targetof(hosts[i], known, opts.port, servicekey);
              std::string why;
              int status = exitserial;
              const queryresult result = askhost(target, key, opts, status, why);
              if (status != exitserial) allserials = false;
              const std::string line =
                  opts.json ? jsonline(result, target.endpoint, why, target.host)
                  : why.empty()
                      ? target.host + " serial " + escapedline(result.text)
                      : target.host + " " +
                            sealed_serial_outcome_name(
                                static_cast<sealed_serial_outcome>(result.outcome)) +
                            " " + why + "\n";
              const std::lock_guard<std::mutex> hold(printing);
              fputs(line.c_str(), stdout);
              fflush(stdout);
            });
  return allserials ? exitserial : exitsomenoserial;
}

// The key every query of many asks with: the --key file's bytes, or one
// fresh key made once for them all (a key for each would cost more than
// their time-out).
std::optional<std::string> onekey(const std::optional<std::string>& key) {
  if (key) return key;
  sealed_serial_key* fresh = sealed_serial_key_new();
  if (fresh == nullptr) return std::nullopt;
  std::string pem = sealed_serial_key_private_pem(fresh);
  sealed_serial_key_free(fresh);
  return pem;
}

// How long each watch after the first lasts: the service holds it on one
// connection meanwhile, and a service gone is heard within the heartbeat
// bound whatever this is.
constexpr std::chrono::milliseconds watchlength{60'000};

// The answer's line for --watch: "OUTCOME SERIAL-OR-WHY", or its JSON.
std::string watchline(const options& opts, const queryresult& result,
                      const std::string& endpoint, const std::string& why) {
  if (opts.json) return jsonline(result, endpoint, why);
  if (why.empty()) return "serial " + escapedline(result.text);
  return std::string(sealed_serial_outcome_name(static_cast<sealed_serial_outcome>(result.outcome))) +
         " " + why + "\n";
}

// Prints the answer for the one host, then each change, until a signal
// ends the process or an answer that watching cannot change (a pinned
// service unproven, a key or host that cannot be used).
int watchhost(const options& opts, const hosttarget& target,
              const std::optional<std::string>& key) {
  if (!target.refused.empty()) return fail(exitusage, target.refused);
  std::optional<sealed_serial::watchresult> known;
  for (std::chrono::milliseconds wait = opts.timeout;; wait = watchlength) {
    sealed_serial::watchresult now =
        sealed_serial::watchserial(target.endpoint, key, known, wait, target.pin);
    if (now.changed) {
      std::string why;
      const int status = statusof(opts, now.result, why);
      fputs(watchline(opts, now.result, target.endpoint, why).c_str(), stdout);
      fflush(stdout);
      if (status == exitusage || status == exitunproven) return status;
    }
    known = std::move(now);
  }
}

int query(const options& opts) {
  std::optional<std::string> key;
  if (opts.keyfile) {
    int status = exitusage;
    key = keyfilebytes(opts, status);
    if (!key) return status;
  }
  std::optional<std::string> servicekey;
  if (opts.servicekey) {
    const result<std::string> pinned = pinnedservicekey(*opts.servicekey, opts.timeout);
    if (!pinned) return fail(exitusage, "--service-key: " + pinned.why);
    servicekey = pinned.value;
  }
  const knownservices known = knownfor(opts);
  if (opts.all || !opts.hosts.empty()) {
    if (opts.all) {
      for (const std::string& problem : known.problems) fail(exitusage, problem);
    }
    const std::vector<std::string> hosts = opts.all ? knownhosts(known) : opts.hosts;
    if (hosts.empty()) {
      return fail(exitusage, "--all: no host in the known services (" +
                                 knownservicefiles().front() + ", " +
                                 knownservicefiles().back() + ")");
    }
    return querymany(opts, hosts, known, onekey(key), servicekey);
  }
  const hosttarget target = targetof(opts.host, known, opts.port, servicekey);
  if (opts.watch) return watchhost(opts, target, onekey(key));
  std::string why;
  int status = exitserial;
  const queryresult result = askhost(target, key, opts, status, why);
  if (opts.json) {
    fputs(jsonline(result, target.endpoint, why).c_str(), stdout);
    return status;
  }
  if (status != exitserial) return fail(status, why);
  fputs((opts.hex ? hexline(result.sealed) : escapedline(result.text)).c_str(), stdout);
  return exitserial;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  std::string why;
  switch (parsearguments(argc, argv, opts, why)) {
    case wanted::help:
      fputs(usage, stdout);
      fputs(help, stdout);
      return 0;
    case wanted::version:
      printf("sealed-serial %s\n", SEALED_SERIAL_VERSION);
      return 0;
    case wanted::badusage:
      return fail(exitusage, why + "; sealed-serial --help tells the options");
    case wanted::explainwithothers:
      return fail(exitusage, "--explain takes no other option");
    case wanted::explain:
      return explainlookup(realmounttable, realsysroot, stdout);
    case wanted::query:
      return opts.publickey ? printpublickey(opts) : query(opts);
  }
  return exitusage;
}
