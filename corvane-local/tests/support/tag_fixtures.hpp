#pragma once
// Audio files made by code for the tag-reading tests: byte builders for ID3v2 tags, WAV, DSF
// and DSDIFF files, and the ffmpeg command line for the formats it writes.

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::local::testing {

using Bytes = std::vector<std::uint8_t>;

// An 8x8 PNG, the cover image beside an album's tracks.
inline const Bytes kCoverPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29,
    0xdc, 0x00, 0x00, 0x00, 0x09, 0x70, 0x48, 0x59, 0x73, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x4f, 0x25, 0xc4, 0xd6, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c,
    0x63, 0x30, 0x4c, 0x39, 0x89, 0x15, 0x31, 0x0c, 0x2d, 0x09, 0x00, 0x0a, 0xc6, 0x57, 0x81, 0x07,
    0xbb, 0xeb, 0x38, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

inline void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void put_synchsafe(Bytes& out, std::uint32_t value) {
  for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0x7F));
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One ID3v2 frame: id, then the payload (encoding byte included for text frames).
struct Id3Frame {
  std::string id;
  Bytes payload;
};

inline Id3Frame text_frame(std::string id, std::string_view text, std::uint8_t encoding = 3) {
  Bytes payload{encoding};
  append(payload, text);
  return {std::move(id), std::move(payload)};
}

// An ID3v2.3 or v2.4 tag; v2.4 frame sizes are synchsafe, v2.3 plain.
inline Bytes id3v2_tag(int version, const std::vector<Id3Frame>& frames, std::uint32_t padding = 0) {
  Bytes body;
  for (const auto& frame : frames) {
    append(body, frame.id);
    if (version >= 4) {
      put_synchsafe(body, static_cast<std::uint32_t>(frame.payload.size()));
    } else {
      put_be(body, frame.payload.size(), 4);
    }
    body.push_back(0);
    body.push_back(0);
    append(body, frame.payload);
  }
  body.insert(body.end(), padding, 0);
  Bytes tag;
  append(tag, "ID3");
  tag.push_back(static_cast<std::uint8_t>(version));
  tag.push_back(0);
  tag.push_back(0);
  put_synchsafe(tag, static_cast<std::uint32_t>(body.size()));
  append(tag, body);
  return tag;
}

// A RIFF/WAVE file: fmt (PCM), the extra chunks in order, then a data chunk of `data_bytes`.
inline Bytes wav_file(const std::vector<std::pair<std::string, Bytes>>& chunks, std::uint32_t data_bytes = 0,
                      std::uint32_t rate = 44100, std::uint16_t channels = 2, std::uint16_t bits = 16) {
  Bytes body;
  append(body, "WAVE");
  append(body, "fmt ");
  put_le(body, 16, 4);
  put_le(body, 1, 2);
  put_le(body, channels, 2);
  put_le(body, rate, 4);
  put_le(body, rate * channels * bits / 8, 4);
  put_le(body, channels * bits / 8, 2);
  put_le(body, bits, 2);
  for (const auto& [id, data] : chunks) {
    append(body, id);
    put_le(body, data.size(), 4);
    append(body, data);
    if (data.size() % 2) body.push_back(0);
  }
  append(body, "data");
  put_le(body, data_bytes, 4);
  body.insert(body.end(), data_bytes, 0);
  Bytes file;
  append(file, "RIFF");
  put_le(file, body.size(), 4);
  append(file, body);
  return file;
}

// The data of a LIST/INFO chunk: "INFO" then each item (key, size, value, pad).
inline Bytes info_list(const std::vector<std::pair<std::string, std::string>>& items) {
  Bytes data;
  append(data, "INFO");
  for (const auto& [key, value] : items) {
    append(data, key);
    put_le(data, value.size(), 4);
    append(data, value);
    if (value.size() % 2) data.push_back(0);
  }
  return data;
}

// A DSF file: DSD chunk, fmt chunk, a data chunk of `data_bytes` and an optional ID3v2 tag.
inline Bytes dsf_file(std::uint32_t rate, std::uint32_t channels, std::uint64_t samples, const Bytes& id3 = {},
                      std::uint64_t fmt_size = 52, std::uint64_t data_bytes = 4096) {
  Bytes file;
  const std::uint64_t data_chunk = 12 + data_bytes;
  const std::uint64_t metadata_offset = id3.empty() ? 0 : 28 + fmt_size + data_chunk;
  append(file, "DSD ");
  put_le(file, 28, 8);
  put_le(file, 28 + fmt_size + data_chunk + id3.size(), 8);
  put_le(file, metadata_offset, 8);
  append(file, "fmt ");
  put_le(file, fmt_size, 8);
  put_le(file, 1, 4);         // format version
  put_le(file, 0, 4);         // format id: DSD raw
  put_le(file, 2, 4);         // channel type: stereo
  put_le(file, channels, 4);
  put_le(file, rate, 4);
  put_le(file, 1, 4);         // bits per sample
  put_le(file, samples, 8);
  put_le(file, 4096, 4);      // block size per channel
  file.resize(28 + fmt_size, 0);
  append(file, "data");
  put_le(file, data_chunk, 8);
  file.insert(file.end(), data_bytes, 0x69);
  append(file, id3);
  return file;
}

inline Bytes iff_chunk(std::string_view id, const Bytes& data) {
  Bytes chunk;
  append(chunk, id);
  put_be(chunk, data.size(), 8);
  append(chunk, data);
  if (data.size() % 2) chunk.push_back(0);
  return chunk;
}

inline Bytes dsdiff_text(std::string_view text, std::uint32_t declared) {
  Bytes data;
  put_be(data, declared, 4);
  append(data, text);
  return data;
}

// A DSDIFF file: FRM8/"DSD " around PROP/SND (FS, CHNL, CMPR), DIIN (title, artist) and DSD data.
inline Bytes dsdiff_file(std::uint32_t rate, std::uint16_t channels, std::uint64_t sound_bytes,
                         std::string_view compression = "DSD ", const Bytes& diin = {}) {
  Bytes prop;
  append(prop, "SND ");
  Bytes fs;
  put_be(fs, rate, 4);
  append(prop, iff_chunk("FS  ", fs));
  Bytes chnl;
  put_be(chnl, channels, 2);
  for (std::uint16_t c = 0; c < channels; ++c) append(chnl, c == 0 ? "SLFT" : "SRGT");
  append(prop, iff_chunk("CHNL", chnl));
  Bytes cmpr;
  append(cmpr, compression);
  cmpr.push_back(14);
  append(cmpr, "not compressed");
  append(prop, iff_chunk("CMPR", cmpr));
  Bytes form;
  append(form, "DSD ");
  Bytes version;
  put_be(version, 0x01050000, 4);
  append(form, iff_chunk("FVER", version));
  append(form, iff_chunk("PROP", prop));
  if (!diin.empty()) append(form, iff_chunk("DIIN", diin));
  append(form, iff_chunk("DSD ", Bytes(sound_bytes, 0x55)));
  Bytes file;
  append(file, "FRM8");
  put_be(file, form.size(), 8);
  append(file, form);
  return file;
}

// A FLAC file TagLib reads fully without decoding: STREAMINFO (44.1 kHz stereo, 16 bits,
// `samples` samples), a Vorbis comment block with `comments` ("KEY=value"), a padding block of
// `padding` bytes and `frame_bytes` of stand-in audio.
inline Bytes flac_file(const std::vector<std::string>& comments, std::uint64_t samples,
                       std::uint32_t padding = 0, std::size_t frame_bytes = 256) {
  Bytes streaminfo;
  put_be(streaminfo, 4096, 2);
  put_be(streaminfo, 4096, 2);
  put_be(streaminfo, 0, 3);
  put_be(streaminfo, 0, 3);
  put_be(streaminfo, (std::uint64_t{44100} << 44) | (std::uint64_t{1} << 41) | (std::uint64_t{15} << 36) | samples, 8);
  streaminfo.insert(streaminfo.end(), 16, 0);
  Bytes vorbis;
  put_le(vorbis, 7, 4);
  append(vorbis, "corvane");
  put_le(vorbis, comments.size(), 4);
  for (const auto& comment : comments) {
    put_le(vorbis, comment.size(), 4);
    append(vorbis, comment);
  }
  Bytes file;
  append(file, "fLaC");
  auto block = [&file](std::uint8_t type, const Bytes& body) {
    file.push_back(type);
    put_be(file, body.size(), 3);
    append(file, body);
  };
  block(0, streaminfo);
  block(4, vorbis);
  block(0x81, Bytes(padding, 0));
  for (std::size_t i = 0; i < frame_bytes; ++i) file.push_back(static_cast<std::uint8_t>(i * 7 + samples));
  return file;
}

// An MP3 file: the ID3v2 tag, then `frames` MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, joint
// stereo, 417 bytes each) with silent payloads.
inline Bytes mp3_file(const Bytes& id3, std::size_t frames) {
  Bytes file = id3;
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::uint8_t b : {0xFF, 0xFB, 0x90, 0x64}) file.push_back(b);
    file.insert(file.end(), 417 - 4, 0);
  }
  return file;
}

inline bool have_ffmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// Runs ffmpeg to write a short sine tone to `out` with the given codec arguments and
// metadata ("-metadata key=value" pairs); true when it succeeded.
inline bool ffmpeg_tone(const std::filesystem::path& out, std::string_view codec_arguments,
                        const std::vector<std::pair<std::string, std::string>>& metadata,
                        double seconds = 1.0) {
  std::filesystem::create_directories(out.parent_path());
  std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                        std::to_string(seconds) + " -ac 2 " + std::string(codec_arguments);
  for (const auto& [key, value] : metadata) {
    std::string quoted;
    for (char c : value) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted.push_back(c);
      }
    }
    command += " -metadata '" + key + "=" + quoted + "'";
  }
  command += " '" + out.string() + "'";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace corvane::local::testing
