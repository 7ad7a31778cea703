#!/usr/bin/env bash
# The results service's figures: txbresults on one core (taskset), the load generator
# (txbresults_load) on another where there are two.
#   1. Reports stored a second: 2,000 distinct one-pass reports from 4 clients at once,
#      each stored in its own synced transaction.
#   2. The floor page's latency with 250 PCs and 100,000 stored one-pass runs (made in the
#      database directly with SQL, 400 a PC, from one report txbtest wrote): the 250 PCs
#      send their status every second for SECONDS (default 20) and a report each while a
#      browser asks for the floor every 100 ms; median, 99th percentile and worst.
#   3. The database's size per run, from the 100,000.
#
#   bash bench/results_load.sh [BUILD] [SECONDS]
# BUILD defaults to build/default. Needs the sqlite3 program for step 2. The database is
# made in a folder under BUILD (the file system there: synchronous=FULL syncs each commit).
#
# Measured on the development machine (8 cores shared with other builds, load about 20;
# ext4), txbresults on one core and the load on two others: 411 reports stored a second
# (2,000 in 4.9 s); with 250 PCs and 100,000 stored runs, the floor page answered in
# 15 ms at the median, 52 ms at the 99th percentile and 596 ms at worst (191 requests
# over 20 s, while the PCs sent 5,250 statuses and 250 reports, all taken); 4,180 bytes
# of database a one-pass run (398 MiB for 100,000).
set -euo pipefail
build=${1:-build/default}
seconds=${2:-20}
server=$build/server/txbresults
load=$build/server/txbresults_load
work=$build/bench-results
rm -rf "$work"
mkdir -p "$work"
pid=
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT

cores=$(nproc)
service_core=0
load_cores=1
[ "$cores" -ge 3 ] && load_cores=1-2
[ "$cores" -ge 2 ] || load_cores=0
echo "txbresults on core $service_core, the load on core(s) $load_cores; $(df -T "$work" | awk 'NR==2 {print $2}') under $work"

"$build/txbtest" --report "$work/report.json" </dev/null >/dev/null
head -c 40 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"

start() {
  taskset -c "$service_core" "$server" --db "$1" --listen 127.0.0.1:0 --token-file "$work/token" --quiet \
    >"$work/service.out" 2>"$work/service.err" &
  pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/service.out")
    [ -n "$port" ] && return
    sleep 0.1
  done
  cat "$work/service.err"
  exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }

echo "== 1. reports stored a second (one core, 4 clients, 2,000 reports)"
start "$work/rate.db"
taskset -c "$load_cores" "$load" --url "http://127.0.0.1:$port" --report "$work/report.json" \
  --token-file "$work/token" --stored-a-second 2000 --clients 4 | tee "$work/rate.json"
stop
runs=$(sqlite3 "$work/rate.db" 'SELECT count(*) FROM runs')
echo "stored: $runs runs; the database $(du -k "$work/rate.db" | cut -f1) KiB: $(( $(stat -c %s "$work/rate.db") / runs )) bytes a run"

echo "== 2. the floor with 250 PCs and 100,000 stored one-pass runs"
start "$work/floor.db"
stop  # the database made, with its tables
report=$(cat "$work/report.json")
sqlite3 "$work/floor.db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 249)
INSERT INTO pcs (serial, uuid, mac, first_seen, last_seen)
SELECT 'LOAD-' || i, '', printf('02:00:00:%02x:%02x:%02x', (i >> 16) & 255, (i >> 8) & 255, i & 255),
       '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO runs (pc, started, received, source, outcome, failed, status, model, address, passes, version, report)
SELECT 1 + i % 250, strftime('%Y-%m-%dT%H:%M:%SZ', 1760000000 + i * 60, 'unixepoch'), '2026-01-01T00:00:00Z',
       'upload', 'passed', 0, 0, 'TXB-2 (or TXB-3)', 568, 1, '2.10',
       json_set(json('$(printf '%s' "$report" | sed "s/'/''/g")'), '$.started',
                strftime('%Y-%m-%dT%H:%M:%SZ', 1760000000 + i * 60, 'unixepoch'))
FROM n;
UPDATE pcs SET run_count = (SELECT count(*) FROM runs WHERE pc = pcs.id),
               last_run = (SELECT id FROM runs WHERE pc = pcs.id ORDER BY started DESC LIMIT 1);
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
runs=$(sqlite3 "$work/floor.db" 'SELECT count(*) FROM runs')
size=$(stat -c %s "$work/floor.db")
echo "made: $runs runs, $(( size / 1024 / 1024 )) MiB: $(( size / runs )) bytes a run"
start "$work/floor.db"
taskset -c "$load_cores" "$load" --url "http://127.0.0.1:$port" --report "$work/report.json" \
  --token-file "$work/token" --pcs 250 --seconds "$seconds" --floor-every-ms 100 | tee "$work/floor.json"
stop
echo "runs now: $(sqlite3 "$work/floor.db" 'SELECT count(*) FROM runs')"
