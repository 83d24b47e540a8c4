// The worker class of each of the twelve worker pools.
#pragma once

// Installs the factories of the pools' worker classes into gOvThreads; start-up
// calls it once before InitThreads creates the pools.
void installWorkerFactories();
