# Shared by the service benchmarks: a work directory, the proxy farm, a test country database,
# nginx serving the list files with the configuration the README shows, and peak memory.
# Sourced, not run. Expects $build (the build directory) and runs from the repository root.

service="$build/bin/tessivar-service"
farm_program="$build/bin/tessivar-proxy-farm"
for program in "$service" "$farm_program"; do
  if [ ! -x "$program" ]; then
    echo "$(basename "$0"): $program is missing; build with -DTESSIVAR_BUILD_BENCH=ON" >&2
    exit 1
  fi
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
# nginx's workers may run as an unprivileged user; they must reach the lists.
chmod 755 "$work"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state-home"
# Nothing from the environment may steer curl or the service elsewhere.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# start_farm ARGS...: the farm in the background; returns once it listens.
start_farm() {
  "$farm_program" --dir "$work/farm" "$@" > "$work/farm.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do
    [ -e "$work/farm/ready" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "$(basename "$0"): the proxy farm did not start:" >&2
  cat "$work/farm.log" >&2
  exit 1
}

# Every farm address (127.64.0.0 to 127.127.255.255) is in Germany.
write_country_database() {
  tests/support/write_country_database.pl "$work/country.mmdb" 127.64.0.0/10=DE
}

# A port on 127.0.0.2 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])'
}

# The peak resident set of a run under GNU time -v, in MiB.
peak_rss_mib() {
  awk -F: '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$1"
}

# start_nginx LISTS_DIR: nginx on 127.0.0.1 with service/nginx-lists.conf; sets nginx_port.
start_nginx() {
  local lists=$1 conf_dir="$work/nginx"
  mkdir -p "$conf_dir/temp"
  for _ in $(seq 20); do
    nginx_port=$((20000 + RANDOM % 40000))
    sed -e "s#listen 127.0.0.1:8642;#listen 127.0.0.1:$nginx_port;#" \
        -e "s#root /var/lib/tessivar/lists;#root $lists;#" service/nginx-lists.conf \
        > "$conf_dir/site.conf"
    {
      [ "$(id -u)" -eq 0 ] && echo "user root;"
      echo "worker_processes 1;"
      echo "pid $conf_dir/nginx.pid;"
      echo "error_log $conf_dir/error.log;"
      echo "events { worker_connections 1024; }"
      echo "http {"
      echo "  access_log off;"
      for t in body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $conf_dir/temp/$t;"; done \
        | sed 's/body_temp_path/client_body_temp_path/'
      echo "  include $conf_dir/site.conf;"
      echo "}"
    } > "$conf_dir/nginx.conf"
    if "$nginx" -p "$conf_dir" -c "$conf_dir/nginx.conf" 2>>"$conf_dir/start.log"; then
      for _ in $(seq 50); do
        [ -s "$conf_dir/nginx.pid" ] && break
        sleep 0.1
      done
      pids+=("$(cat "$conf_dir/nginx.pid")")
      return 0
    fi
  done
  echo "$(basename "$0"): nginx did not start:" >&2
  cat "$conf_dir/start.log" >&2
  exit 1
}
