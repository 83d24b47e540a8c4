#include "util/ArgList.h"

ArgList::Arg::~Arg() {}
