#include "audio/dsdiff.hpp"

#include "audio/dsd_demuxer.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"
#include "logging/logging.hpp"

namespace corvane::dsdiff {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::audio";

std::optional<std::uint32_t> as_u32(const std::optional<std::int64_t>& number) {
  if (!number || *number < 0 || *number > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

bool is_dst_compressed(const std::filesystem::path& path) {
  auto reader = dsd_demuxer::FileDsdReader::open(path);
  if (!reader) return false;
  const auto parsed = dsd_demuxer::parse_dsd_stream(**reader);
  return !parsed && parsed.error().message == "DST-compressed DFF not supported";
}

}  // namespace

std::optional<DsdFileMetadata> read_dsdiff_metadata(const std::filesystem::path& path, const CoverSaver& save_cover) {
  auto read = local::scanner::dsd_metadata::read_dsdiff_metadata(path);
  if (!read) return std::nullopt;
  DsdFileMetadata metadata;
  metadata.duration_secs = read->duration_seconds;
  metadata.title = std::move(read->title);
  metadata.artist = std::move(read->artist);
  metadata.album = std::move(read->album);
  metadata.sample_rate = read->sample_rate;
  metadata.channels = read->channels;
  metadata.track_num = as_u32(read->track_number);
  metadata.disc_num = as_u32(read->disc_number);
  if (read->picture && !read->picture->bytes.empty() && save_cover) {
    metadata.embedded_cover_hash = save_cover(read->picture->bytes, read->picture->mime_type);
  }
  if (!metadata.duration_secs && metadata.sample_rate && is_dst_compressed(path)) {
    CORVANE_LOG_DEBUG(kTarget, "[dsdiff] DST compression: returning partial metadata, duration unavailable");
  }
  return metadata;
}

}  // namespace corvane::dsdiff
