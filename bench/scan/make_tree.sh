#!/bin/sh
# Builds a music tree for the scan benchmark: albums of ten tagged FLAC or MP3 files (2 s tones
# encoded by ffmpeg), every file with its own tags and its own bytes.
#   bench/scan/make_tree.sh DEST [FILES] [equal-sizes|distinct-sizes] [albums|scattered]
# equal-sizes (the default): files fall into 200 sizes, as ripped albums of equal track lengths
# do, so every size is shared by FILES/200 files of the tree; distinct-sizes: no two files of
# the tree have the same size.
# albums (the default): an album's ten tracks share one folder; scattered: every leaf folder
# holds one file and an album's ten tracks lie under ten artist folders (write_tree.py).
set -eu
dest=${1:?usage: make_tree.sh DEST [FILES] [equal-sizes|distinct-sizes] [albums|scattered]}
total=${2:-10000}
sizes=${3:-equal-sizes}
layout=${4:-albums}
case $sizes in equal-sizes|distinct-sizes) ;; *) echo "unknown size mode: $sizes" >&2; exit 2;; esac
case $layout in albums|scattered) ;; *) echo "unknown layout: $layout" >&2; exit 2;; esac
sources=200
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest/.sources"
i=0
while [ "$i" -lt "$sources" ]; do
  echo "$i"
  i=$((i + 1))
done | xargs -P 3 -I{} sh -c '
  n={}; dest="$1"
  for fmt in flac mp3; do
    out="$dest/.sources/src$n.$fmt"
    [ -s "$out" ] && continue
    case $fmt in mp3) codec="-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0";; *) codec="";; esac
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=$((200 + n)):duration=2" \
      -ac 2 -ar 44100 $codec -map_metadata -1 -f $fmt "$out.part" && mv "$out.part" "$out"
  done
' _ "$dest"
rm -rf "$dest/music"
python3 "$here/write_tree.py" "$dest/.sources" "$dest/music" "$total" "$sizes" "$sources" "$layout"
echo "$total files ($sizes, $layout) under $dest/music"
