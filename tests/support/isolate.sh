#!/bin/sh
# Runs one test with a private HOME, XDG folders and working directory, so that no test
# reads or writes the real user's settings and no stray config.json is picked up.
set -u
base=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-test.XXXXXX") || exit 1
chmod 700 "$base"
mkdir -p "$base/home" "$base/config" "$base/data" "$base/cache" "$base/runtime" "$base/work"
chmod 700 "$base/runtime"
export HOME="$base/home"
export XDG_CONFIG_HOME="$base/config"
export XDG_DATA_HOME="$base/data"
export XDG_CACHE_HOME="$base/cache"
export XDG_RUNTIME_DIR="$base/runtime"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export KESTRUNE_TEST_TMP="$base"
cd "$base/work" || exit 1
"$@"
rc=$?
if [ "$rc" = 0 ] || [ -z "${KESTRUNE_KEEP_FAILED:-}" ]; then
  rm -rf "$base"
else
  echo "isolate.sh: kept $base" >&2
fi
exit "$rc"
