#!/usr/bin/env bash
# CPU per small update (typing): the client's local viewer listener against
# x11vnc on the same private 1920x1080 Xvfb, both viewed by the same
# libvncclient viewer while xdotool types into an xterm. Rounds alternate
# the two servers; each prints updates per second, CPU ms per update and
# CPU ms per second (the run time of all the server's threads), then the
# medians and their ratios. NORV_TYPE_DELAY_MS sets the typing speed. With NORV_BASELINE_CLIENT naming another build of the client, that
# build joins every round as "baseline", for a before-and-after figure from
# one run. Then each server's CPU per second with a viewer and nothing
# typed (NORV_IDLE_SECONDS, default 10; 0 leaves it out). With NORV_WAKES=1
# it ends with each server's wake-ups (context switches) and CPU per thread
# name, per update while typing and per second idle, over all rounds.
#
#   bash bench/vnc_server_small_updates.sh [ROUNDS] [SECONDS]
# Pin it with taskset (taskset -c 6,7 bash bench/...); build first.
set -euo pipefail

rounds=${1:-5}
seconds=${2:-8}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${NORV_BUILD_DIR:-$here/build}
client_bin=$build/app/Norv_Zederid
baseline_bin=${NORV_BASELINE_CLIENT:-}
viewer=$build/bench/bench_vnc_server_small_updates_viewer
for p in "$client_bin" "$viewer" ${baseline_bin:+"$baseline_bin"}; do [[ -x $p ]] || { echo "missing $p: build first" >&2; exit 1; }; done
for t in Xvfb xterm xdotool x11vnc; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A display number nobody uses.
display=""
for n in $(seq 140 199); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
  display=:$n; break
done
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display

xterm -geometry 100x30+200+150 -title bench-xterm >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do xdotool search --name bench-xterm >/dev/null 2>&1 && break; sleep 0.1; done
xdotool search --name bench-xterm >/dev/null 2>&1 || { echo "the xterm did not come up" >&2; exit 1; }
# The focus follows the pointer (no window manager): keep it over the xterm.
xdotool mousemove 500 300

start_client() {  # binary name -> "port pid"
  local port; port=$(free_port)
  mkdir -p "$work/$2/config/Olvarin/Norv Zederid" "$work/$2/runtime"
  chmod 700 "$work/$2/runtime"
  printf '[VNC_Server]\nVNCServer=on\nhostip=127.0.0.1\nport=%s\n' "$port" \
    >"$work/$2/config/Olvarin/Norv Zederid/Norv_Zederid.ini"
  XDG_CONFIG_HOME=$work/$2/config XDG_RUNTIME_DIR=$work/$2/runtime "$1" -tray >"$work/$2.log" 2>&1 &
  echo "$port $!"
}
read -r ours_port ours_pid < <(start_client "$client_bin" ours)
pids+=($ours_pid)
if [[ -n $baseline_bin ]]; then
  read -r base_port base_pid < <(start_client "$baseline_bin" baseline)
  pids+=($base_pid)
fi

theirs_port=$(free_port)
x11vnc -display "$display" -rfbport "$theirs_port" -localhost -shared -forever -nopw -quiet \
  >"$work/x11vnc.log" 2>&1 &
theirs_pid=$!; pids+=($theirs_pid)

wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }
wait_port "$ours_port" || { echo "the client does not listen; its output:" >&2; cat "$work/ours.log" >&2; exit 1; }
if [[ -n $baseline_bin ]]; then
  wait_port "$base_port" || { echo "the baseline does not listen; its output:" >&2; cat "$work/baseline.log" >&2; exit 1; }
fi
wait_port "$theirs_port" || { echo "x11vnc does not listen" >&2; exit 1; }

# Typing through the whole measuring window, a key every NORV_TYPE_DELAY_MS
# (default 40: faster than anyone types; 200 is a brisk typist), with a line
# clear now and then so that the text stays on one screen.
type_for() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    xdotool type --delay "${NORV_TYPE_DELAY_MS:-40}" "the quick brown fox jumps over the lazy dog "
    xdotool key ctrl+u
  done
}

wakes_log=$work/wakes.log
wakes_arg() { [[ ${NORV_WAKES:-0} == 1 ]] && echo "$work/wakes.now"; }
# Appends the last window's per-thread lines: window phase server count
# line (measure runs in a subshell: the window number lives in a file).
keep_wakes() {  # phase name count
  [[ ${NORV_WAKES:-0} == 1 ]] || return 0
  local w; w=$(($(cat "$work/windows" 2>/dev/null || echo 0) + 1)); echo "$w" >"$work/windows"
  awk -v w="$w" -v p="$1" -v n="$2" -v c="$3" '{ print w, p, n, c, $0 }' "$work/wakes.now" >>"$wakes_log"
}

declare -a ours_rate ours_cpu ours_cps theirs_rate theirs_cpu theirs_cps base_rate base_cpu base_cps
measure() {  # name port pid -> "rate cpu_per_update cpu_per_second [wakes_per_update]"
  type_for $((seconds + 3)) & local typer=$!
  local out
  out=$("$viewer" "$2" "$3" 2 "$seconds" $(wakes_arg)) || { echo "the viewer of $1 failed: $out" >&2; kill "$typer"; return 1; }
  wait "$typer"
  local n ms
  n=$(awk '{print $2}' <<<"$out"); ms=$(awk '{print $4}' <<<"$out")
  keep_wakes typing "$1" "$n"
  local wakes=""
  [[ ${NORV_WAKES:-0} != 1 ]] || wakes=$(awk -v n="$n" '{ w += $2 + $3 } END { printf "%.2f", (n > 0 ? w / n : 0) }' "$work/wakes.now")
  awk -v n="$n" -v ms="$ms" -v s="$seconds" -v w="$wakes" 'BEGIN { printf "%.2f %.3f %.3f %s\n", n / s, (n > 0 ? ms / n : 0), ms / s, w }'
}

# Each client's first session start (its control bar sliding away, a few
# ms of the GUI thread) happens before the rounds, not in the first one.
"$viewer" "$ours_port" "$ours_pid" 2 1 >/dev/null || { echo "the viewer of ours failed" >&2; exit 1; }
if [[ -n $baseline_bin ]]; then
  "$viewer" "$base_port" "$base_pid" 2 1 >/dev/null || { echo "the viewer of the baseline failed" >&2; exit 1; }
fi

printf '%-6s %-8s %12s %16s %12s %s\n' round server updates/s cpu_ms/update cpu_ms/s "$([[ ${NORV_WAKES:-0} == 1 ]] && echo wakes/update)"
for r in $(seq "$rounds"); do
  res=$(measure ours "$ours_port" "$ours_pid") || { echo "no figures from ours" >&2; exit 1; }
  read -r rate cpu cps wakes <<<"$res"
  ours_rate+=("$rate"); ours_cpu+=("$cpu"); ours_cps+=("$cps")
  printf '%-6s %-8s %12s %16s %12s %s\n' "$r" ours "$rate" "$cpu" "$cps" "$wakes"
  res=$(measure x11vnc "$theirs_port" "$theirs_pid") || { echo "no figures from x11vnc" >&2; exit 1; }
  read -r rate cpu cps wakes <<<"$res"
  theirs_rate+=("$rate"); theirs_cpu+=("$cpu"); theirs_cps+=("$cps")
  printf '%-6s %-8s %12s %16s %12s %s\n' "$r" x11vnc "$rate" "$cpu" "$cps" "$wakes"
  if [[ -n $baseline_bin ]]; then
    res=$(measure baseline "$base_port" "$base_pid") || { echo "no figures from the baseline" >&2; exit 1; }
    read -r rate cpu cps wakes <<<"$res"
    base_rate+=("$rate"); base_cpu+=("$cpu"); base_cps+=("$cps")
    printf '%-6s %-8s %12s %16s %12s %s\n' "$r" baseline "$rate" "$cpu" "$cps" "$wakes"
  fi
done

# Fixed costs per second divide by the few updates of a slow round: the CPU
# each server spends per second with a viewer and nothing typed, measured
# after the rounds so that no client's first session start (its control
# bar sliding away) falls into it.
idle_for() {  # name port pid
  local out ms
  out=$("$viewer" "$2" "$3" 2 "$idle_seconds" $(wakes_arg)) || { echo "the viewer of $1 failed: $out" >&2; return 1; }
  ms=$(awk '{print $4}' <<<"$out")
  keep_wakes idle "$1" "$idle_seconds"
  awk -v name="$1" -v ms="$ms" -v s="$idle_seconds" 'BEGIN { printf "idle   %-8s %12.3f cpu_ms/s\n", name, ms / s }'
}
idle_seconds=${NORV_IDLE_SECONDS:-10}
if ((idle_seconds > 0)); then
  idle_for ours "$ours_port" "$ours_pid"
  idle_for x11vnc "$theirs_port" "$theirs_pid"
  [[ -z $baseline_bin ]] || idle_for baseline "$base_port" "$base_pid"
fi

# Threads of one name (pool workers) are summed; "count" is updates while
# typing, seconds idle.
if [[ ${NORV_WAKES:-0} == 1 && -s $wakes_log ]]; then
  awk '
    { key = $2 " " $3; thread = key " " $5
      if (!(thread in seen)) { seen[thread] = 1; order[++n] = thread }
      vol[thread] += $6; invol[thread] += $7; us[thread] += $8
      if (!($1 in counted)) { counted[$1] = 1; count[key] += $4 } }
    END {
      printf "%-7s %-8s %-16s %10s %10s %10s\n", "wakes", "server", "thread", "vol/unit", "invol/unit", "cpu_us/unit"
      for (i = 1; i <= n; ++i) {
        split(order[i], f, " "); key = f[1] " " f[2]; c = count[key]
        if (c <= 0 || vol[order[i]] + invol[order[i]] == 0) continue
        printf "%-7s %-8s %-16s %10.2f %10.2f %10.1f\n", f[1], f[2], f[3], vol[order[i]] / c, invol[order[i]] / c, us[order[i]] / c
        tv[key] += vol[order[i]]; ti[key] += invol[order[i]]; tu[key] += us[order[i]]
      }
      for (key in tv) { split(key, f, " "); printf "%-7s %-8s %-16s %10.2f %10.2f %10.1f\n", f[1], f[2], "(all)", tv[key] / count[key], ti[key] / count[key], tu[key] / count[key] }
    }' "$wakes_log"
fi

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
om=$(median "${ours_cpu[@]}"); tm=$(median "${theirs_cpu[@]}")
os=$(median "${ours_cps[@]}"); ts=$(median "${theirs_cps[@]}")
printf 'median   ours %s updates/s %s cpu_ms/update %s cpu_ms/s; x11vnc %s updates/s %s cpu_ms/update %s cpu_ms/s\n' \
  "$(median "${ours_rate[@]}")" "$om" "$os" "$(median "${theirs_rate[@]}")" "$tm" "$ts"
if [[ -n $baseline_bin ]]; then
  printf 'median   baseline %s updates/s %s cpu_ms/update %s cpu_ms/s\n' "$(median "${base_rate[@]}")" \
    "$(median "${base_cpu[@]}")" "$(median "${base_cps[@]}")"
fi
# Both see the same keys: per second of typing is the cost of the same
# changes, however many updates each server makes of them.
awk -v o="$os" -v t="$ts" 'BEGIN { printf "same typing: cpu per second ours/x11vnc = %.2f\n", (t > 0 ? o / t : 0) }'
awk -v o="$om" -v t="$tm" 'BEGIN { printf "verdict: cpu per update ours/x11vnc = %.2f (target <= 1)\n", (t > 0 ? o / t : 0) }'
