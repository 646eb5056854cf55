#!/usr/bin/env bash
# Run inside the Wine 10 chroot (scripts/lib/wine10.sh): the Windows build's tests under Wine 10,
# in a prefix of its own and on a virtual display of its own. Arguments: the build folder and
# the number of parallel tests.
set -euo pipefail
build_dir=$1 jobs=$2
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
source scripts/lib/wine-env.sh
wine_env_start "$build_dir" wineprefix10
trap 'wine_env_stop; rm -rf "$XDG_RUNTIME_DIR"' EXIT
echo "under $(wine --version)"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L '^wine$'
# A second try only for the tests on Wine's Direct3D 11 renderer, as under Wine 8.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L '^wine_render$' --repeat until-pass:2
