#!/usr/bin/env bash
# Writes the firmware page's stack and RAM figures (docs/firmware.md) from what the builds
# measure now: the built-in problem at 10 and 31 knots in double (Cortex-M7)
# and at 10 in float (Cortex-M7 and M4F), each firmware built, linked and run
# under QEMU by its check. Review the change with `git diff docs/firmware.md`.
# Build directories: build-stack-<name>, or BUILD_PREFIX<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${BUILD_PREFIX:-build-stack-}"

for build in "h10:-DVESK_HORIZON=10" "h31:-DVESK_HORIZON=31" "float:-DVESK_SCALAR=float"; do
  name="${build%%:*}"
  dir="${prefix}${name}"
  cmake -S . -B "$dir" -G Ninja -DVESK_PROBLEM= "${build#*:}" >/dev/null
  cmake --build "$dir" --target vesk_closed_loop >/dev/null
  # One build at a time: each rewrites the page.
  (cd "$dir" && VESK_UPDATE_DOCS=1 ctest --output-on-failure -R "^Firmware\.docs_quote")
done
