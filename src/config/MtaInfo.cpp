/*
 * Holds the single definition behind the version text that MtaInfo.h declares.
 */
#include "config/MtaInfo.h"

const char* const gOvVersionText = "1.0r1";
