// The reload of the running configuration from its files, which the command
// channel and the console's editor ask for; start-up installs the activation
// that does it.
#pragma once

// The steps of a reload, to tell which one failed.
enum class ReloadStep { Load, Activate };

using ConfigReloader = void (*)(ReloadStep& step);

void installConfigReloader(ConfigReloader reloader);
// Runs the installed reload; a failure passes on with step set to the step
// that failed, and the running configuration then stays in force.
void reloadRunningConfig(ReloadStep& step);
