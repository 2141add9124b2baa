#include "corvane-local/scanner/tags/new_track_rows.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "corvane-local/scanner/tags/normalize.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr int kValuesPerRow = 25;
// Blocks of 2^k rows: a batch of any size needs few statements, each text compiled once.
constexpr std::size_t kBlockSizes = 8;

std::string insert_text(std::size_t rows) {
  std::string text =
      "INSERT INTO tracks("
      "file_id, title, sort_title, album_id, track_number, track_total, disc_number, disc_total, "
      "duration_ms, sample_rate, bit_depth, channels, codec, container, is_dsd, dsd_rate, "
      "year, date, original_date, musicbrainz_recording_id, "
      "replaygain_track_gain, replaygain_track_peak, r128_track_gain, status, created_at, updated_at"
      ") VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    if (row != 0) text += ", ";
    text += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'present', ?, ?)";
  }
  text += " RETURNING id, file_id";
  return text;
}

const std::string& block_text(std::size_t exponent) {
  static const std::array<std::string, kBlockSizes> texts = [] {
    std::array<std::string, kBlockSizes> built;
    for (std::size_t k = 0; k < kBlockSizes; ++k) built[k] = insert_text(std::size_t{1} << k);
    return built;
  }();
  return texts[exponent];
}

Status bind_row(sqlite::Statement& statement, int first, const NewTrackRow& row) {
  const TrackTags& tags = *row.tags;
  int index = first;
  Status status;
  const auto bind = [&](const auto& value) {
    if (status.ok()) status = statement.bind(index, value);
    ++index;
  };
  bind(row.file_id);
  bind(row.title);
  bind(natural_sort_key(row.title));
  bind(row.album_id);
  bind(tags.track_number);
  bind(tags.track_total);
  bind(tags.disc_number);
  bind(tags.disc_total);
  bind(tags.duration_ms);
  bind(tags.sample_rate);
  bind(tags.bit_depth);
  bind(tags.channels);
  bind(tags.codec);
  bind(tags.container);
  bind(tags.is_dsd);
  bind(tags.dsd_rate);
  bind(tags.year);
  bind(tags.date);
  bind(tags.original_date);
  bind(tags.musicbrainz_recording_id);
  bind(tags.replaygain_track_gain);
  bind(tags.replaygain_track_peak);
  bind(tags.r128_track_gain);
  bind(row.now);
  bind(row.now);
  return status;
}

}  // namespace

Result<std::unordered_map<std::int64_t, std::int64_t>> insert_new_track_rows(sqlite::Database& db,
                                                                               const std::vector<NewTrackRow>& rows) {
  std::unordered_map<std::int64_t, std::int64_t> track_ids;
  track_ids.reserve(rows.size());
  std::size_t next = 0;
  for (std::size_t exponent = kBlockSizes; exponent-- > 0;) {
    const std::size_t block = std::size_t{1} << exponent;
    while (rows.size() - next >= block) {
      auto statement = db.prepare(block_text(exponent));
      if (!statement) return std::move(statement).error();
      for (std::size_t i = 0; i < block; ++i) {
        if (auto bound = bind_row(*statement, static_cast<int>(i) * kValuesPerRow + 1, rows[next + i]); !bound) {
          return std::move(bound).error();
        }
      }
      for (;;) {
        auto has_row = statement->step();
        if (!has_row) return std::move(has_row).error();
        if (!*has_row) break;
        track_ids.emplace(statement->get_int64(1), statement->get_int64(0));
      }
      next += block;
    }
  }
  return track_ids;
}

}  // namespace corvane::local::scanner::tags
