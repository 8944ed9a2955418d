# Shared pieces of the whole-process benchmarks: building montra, starting it and nginx on loopback,
# reading wrk's figures. Sourced by bench/*/run, which set `src` first.

bench_tmp=$(mktemp -d "${TMPDIR:-/tmp}/montra-bench.XXXXXX")
bench_pids=()
bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT

bench_need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
  done
}

# bench_montra_binary [path]: the given binary, or an optimised build in build-bench.
bench_montra_binary() {
  local montra=${1:-}
  if [ -z "$montra" ]; then
    local build="$src/build-bench"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMONTRA_TESTS=OFF >/dev/null
    ninja -C "$build" -j2 montra >/dev/null
    montra="$build/src/montra"
  fi
  [ -x "$montra" ] || { echo "no montra binary at $montra" >&2; exit 1; }
  echo "$montra"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_start_montra <binary> <footage folder>: starts it with a private home, waits until the project
# is open and sets montra_port.
bench_start_montra() {
  local bin=$1 footage=$2
  mkdir -p "$bench_tmp/home" "$bench_tmp/config" "$bench_tmp/data"
  montra_port=$(bench_free_port)
  HOME="$bench_tmp/home" XDG_CONFIG_HOME="$bench_tmp/config" XDG_DATA_HOME="$bench_tmp/data" \
    "$bin" --no-browser --port "$montra_port" "$footage" >"$bench_tmp/montra.log" 2>&1 &
  bench_pids+=($!)
  local ping="http://127.0.0.1:$montra_port/api/ping"
  for _ in $(seq 1 600); do
    curl -fsS "$ping" 2>/dev/null | grep -q '"ready":true' && return 0
    sleep 0.1
  done
  echo "montra did not get ready:" >&2
  cat "$bench_tmp/montra.log" >&2
  exit 1
}

# bench_start_nginx <root folder> [workers]: serves the folder statically, sets nginx_port.
bench_start_nginx() {
  local root=$1 workers=${2:-1}
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  nginx_port=$(bench_free_port)
  # A master started by root hands its workers to "nobody", who cannot read our private temp folder.
  local user_line=""
  if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
  cat >"$bench_tmp/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
pid $bench_tmp/nginx.pid;
error_log $bench_tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $bench_tmp/nginx-body;
  proxy_temp_path $bench_tmp/nginx-proxy;
  fastcgi_temp_path $bench_tmp/nginx-fastcgi;
  uwsgi_temp_path $bench_tmp/nginx-uwsgi;
  scgi_temp_path $bench_tmp/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    default_type application/json;
    add_header Cache-Control no-store;
  }
}
CONF
  "$nginx_bin" -p "$bench_tmp" -e "$bench_tmp/nginx-error.log" -c "$bench_tmp/nginx.conf" &
  bench_pids+=($!)
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/" 2>/dev/null && return 0
    curl -sS -o /dev/null "http://127.0.0.1:$nginx_port/" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$bench_tmp/nginx-error.log" >&2
  exit 1
}

# wrk prints latency percentiles with units; this turns one into milliseconds.
bench_to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }'
}

# bench_wrk_figures <wrk output>: "req/s transfer/s(bytes) p50ms p99ms"
bench_wrk_figures() {
  local out=$1 rps tr p50 p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  tr=$(echo "$out" | awk '/Transfer\/sec/ {v=$2; n=v+0; u=v; sub(/^[0-9.]+/,"",u);
        m=1; if(u=="KB")m=1024; else if(u=="MB")m=1048576; else if(u=="GB")m=1073741824; printf "%.0f", n*m}')
  p50=$(bench_to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(bench_to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  echo "$rps $tr $p50 $p99"
}
