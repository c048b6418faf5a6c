#!/bin/sh
# Kills `vek -stage` and `vek -deploy` at random moments, VEK_KILL_TRIALS
# times each (default 30), with the installed agent against the simulator,
# and checks that each trial ends in a state from which the next stage or
# deploy runs to its end (for the stage with no mount of the agent's left).
# Slow (about a minute a trial): not part of the regular ctest run.
# Usage: tests/e2e/killloop.sh [build directory]
build=${1:-build}
VEK_KILL_TRIALS=${VEK_KILL_TRIALS:-30} exec "$build/tests/test_e2e" --gtest_filter='StageCommand.KillLoop:DeployRoad.KillLoop'
