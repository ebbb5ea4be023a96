#!/usr/bin/env bash
# tools/demo.sh [BUILD_DIR]: the main job. Starts quorvale-alignment-server on the shipped data
# directory (models/) on a free local port, aligns the bundled English recordings in demo/ with
# quorvale-align-client, prints every word with its start and end time, then stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
server="$build/server/alignmentServer/quorvale-alignment-server"
client="$build/server/alignmentClient/quorvale-align-client"
for program in "$server" "$client"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first (tools/build.sh $1)" >&2; exit 1; }
done
python=$(command -v python3) || { echo "demo: python3 is needed to print the result" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the server and waits until it listens; another program may take the port between our
# probe and the server's bind, so try a few ports.
start_server() {
  local attempt
  for attempt in 1 2 3; do
    port=$(free_port)
    : >"$work/server.log"
    "$server" "$root/models" "$port" 127.0.0.1 >"$work/server.log" 2>"$work/server.err" &
    server_pid=$!
    echo "Loading the models and starting the server on 127.0.0.1:$port ..."
    while kill -0 "$server_pid" 2>/dev/null; do
      if grep -q "^Server listening on " "$work/server.log"; then
        grep "^Server listening on " "$work/server.log"
        return 0
      fi
      sleep 0.2
    done
    wait "$server_pid" || true
    server_pid=""
    if ! grep -q "Could not bind server to target port" "$work/server.err"; then
      break
    fi
  done
  echo "demo: the server did not start:" >&2
  cat "$work/server.err" >&2
  return 1
}

print_words() {
  "$python" -c '
import json, sys
response = json.load(sys.stdin)
if response.get("error"):
    print("  error: " + response["error"])
    sys.exit(1)
print("  %-14s %-14s %8s %8s" % ("word", "aligned", "start", "end"))
for w in response.get("words", []):
    mark = "  (alignment failed)" if w.get("has_failed_alignment") else ""
    print("  %-14s %-14s %8.2f %8.2f%s" % (w["word"], w["aligned_word"], w["start_time"], w["end_time"], mark))
'
}

start_server
status=0
for wav in "$root"/demo/*.wav; do
  transcript="${wav%.wav}.txt"
  echo
  echo "$(basename "$wav"): $(tr '\n' ' ' <"$transcript")"
  if ! "$client" --server "127.0.0.1:$port" --partial --text-file "$transcript" "$wav" >"$work/response.json"; then
    status=1
    continue
  fi
  print_words <"$work/response.json" || status=1
done

echo
kill -TERM "$server_pid"
if wait "$server_pid"; then
  echo "Server stopped."
else
  echo "demo: the server did not end cleanly" >&2
  status=1
fi
server_pid=""
exit $status
