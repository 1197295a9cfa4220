#!/usr/bin/env bash
# The file endpoint against nginx in the same run, both on loopback, both
# serving the same folder (nginx with sendfile):
#   1. GET of a 256 MiB file: median time of ours / nginx (target <= 1.25),
#      and the peak resident memory of our server process (target <= 64 MiB);
#   2. requests per second for a 4 KiB file, wrk with 64 connections
#      (target >= 0.5 x nginx);
#   3. a load run, wrk with 64 connections for 20 s on a 1 MiB file:
#      0 errors and no growth of resident memory after warm-up;
#   4. a run of malformed requests, after which the server still answers.
# Usage: file_server_bench.sh <file_server_bench executable>
# Prints a Markdown table; exits non-zero when a functional check fails.
set -euo pipefail

server_exe=${1:?usage: file_server_bench.sh <file_server_bench executable>}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in curl wrk "$NGINX"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kivo-file-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
server_pid=""
nginx_pid=""
sampler_pid=""
cleanup() {
  set +e
  for pid in "$sampler_pid" "$server_pid" "$nginx_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

echo "Preparing files in $work" >&2
head -c $((256 << 20)) /dev/urandom >"$work/big.bin"
head -c $((1 << 20)) /dev/urandom >"$work/mid.bin"
head -c 4096 /dev/urandom >"$work/small.bin"
chmod 644 "$work"/*.bin

# Our server; its request log and debug lines are thrown away.
"$server_exe" --serve "$work/port" >/dev/null 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
ours() { printf 'http://127.0.0.1:%s/file/%s' "$port" "${work//\//%2F}%2F$1"; }

nport=$("$server_exe" --free-port)
mkdir -p "$work/nginx-tmp"
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work;
  }
}
EOF
"$NGINX" -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>/dev/null &
nginx_pid=$!
peer() { printf 'http://127.0.0.1:%s/%s' "$nport" "$1"; }

for _ in $(seq 100); do
  curl -s -o /dev/null "$(peer small.bin)" && curl -s -o /dev/null "$(ours small.bin)" && break
  sleep 0.05
done

rss_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
  ok = (op == "<=") ? (v <= t) : (v >= t); print ok ? "met" : "MISSED" }'; }

# 1. One large file.
rss_before=$(rss_kib VmRSS)
get_time() {
  curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' "$1"
}
: >"$work/t-ours"
: >"$work/t-nginx"
get_time "$(ours big.bin)" >/dev/null  # page cache warm-up
get_time "$(peer big.bin)" >/dev/null
for _ in 1 2 3 4 5 6 7; do
  get_time "$(ours big.bin)" >>"$work/t-ours"
  get_time "$(peer big.bin)" >>"$work/t-nginx"
done
if awk -v n=$((256 << 20)) '$2 != n || $3 != 200 { bad = 1 } END { exit !bad }' "$work/t-ours"; then
  fail "256 MiB GET from our server: wrong size or status"
fi
t_ours=$(cut -d' ' -f1 "$work/t-ours" | median)
t_nginx=$(cut -d' ' -f1 "$work/t-nginx" | median)
big_ratio=$(ratio "$t_ours" "$t_nginx")
peak_kib=$(rss_kib VmHWM)
peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
peak_added_mib=$(awk -v k="$peak_kib" -v b="$rss_before" 'BEGIN { printf "%.1f", (k - b) / 1024 }')
cmp -s <(curl -s "$(ours big.bin)") "$work/big.bin" || fail "256 MiB body differs from the file"

# 2. Small file, requests per second.
wrk_rps() { wrk -t2 -c64 -d"$2" "$1" | awk '/^Requests\/sec:/ { print $2 }'; }
rps_ours=0
rps_nginx=0
for _ in 1 2; do
  rps_ours=$(awk -v a="$rps_ours" -v b="$(wrk_rps "$(ours small.bin)" 8s)" 'BEGIN { print a + b / 2 }')
  rps_nginx=$(awk -v a="$rps_nginx" -v b="$(wrk_rps "$(peer small.bin)" 8s)" 'BEGIN { print a + b / 2 }')
done
small_ratio=$(ratio "$rps_ours" "$rps_nginx")

# 3. Load run on the 1 MiB file, resident memory sampled every second.
(while sleep 1; do rss_kib VmRSS; done) >"$work/rss-samples" &
sampler_pid=$!
wrk -t2 -c64 -d20s "$(ours mid.bin)" >"$work/wrk-load" 2>&1
kill "$sampler_pid" && wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
load_rps=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk-load")
load_requests=$(awk '/requests in/ { print $1 }' "$work/wrk-load")
load_errors=$(awk '
  /Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
  /Non-2xx or 3xx responses:/ { n += $5 }
  END { print n + 0 }' "$work/wrk-load")
[ "$load_errors" -eq 0 ] || fail "load run: $load_errors errors"
rss_warm=$(sed -n 5p "$work/rss-samples")
rss_end=$(tail -n 1 "$work/rss-samples")
rss_growth_mib=$(awk -v a="$rss_warm" -v b="$rss_end" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
rss_min_max=$(tail -n +5 "$work/rss-samples" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 }
  END { printf "%.1f-%.1f", lo / 1024, hi / 1024 }')
awk -v g="$rss_growth_mib" 'BEGIN { exit !(g > 8) }' && fail "load run: resident memory grew ${rss_growth_mib} MiB"
load_rps_nginx=$(wrk_rps "$(peer mid.bin)" 10s)

# 4. Malformed requests, then a proper one.
malformed=$("$server_exe" --malformed "$port" 3000) || fail "malformed run: $malformed"
if ! cmp -s <(curl -s "$(ours small.bin)") "$work/small.bin"; then
  fail "server does not answer after the malformed run"
  after_malformed="no"
else
  after_malformed="yes"
fi
kill -0 "$server_pid" 2>/dev/null || fail "server process ended"
rss_final=$(rss_kib VmRSS)

cat <<EOF

### File endpoint against nginx $("$NGINX" -v 2>&1 | sed 's|.*/||') (sendfile), loopback, $(nproc) cores

| Measure | Ours | nginx | Ratio | Target |
|---|---|---|---|---|
| GET 256 MiB, median of 7 (s) | $t_ours | $t_nginx | $big_ratio | <= 1.25: $(verdict "$big_ratio" "<=" 1.25) |
| Peak resident memory of our server over the 256 MiB GETs (MiB) | $peak_mib ($peak_added_mib above its $(awk -v k="$rss_before" 'BEGIN { printf "%.1f", k / 1024 }') at rest) | | | <= 64: $(verdict "$peak_mib" "<=" 64) |
| 4 KiB file, wrk 64 connections, requests/s (mean of 2 x 8 s) | $rps_ours | $rps_nginx | $small_ratio | >= 0.5: $(verdict "$small_ratio" ">=" 0.5) |
| Load: 1 MiB file, wrk 64 connections 20 s, requests/s | $load_rps ($load_requests requests) | $load_rps_nginx (10 s) | $(ratio "$load_rps" "$load_rps_nginx") | |
| Load: errors (socket errors + non-2xx) | $load_errors | | | 0 |
| Load: resident memory from 5 s to the end (MiB) | growth $rss_growth_mib, range $rss_min_max | | | no growth |
| Malformed requests | $malformed | | | server answers after: $after_malformed |

Resident memory of our server: $(awk -v k="$rss_before" 'BEGIN { printf "%.1f", k / 1024 }') MiB at start, $(awk -v k="$rss_final" 'BEGIN { printf "%.1f", k / 1024 }') MiB at the end.
EOF

exit $((failures > 0))
