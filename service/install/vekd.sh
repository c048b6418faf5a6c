#!/bin/sh
# Start, stop and status of the vek service, the way this host runs services.
# The agent only checks that this script exists (that is what makes it count
# as registered); it never runs it. Administrators and installers do:
#   vekd.sh start|stop|restart|status
# Under systemd with the vek.service unit installed, the unit is used;
# otherwise the service runs detached and is found through its pid file.
set -u
bindir=$(cd "$(dirname "$0")" && pwd)
vek="$bindir/vek"
pidfile=/var/run/vmware/daemon-vek-vek.pid
unit=vek.service

have_unit() {
  [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1 &&
    systemctl cat "$unit" >/dev/null 2>&1
}

# The pid of the running service, when the pid file names a process of ours.
running_pid() {
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  case "$pid" in ''|*[!0-9]*) return 1 ;; esac
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$vek")" ] || return 1
  echo "$pid"
}

# Whether process $1 still runs: one that has ended but was not reaped yet
# (a zombie) has ended.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  state=${stat##*) }
  [ "${state%% *}" != Z ]
}

# Waits until the service has written its pid file (at most $1 tenths of a
# second, or until process $2, when given, has ended) and says how the start
# went.
await_start() {
  i=0
  while [ "$i" -lt "$1" ]; do
    if pid=$(running_pid); then echo "vek service started (pid $pid)"; return 0; fi
    if [ -n "${2:-}" ] && ! alive "$2"; then break; fi
    sleep 0.1
    i=$((i + 1))
  done
  # It may have written the file just as it was given up on.
  if pid=$(running_pid); then echo "vek service started (pid $pid)"; return 0; fi
  echo "vek service did not start; see /opt/vek/tmp/vekservice_*.log"
  return 1
}

case "${1:-}" in
  start)
    if have_unit; then
      systemctl start "$unit" || exit 1
      await_start 300
      exit
    fi
    if running_pid >/dev/null; then echo "vek service is already running"; exit 0; fi
    cd "$bindir" || exit 1
    # Without job control the background job is no group leader: setsid
    # makes the session without a fork, so $! is the service itself.
    setsid "$vek" /svc </dev/null >/dev/null 2>&1 &
    await_start 300 $!
    ;;
  stop)
    if have_unit; then exec systemctl stop "$unit"; fi
    if ! pid=$(running_pid); then echo "vek service is not running"; exit 0; fi
    kill -TERM "$pid"
    # The service finishes its pass before it ends; give it up to 6 minutes.
    i=0
    while alive "$pid" && [ "$i" -lt 360 ]; do sleep 1; i=$((i + 1)); done
    if alive "$pid"; then echo "vek service did not stop"; exit 1; fi
    echo "vek service stopped"
    ;;
  restart)
    "$0" stop && "$0" start
    ;;
  status)
    if have_unit; then exec systemctl status "$unit"; fi
    if pid=$(running_pid); then echo "vek service is running (pid $pid)"; exit 0; fi
    echo "vek service is not running"
    exit 3
    ;;
  *)
    echo "usage: $0 start|stop|restart|status" >&2
    exit 2
    ;;
esac
