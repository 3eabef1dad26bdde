// The services one knows: files of one line per service, its host (a name
// or an address, with an optional port; an IPv6 address in brackets) and
// its pin, the 40 Z85 characters of its service.key.pub:
//
//   # the kiosks
//   kiosk-17.example.org  Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID
//   192.0.2.7:7913        rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7
//   [2001:db8::7]         ...
//
// Comments are whole lines whose first character that is not a space is
// '#' ('#' is one of Z85's characters, so a comment never follows a key on
// its line); blank lines are allowed.  The first line that names a host
// decides for it, the user's file read before the system's: a well-formed
// line pins it, and a malformed one (a bad pin, a missing one, more words)
// refuses it, so that a typing error is never a reason to ask unpinned a
// host the file meant to pin.  A line whose first word is no host is named
// and skipped.  A file that exists but cannot be read whole refuses every
// host, for the same reason.  The parsing is pure; reading the files is
// bounded (common/readatmost.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Far above any file of services people keep: some 12,000 lines.
inline constexpr std::size_t knownserviceslimit = 1 << 20;

// The port a line without one means: the pinned exchange's.
inline constexpr char knownserviceport[] = "7903";

// One line that names a host: where it stands ("FILE:LINE"), the host (an
// IPv6 address without brackets), its port, and its pin's 32 bytes; or,
// for a malformed line, why it is refused.
struct knownservice {
  std::string where;
  std::string host;
  std::string port;
  std::string key;
  std::string why;  // empty for a well-formed line
};

// The lines of the files read, in order, and what could not be used:
// "FILE:LINE: why" for a line naming no host, "FILE: why" for a file that
// could not be read; `unreadable` once a file could not be read.
struct knownservices {
  std::vector<knownservice> lines;
  std::vector<std::string> problems;
  bool unreadable = false;
};

// The lines of one file's text, `file` naming it.
knownservices parseknownservices(std::string_view text, const std::string& file);

// What the files say of `host` (an IPv6 address with or without its
// brackets; names matched without regard to case): the first line that
// names it, or nullptr.
const knownservice* findknownservice(const knownservices& known, const std::string& host);

// The hosts the lines name, each once, in the order of their first line.
std::vector<std::string> knownhosts(const knownservices& known);

// The files read, the user's first: $HOME/.config/sealed-serial/known_services
// (when HOME is set) and /etc/sealed-serial/known_services.
std::vector<std::string> knownservicefiles();

// The files' lines: a missing file is none; one that is not a regular
// file, cannot be read or holds more than knownserviceslimit bytes is a
// problem and makes the whole unreadable.
knownservices readknownservices(const std::vector<std::string>& files);

// "tcp://HOST:PORT" for a line, an IPv6 host in brackets.
std::string knownendpoint(const knownservice& service);
