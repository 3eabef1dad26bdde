// The words and sentences of a query's outcomes: the one place they are
// written, for the C interface, the requester's details and every face
// above them.
#pragma once

#include "client/include/sealed-serial/sealed_serial.h"

// The outcome's word ("serial", "noanswer", ...); nullptr for a value that
// is none.
const char* outcomeword(sealed_serial_outcome outcome);

// One sentence saying what the outcome means, for people.
const char* outcomesentence(sealed_serial_outcome outcome);
