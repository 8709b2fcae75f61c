# shellcheck shell=bash
# sim/vm: the disks a machine gets: the device's disk, laid out as device-layout.sh says, and
# the read-only share disk. Needs: die.

# Sources the layout file FILE (a build tree's device-layout.sh, or an image folder's copy).
layout_load() {
  [ -f "$1" ] || die "no layout '$1' (configure the build tree again: cmake --preset armhf)"
  # shellcheck source=/dev/null
  . "$1"
}

# Writes a fresh device disk FILE with the layout loaded by layout_load: the header and
# fallback partitions erased to 0xFF, an empty ext4 data partition.
make_disk() {
  local file=$1 part disk_sectors erased
  command -v sfdisk >/dev/null || die "sfdisk is not installed; run scripts/setup"
  command -v mkfs.ext4 >/dev/null || die "mkfs.ext4 is not installed; run scripts/setup"
  disk_sectors=$((LAYOUT_DATA_START + LAYOUT_DATA_SECTORS))
  rm -f "$file"
  truncate -s $((disk_sectors * LAYOUT_SECTOR)) "$file"
  sfdisk --quiet --no-reread --no-tell-kernel "$file" >/dev/null <<LAYOUT
label: dos
start=$LAYOUT_HEADER_START, size=$LAYOUT_HEADER_SECTORS, type=83
start=$LAYOUT_FALLBACK_START, size=$LAYOUT_FALLBACK_SECTORS, type=83
start=$LAYOUT_DATA_START, size=$LAYOUT_DATA_SECTORS, type=83
LAYOUT
  # Erased flash reads 0xFF: from the header's start to the fallback's end.
  erased=$((LAYOUT_FALLBACK_START + LAYOUT_FALLBACK_SECTORS - LAYOUT_HEADER_START))
  head -c $((erased * LAYOUT_SECTOR)) /dev/zero | tr '\0' '\377' |
    dd of="$file" bs="$LAYOUT_SECTOR" seek="$LAYOUT_HEADER_START" conv=notrunc status=none
  part=$file.ext4
  rm -f "$part"
  truncate -s $((LAYOUT_DATA_SECTORS * LAYOUT_SECTOR)) "$part"
  # Inode tables and journal written now, so that the kernel adds no writes of its own later.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 -L data "$part" \
    $((LAYOUT_DATA_SECTORS * LAYOUT_SECTOR / 1024))k
  dd if="$part" of="$file" bs=1M seek="$((LAYOUT_DATA_START * LAYOUT_SECTOR))" oflag=seek_bytes \
    conv=notrunc,sparse status=none
  rm -f "$part"
}

# Writes the share disk FILE: a tar archive of DIR (empty when DIR is empty).
make_share() {
  local dir=$1 file=$2
  if [ -n "$dir" ]; then
    [ -d "$dir" ] || die "share folder '$dir' does not exist"
    tar -cf "$file" -C "$dir" --owner=0 --group=0 .
  else
    local empty
    empty=$(mktemp -d)
    tar -cf "$file" -C "$empty" .
    rmdir "$empty"
  fi
}
