#pragma once
// Private mount namespace for tests: the agent uses fixed absolute paths
// (/opt/vek, /tmp, /var/log/ruk, ...). Every test process and every program a
// test launches first enters a namespace of its own with fresh tmpfs mounts over
// those directories, so tests run as root and in parallel without touching the
// host's copies. The source and build trees stay visible at their own paths even
// when they lie below one of the covered directories.
#include <string>
#include <vector>

namespace vektest {

// The directories covered by a private tmpfs.
const std::vector<std::string> &hermeticDirectories();

// The folder of root's RPM database, covered by a private tmpfs of its own
// once the namespace is entered ("" before, or without rpm).
const std::string &privateRpmDatabaseDirectory();

// Enters the namespace. `keep` lists directories that must stay visible as they
// are (the source and build trees are always kept, and so is every directory in
// the colon-separated VEK_HERMETIC_KEEP). Returns an empty text on success, else
// what failed. Safe to call once per process; a second call is a no-op.
std::string enterHermeticNamespace(const std::vector<std::string> &keep = {});

// Goes on as the first process of a new PID namespace with a /proc of its
// own, so the programs a test starts (an agent service, stand-ins) see only
// each other, and other tests never see them. The calling process stays
// behind, waits, and exits with the status of the one that goes on; only that
// one returns (an empty text), unless something failed before it was made
// (then the caller returns with what failed). Call it before any thread
// starts. Everything left in the namespace ends with it.
std::string enterPrivatePidNamespace();

// True once enterHermeticNamespace succeeded in this process, or when the
// process was started inside such a namespace by the launcher.
bool insideHermeticNamespace();

} // namespace vektest
