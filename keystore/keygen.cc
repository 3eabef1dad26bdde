// sealed-seriald-keygen: the service's long-term CURVE key pair through its
// life.
//
//   sealed-seriald-keygen show          where the key lives, how it is sealed
//   sealed-seriald-keygen install       what the package runs: a new pair
//                                       sealed (or a plain secret sealed)
//   sealed-seriald-keygen seal [FILE]   seal again (FILE: a plain secret)
//   sealed-seriald-keygen rotate        a new pair; its public key printed
//   sealed-seriald-keygen export FILE   the secret, opened, into FILE
//   sealed-seriald-keygen open          at boot: the secret for the service
//   sealed-seriald-keygen [DIR]         a plain pair in DIR
//
// The plain form writes DIR/service.key (the secret, 0600) and
// DIR/service.key.pub (the public half, 0644), each 40 Z85 characters and a
// newline, as zmq_curve_keypair gives them, and never replaces a secret that
// is there.  A folder that is not there is made (0755, as the package makes
// /etc/sealed-serial), with any missing folders above it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zmq.h>

#include "common/errortext.h"
#include "keystore/keystore.h"
#include "keystore/systemkeystore.h"
#include "service/reports.h"

namespace {

constexpr const char* defaultfolder = "/etc/sealed-serial";
constexpr const char* usage =
    "usage: sealed-seriald-keygen show | install | seal [FILE] | rotate | export FILE | "
    "open | [DIR]";

// Says why the program stops, on one line of standard error.
int fail(const std::string& why) {
  std::fprintf(stderr, "sealed-seriald-keygen: %s\n", why.c_str());
  return 1;
}


// Makes `folder` and those above it that are missing; the folder itself
// 0755 whatever the umask, so that the service's user can reach the
// public half.
result<done> makefolder(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string path = folder.substr(0, slash);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return failed("cannot make the folder " + path + ": " + errnotext(errno));
    }
    if (slash == std::string::npos) break;
  }
  if (chmod(folder.c_str(), 0755) != 0) {
    return failed("cannot set the mode of " + folder + ": " + errnotext(errno));
  }
  return succeeded();
}

// Makes a plain pair in `folder`, whose descriptor `lockedfolder` this run
// holds locked.
int makefolderpair(const std::string& folder, int lockedfolder) {
  const std::string secretpath = folder + "/service.key";
  const std::string publicpath = folder + "/service.key.pub";
  struct stat st;
  if (lstat(secretpath.c_str(), &st) == 0) {
    return fail(secretpath + " exists already; remove it first to make a new key pair");
  }
  char publickey[41];
  char secretkey[41];
  if (zmq_curve_keypair(publickey, secretkey) != 0) {
    return fail("libzmq makes no CURVE keys: " + std::string(zmq_strerror(zmq_errno())));
  }
  const result<std::string> publicfile =
      writetemporaryfile(folder, std::string(publickey) + "\n", 0644);
  if (!publicfile) return fail(publicfile.why);
  const result<std::string> secretfile =
      writetemporaryfile(folder, std::string(secretkey) + "\n", 0600);
  if (!secretfile) {
    unlink(publicfile->c_str());
    return fail(secretfile.why);
  }
  const std::string& publictemp = *publicfile;
  const std::string& secrettemp = *secretfile;
  // The public half goes in place first: a crash in between leaves a public
  // key without its secret, which the next run replaces, never a secret
  // without its public half.
  if (rename(publictemp.c_str(), publicpath.c_str()) != 0) {
    const int error = errno;
    unlink(publictemp.c_str());
    unlink(secrettemp.c_str());
    return fail("cannot put " + publicpath + " in place: " + errnotext(error));
  }
  // A link, unlike a rename, fails where the name exists: a secret put
  // there meanwhile by other means is kept.
  const int linked = link(secrettemp.c_str(), secretpath.c_str());
  const int error = errno;
  unlink(secrettemp.c_str());
  if (linked != 0) {
    return fail("cannot put " + secretpath + " in place: " + errnotext(error));
  }
  // The renames and the link last across a crash.
  fsync(lockedfolder);
  std::printf("%s\n", publickey);
  return 0;
}

}  // namespace

namespace {

// Writes a step's lines and gives its status: its complaint at `failure`
// priority when it failed, at `said` when it went on regardless.
int finish(const keyresult& result, priority failure, priority said = priority::notice) {
  std::fputs(result.out.c_str(), stdout);
  std::fflush(stdout);
  if (!result.err.empty()) {
    report(result.status == 0 ? said : failure, "sealed-seriald-keygen: " + result.err);
  }
  return result.status;
}

// The life-cycle commands over the system's files and systemd-creds; -1
// when `command` is none of them.
int runcommand(const std::string& command, int argc, char** argv) {
  const systemkeystore env;
  const keyplaces places;
  const std::string operand = argc == 3 ? argv[2] : "";
  const bool takesfile = command == "seal" || command == "export";
  if (command != "show" && command != "install" && command != "rotate" &&
      command != "open" && !takesfile) {
    return -1;
  }
  if (argc > 3 || (argc == 3 && !takesfile) || (command == "export" && operand.empty())) {
    return fail("wrong arguments for " + command + "; " + std::string(usage));
  }
  if (command == "show") return finish(showkey(env, places), priority::err);
  // The package's installation and the operator's commands may run at
  // once: each waits for the other, then finds what it left.
  const int lock = open(places.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0 && flock(lock, LOCK_EX) != 0) {
    return fail("cannot lock " + places.folder + ": " + errnotext(errno));
  }
  if (command == "install") return finish(installkey(env, places), priority::err);
  if (command == "seal") return finish(sealkey(env, places, operand), priority::err);
  if (command == "export") return finish(exportkey(env, places, operand), priority::err);
  // At boot a key that does not open is a warning in the journal: port
  // 7902 is served as ever.
  if (command == "open") return finish(openkey(env, places), priority::err, priority::warning);
  const keyresult rotated = rotatekey(env, places);
  const int status = finish(rotated, priority::err);
  if (status == 0) {
    std::fprintf(stderr,
                 "sealed-seriald-keygen: a new pair; to serve it: systemctl restart "
                 "sealed-seriald-key.service sealed-seriald-curve.socket; and give "
                 "requesters that pin the key the public key above\n");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const int status = runcommand(argv[1], argc, argv);
    if (status >= 0) return status;
  }
  if (argc > 2) return fail("takes at most one folder; " + std::string(usage));
  const std::string folder = argc == 2 ? argv[1] : defaultfolder;
  if (folder == "--help" || folder == "-h") {
    std::printf("%s\n", usage);
    return 0;
  }
  if (folder.empty()) return fail("an empty folder name; " + std::string(usage));
  if (folder[0] == '-') return fail("no such option: " + folder + "; " + std::string(usage));
  // Beside a sealed secret a plain pair would replace its public key.
  if (argc == 1 && systemkeystore().exists(sealedsecretpath(keyplaces{}))) {
    return fail("the service's key is sealed in " + sealedsecretpath(keyplaces{}) +
                "; for a new pair: sealed-seriald-keygen rotate");
  }
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const result<done> made = makefolder(folder);
    if (!made) return fail(made.why);
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return fail("cannot open the folder " + folder + ": " + errnotext(errno));
  // Two runs at once would each find no secret and make a pair: the second
  // waits, then finds the first one's.
  if (flock(fd, LOCK_EX) != 0) return fail("cannot lock " + folder + ": " + errnotext(errno));
  const int status = makefolderpair(folder, fd);
  close(fd);
  return status;
}
