# nginx on 127.0.0.1 for the benchmarks, sourced by bench/run.sh and bench/delta.sh.
# The caller sets $ngx (an empty folder for nginx's own files) and defines
# write_nginx_conf PORT, which writes "$ngx/nginx.conf" from nginx_conf_head,
# its own http block with nginx_temp_paths inside, and a server on PORT.

# The main context: nginx started as root drops to the caller's user; pid and log in $ngx.
nginx_conf_head() {  # worker_processes value
    if [ "$(id -u)" -eq 0 ]; then echo "user $(id -un) $(id -gn);"; fi
    cat <<CONF
worker_processes $1;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 1024; }
CONF
}

# Inside http {}: every temporary folder in $ngx, none in the system's.
nginx_temp_paths() {
    cat <<CONF
    client_body_temp_path $ngx/client_body;
    proxy_temp_path $ngx/proxy;
    fastcgi_temp_path $ngx/fastcgi;
    uwsgi_temp_path $ngx/uwsgi;
    scgi_temp_path $ngx/scgi;
CONF
}

# Starts nginx on a random free port (another program may take one between the
# pick and the bind, hence the tries); sets $port and $base, or exits.
start_nginx() {  # name of the calling script, for the error
    port=""
    local candidate
    for _ in $(seq 20); do
        candidate=$((20000 + RANDOM % 40000))
        write_nginx_conf "$candidate"
        if nginx -e "$ngx/error.log" -p "$ngx" -c "$ngx/nginx.conf" 2>>"$ngx/start.log"; then
            port=$candidate
            break
        fi
    done
    [ -n "$port" ] || { echo "$1: nginx did not start, see $ngx" >&2; exit 1; }
    base="http://127.0.0.1:$port"
}

stop_nginx() {
    if [ -f "$ngx/nginx.pid" ]; then
        kill "$(cat "$ngx/nginx.pid")" 2>/dev/null || true
    fi
}
