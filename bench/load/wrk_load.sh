#!/usr/bin/env bash
# HTTP load test of pellixcore with wrk, next to a bare Beast server
# (bench/bare_http_server.cpp) serving the same bytes, both measured in the
# same run.
#
#   bench/load/wrk_load.sh [--smoke] [PELLIXCORE_BINARY [BARE_SERVER_BINARY]]
#
# Defaults: the release build, build/release/src/quroui_app/pellixcore and
# build/release/bench/bare_http_server.
#
# What it does:
#   1. Starts pellixcore once in local mode on a fresh data directory to give
#      the administrator account ("admin") a password: outside local mode no
#      endpoint creates or changes an account.
#   2. Starts pellixcore in remote mode (login required) on that data
#      directory, logs in through POST /login and keeps the bearer token.
#   3. Captures the exact responses of GET /health and of GET
#      /api/system/guide-mcp (with the token), starts the bare server with
#      them and checks that it answers the same number of bytes.
#   4. Runs `wrk --latency` against both servers and both routes, alternating
#      pellixcore and the bare server round by round to cancel drift, after a
#      short warm-up of each.
#   5. Does 2-4 twice: with the logging the server starts with when given no
#      --log-level (info: one access-log line per request on the console and
#      in the daily file) and with --log-level warn (console and files at
#      warn, which silences the access log of successful requests).
#
# Prints per setting, route and server the median requests/s, p99 latency
# and server CPU time per request (user + system, all threads: pellixcore
# runs two I/O threads, as the baseline does) over the rounds, then the
# ratios pellixcore/bare: the median over the
# rounds of each round's ratio, so that the two runs compared ran next to
# each other under the same machine load. Exits non-zero when a
# step fails, when a wrk run fails, or when wrk reports socket errors or
# non-2xx/3xx responses.
#
# Environment:
#   WRK_DURATION     seconds per measured run        (default 10; --smoke: 1)
#   WRK_CONNECTIONS  open connections                (default 50)
#   WRK_THREADS      wrk threads                     (default 2)
#   BARE_THREADS     threads of the bare server      (default 2)
#   WRK_ROUNDS       measured runs per server, route and setting
#                                                    (default 5; --smoke: 1)
#   WRK_WARMUP       seconds of warm-up per server and route, 0 for none
#                                                    (default 2; --smoke: 0)
#   WRK_LOG_SETTINGS which settings to run: "default warn" (default),
#                    "default" or "warn"
#   WRK              the wrk program                 (default: wrk on PATH)
#   WRK_KEEP_DIR     when set, the temporary directory (captures, server
#                    output, wrk output) is kept and its path printed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

smoke=0
positional=()
for arg in "$@"; do
  case "$arg" in
    --smoke) smoke=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "wrk_load: unknown option $arg" >&2
      exit 2
      ;;
    *) positional+=("$arg") ;;
  esac
done
pellixcore="${positional[0]:-$root/build/release/src/quroui_app/pellixcore}"
bare="${positional[1]:-$root/build/release/bench/bare_http_server}"

if ((smoke)); then
  duration="${WRK_DURATION:-1}"
  rounds="${WRK_ROUNDS:-1}"
  warmup="${WRK_WARMUP:-0}"
else
  duration="${WRK_DURATION:-10}"
  rounds="${WRK_ROUNDS:-5}"
  warmup="${WRK_WARMUP:-2}"
fi
connections="${WRK_CONNECTIONS:-50}"
threads="${WRK_THREADS:-2}"
bare_threads="${BARE_THREADS:-2}"
settings="${WRK_LOG_SETTINGS:-default warn}"
wrk_bin="${WRK:-wrk}"

die() {
  echo "wrk_load: $*" >&2
  exit 1
}

for n in "$duration" "$rounds" "$connections" "$threads" "$bare_threads"; do
  [[ "$n" =~ ^[0-9]+$ && "$n" -gt 0 ]] || die "durations and counts must be positive integers (got '$n')"
done
[[ "$warmup" =~ ^[0-9]+$ ]] || die "the warm-up must be a whole number of seconds (got '$warmup')"
for s in $settings; do
  [[ "$s" == default || "$s" == warn ]] || die "unknown log setting '$s' (default, warn)"
done
[[ -x "$pellixcore" ]] || die "no pellixcore binary at $pellixcore"
[[ -x "$bare" ]] || die "no bare server binary at $bare"
command -v "$wrk_bin" >/dev/null || die "wrk not found (scripts/setup.sh installs it)"
command -v curl >/dev/null || die "curl not found"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wrk-load.XXXXXX")"
data="$tmp/data"
server_pid=""
drain_pid=""
bare_pid=""

# Stops a process we started, by its id: SIGTERM, then SIGKILL after 15 s
# (pellixcore drains for at most 10 s).
stop_pid() {
  local pid="$1" name="$2"
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -KILL "$pid" 2>/dev/null; then
    echo "wrk_load: warning: $name did not exit within 15 s of SIGTERM; killed" >&2
  fi
  wait "$pid" 2>/dev/null || true
}

stop_server() {
  stop_pid "$server_pid" pellixcore
  server_pid=""
  if [[ -n "$drain_pid" ]]; then
    wait "$drain_pid" 2>/dev/null || true
    drain_pid=""
  fi
}

cleanup() {
  stop_server
  stop_pid "$bare_pid" "the bare server"
  if [[ -n "${WRK_KEEP_DIR:-}" ]]; then
    echo "wrk_load: kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts pellixcore with the given extra arguments; sets server_pid and
# server_port. Its standard output is a pipe, drained in the background after
# the announcement, as a desktop host reads it.
start_server() {
  local name="$1"
  shift
  local fifo="$tmp/$name.stdout"
  rm -f "$fifo"
  mkfifo "$fifo"
  "$pellixcore" --host 127.0.0.1 --port 0 --data-dir "$data" "$@" >"$fifo" 2>"$tmp/$name.stderr" &
  server_pid=$!
  exec {server_out}<"$fifo"
  local line="" announced=""
  while IFS= read -r -t 60 line <&"$server_out"; do
    if [[ "$line" == PELLIXCORE_LISTENING* ]]; then
      announced="$line"
      break
    fi
  done
  if [[ -z "$announced" ]]; then
    exec {server_out}<&-
    cat "$tmp/$name.stderr" >&2 || true
    die "pellixcore ($name) did not announce its port"
  fi
  cat <&"$server_out" >/dev/null &
  drain_pid=$!
  exec {server_out}<&-
  server_port="$(sed -n 's/.*"port":\([0-9][0-9]*\).*/\1/p' <<<"$announced")"
  [[ -n "$server_port" ]] || die "cannot read the port from: $announced"
}

# --- 1. an account with a password, set up in local mode -------------------------
password="Load-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
start_server setup --local
status="$(curl -sS -o "$tmp/setup.json" -w '%{http_code}' -X POST \
  -H 'content-type: application/json' \
  --data "{\"new_password\":\"$password\"}" \
  "http://127.0.0.1:$server_port/api/webui/change-password")" || die "setting the password failed"
[[ "$status" == 200 ]] || die "setting the password answered $status: $(cat "$tmp/setup.json")"
stop_server

# Starts the remote-mode server for a log setting and logs in; sets token.
start_remote() {
  local setting="$1"
  if [[ "$setting" == warn ]]; then
    start_server "remote-$setting" --log-level warn
  else
    start_server "remote-$setting"
  fi
  local status
  status="$(curl -sS -o "$tmp/login.json" -w '%{http_code}' -X POST \
    -H 'content-type: application/json' \
    --data "{\"username\":\"admin\",\"password\":\"$password\"}" \
    "http://127.0.0.1:$server_port/login")" || die "login failed"
  [[ "$status" == 200 ]] || die "login answered $status: $(cat "$tmp/login.json")"
  token="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$tmp/login.json")"
  [[ -n "$token" ]] || die "no token in the login answer: $(cat "$tmp/login.json")"
}

routes=(/health /api/system/guide-mcp)
capture_name() { [[ "$1" == /health ]] && echo health || echo guide-mcp; }

# Saves the raw response (status line, fields, body) of GET $2 on port $1.
capture() {
  local port="$1" path="$2" out="$3"
  local auth=()
  [[ "$path" == /health ]] || auth=(-H "Authorization: Bearer $token")
  local status
  status="$(curl -sS --http1.1 -i -o "$out" -w '%{http_code}' "${auth[@]}" \
    "http://127.0.0.1:$port$path")" || die "GET $path on port $port failed"
  [[ "$status" == 200 ]] || die "GET $path on port $port answered $status"
}

# --- wrk runs ---------------------------------------------------------------------
failed=0

# p99 of a wrk --latency report in milliseconds.
p99_ms() {
  awk '$1 == "99%" {
         v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
         f = (unit == "us") ? 0.001 : (unit == "ms") ? 1 : (unit == "s") ? 1000 : (unit == "m") ? 60000 : -1;
         if (f < 0) exit 1;
         printf "%.3f\n", v * f; found = 1 }
       END { if (!found) exit 1 }' "$1"
}

clock_ticks="$(getconf CLK_TCK)"

# CPU time (user + system, in clock ticks) a process has used so far.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# Runs wrk against the server whose process is $2; sets wrk_rps, wrk_p99
# (ms) and wrk_cpu (the server's CPU microseconds per request). A failed run,
# socket errors or non-2xx/3xx answers are reported and set `failed`.
run_wrk() {
  local label="$1" pid="$2" port="$3" path="$4" seconds="$5" out="$6"
  local auth=() cpu_before cpu_after
  cpu_before="$(cpu_ticks "$pid")"
  [[ "$path" == /health ]] || auth=(-H "Authorization: Bearer $token")
  if ! "$wrk_bin" -t"$threads" -c"$connections" -d"${seconds}s" --latency "${auth[@]}" \
    "http://127.0.0.1:$port$path" >"$out" 2>&1; then
    echo "wrk_load: wrk failed for $label:" >&2
    cat "$out" >&2
    failed=1
    wrk_rps=0 wrk_p99=0 wrk_cpu=0
    return
  fi
  cpu_after="$(cpu_ticks "$pid")"
  if grep -q "Non-2xx or 3xx responses" "$out"; then
    echo "wrk_load: $label: $(grep 'Non-2xx or 3xx responses' "$out" | sed 's/^ *//')" >&2
    failed=1
  fi
  if grep -q "Socket errors" "$out"; then
    echo "wrk_load: $label: $(grep 'Socket errors' "$out" | sed 's/^ *//')" >&2
    failed=1
  fi
  wrk_rps="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
  wrk_p99="$(p99_ms "$out")" || wrk_p99=""
  local requests
  requests="$(awk '$2 == "requests" && $3 == "in" { print $1 }' "$out")"
  if [[ -z "$wrk_rps" || -z "$wrk_p99" || -z "$requests" || "$requests" == 0 ]]; then
    echo "wrk_load: cannot read the figures of $label:" >&2
    cat "$out" >&2
    failed=1
    wrk_rps=0 wrk_p99=0 wrk_cpu=0
    return
  fi
  wrk_cpu="$(awk -v t="$((cpu_after - cpu_before))" -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { printf "%.3f\n", t * 1e6 / hz / n }')"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# a/b, or nan when b is 0 (a failed run, already counted).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f\n", a / b; else print "nan" }'; }

declare -A result_rps result_p99 result_cpu result_rps_ratio result_p99_ratio result_cpu_ratio
bare_port=""

for setting in $settings; do
  start_remote "$setting"

  if [[ -z "$bare_pid" ]]; then
    # --- 3. the baseline, answering the captured bytes ---
    for path in "${routes[@]}"; do capture "$server_port" "$path" "$tmp/$(capture_name "$path").http"; done
    "$bare" --health "$tmp/health.http" --guide-mcp "$tmp/guide-mcp.http" --threads "$bare_threads" \
      >"$tmp/bare.stdout" 2>"$tmp/bare.stderr" &
    bare_pid=$!
    for _ in $(seq 100); do
      bare_port="$(head -n1 "$tmp/bare.stdout" 2>/dev/null || true)"
      [[ -n "$bare_port" ]] && break
      kill -0 "$bare_pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ "$bare_port" =~ ^[0-9]+$ ]] || die "the bare server did not announce its port: $(cat "$tmp/bare.stderr")"
    for path in "${routes[@]}"; do
      name="$(capture_name "$path")"
      capture "$bare_port" "$path" "$tmp/$name.bare.http"
      cmp -s "$tmp/$name.http" "$tmp/$name.bare.http" ||
        die "the bare server's answer to $path differs from the captured one"
    done
  fi
  # pellixcore's answers differ between requests only in the values of fresh
  # tokens; their sizes must equal the baseline's.
  for path in "${routes[@]}"; do
    name="$(capture_name "$path")"
    capture "$server_port" "$path" "$tmp/$name.$setting.http"
    [[ "$(wc -c <"$tmp/$name.$setting.http")" == "$(wc -c <"$tmp/$name.http")" ]] ||
      die "pellixcore's answer to $path ($setting logging) changed size"
  done

  echo "wrk_load: logging $setting, ${rounds} round(s) of ${duration}s, ${connections} connections, ${threads} wrk threads" >&2
  for path in "${routes[@]}"; do
    if ((warmup > 0)); then
      run_wrk "warm-up pellixcore $path" "$server_pid" "$server_port" "$path" "$warmup" \
        "$tmp/warmup.out"
      run_wrk "warm-up bare $path" "$bare_pid" "$bare_port" "$path" "$warmup" "$tmp/warmup.out"
    fi
    ours_rps=() ours_p99=() ours_cpu=() bare_rps=() bare_p99=() bare_cpu=()
    for round in $(seq "$rounds"); do
      name="$(capture_name "$path").$setting.$round"
      run_wrk "pellixcore $path ($setting, round $round)" "$server_pid" "$server_port" "$path" \
        "$duration" "$tmp/$name.ours.wrk"
      ours_rps+=("$wrk_rps") ours_p99+=("$wrk_p99") ours_cpu+=("$wrk_cpu")
      run_wrk "bare $path ($setting, round $round)" "$bare_pid" "$bare_port" "$path" \
        "$duration" "$tmp/$name.bare.wrk"
      bare_rps+=("$wrk_rps") bare_p99+=("$wrk_p99") bare_cpu+=("$wrk_cpu")
      echo "wrk_load:   $path round $round:" \
        "pellixcore ${ours_rps[-1]} req/s, p99 ${ours_p99[-1]} ms, ${ours_cpu[-1]} CPU us/req;" \
        "bare ${bare_rps[-1]} req/s, p99 ${bare_p99[-1]} ms, ${bare_cpu[-1]} CPU us/req" >&2
    done
    rps_ratios=() p99_ratios=() cpu_ratios=()
    for i in "${!ours_rps[@]}"; do
      rps_ratios+=("$(ratio "${ours_rps[$i]}" "${bare_rps[$i]}")")
      p99_ratios+=("$(ratio "${ours_p99[$i]}" "${bare_p99[$i]}")")
      cpu_ratios+=("$(ratio "${ours_cpu[$i]}" "${bare_cpu[$i]}")")
    done
    result_rps_ratio["$setting|$path"]="$(median "${rps_ratios[@]}")"
    result_p99_ratio["$setting|$path"]="$(median "${p99_ratios[@]}")"
    result_cpu_ratio["$setting|$path"]="$(median "${cpu_ratios[@]}")"
    result_cpu["$setting|$path|pellixcore"]="$(median "${ours_cpu[@]}")"
    result_cpu["$setting|$path|bare"]="$(median "${bare_cpu[@]}")"
    result_rps["$setting|$path|pellixcore"]="$(median "${ours_rps[@]}")"
    result_p99["$setting|$path|pellixcore"]="$(median "${ours_p99[@]}")"
    result_rps["$setting|$path|bare"]="$(median "${bare_rps[@]}")"
    result_p99["$setting|$path|bare"]="$(median "${bare_p99[@]}")"
  done
  stop_server
done

# --- report -------------------------------------------------------------------------
label_of() { [[ "$1" == default ]] && echo "info (default)" || echo "warn"; }
echo
echo "HTTP load: wrk -t$threads -c$connections, ${duration}s per run, median of $rounds run(s)"
echo "pellixcore: remote mode, two I/O threads ($(nproc) cores); bare Beast baseline: $bare_threads threads"
printf '%-15s %-24s %-11s %12s %10s %12s\n' "logging" "route" "server" "requests/s" "p99 ms" \
  "CPU us/req"
for setting in $settings; do
  for path in "${routes[@]}"; do
    for server in pellixcore bare; do
      printf '%-15s %-24s %-11s %12.0f %10.3f %12.2f\n' "$(label_of "$setting")" "$path" \
        "$server" "${result_rps[$setting|$path|$server]}" "${result_p99[$setting|$path|$server]}" \
        "${result_cpu[$setting|$path|$server]}"
    done
  done
done
echo
echo "ratios pellixcore/bare (median of the per-round ratios)"
printf '%-15s %-24s %16s %14s %14s\n' "logging" "route" "req/s ours/bare" "p99 ours/bare" \
  "CPU ours/bare"
for setting in $settings; do
  for path in "${routes[@]}"; do
    printf '%-15s %-24s %16.3f %14.3f %14.3f\n' "$(label_of "$setting")" "$path" \
      "${result_rps_ratio[$setting|$path]}" "${result_p99_ratio[$setting|$path]}" \
      "${result_cpu_ratio[$setting|$path]}"
  done
done

if ((failed)); then
  echo "wrk_load: FAILED: a wrk run failed or saw errors (see above)" >&2
  exit 1
fi
