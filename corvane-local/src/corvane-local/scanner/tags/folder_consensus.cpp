#include "corvane-local/scanner/tags/folder_consensus.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "common/tracing.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"

namespace corvane::local::scanner::tags {

namespace {

constexpr std::string_view kFolderConsensusTarget = "corvane_local::scan";
constexpr auto kSnapshotWaitLimit = std::chrono::seconds(3);
constexpr auto kSnapshotPollInterval = std::chrono::milliseconds(5);
constexpr std::size_t kCompilationArtistCount = 3;

bool is_blank(std::string_view text) { return !clean(text).has_value(); }

bool has_real_album_artist(const TrackTags& tags) {
  if (!tags.album_artist || is_blank(*tags.album_artist)) return false;
  return !compilations::is_various_artists(*tags.album_artist) && !tags.album_artist_is_synthetic;
}

std::optional<FolderAlbumDecision> decide(const std::vector<FolderTagSnapshot>& snapshots,
                                          const std::string& normalized_title) {
  const FolderAlbumDecision compilation{std::string(compilations::kVariousArtists), true};
  for (const auto& snapshot : snapshots) {
    if (snapshot.is_compilation) return compilation;
    if (snapshot.album_artist && compilations::is_various_artists(*snapshot.album_artist)) return compilation;
  }
  std::map<std::string, std::size_t> artist_counts;
  for (const auto& snapshot : snapshots) {
    if (identity::normalize_album_title(snapshot.album_title) != normalized_title) continue;
    for (const auto& artist : snapshot.artists) ++artist_counts[artist];
  }
  if (artist_counts.size() >= kCompilationArtistCount) return compilation;
  auto dominant = dominant_real_album_artist(snapshots);
  if (!dominant) return std::nullopt;
  return FolderAlbumDecision{std::move(*dominant), false};
}

void apply_decision(TrackTags& tags, const FolderAlbumDecision& decision) {
  tags.album_artist = decision.album_artist;
  tags.album_artist_is_synthetic = true;
  tags.is_compilation = decision.is_compilation;
  const bool has_named_artist = std::any_of(tags.artists.begin(), tags.artists.end(), [](const std::string& a) {
    return !is_blank(a) && a != compilations::kUnknownArtist;
  });
  if (!has_named_artist) tags.artists = {decision.album_artist};
}

}  // namespace

bool wait_for_folder_tag_snapshots(FolderGate& gate, const std::vector<std::filesystem::path>& paths) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kSnapshotWaitLimit;
  const auto waited_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  while (true) {
    const bool all_present = std::all_of(paths.begin(), paths.end(), [&gate](const std::filesystem::path& path) {
      return gate.folder_tag_snapshot_for(path).has_value();
    });
    if (all_present) {
      if (const auto waited = waited_ms(); waited >= 1) {
        tracing::emit(tracing::Level::Debug, kFolderConsensusTarget, "folder tag snapshots ready",
                      {{"waited_ms", waited}, {"paths", paths.size()}});
      }
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      tracing::emit(tracing::Level::Warn, kFolderConsensusTarget, "folder tag snapshot wait timed out — using partial folder view",
                    {{"waited_ms", waited_ms()}, {"paths", paths.size()}});
      return false;
    }
    std::this_thread::sleep_for(kSnapshotPollInterval);
  }
}

std::optional<std::string> dominant_real_album_artist(const std::vector<FolderTagSnapshot>& snapshots) {
  std::map<std::string, std::size_t> counts;
  for (const auto& snapshot : snapshots) {
    std::optional<std::string> candidate;
    if (snapshot.album_artist && !is_blank(*snapshot.album_artist)) {
      candidate = clean(std::string_view(*snapshot.album_artist));
    } else if (!snapshot.artists.empty()) {
      candidate = snapshot.artists.front();
    }
    if (!candidate || compilations::is_various_artists(*candidate)) continue;
    ++counts[*candidate];
  }
  if (counts.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  // std::map already orders names by bytes; a stable sort by count keeps that among equals.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() >= 2 && ranked[0].second == ranked[1].second) return std::nullopt;
  return ranked.front().first;
}

void apply_folder_album_consensus(FolderGate& gate, TrackTags& tags, const std::string& normalized_path,
                                  const SnapshotStillComing& still_coming) {
  if (tags.is_compilation || has_real_album_artist(tags)) return;

  const std::filesystem::path path(normalized_path);
  if (!path.has_parent_path()) return;
  const std::filesystem::path directory = path.parent_path();
  const std::string normalized_title = identity::normalize_album_title(snapshot_album_title(tags, path));

  if (auto cached = gate.cached_folder_album_decision(directory, normalized_title)) {
    apply_decision(tags, *cached);
    return;
  }

  std::vector<std::filesystem::path> siblings = gate.walked_audio_files_in(directory);
  if (siblings.empty()) siblings.push_back(path);
  if (siblings.size() >= 2 && !gate.snapshot_wait_skipped()) {
    // A sibling whose tags were read by an earlier run of the program (one that was killed)
    // never sends a snapshot here: waiting for it only costs the whole limit.
    std::vector<std::filesystem::path> awaited;
    for (const auto& sibling : siblings) {
      if (gate.folder_tag_snapshot_for(sibling) || !still_coming || still_coming(sibling)) awaited.push_back(sibling);
    }
    if (awaited.size() >= 2) wait_for_folder_tag_snapshots(gate, awaited);
  }

  std::vector<FolderTagSnapshot> snapshots;
  for (const auto& sibling : siblings) {
    if (auto snapshot = gate.folder_tag_snapshot_for(sibling)) snapshots.push_back(std::move(*snapshot));
  }
  if (snapshots.empty()) return;

  auto decision = decide(snapshots, normalized_title);
  if (!decision) return;
  gate.store_folder_album_decision(directory, normalized_title, *decision);
  apply_decision(tags, *decision);
}

}  // namespace corvane::local::scanner::tags
