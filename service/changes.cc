/*
 * Turns the mount table, the kernel's device events and the folder's watch into two flags for the
 * request loop. watchchanges opens the first two and the epoll set; takechanges then looks at the
 * set without blocking, drains the device events and lets ueventmatters pass over unrelated
 * devices. A source that fails to open keeps a negative descriptor and is reported as a warning.
 */
#include "service/changes.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errortext.h"
#include "service/reports.h"

namespace {

void cannotwatch(const std::string& what) {
  report(priority::warning, "cannot watch " + what + " (" + errnotext(errno) +
                                "): its changes reach watchers when a request looks up");
}

// The kernel's device events, as udev hears them before it acts on them.
int ueventsocket() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own events
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void addtoset(int pollset, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  epoll_ctl(pollset, EPOLL_CTL_ADD, fd, &event);
}

// Reads every datagram waiting; true when one matters, or some were lost.
bool takeuevents(int fd) {
  bool matters = false;
  char datagram[8192];
  for (;;) {
    const ssize_t count = recv(fd, datagram, sizeof datagram, 0);
    if (count < 0 && errno == EINTR) continue;
    // EAGAIN is the normal end, the queue being empty. ENOBUFS means the kernel dropped events, so
    // the answer is true whatever was read.
    if (count < 0) return matters || errno == ENOBUFS;
    if (ueventmatters(std::string_view(datagram, static_cast<std::size_t>(count)))) {
      matters = true;
    }
  }
}

}  // namespace

bool ueventmatters(std::string_view datagram) {
  for (std::size_t at = 0; at < datagram.size();) {
    // A last field without its zero byte ends at the datagram's end: find gives npos, which min
    // cuts to the size.
    const std::size_t end = std::min(datagram.find('\0', at), datagram.size());
    const std::string_view field = datagram.substr(at, end - at);
    if (field == "SUBSYSTEM=block" || field == "SUBSYSTEM=usb") return true;
    at = end + 1;
  }
  return false;
}

changesources watchchanges() {
  changesources sources;
  sources.pollset = epoll_create1(EPOLL_CLOEXEC);
  // Without a set no other source is opened, and takechanges then answers from mountsfired alone.
  if (sources.pollset < 0) {
    cannotwatch("for changes");
    return sources;
  }
  sources.mounts = open(watchedmounttable, O_RDONLY | O_CLOEXEC);
  if (sources.mounts < 0) cannotwatch(watchedmounttable);
  sources.uevents = ueventsocket();
  if (sources.uevents >= 0) {
    addtoset(sources.pollset, sources.uevents, EPOLLIN);
  } else {
    cannotwatch("the kernel's device events");
  }
  return sources;
}

changesseen takechanges(const changesources& sources, bool mountsfired) {
  changesseen seen;
  seen.devices = mountsfired;
  if (sources.pollset < 0) return seen;
  epoll_event events[8];
  const int count = epoll_wait(sources.pollset, events, 8, 0);
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    // The folder's news are read by its watch.
    if (fd == sources.uevents) {
      // takeuevents stands first so that it runs even when devices is already true; undrained, the
      // socket would stay readable and wake the next wait at once.
      seen.devices = takeuevents(fd) || seen.devices;
    } else {
      seen.folder = true;
    }
  }
  return seen;
}
