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
