#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the echo example as a user would: it prints its port, echoes what two
# clients on loopback send (one at a time and both at once, a large message
# included), and exits 0 on SIGTERM.
set -euo pipefail
echo_bin=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$echo_bin" 0 >out.log 2>err.log &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "^listening on 127.0.0.1:[0-9]*$" out.log && break
  sleep 0.05
done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' out.log)
[[ -n $port ]] || fail "no port printed: $(cat out.log err.log)"

exec 3<>"/dev/tcp/127.0.0.1/$port"
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf 'hello\n' >&3
read -r -t 10 line <&3 || fail "no echo for the first client"
[[ $line == hello ]] || fail "first client got '$line'"
printf 'second\n' >&4
printf 'first again\n' >&3
read -r -t 10 line <&4 || fail "no echo for the second client"
[[ $line == second ]] || fail "second client got '$line'"
read -r -t 10 line <&3 || fail "no second echo for the first client"
[[ $line == "first again" ]] || fail "first client got '$line' the second time"

# More than the socket buffers hold: the server must wait for room to write.
head -c 4000000 /dev/urandom | base64 -w 0 >big
echo >>big
{ cat big >&4; } &
writer=$!
head -c "$(stat -c %s big)" <&4 >back
wait $writer
cmp big back || fail "the large message came back changed"
exec 3>&- 4>&-

kill -TERM $server
wait $server || fail "echo exited with $? on SIGTERM"
trap - EXIT
