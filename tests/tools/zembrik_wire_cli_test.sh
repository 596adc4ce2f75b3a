#!/usr/bin/env bash
# Drives the zembrik-wire program: exit codes and output of list and decode.
set -u
tool=$1
failures=0

check() {  # check NAME EXPECTED_EXIT EXPECTED_OUTPUT ACTUAL_EXIT ACTUAL_OUTPUT
  if [[ $2 != "$4" || $3 != "$5" ]]; then
    echo "FAIL $1: expected exit $2 and <$3>, got exit $4 and <$5>"
    failures=$((failures + 1))
  fi
}

out=$(printf '{"pending_key_setup":null}' | "$tool" decode DeviceState); code=$?
check "enumeration written back" 0 '"incomplete"' "$code" "$out"

out=$(printf ' {"b":1,\n"a":[true]} ' | "$tool" decode Value); code=$?
check "value written with sorted keys" 0 '{"a":[true],"b":1}' "$code" "$out"

out=$(printf '{\n"b":}' | "$tool" decode Value); code=$?
check "failure with position" 1 'expected a value, found `}` at line 2 column 5' "$code" "$out"

out=$(printf '"2023-11-14T22:13:20.999+01:00"' | "$tool" decode TimestampValue); code=$?
check "read-only value dumped" 0 '1699996400999' "$code" "$out"

out=$("$tool" list); code=$?
[[ $code == 0 && $out == *DeviceState* && $out == *TimestampValue* ]] ||
  { echo "FAIL list: exit $code, <$out>"; failures=$((failures + 1)); }

"$tool" decode NoSuchRecord </dev/null >/dev/null 2>&1; code=$?
check "unknown record" 2 "" "$code" ""

exit $((failures > 0))
