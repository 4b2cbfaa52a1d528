# Shared pieces of the wrk benchmarks beside nginx (sourced, not run).

auth="Authorization: Basic YmVuY2g6YmVuY2gtcGFzcw=="  # bench:bench-pass

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# cpu_ticks <pid...>: user+system clock ticks of the processes so far
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo $t; }

# start_nginx <work dir> <port> <cores> <workers>: nginx at its best for a static file from
# <work dir>/www (sendfile, open file cache, no log, unlimited keep-alive), pinned to <cores>.
start_nginx() {
  local dir="$1" port="$2" cpus="$3" workers="$4"
  chmod 755 "$dir" "$dir/www"
  chmod 644 "$dir"/www/*
  cat > "$dir/nginx.conf" <<NGINX
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/nginx_error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=16 inactive=60s;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
  }
}
NGINX
  taskset -c "$cpus" /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir"
  for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
}

# nginx_workers <work dir>: the pids of nginx's workers
nginx_workers() { pgrep -P "$(cat "$1/nginx.pid")" | tr '\n' ' '; }

# wrk_figures <wrk output>: "req/s p99_ms non2xx requests"
wrk_figures() {
  awk '
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; p99 = v}
    /Non-2xx/ {non = $5}
    / requests in / {n = $1}
    END {print rps + 0, p99 + 0, non + 0, n + 0}' "$1"
}

# median <file> <column>
median() { awk -v k="$2" '{print $k}' "$1" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
