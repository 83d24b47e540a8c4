// The argument error of the mail-address syntax lives with the other address
// exceptions.
#pragma once

#include "config/EmailAddress.h"
