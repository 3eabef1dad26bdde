// The sealed-serial command's exit statuses, which scripts tell apart;
// --explain gives the same where they mean the same.
#pragma once

inline constexpr int exitserial = 0;    // a serial printed, or one the service would seal
inline constexpr int exitsomenoserial = 1;  // of many hosts, some gave no serial
inline constexpr int exitnostick = 2;   // no tagged stick
inline constexpr int exitrefused = 3;   // the service could not seal for this key
inline constexpr int exitnoserial = 3;  // the stick's serial is empty or cannot be read,
                                        // or the mount table cannot be opened
inline constexpr int exitnoanswer = 4;  // no reply within the time-out
inline constexpr int exitbadreply = 5;  // a reply that does not decrypt, or of several frames
inline constexpr int exitunproven = 6;  // the service did not prove it holds the pinned key
inline constexpr int exitusage = 64;    // usage, or a key file that cannot be read or used

// Every status a query ends with, those of many hosts and of --explain, as --help, the
// manual page (sealed-serial(1)) and README list them; a unit test reads
// those and holds them to these.
inline constexpr int querystatuses[] = {exitserial,   exitnostick,  exitrefused, exitnoanswer,
                                        exitbadreply, exitunproven, exitusage};
inline constexpr int explainstatuses[] = {exitserial, exitnostick, exitnoserial, exitusage};
// Those of several hosts asked at once (HOST..., --all).
inline constexpr int manystatuses[] = {exitserial, exitsomenoserial, exitusage};
// Those --watch ends with by itself (a signal ends it otherwise).
inline constexpr int watchstatuses[] = {exitunproven, exitusage};
