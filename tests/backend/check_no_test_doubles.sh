#!/usr/bin/env bash
# check_no_test_doubles.sh PROBE PRODUCT_FILE...
# Fails when a product file (program or library) holds a symbol of the credential-store test
# doubles or the name of their test setting. PROBE is a test program that links the doubles:
# the check must find them there, or it could not find them anywhere.
set -euo pipefail
symbols='zb::test::(FileCredentialStore|MemoryCredentialStore|use_credential_file_setting)'
setting='ZB_TEST_CREDENTIAL_FILE'
probe=$1
shift

nm -C "$probe" | grep -E "$symbols" > /dev/null || { echo "no double found in the probe $probe"; exit 1; }
grep -a "$setting" "$probe" > /dev/null || { echo "no setting found in the probe $probe"; exit 1; }

status=0
for file in "$@"; do
  if nm -C "$file" 2>/dev/null | grep -E "$symbols"; then
    echo "$file holds a credential-store test double"
    status=1
  fi
  if grep -a "$setting" "$file" > /dev/null; then
    echo "$file names $setting"
    status=1
  fi
  echo "checked $file"
done
exit $status
