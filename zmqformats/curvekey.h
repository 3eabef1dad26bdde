// CURVE keys as text now live in common/curvekey.h; this name stays for
// the requester's exchange until it includes that one.
#pragma once

#include "common/curvekey.h"
