#!/bin/sh
# Log collection of the update-engine stand-in: packs a list of its own
# arguments into one archive in its own directory and prints the archive's
# name. FAKERUK_GATHERLOGS picks a misbehaviour (see README.md).
dir=$(cd "$(dirname "$0")" && pwd) || exit 2
journal=${FAKERUK_JOURNAL:-$dir/fakeruk-journal.jsonl}

jsontext() {
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | tr '\t\n\r' '   ')"
}

ms=$(date +%s%3N 2>/dev/null)
case $ms in
    *[!0-9]*|'') ms=$(date +%s)000 ;;
esac

argv=$(jsontext "$0")
for arg in "$@"; do
    argv="$argv,$(jsontext "$arg")"
done
printf '{"event":"gatherlogs","pid":%s,"argv":[%s],"cwd":%s,"mode":%s,"time":%s}\n' \
    "$$" "$argv" "$(jsontext "$(pwd)")" "$(jsontext "${FAKERUK_GATHERLOGS:-}")" "$ms" >>"$journal"

listing=$(for arg in "$@"; do printf '%s\n' "$arg"; done)
while [ $# -gt 0 ]; do
    case $1 in
        --debuglogdir)
            [ $# -ge 2 ] || exit 2
            shift 2
            ;;
        -veklogs)
            shift
            ;;
        *)
            exit 2
            ;;
    esac
done

mode=${FAKERUK_GATHERLOGS:-}
if [ "$mode" = hang ]; then
    sleep 600
    exit 0
fi

case $mode in
    zip) name=RUK_VEK_Logs_localhost_$ms.zip ;;
    old) name=KIVRUK_Logs_localhost_$ms.tar.gz ;;
    slash) name=RUK_VEK_Logs_localhost/../../$ms.tar.gz ;;
    *) name=RUK_VEK_Logs_localhost_$ms.tar.gz ;;
esac

work=$(mktemp -d) || exit 1
printf '%s\n' "$listing" >"$work/arguments.txt"
if [ "$mode" != slash ] && [ "$mode" != noname ]; then
    tar -czf "$dir/$name" -C "$work" arguments.txt || { rm -rf "$work"; exit 1; }
fi
rm -rf "$work"

echo "Collecting logs"
if [ "$mode" != noname ]; then
    echo "$name"
fi
exit 0
