#!/usr/bin/env bash
# small-disk.sh mount|unmount DIR: a file system of 256 KiB at DIR (a tmpfs), where the
# Windows suites under Wine fill a disk for real. Windows programs cannot mount one
# themselves; they find it through ONYX_TEST_SMALL_DISK. Without the right to mount, the
# folder stays away and those tests say why they skip.
set -uo pipefail
dir=$2
case $1 in
  mount)
    mountpoint -q "$dir" 2>/dev/null && exit 0
    mkdir -p "$dir"
    if ! mount -t tmpfs -o size=256k,mode=0700 tmpfs "$dir" 2>/dev/null; then
      rmdir "$dir" "$(dirname "$dir")" 2>/dev/null
      echo "small-disk: cannot mount a tmpfs at $dir; the full-disk tests will skip"
    fi
    ;;
  unmount)
    if mountpoint -q "$dir" 2>/dev/null; then umount "$dir"; fi
    rmdir "$dir" "$(dirname "$dir")" 2>/dev/null
    ;;
esac
exit 0
