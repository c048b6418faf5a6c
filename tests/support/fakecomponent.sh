#!/bin/sh
# A component executable for the installer's tests: copied into packages as a
# firmware executable (cp1.vmexe, cp1.vmexe64) or as the payload an ESXi
# component places (Execute_Component).
#   - appends one line to the shared component log /var/zuv/Component.log;
#   - appends to $VEK_FAKE_COMPONENT_RECORD, when set, its working directory
#     ("cwd=DIR"), then "argc=N" and one line per argument;
#   - prints one line on standard output and one on standard error;
#   - sleeps $VEK_FAKE_COMPONENT_SLEEP seconds when set;
#   - exits with $VEK_FAKE_COMPONENT_EXIT (default 0).
echo "fake component $(basename "$0") ran with $*" >>/var/zuv/Component.log
if [ -n "$VEK_FAKE_COMPONENT_RECORD" ]; then
    {
        echo "cwd=$(pwd)"
        echo "argc=$#"
        for arg in "$@"; do
            printf '%s\n' "$arg"
        done
    } >>"$VEK_FAKE_COMPONENT_RECORD"
fi
echo "fake component standard output"
echo "fake component standard error" >&2
if [ -n "$VEK_FAKE_COMPONENT_SLEEP" ]; then
    sleep "$VEK_FAKE_COMPONENT_SLEEP"
fi
exit "${VEK_FAKE_COMPONENT_EXIT:-0}"
