#include "lib/taglib/pictures.hpp"

#include <aifffile.h>
#include <attachedpictureframe.h>
#include <fileref.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <opusfile.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <xiphcomment.h>

#include <cstdio>
#include <exception>

namespace corvane::taglib {
namespace {

std::vector<std::uint8_t> bytes_of(const TagLib::ByteVector& data) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
  return std::vector<std::uint8_t>(begin, begin + data.size());
}

TagPictures id3v2_pictures(TagLib::ID3v2::Tag* tag) {
  TagPictures out;
  if (tag == nullptr) return out;
  for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
    auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (apic == nullptr) continue;
    out.push_back(Picture{static_cast<int>(apic->type()), apic->mimeType().to8Bit(true),
                          bytes_of(apic->picture())});
  }
  return out;
}

TagPictures flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list) {
  TagPictures out;
  for (const TagLib::FLAC::Picture* picture : list) {
    out.push_back(Picture{static_cast<int>(picture->type()), picture->mimeType().to8Bit(true),
                          bytes_of(picture->data())});
  }
  return out;
}

TagPictures xiph_pictures(TagLib::Ogg::XiphComment* comment) {
  if (comment == nullptr) return {};
  return flac_pictures(comment->pictureList());
}

std::string mp4_mime(TagLib::MP4::CoverArt::Format format) {
  switch (format) {
    case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG: return "image/png";
    case TagLib::MP4::CoverArt::BMP: return "image/bmp";
    case TagLib::MP4::CoverArt::GIF: return "image/gif";
    default: return "";
  }
}

TagPictures mp4_pictures(TagLib::MP4::Tag* tag) {
  TagPictures out;
  if (tag == nullptr || !tag->contains("covr")) return out;
  // MP4 cover items carry no picture type: they are the front cover.
  for (const TagLib::MP4::CoverArt& art : tag->item("covr").toCoverArtList()) {
    out.push_back(Picture{3, mp4_mime(art.format()), bytes_of(art.data())});
  }
  return out;
}

void push_nonempty(std::vector<TagPictures>& tags, TagPictures pictures, bool tag_present) {
  if (tag_present) tags.push_back(std::move(pictures));
}

}  // namespace

Result<std::vector<TagPictures>> read_tag_pictures(const std::filesystem::path& path) {
  try {
    TagLib::FileRef ref(path.c_str(), false);
    if (ref.isNull()) {
      if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
        return Error("unsupported or unrecognised file format");
      }
      return Error("could not open file");
    }
    TagLib::File* file = ref.file();
    if (!file->isValid()) return Error("invalid or damaged file");
    std::vector<TagPictures> tags;
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
      push_nonempty(tags, flac_pictures(flac->pictureList()), true);
      push_nonempty(tags, id3v2_pictures(flac->ID3v2Tag()), flac->hasID3v2Tag());
    } else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
      push_nonempty(tags, id3v2_pictures(mpeg->ID3v2Tag()), mpeg->hasID3v2Tag());
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
      push_nonempty(tags, mp4_pictures(mp4->tag()), mp4->hasMP4Tag());
    } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
      push_nonempty(tags, xiph_pictures(vorbis->tag()), vorbis->tag() != nullptr);
    } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
      push_nonempty(tags, xiph_pictures(opus->tag()), opus->tag() != nullptr);
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
      push_nonempty(tags, id3v2_pictures(wav->ID3v2Tag()), wav->hasID3v2Tag());
    } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
      push_nonempty(tags, id3v2_pictures(aiff->tag()), aiff->hasID3v2Tag());
    }
    return tags;
  } catch (const std::exception& failure) {
    return Error(std::string("tag reader panicked: ") + failure.what(), std::string(kPanicCode));
  } catch (...) {
    return Error("tag reader panicked", std::string(kPanicCode));
  }
}

}  // namespace corvane::taglib
