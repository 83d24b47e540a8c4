// Handlers shared by the tables of global directives: one value of the first
// argument stored in one member.
#pragma once

#include <cstdint>

#include "config/ConfigValues.h"
#include "config/OvConfig.h"

namespace ovdirective {

template <bool OvConfig::*Member>
void setSwitch(OvConfig& config, const OvConfig::DirectiveLine& line)
{
    config.*Member = cfgvalue::booleanValue(cfgvalue::first(line.args));
}

template <int32_t OvConfig::*Member>
void setCount(OvConfig& config, const OvConfig::DirectiveLine& line)
{
    config.*Member = cfgvalue::countValue(cfgvalue::first(line.args));
}

}  // namespace ovdirective
