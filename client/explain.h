// sealed-serial --explain: the outcome of the lookup the service makes for
// every request (lookuptagged, the same function), each step's result told.
// Nothing goes over the network.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "client/exitstatus.h"
#include "device/lookup.h"

// Appends to `report` one line per step the lookup took, as `outcome`
// holds them: the step's name, then what it found, or why it failed where
// it stopped, with a hint where one helps.  `table` is the mount table's
// path.  Texts from the system are shown whole, with bytes that are not
// printable escaped.  Gives the exit status.
int explainoutcome(const lookupoutcome& outcome, const std::string& table,
                   std::string& report);

// The lookup over the mount table at `table` and the tree at `root` (laid
// out as /sys), with the near misses of the tag word, explained.
int explainlookup(const std::string& table, const std::string& root,
                  std::string& report);

// The same, with the report written to `out`.
int explainlookup(const std::string& table, const std::string& root, FILE* out);
