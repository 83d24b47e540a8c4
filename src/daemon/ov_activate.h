// Putting a loaded configuration into force.
#pragma once

#include <functional>

#include "config/OvConfig.h"
#include "config/TcpListenerItem.h"
#include "runtime/ov_reload.h"
#include "util/Item.h"

// Puts config in force in two steps. First everything that can fail,
// changing nothing: the log file is opened (not yet used) and the
// resolver's settings (when it exists) are checked. Then config is
// published and pushed into the log, the crash log directory, the audit log,
// the resolver, the queues, the spool and the inbound and outbound
// connection limits, which take what the first step opened and checked.
// ConfigurationException from the first step when the log file cannot be
// opened, the resolver refuses the settings ("Error reloading resolver
// configuration: ..."); the configuration in force then stays whole, its
// log included.
void activateBaseConfig(Ptr<OvConfig const> config);

// The full activation: refuses a configuration without a source that a
// running SMTP listener names, and one whose pool maxima do not fit the
// process limits (ConfigurationException "Insufficient process resources"),
// before anything of the base activation is in force; then the base
// activation, the accounting writers and the cold virtual-MTA settings, the
// per-virtual-MTA limits of the SMTP-out pool and the pool maxima. A writer
// that cannot open its output fails it after the base activation.
// Activations run one at a time.
void activateConfig(Ptr<OvConfig const> config);

// The one reload path of the running system (SIGHUP, the command channel's
// reload, the console's editor): loads a complete new configuration with
// load and activates it, both under the activation lock, so that reloads
// run one at a time and the last one loaded is the one in force. A failure
// passes on with step set to the step that failed; the running
// configuration then stays in force.
void reloadConfig(const std::function<Ptr<OvConfig const>()>& load, ReloadStep& step);
// The same, reading the configuration files with warnings to the main log;
// start-up installs it as the running system's reload.
void reloadConfig(ReloadStep& step);

// The listener entries of the configuration the running SMTP listeners were
// built from; empty while no listener runs. The reload check compares a new
// configuration against these.
void setRunningListeners(const List<TcpListenerItem>& listeners);

// ConfigurationException "named source "<name>" referenced by currently
// running SMTP listener has been removed.  Please restart instead." when a
// listener of running names a source that config lacks.
void checkListenerSources(const List<TcpListenerItem>& running, Ptr<OvConfig const> config);
