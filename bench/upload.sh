#!/usr/bin/env bash
# Uploads against their floor: a 1 GiB multipart POST /api/upload (until the answer: hashing,
# chunking, piece hashing, the flushes and the database) next to `openssl dgst -sha256` of the
# same file and to curl sending the same multipart body to a server that discards it; the
# floor is the larger of the two. Then four concurrent 256 MiB uploads against one, and how
# much the gateway's resident memory grew during the 1 GiB upload. An upload is answered only
# once its bytes are on the disk, so the disk's own figures come too: the same bytes written
# and flushed by dd the way the gateway writes them (direct, then fdatasync), one 256 MiB file
# and four at once. The gateway's CPU time and the idle cores show what else the uploads share.
source "$(dirname "$0")/files_common.sh"
SINK_PORT=${SINK_PORT:-18092}
build_gateway
mkdir -p "$WORK/tmp"
make_file "$WORK/f1024" $((1024 << 20))
for i in 0 1 2 3 4; do make_file "$WORK/q$i" $((256 << 20)); done
# The test files' own write-back would otherwise compete with the uploads' flushes.
sync
write_config 1048576
start_gateway
create_session

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# The gateway's CPU time so far (user and system) and the machine's idle time, in clock ticks:
# uploads share the cores with each other and with whatever else runs, so four of them scale
# only as far as idle cores allow.
gw_ticks() { awk '{ print $14 + $15 }' "/proc/$GW_PID/stat"; }
idle_ticks() { awk '/^cpu / { print $5 }' /proc/stat; }
hz=$(getconf CLK_TCK)
ticks_secs() { awk -v t="$1" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'; }

start=$(date +%s.%N)
openssl dgst -sha256 "$WORK/f1024" >/dev/null
sha=$(secs "$start" "$(date +%s.%N)")

python3 "$(dirname "$0")/sink.py" "$SINK_PORT" &
PIDS+=($!)
wait_port "$SINK_PORT"
sink=$(curl -sS -H 'Expect:' -F "file=@$WORK/f1024" -o /dev/null -w '%{time_total}' "http://127.0.0.1:$SINK_PORT/")
floor=$(awk -v a="$sha" -v b="$sink" 'BEGIN { print (a > b ? a : b) }')

# Peak resident memory counts from here: the growth is what the upload itself adds.
echo 5 > "/proc/$GW_PID/clear_refs"
before=$(awk '/VmRSS/ {print $2}' "/proc/$GW_PID/status")
cpu0=$(gw_ticks)
up=$(upload "$WORK/f1024" | cut -d' ' -f1)
cpu_up=$(( $(gw_ticks) - cpu0 ))
grown=$(( $(peak_rss_kb) - before ))

cpu0=$(gw_ticks)
one=$(upload "$WORK/q0" | cut -d' ' -f1)
cpu_one=$(( $(gw_ticks) - cpu0 ))
cpu0=$(gw_ticks)
idle0=$(idle_ticks)
start=$(date +%s.%N)
jobs_=()
for i in 1 2 3 4; do upload "$WORK/q$i" >/dev/null & jobs_+=($!); done
wait_ok=0
for job in "${jobs_[@]}"; do wait "$job" || wait_ok=1; done
four=$(secs "$start" "$(date +%s.%N)")
cpu_four=$(( $(gw_ticks) - cpu0 ))
idle_four=$(awk -v t="$(( $(idle_ticks) - idle0 ))" -v hz="$hz" -v s="$four" 'BEGIN { printf "%.1f", t / hz / s }')
[ "$wait_ok" = 0 ] || echo "a concurrent upload failed" >&2

durable() { dd if="$1" of="$2" bs=1M oflag=direct conv=fdatasync status=none; }
start=$(date +%s.%N)
durable "$WORK/q0" "$WORK/tmp/d0"
disk_one=$(secs "$start" "$(date +%s.%N)")
start=$(date +%s.%N)
disks=()
for i in 1 2 3 4; do durable "$WORK/q$i" "$WORK/tmp/d$i" & disks+=($!); done
for job in "${disks[@]}"; do wait "$job"; done
disk_four=$(secs "$start" "$(date +%s.%N)")
rm -f "$WORK"/tmp/d?

printf 'load average while measuring:       %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'openssl dgst -sha256, 1 GiB:        %.2f s\n' "$sha"
printf 'curl to a discarding server, 1 GiB: %.2f s\n' "$sink"
printf 'upload (chunked), 1 GiB:            %.2f s  ratio to the floor (%.2f s) %s\n' "$up" "$floor" "$(ratio "$up" "$floor")"
printf 'gateway CPU for the 1 GiB upload:   %s s\n' "$(ticks_secs "$cpu_up")"
printf 'one 256 MiB upload:                 %.2f s  gateway CPU %s s\n' "$one" "$(ticks_secs "$cpu_one")"
printf 'four concurrent 256 MiB uploads:    %.2f s  ratio to one %s  gateway CPU %s s, idle cores meanwhile %s of %s\n' \
  "$four" "$(ratio "$four" "$one")" "$(ticks_secs "$cpu_four")" "$idle_four" "$(nproc)"
printf 'dd direct and fdatasync, 256 MiB:   %.2f s, four at once %.2f s  ratio %s\n' "$disk_one" "$disk_four" "$(ratio "$disk_four" "$disk_one")"
printf 'gateway RSS growth during the 1 GiB upload: %.1f MiB\n' "$(awk -v k="$grown" 'BEGIN { print k / 1024 }')"
