# Sourced by the esxcli and systemctl stand-ins: the start and stop requests
# for the agent's service, acted on the way a service framework would.
#   VEK_FAKE_SERVICE_PROGRAM  started as "<program> /svc" in a session of its
#                             own, in the caller's namespaces (default: the
#                             installed agent "/opt/vek/bin/vek", run from
#                             "/opt/vek/bin" as the host's service framework
#                             runs the registered service)
#   VEK_FAKE_DAEMON_FAIL=1    the request exits 1 without acting (a request that
#                             was launched but failed)
#   VEK_FAKE_DAEMON_LOG       one line per request: the tool, its arguments,
#                             "cwd=<working directory>" and "at=<epoch ms>"
fake_daemon_pid_file=/var/run/vmware/daemon-vek-vek.pid

# fake_daemon_request TOOL start|stop ARGUMENTS...
fake_daemon_request() {
    tool=$1
    action=$2
    shift 2
    if [ -n "$VEK_FAKE_DAEMON_LOG" ]; then
        printf '%s %s cwd=%s at=%s\n' "$tool" "$*" "$(/bin/pwd)" "$(date +%s%3N)" >>"$VEK_FAKE_DAEMON_LOG"
    fi
    if [ "$VEK_FAKE_DAEMON_FAIL" = 1 ]; then
        exit 1
    fi
    case $action in
    start)
        program=${VEK_FAKE_SERVICE_PROGRAM:-/opt/vek/bin/vek}
        [ -n "$VEK_FAKE_SERVICE_PROGRAM" ] || cd /opt/vek/bin || exit 1
        setsid "$program" /svc </dev/null >/dev/null 2>&1 &
        ;;
    stop)
        pid=$(cat "$fake_daemon_pid_file" 2>/dev/null) || exit 1
        case $pid in
        '' | *[!0-9]*) exit 1 ;;
        esac
        kill -TERM "$pid" || exit 1
        ;;
    esac
    exit 0
}
