#!/usr/bin/env bash
# small-disk.sh mount|unmount DIR [NAME...]: a file system of 256 KiB (a tmpfs) at DIR, or
# one at DIR/NAME for each NAME, where the Windows suites under Wine fill a disk for real.
# Windows programs cannot mount one themselves; they find it through ONYX_TEST_SMALL_DISK.
# Without the right to mount, the folder stays away and those tests say why they skip.
set -uo pipefail
action=$1 dir=$2
shift 2
places=("$dir")
if (($#)); then places=("${@/#/$dir/}"); fi
for at in "${places[@]}"; do
  case $action in
    mount)
      mountpoint -q "$at" 2>/dev/null && continue
      mkdir -p "$at"
      if ! mount -t tmpfs -o size=256k,mode=0700 tmpfs "$at" 2>/dev/null; then
        rmdir "$at"
        echo "small-disk: cannot mount a tmpfs at $at; the full-disk tests will skip"
      fi
      ;;
    unmount)
      if mountpoint -q "$at" 2>/dev/null; then umount "$at"; fi
      rmdir "$at" 2>/dev/null
      ;;
  esac
done
# The folders above the mounts go too once empty.
[[ $action == unmount ]] && rmdir -p "$dir" 2>/dev/null
exit 0
