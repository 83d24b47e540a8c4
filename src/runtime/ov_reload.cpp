#include "runtime/ov_reload.h"

#include <atomic>

#include "lang/Exception.h"

namespace {

std::atomic<ConfigReloader> gReloader{nullptr};

}  // namespace

void installConfigReloader(ConfigReloader reloader)
{
    gReloader.store(reloader, std::memory_order_release);
}

void reloadRunningConfig(ReloadStep& step)
{
    ConfigReloader reloader = gReloader.load(std::memory_order_acquire);
    OV_ASSERT(reloader != nullptr);
    reloader(step);
}
