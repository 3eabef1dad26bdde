/*
 * Does the key store's work on the real machine: systemd-creds as a child process, files replaced
 * by renaming, key pairs from libzmq. encrypt and decrypt go through runcreds to runprogram, which
 * lets pump feed the child and gather its two outputs until both close or time runs out. write
 * goes through writewhole, which renames a synced file from writetemporaryfile into place. These
 * report a failure as a line of text in their result, while newsecret returns an empty string.
 */
#include "keystore/systemkeystore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <zmq.h>

#include "common/errortext.h"
#include "common/readatmost.h"

namespace {

// A credential is a few KiB of base64 at most; the key files 41 bytes.
constexpr std::size_t mostfilebytes = 64 * 1024;
constexpr std::size_t mostoutputbytes = 64 * 1024;
// systemd-creds talks to the TPM2, which may take seconds.
constexpr int credsseconds = 60;

// The last line of a program's complaint that is not a mere warning: what
// systemd-creds says last is why it failed.
std::string lastline(const std::string& text) {
  // Newlines at the end are passed over first. "a\nb\n" gives end 2 and start 1, so the one
  // character from 2 on, "b"; with no earlier newline the text is taken from its beginning.
  std::size_t end = text.find_last_not_of("\n");
  if (end == std::string::npos) return "no reason given";
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Moves what is ready on the pipes: `input` into the program, its output
// into `run`.  False once both output pipes are closed.
bool pump(int fds[3], const std::string& input, std::size_t& written, programrun& run,
          int waitms) {
  pollfd polled[3];
  nfds_t count = 0;
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) continue;
    polled[count++] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
  }
  if (count == 0) return false;
  if (poll(polled, count, waitms) < 0 && errno != EINTR) return false;
  for (nfds_t p = 0; p < count; ++p) {
    if (polled[p].revents == 0) continue;
    // Closed pipes are left out of `polled`, so its positions differ from those in `fds`: once the
    // input is closed, polled[0] is the standard output. The descriptor itself tells which pipe it
    // is.
    const int i = polled[p].fd == fds[0] ? 0 : polled[p].fd == fds[1] ? 1 : 2;
    if (i == 0) {
      const ssize_t n = write(fds[0], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        close(fds[0]);
        fds[0] = -1;
      }
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(fds[i], buffer, sizeof buffer);
    std::string& into = i == 1 ? run.out : run.err;
    // Output beyond the bound is still read, then dropped, so that the program does not block on a
    // full pipe. The size is checked before a block is added, so up to 65535 + 4096 bytes can be
    // held.
    if (n > 0 && into.size() < mostoutputbytes) into.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  return fds[1] >= 0 || fds[2] >= 0;
}

// Writes `text` to a fresh file beside `path`, then renames it onto it.
result<done> writewhole(const std::string& path, const std::string& text, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  // A folder made for a file others may read is theirs to enter too.
  if (mkdir(folder.c_str(), (mode & 0004) ? 0755 : 0700) != 0 && errno != EEXIST) {
    return failed("cannot make the folder " + folder + ": " + errnotext(errno));
  }
  // Made in the target's own folder because rename works within one file system. A reader sees the
  // old file or the whole new one.
  const result<std::string> temporary = writetemporaryfile(folder, text, mode);
  if (!temporary) return failed(temporary.why);
  if (rename(temporary->c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary->c_str());
    return failed("cannot write " + path + ": " + errnotext(error));
  }
  // The rename lasts across a crash.
  const int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a folder that cannot be opened or synced does not make
  // the write a failure.
  if (dirfd >= 0) {
    fsync(dirfd);
    close(dirfd);
  }
  return succeeded();
}

// systemd-creds with `arguments`, `input` on its standard input: its
// standard output, or its last complaint.
result<std::string> runcreds(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& input) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  programrun run = runprogram(argv, input, credsseconds);
  if (run.status == 0) return succeeded(std::move(run.out));
  return failed(run.status == -1 && run.err.empty() ? "systemd-creds did not run to its end"
                                                    : lastline(run.err));
}

}  // namespace

result<std::string> writetemporaryfile(const std::string& folder, const std::string& text,
                                       mode_t mode) {
  std::string path = folder + "/.service.key.XXXXXX";
  // mkstemp replaces the six X in `path` itself and creates the file for its owner alone. fchmod
  // then sets the exact mode, whatever the umask, before any text is in it.
  const int fd = mkstemp(path.data());
  if (fd < 0) return failed("cannot make a file in " + folder + ": " + errnotext(errno));
  bool written = fchmod(fd, mode) == 0;
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  // Synced before the caller renames it; otherwise a crash could leave the final name on a file
  // without its contents.
  written = written && fsync(fd) == 0;
  const int error = errno;
  // close stands first so that it runs after a failure too.
  written = close(fd) == 0 && written;
  if (!written) {
    unlink(path.c_str());
    return failed("cannot write " + path + ": " + errnotext(error));
  }
  return succeeded(std::move(path));
}

programrun runprogram(const std::vector<std::string>& argv, const std::string& input,
                      int seconds) {
  programrun run;
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  for (auto& p : pipes) {
    // Close-on-exec keeps the child from inheriting the other pipe ends; dup2 gives it just its
    // three. If it held the write end of its own input, it would never see that input end.
    if (pipe2(p, O_CLOEXEC) != 0) {
      for (auto& q : pipes) {
        if (q[0] >= 0) close(q[0]);
        if (q[1] >= 0) close(q[1]);
      }
      run.err = "pipe: " + errnotext(errno);
      return run;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale[] = "LC_ALL=C";
  char* environment[] = {path, locale, nullptr};
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. No shell is involved, and the
  // child sees these two variables alone.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here, or the output pipes would never report their end while this
  // process held them open.
  close(pipes[0][0]);
  close(pipes[1][1]);
  close(pipes[2][1]);
  int fds[3] = {pipes[0][1], pipes[1][0], pipes[2][0]};
  if (spawned != 0) {
    for (const int fd : fds) close(fd);
    run.err = argv[0] + ": " + errnotext(spawned);
    return run;
  }
  // A program that closes its input early must not end this one.
  signal(SIGPIPE, SIG_IGN);
  if (input.empty()) {
    close(fds[0]);
    fds[0] = -1;
  }
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool open = true;
  while (open) {
    // Worked out anew each round, so the limit is for the whole run and not for each wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      // Starts on a new line so that lastline picks this reason over anything the program had
      // written before.
      run.err += "\n" + argv[0] + ": no end within " + std::to_string(seconds) + " s";
      break;
    }
    open = pump(fds, input, written, run, static_cast<int>(left.count()));
  }
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (open) return run;  // killed: its status stays -1
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

systemkeystore::systemkeystore(std::string program) : program_(std::move(program)) {}

result<std::string> systemkeystore::encrypt(const std::string& secret,
                                            const std::string& name) const {
  // The two "-" are standard input and output: the secret goes through a pipe and appears neither
  // in the argument list nor in a file.
  return runcreds(program_, {"encrypt", "--with-key=auto", "--name=" + name, "-", "-"}, secret);
}

result<std::string> systemkeystore::decrypt(const std::string& credential,
                                            const std::string& name) const {
  return runcreds(program_, {"decrypt", "--name=" + name, "-", "-"}, credential);
}

bool systemkeystore::exists(const std::string& path) const {
  struct stat st;
  // lstat does not follow links, so a link whose target is missing still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

result<std::string> systemkeystore::read(const std::string& path) const {
  result<std::string> bytes = readfileatmost(path, mostfilebytes);
  if (!bytes) return failed(path + ": " + bytes.why);
  if (bytes->size() > mostfilebytes) return failed(path + ": longer than a key file");
  return bytes;
}

result<done> systemkeystore::write(const std::string& path, const std::string& text,
                                   mode_t mode) const {
  return writewhole(path, text, mode);
}

result<done> systemkeystore::remove(const std::string& path) const {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return succeeded();
  return failed("cannot remove " + path + ": " + errnotext(errno));
}

std::string systemkeystore::newsecret() const {
  char publickey[41];
  char secretkey[41];
  // libzmq fails here when it was built without CURVE. The caller has to check for the empty
  // string.
  if (zmq_curve_keypair(publickey, secretkey) != 0) return std::string();
  return std::string(secretkey, 40);
}
