/*
 * Holds the one installed reload function and runs it on request, asserting that one was installed
 * first.
 */
#include "runtime/ov_reload.h"

#include "lang/Exception.h"
#include "util/Installed.h"

namespace {

Installed<ConfigReloader> gReloader;

}  // namespace

void installConfigReloader(ConfigReloader reloader)
{
    gReloader.install(reloader);
}

void reloadRunningConfig(ReloadStep& step)
{
    ConfigReloader reloader = gReloader.get();
    OV_ASSERT(reloader != nullptr);
    reloader(step);
}
