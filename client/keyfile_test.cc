#include "client/keyfile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/curvekeys_fixture.h"

namespace {

// One answer of a scripted read: bytes, or a failure with an error number.
struct step {
  std::string bytes;
  int error = 0;
};

// A reader that gives the script's answers in order (split to what is
// asked for), then the end; it counts the bytes it handed out.
struct scriptedreader {
  std::vector<step> script;
  std::size_t next = 0, handedout = 0;

  long operator()(char* buffer, std::size_t size) {
    if (next == script.size()) return 0;
    step& s = script[next];
    if (s.error) {
      ++next;
      errno = s.error;
      return -1;
    }
    const std::size_t n = std::min(size, s.bytes.size());
    std::memcpy(buffer, s.bytes.data(), n);
    s.bytes.erase(0, n);
    if (s.bytes.empty()) ++next;
    handedout += n;
    return static_cast<long>(n);
  }
};

TEST(ReadBounded, TakesUpToTheLimitAndSaysWhyItStopped) {
  constexpr std::size_t limit = 8;
  const struct {
    const char* what;
    std::vector<step> script;
    bool ok;
    std::string bytes;  // when ok; else a part of why
  } cases[] = {
      {"nothing", {}, true, ""},
      {"in pieces", {{"abc"}, {"de"}, {"f"}}, true, "abcdef"},
      {"exactly the limit", {{"12345678"}}, true, "12345678"},
      {"one byte over", {{"1234"}, {"56789"}}, false, "more than 8 bytes"},
      {"interrupted, then data", {{"", EINTR}, {"ab"}, {"", EINTR}, {"c"}}, true, "abc"},
      {"failing at once", {{"", EIO}}, false, "Input/output error"},
      {"failing after data", {{"abc"}, {"", EIO}, {"d"}}, false, "Input/output error"},
      {"a folder", {{"", EISDIR}}, false, "Is a directory"},
  };
  for (const auto& c : cases) {
    scriptedreader reader{c.script};
    const result<std::string> read = readbounded(std::ref(reader), limit);
    EXPECT_EQ(read.value.has_value(), c.ok) << c.what << ": " << read.why;
    if (c.ok) {
      EXPECT_EQ(read.value, std::optional<std::string>(c.bytes)) << c.what;
    } else {
      EXPECT_NE(read.why.find(c.bytes), std::string::npos) << c.what << ": " << read.why;
    }
  }
}

TEST(ReadBounded, AnEndlessSourceIsReadOnlyJustPastTheLimit) {
  std::size_t asked = 0;
  const auto endless = [&asked](char* buffer, std::size_t size) {
    std::memset(buffer, 0, size);
    asked += size;
    return static_cast<long>(size);
  };
  const result<std::string> read = readbounded(endless, keyfilelimit);
  EXPECT_FALSE(read);
  EXPECT_EQ(asked, keyfilelimit + 1);
  EXPECT_NE(read.why.find("too large"), std::string::npos) << read.why;
}

// A folder of files of every kind, removed afterwards.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/sealed-serial-keyfile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir;
};

// Long enough for a writer thread to start, short for a test that waits.
constexpr std::chrono::milliseconds pipewait(300);

TEST_F(KeyFile, ReadsRegularFilesAndRefusesEveryOtherKind) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n";
  const std::string regular = write("key.pem", key);
  std::filesystem::create_symlink(regular, dir + "/link.pem");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir + "/sparse";
  ASSERT_EQ(truncate(write("sparse", "").c_str(), 100 * 1000 * 1000), 0);
  const std::string socketpath = dir + "/socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketpath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const struct {
    std::string what, path;
    bool ok;
    std::string bytes;  // when ok; else a part of why
  } cases[] = {
      {"a key file", regular, true, key},
      {"a link to it", dir + "/link.pem", true, key},
      {"an empty file", write("empty", ""), true, ""},
      {"a file of the limit", write("limit", std::string(keyfilelimit, 'k')), true,
       std::string(keyfilelimit, 'k')},
      {"one byte more", write("over", std::string(keyfilelimit + 1, 'k')), false,
       "too large"},
      {"100 MB", sparse, false, "too large"},
      {"a folder", dir, false, "a folder"},
      // Neither reads without end.
      {"/dev/zero", "/dev/zero", false, "a device, not a key file"},
      {"/dev/urandom", "/dev/urandom", false, "a device, not a key file"},
      {"a socket", socketpath, false, "a socket, not a key file"},
      {"missing", dir + "/missing", false, "No such file"},
  };
  for (const auto& c : cases) {
    const result<std::string> read = readkeyfile(c.path, pipewait);
    EXPECT_EQ(read.value.has_value(), c.ok) << c.what << ": " << read.why;
    if (c.ok) {
      EXPECT_EQ(read.value, std::optional<std::string>(c.bytes)) << c.what;
    } else {
      EXPECT_NE(read.why.find(c.bytes), std::string::npos) << c.what << ": " << read.why;
    }
  }
}

// Standard input as `path` names it, for one call.
result<std::string> readstdinfrom(const std::string& path) {
  const int saved = dup(0);
  const int fd = open(path.c_str(), O_RDONLY);
  dup2(fd, 0);
  close(fd);
  result<std::string> read = readkeyfile("-", pipewait);
  dup2(saved, 0);
  close(saved);
  return read;
}

TEST_F(KeyFile, StandardInputIsReadWithTheSameBound) {
  const result<std::string> key = readstdinfrom(write("key", "KEY BYTES"));
  EXPECT_EQ(key.value, std::optional<std::string>("KEY BYTES")) << key.why;
  // Not a regular file, and endless: stopped at the bound.
  const result<std::string> endless = readstdinfrom("/dev/zero");
  EXPECT_FALSE(endless);
  EXPECT_NE(endless.why.find("too large"), std::string::npos) << endless.why;
  const result<std::string> folder = readstdinfrom(dir);
  EXPECT_FALSE(folder);
  EXPECT_NE(folder.why.find("Is a directory"), std::string::npos) << folder.why;
}

// Opens the FIFO at `path` for writing once a reader has it open; -1 when
// none comes within a few seconds.  A blocking open would wait for ever
// when the reader has already given up, and the test with it.
int openfifowriter(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A FIFO at `path` whose writer, on a thread of its own, sends `bytes`
// (opening it only when `opens`), then holds it open for `holdfor` before
// it ends.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string bytes, bool opens,
             std::chrono::milliseconds holdfor)
      : thread_([path, bytes, opens, holdfor] {
          if (!opens) return;
          const int fd = openfifowriter(path);
          if (fd < 0) return;
          for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
          }
          std::this_thread::sleep_for(holdfor);
          close(fd);
        }) {}
  ~FifoWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(KeyFile, PipesAreReadWithTheBoundWithinTheWait) {
  // The reader gives up past the limit and closes: a writer still writing
  // must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n";
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    std::string bytes;
    bool opens;
    milliseconds holdfor;
    bool ok;
    std::string result;  // the bytes when ok; else a part of why
  } cases[] = {
      {"a writer that sends a key", key, true, milliseconds(0), true, key},
      {"a writer that sends it, then waits a moment", key, true, milliseconds(100), true, key},
      {"a writer that sends nothing", "", true, milliseconds(0), true, ""},
      {"no writer", "", false, milliseconds(0), false,
       "nothing came through the pipe within 0.3 s"},
      {"a writer that never sends", "", true, milliseconds(600), false,
       "nothing came through the pipe within 0.3 s"},
      {"a writer that never ends", key, true, milliseconds(600), false,
       "the pipe did not end within 0.3 s"},
      {"a writer of the limit", std::string(keyfilelimit, 'k'), true, milliseconds(0), true,
       std::string(keyfilelimit, 'k')},
      {"a writer of more", std::string(3 * keyfilelimit, 'k'), true, milliseconds(0), false,
       "too large"},
  };
  for (const auto& c : cases) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    result<std::string> read = failed("not read");
    {
      FifoWriter writer(fifo, c.bytes, c.opens, c.holdfor);
      read = readkeyfile(fifo, pipewait);
    }
    EXPECT_EQ(read.value.has_value(), c.ok) << c.what << ": " << read.why;
    if (c.ok) {
      EXPECT_EQ(read.value, std::optional<std::string>(c.result)) << c.what;
    } else {
      EXPECT_NE(read.why.find(c.result), std::string::npos) << c.what << ": " << read.why;
    }
    unlink(fifo.c_str());
  }
}

TEST_F(KeyFile, APipeNamedByDevFdIsRead) {
  // As a shell's process substitution, <(command), names its pipe.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "KEY BYTES", 9), 9);
  close(ends[1]);
  const result<std::string> read = readkeyfile("/dev/fd/" + std::to_string(ends[0]), pipewait);
  EXPECT_EQ(read.value, std::optional<std::string>("KEY BYTES")) << read.why;
  close(ends[0]);
}

TEST_F(KeyFile, ServiceKeyIsTheKeyTextOrAFileHoldingIt) {
  const std::string key = curvetestkeys::serverpublic.z85;
  const std::string notz85 = key.substr(0, 39) + " ";
  const struct {
    std::string what, value;
    bool ok;
    std::string why;  // when not ok: all of why after the name
  } cases[] = {
      {"the key's text", key, true, ""},
      {"a file of one line", write("key.pub", key + "\n"), true, ""},
      {"a file with a CRLF line end", write("crlf.pub", key + "\r\n"), true, ""},
      {"a file without a line end", write("bare.pub", key), true, ""},
      {"a key one character short: a file name", key.substr(0, 39), false,
       "No such file or directory"},
      {"40 characters, not Z85: a file name", notz85, false, "No such file or directory"},
      {"a missing file", dir + "/missing.pub", false, "No such file or directory"},
      {"a folder", dir, false, "a folder, not a key file"},
      {"an empty file", write("empty.pub", ""), false, "empty, not a key"},
      {"two lines", write("two.pub", key + "\n" + key + "\n"), false,
       "more than one line; a key is one line of 40 Z85 characters"},
      {"a blank before the key", write("blank.pub", " " + key + "\n"), false,
       "41 characters; a key is one line of 40 Z85 characters"},
      {"a secret key file's two lines", write("service.key", "#  secret\n" + key + "\n"),
       false, "more than one line; a key is one line of 40 Z85 characters"},
      {"40 characters outside Z85", write("notz85.pub", notz85 + "\n"), false,
       "not Z85 (the characters zmq_curve_keypair writes)"},
  };
  for (const auto& c : cases) {
    const result<std::string> got = pinnedservicekey(c.value, pipewait);
    EXPECT_EQ(got.value.has_value(), c.ok) << c.what << ": " << got.why;
    if (got) {
      EXPECT_EQ(curvetestkeys::hex(*got), curvetestkeys::serverpublic.hex) << c.what;
    } else {
      EXPECT_EQ(got.why, c.value + ": " + c.why) << c.what;
    }
  }
}

}  // namespace
