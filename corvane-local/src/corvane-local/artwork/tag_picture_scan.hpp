#pragma once
// A cheap look at an audio file's leading tags for the cover probe: most files carry no picture,
// and telling so from the FLAC metadata block headers or the ID3v2 frame headers costs a few
// small reads where the full tag reader parses every tag of the file.

#include <filesystem>

namespace corvane::local::artwork {

// True only when the file is a plain FLAC stream ("fLaC" first, named .flac) whose metadata
// blocks hold no PICTURE block, or an MP3 (named .mp3) that starts with a well-formed ID3v2.3
// or ID3v2.4 tag without an APIC frame: the tags the full reader takes pictures from, read
// the way it reads them. Anything else (a picture, another layout, a damaged or unusual header,
// a read error) is false and left to the full reader, which then finds the same cover and
// reports the same faults as it always has.
bool front_tags_hold_no_picture(const std::filesystem::path& path);

}  // namespace corvane::local::artwork
