#pragma once
// Every test binary also runs all its cases in one process. Cases change
// process-wide things (the agent's statics, the global logger, the environment,
// files and mounts below the fixed directories); this listener takes a snapshot
// before each case and puts it back afterwards, so no case sees what another
// one left behind.
namespace vektest {

// Appends the guard to GoogleTest's listeners; the test main calls it once.
void installCaseStateGuard();

} // namespace vektest
