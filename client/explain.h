// sealed-serial --explain: the lookup the service makes for every request,
// walked step by step over a mount table and a /sys tree with the lookup's
// own functions, and each step's result told.  Nothing goes over the
// network.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Exit statuses, as the command's where they mean the same.
inline constexpr int explainserial = 0;    // the service would seal a serial
inline constexpr int explainnostick = 2;   // it finds no tagged stick
inline constexpr int explainnoserial = 3;  // the stick's serial cannot be read,
                                           // or the mount table cannot be opened

// True for a folder name the kernel gives a USB device: "usbN" (a root
// hub) or "B-P", "B-P.P..." (a device on a port); not an interface
// ("2-1:1.0") nor anything else.
bool isusbdevicename(std::string_view name);

// Walks the lookup over the mount table at `table` and the tree at `root`
// (laid out as /sys), appending to `report` one line per step: the step's
// name, then what it found or why it failed.  Texts from the system are
// shown whole, with bytes that are not printable escaped.  Gives the exit
// status.
int explainlookup(const std::string& table, const std::string& root,
                  std::string& report);

// The same, with the report written to `out`.
int explainlookup(const std::string& table, const std::string& root, FILE* out);
