// What tells the service, without its asking, that a requester's answer
// may have changed: the mount table (poll() on it wakes at each change of
// it), the kernel's device events (a stick pulled while still mounted) and
// the allowed requesters' folder (its inotify descriptor, added by
// watchfolder).  The request loop's wait looks at them beside its
// sockets, so that nothing is polled: the mount table's descriptor itself
// (its poll tells a change once, to whichever poll asks first, so it
// stays out of any epoll set) and one epoll set for the others.
#pragma once

#include <string_view>

// The mount table the service reads, watched for changes.
inline constexpr char watchedmounttable[] = "/proc/self/mounts";

// The epoll set and what is in it; -1 for a source that could not be had
// (the service then learns of its changes when a request looks up).
struct changesources {
  int pollset = -1;
  int mounts = -1;
  int uevents = -1;
};

// Opens the sources and their set; a source that cannot be opened is left
// out, said in one line.
changesources watchchanges();

// What the sources told.
struct changesseen {
  bool devices = false;  // the mount table or a device may have changed
  bool folder = false;   // the folder's watch has news (it reads them itself)
};

// Takes what the set tells, without waiting; `mountsfired`: the wait saw
// the mount table's descriptor report a change (POLLPRI or POLLERR).
changesseen takechanges(const changesources& sources, bool mountsfired);

// Whether a kernel device event (one NETLINK_KOBJECT_UEVENT datagram:
// "ACTION@DEVPATH", then KEY=VALUE fields, each ended by a zero byte) may
// change which stick is mounted or its serial: an event on a block device
// or a USB device.
bool ueventmatters(std::string_view datagram);
