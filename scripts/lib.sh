# Shared shell helpers for the run and test scripts. Source, don't run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PG_BIN="/usr/lib/postgresql/15/bin"

# A TCP port on 127.0.0.1 that nothing listens on now, below the range the
# kernel hands to outgoing connections, so none of those can take it first.
free_port() {
  local port low span
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 40000)
  span=$(( low > 21000 ? low - 20000 : 20000 ))
  for _ in $(seq 1 200); do
    port=$(( (RANDOM * 32768 + RANDOM) % span + 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# build DIR CMAKE_ARGS...: configures DIR and builds everything.
build() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "${KORVANE_JOBS:-$(nproc)}"
}

# build_target DIR "TARGET..." CMAKE_ARGS...: only the named targets (a
# space-separated list); DIR is configured with CMAKE_ARGS the first time or
# when one of them differs from its cache, and kept as it is otherwise (the
# road test runs this beside the suite in the suite's own build folder).
build_target() {
  local dir="$1" targets arg name value configure=0
  read -r -a targets <<<"$2"
  shift 2
  [ -f "$dir/build.ninja" ] || configure=1
  for arg in "$@"; do
    [[ "$arg" == -D*=* ]] || continue
    name="${arg#-D}"; value="${name#*=}"; name="${name%%=*}"
    if [ "$(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt" 2>/dev/null)" != "$value" ]; then
      configure=1
    fi
  done
  if [ "$configure" = 1 ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j "${KORVANE_JOBS:-$(nproc)}" --target "${targets[@]}"
}

# pg_init DATADIR: makes the cluster owned by postgres when there is none;
# it admits every local connection until pg_use_passwords.
pg_init() {
  local data="$1"
  mkdir -p "$data"
  chown postgres:postgres "$data"
  chmod 700 "$data"
  if [ ! -f "$data/PG_VERSION" ]; then
    runuser -u postgres -- "$PG_BIN/initdb" -D "$data" -A trust -U postgres -E UTF8 >/dev/null
  fi
}

# pg_trusts DATADIR: true when the cluster admits some connection without a
# password (a line of its pg_hba.conf with the method trust).
pg_trusts() {
  local data="$1"
  [ -f "$data/PG_VERSION" ] &&
    awk '!/^[[:space:]]*(#|$)/ { for (i = 4; i <= NF; i++) if ($i == "trust") found = 1 } END { exit !found }' \
      "$data/pg_hba.conf"
}

# pg_use_passwords DATADIR PASSWORD: on a stopped cluster, every connection
# (socket and loopback alike) asks for a password from now on, and the
# superuser postgres gets PASSWORD. Single-user mode sets it: nothing
# connects meanwhile, and the password goes on no command line.
pg_use_passwords() {
  local data="$1" password="$2"
  printf '%s\n' '# Every connection signs in with a password (SCRAM).' \
    'local all all scram-sha-256' \
    'host all all 127.0.0.1/32 scram-sha-256' \
    'host all all ::1/128 scram-sha-256' >"$data/pg_hba.conf.tmp"
  chown postgres:postgres "$data/pg_hba.conf.tmp"
  chmod 600 "$data/pg_hba.conf.tmp"
  # It ends 0 whatever a statement did; its log (kept to itself: it would
  # repeat the statement) tells.
  local log
  log="$(printf "SET password_encryption = 'scram-sha-256'\nALTER ROLE postgres PASSWORD '%s'\n" "$password" |
    runuser -u postgres -- "$PG_BIN/postgres" --single -D "$data" postgres 2>&1 >/dev/null)" || log="FATAL"
  if grep -qE '(ERROR|FATAL|PANIC):' <<<"$log"; then
    rm -f "$data/pg_hba.conf.tmp"
    echo "The superuser's password could not be set on the cluster in $data." >&2
    return 1
  fi
  mv "$data/pg_hba.conf.tmp" "$data/pg_hba.conf"
}

# pg_start DATADIR PORT: a private cluster owned by postgres, loopback only.
pg_start() {
  local data="$1" port="$2"
  pg_init "$data"
  if ! runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-p $port -k $data -c listen_addresses=127.0.0.1 -c max_connections=400 -c fsync=off" start >/dev/null; then
    echo "PostgreSQL did not start on port $port; its log ends:" >&2
    tail -n 20 "$data/server.log" >&2 || true
    return 1
  fi
}

# pg_running DATADIR: true when the cluster on DATADIR runs.
pg_running() {
  local data="$1"
  [ -f "$data/PG_VERSION" ] &&
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$data" status >/dev/null 2>&1
}

# pg_stop DATADIR: stops the cluster started on DATADIR (its postmaster.pid).
pg_stop() {
  local data="$1"
  if [ -f "$data/postmaster.pid" ]; then
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# nats_start DIR PORT: a plain nats-server whose pid goes to DIR/nats.pid.
nats_start() {
  local dir="$1" port="$2"
  mkdir -p "$dir"
  nats-server -a 127.0.0.1 -p "$port" -P "$dir/nats.pid" >"$dir/nats.log" 2>&1 </dev/null &
  nats_wait "$dir" "$port"
}

# nats_wait DIR PORT: waits for the server of DIR/nats.pid to listen on PORT.
nats_wait() {
  local dir="$1" port="$2"
  for _ in $(seq 1 50); do
    [ -s "$dir/nats.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nats-server did not start; see $dir/nats.log" >&2
  return 1
}

# stop_pidfile FILE: stops the one process whose id FILE holds.
stop_pidfile() {
  local file="$1" pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}
