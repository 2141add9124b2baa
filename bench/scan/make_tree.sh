#!/bin/sh
# Builds the scan benchmark's music tree: a few hundred short, really encoded and tagged files
# (FLAC, MP3, M4A, Ogg Vorbis, WAV) made by ffmpeg, each copied under many album folders so that
# the tree holds 10,000 files with varied tags and paths.
#   bench/scan/make_tree.sh DEST [FILES]
set -eu
dest=${1:?usage: make_tree.sh DEST [FILES]}
total=${2:-10000}
sources=200
mkdir -p "$dest/.sources" "$dest/music"
formats="flac mp3 m4a ogg wav"
i=0
while [ "$i" -lt "$sources" ]; do
  echo "$i"
  i=$((i + 1))
done | xargs -P 3 -I{} sh -c '
  n={}; dest="$1"; set -- flac mp3 m4a ogg wav; idx=$((n % 5 + 1)); eval fmt=\${$idx}
  case $fmt in m4a) codec="-c:a aac";; ogg) codec="-c:a libvorbis";; *) codec="";; esac
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=$((200 + n)):duration=2" \
    -ac 2 -ar 44100 $codec \
    -metadata title="Track $n" -metadata artist="Artist $((n % 37))" \
    -metadata album="Album $((n % 50))" -metadata album_artist="Artist $((n % 37))" \
    -metadata track="$((n % 12 + 1))" -metadata date="$((1970 + n % 50))" \
    -metadata genre="Genre $((n % 9))" "$dest/.sources/src$n.$fmt"
' _ "$dest"
n=0
while [ "$n" -lt "$total" ]; do
  src=$((n % sources))
  set -- "$dest"/.sources/src$src.*
  ext=${1##*.}
  dir="$dest/music/Artist $((n % 37))/Album $((n / 20)) ($((n % 3)))"
  mkdir -p "$dir"
  cp "$1" "$dir/$(printf %02d $((n % 20 + 1))) Song $n.$ext"
  n=$((n + 1))
done
echo "$total files under $dest/music"
