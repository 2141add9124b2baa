"""Writes the scan benchmark's tree from encoded tones: FLAC files get a Vorbis comment block
and MP3 files an ID3v2.3 tag, each sized by padding so that the tree's sizes come out equal or
distinct as asked.

    write_tree.py SOURCES DEST FILES equal-sizes|distinct-sizes SOURCE_COUNT [albums|scattered]

albums (the default): `Artist a/Album b/NN Song i.ext`, an album's ten tracks in one folder.
scattered: `Artist a/Album b/NN Track i.ext` with a = i mod 50 and b = i div 10, so every leaf
folder holds one file and an album's ten tracks lie under ten artist folders, each track tagged
with its own folder's artist and no album artist.
"""
import os
import struct
import sys

TRACKS_PER_ALBUM = 10


def flac_audio(data):
    """STREAMINFO block body and the audio frames of a FLAC file."""
    assert data[:4] == b"fLaC"
    pos, streaminfo = 4, None
    while True:
        header = data[pos]
        length = int.from_bytes(data[pos + 1:pos + 4], "big")
        if header & 0x7F == 0:
            streaminfo = data[pos + 4:pos + 4 + length]
        pos += 4 + length
        if header & 0x80:
            return streaminfo, data[pos:]


def mp3_audio(data):
    """The MPEG frames of an MP3 file, without any ID3v2 tag."""
    if data[:3] == b"ID3":
        size = 0
        for b in data[6:10]:
            size = (size << 7) | b
        data = data[10 + size:]
    return data


def flac_file(source, tags, padding):
    streaminfo, frames = source
    comment = b"".join(
        struct.pack("<I", len(f"{k}={v}".encode())) + f"{k}={v}".encode() for k, v in tags)
    vendor = b"corvane-bench"
    comment = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(tags)) + comment
    blocks = bytes([0]) + len(streaminfo).to_bytes(3, "big") + streaminfo
    blocks += bytes([4]) + len(comment).to_bytes(3, "big") + comment
    blocks += bytes([0x81]) + padding.to_bytes(3, "big") + bytes(padding)
    return b"fLaC" + blocks + frames


ID3_FRAMES = {"TITLE": "TIT2", "ARTIST": "TPE1", "ALBUMARTIST": "TPE2", "ALBUM": "TALB",
              "TRACKNUMBER": "TRCK", "DISCNUMBER": "TPOS", "DATE": "TYER", "GENRE": "TCON"}


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def mp3_file(frames, tags, padding):
    body = b""
    for key, value in tags:
        text = b"\x00" + value.encode("latin-1")
        body += ID3_FRAMES[key].encode() + struct.pack(">I", len(text)) + b"\x00\x00" + text
    body += bytes(padding)
    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body + frames


def album_layout(n, album, track):
    """Tags and relative path of file n in the albums layout."""
    artist = f"Artist {album % 97:03d}"
    tags = [("TITLE", f"Song {n:06d}"), ("ARTIST", artist), ("ALBUMARTIST", artist),
            ("ALBUM", f"Album {album:05d}"), ("TRACKNUMBER", f"{track + 1:02d}"),
            ("DISCNUMBER", "1"), ("DATE", str(1970 + album % 50)), ("GENRE", f"Genre {album % 9}")]
    return tags, os.path.join(artist, f"Album {album:05d}"), f"{track + 1:02d} Song {n:06d}"


def scattered_layout(n, album, track):
    """Tags and relative path of file n in the scattered layout."""
    artist = f"Artist {n % 50:02d}"
    tags = [("TITLE", f"Track {n:06d}"), ("ARTIST", artist), ("ALBUM", f"Album {album:05d}"),
            ("TRACKNUMBER", f"{track + 1:02d}"), ("DATE", str(1970 + album % 50)),
            ("GENRE", f"Genre {album % 9}")]
    return tags, os.path.join(artist, f"Album {album:05d}"), f"{track + 1:02d} Track {n:06d}"


LAYOUTS = {"albums": album_layout, "scattered": scattered_layout}


def main():
    sources_dir, dest, total, mode, source_count = sys.argv[1:6]
    layout = LAYOUTS[sys.argv[6] if len(sys.argv) > 6 else "albums"]
    total, source_count = int(total), int(source_count)
    flac = [flac_audio(open(os.path.join(sources_dir, f"src{i}.flac"), "rb").read())
            for i in range(source_count)]
    mp3 = [mp3_audio(open(os.path.join(sources_dir, f"src{i}.mp3"), "rb").read())
           for i in range(source_count)]
    # Every file is padded up to a size above the largest source, so sizes are chosen exactly.
    base = {"flac": max(len(f[1]) for f in flac) + 4096, "mp3": max(len(m) for m in mp3) + 4096}
    for n in range(total):
        album, track = divmod(n, TRACKS_PER_ALBUM)
        fmt = "flac" if album % 2 == 0 else "mp3"
        src = n % source_count
        tags, folder, name = layout(n, album, track)
        target = base[fmt] + (src if mode == "equal-sizes" else n)
        if fmt == "flac":
            unpadded = len(flac_file(flac[src], tags, 0))
            data = flac_file(flac[src], tags, target - unpadded)
        else:
            unpadded = len(mp3_file(mp3[src], tags, 0))
            data = mp3_file(mp3[src], tags, target - unpadded)
        assert len(data) == target
        folder = os.path.join(dest, folder)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"{name}.{fmt}"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
