#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "corvane-local/artwork/candidate.hpp"
#include "corvane-local/artwork/embedded.hpp"
#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/artwork/job.hpp"
#include "corvane-local/scanner/walk_prep.hpp"
#include "common/fs.hpp"
#include "support/engine_fixture.hpp"
#include "lib/vips/image.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "support/tag_fixtures.hpp"
#include "support/without_file_privileges.hpp"

namespace corvane::local::artwork {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const stdfs::path& path) {
  auto text = fs::read_file(path);
  EXPECT_TRUE(text.ok()) << path;
  return text.ok() ? Bytes(text->begin(), text->end()) : Bytes{};
}

void write_bytes(const stdfs::path& path, std::size_t size, char fill = 'x') {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A still image written by ffmpeg; noise makes it incompressible (large as PNG).
bool make_image(const stdfs::path& out, int width, int height, bool noise = false) {
  stdfs::create_directories(out.parent_path());
  std::string filter = "color=c=red:s=" + std::to_string(width) + "x" + std::to_string(height);
  if (noise) filter += ",noise=alls=100:allf=u";
  return run("ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + filter +
             "' -frames:v 1 '" + out.string() + "'");
}

// ---- picture choice and harvest cap ----

TEST(TagPictureChoice, PrefersFrontCoverAndSkipsPeopleAndLogos) {
  auto picture = [](int type, std::string mime, std::uint8_t marker) {
    return taglib::Picture{type, std::move(mime), Bytes{marker}};
  };
  struct Case {
    std::vector<taglib::Picture> pictures;
    std::optional<std::uint8_t> chosen;
  };
  const std::vector<Case> cases = {
      {{picture(4, "image/png", 1), picture(3, "image/jpeg", 2)}, 2},
      {{picture(8, "image/png", 1), picture(19, "image/png", 2)}, std::nullopt},
      {{picture(1, "image/png", 1), picture(20, "image/png", 2), picture(0, "image/png", 3)}, 3},
      {{picture(6, "", 1), picture(5, "image/png", 2)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto candidate = cover_picture_from_tag_pictures(cases[i].pictures);
    ASSERT_EQ(candidate.has_value(), cases[i].chosen.has_value()) << "case " << i;
    if (candidate) {
      EXPECT_EQ(candidate->bytes, Bytes{*cases[i].chosen});
      EXPECT_EQ(candidate->source, "embedded");
    }
  }
}

TEST(HarvestCap, PassesPicturesUpToTheCapUnchanged) {
  const Bytes at_cap(kInlineHarvestCapBytes, 0x42);
  auto kept = normalize_artwork_bytes_for_harvest(at_cap);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, at_cap);
  const auto candidate = normalize_embedded_candidate("image/png", at_cap);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->mime_type, "image/png");
  // One byte more must be decodable to be kept at all.
  const Bytes over_cap(kInlineHarvestCapBytes + 1, 0x42);
  EXPECT_FALSE(normalize_embedded_candidate("image/png", over_cap));
  auto failed = normalize_artwork_bytes_for_harvest(over_cap);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("failed to read tags from <artwork downscale>: "
                                                 "image format could not be determined"))
      << failed.error().message;
  EXPECT_NE(failed.error().message.find("prefix_hex=42424242424242424242424242424242, len=2097153"),
            std::string::npos);
}

TEST(HarvestCap, ReencodesOversizedPictureAsJpegWithinTheCap) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  testing::TempDir dir;
  const auto png = dir.path() / "big.png";
  ASSERT_TRUE(make_image(png, 1400, 1000, true));
  const Bytes original = read_bytes(png);
  ASSERT_GT(original.size(), kInlineHarvestCapBytes);

  testing::EventRecorder events;
  const auto candidate = normalize_embedded_candidate("image/png", original);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->mime_type, "image/jpeg");
  EXPECT_LE(candidate->bytes.size(), kInlineHarvestCapBytes);
  auto size = decode_image_bytes(candidate->bytes);
  ASSERT_TRUE(size.ok()) << size.error().message;
  EXPECT_EQ(*size, (ImageDimensions{1600, 1143}));  // fitted to 1600 x 1600, scaled up
  const auto logged = events.with_message_prefix("downscaled oversized artwork");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "artwork");
  EXPECT_EQ(logged[0].field("original_bytes"), std::to_string(original.size()));
}

TEST(CoverFileNames, FollowTheMimeText) {
  EXPECT_EQ(cover_file_extension(" IMAGE/JPG "), "jpg");
  EXPECT_EQ(cover_file_extension("image/jpeg"), "jpg");
  EXPECT_EQ(cover_file_extension("image/WebP"), "webp");
  EXPECT_EQ(cover_file_extension("image/gif"), "png");
  EXPECT_EQ(cover_file_extension(""), "png");
  EXPECT_TRUE(is_artwork_hash_unique_conflict("UNIQUE constraint failed: Artwork.hash"));
  EXPECT_FALSE(is_artwork_hash_unique_conflict("UNIQUE constraint failed: albums.title"));
}

// ---- embedded pictures ----

class EmbeddedArtworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
    cover_ = dir_.path() / "cover.jpg";
    ASSERT_TRUE(make_image(cover_, 64, 48));
  }
  bool encode_with_cover(const stdfs::path& out, const std::string& audio_arguments) {
    return run("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
               "sine=frequency=440:sample_rate=44100:duration=0.5 -i '" + cover_.string() +
               "' -map 0 -map 1 " + audio_arguments +
               " -c:v copy -disposition:v attached_pic -metadata:s:v comment='Cover (front)' '" +
               out.string() + "'");
  }
  testing::TempDir dir_;
  stdfs::path cover_;
  scanner::warn_session::WarnSession warnings_;
};

TEST_F(EmbeddedArtworkTest, ReadsTheFrontCoverOfFlacAndMp3) {
  const Bytes cover = read_bytes(cover_);
  for (const auto& [name, arguments] :
       std::vector<std::pair<std::string, std::string>>{{"a.flac", "-c:a flac"},
                                                        {"a.mp3", "-c:a libmp3lame -id3v2_version 3"}}) {
    const auto file = dir_.path() / name;
    ASSERT_TRUE(encode_with_cover(file, arguments)) << name;
    auto found = embedded_artwork(file, warnings_);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value()) << name;
    EXPECT_EQ((*found)->source, "embedded");
    EXPECT_EQ((*found)->mime_type, "image/jpeg");
    EXPECT_EQ((*found)->bytes, cover) << name;
    EXPECT_TRUE(embedded_artwork_available(file, warnings_));
  }
}

TEST_F(EmbeddedArtworkTest, FilesWithoutPicturesOrUnreadableTagsGiveNothing) {
  const auto plain = dir_.path() / "plain.flac";
  ASSERT_TRUE(testing::ffmpeg_tone(plain, "-c:a flac", {{"title", "t"}}, 0.2));
  auto none = embedded_artwork(plain, warnings_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  write_bytes(dir_.path() / "broken.flac", 10, '\0');
  write_bytes(dir_.path() / "broken.dsf", 10, '\0');
  testing::EventRecorder events;
  EXPECT_FALSE(embedded_artwork(dir_.path() / "broken.dsf", warnings_)->has_value());
  EXPECT_TRUE(scanner::warn_session::scan_tag_warn_snapshot(warnings_).empty());
  EXPECT_EQ(events.with_message_prefix("tag reader does not probe DSD files").size(), 1u);
  EXPECT_FALSE(embedded_artwork(dir_.path() / "broken.flac", warnings_)->has_value());
  const auto warnings = scanner::warn_session::scan_tag_warn_snapshot(warnings_);
  ASSERT_EQ(warnings.count("embedded_artwork_parse"), 1u);
  EXPECT_TRUE(warnings.at("embedded_artwork_parse").first_detail.starts_with(
      "embedded artwork tag parse failed: "));
}

// The walk's cover probe: the embedded picture first, the folder's sidecar only without one;
// an embedded read that hangs (a pipe no one writes) still leaves the sidecar to be found.
TEST_F(EmbeddedArtworkTest, CoverProbeTakesTheEmbeddedPictureElseTheFolderSidecar) {
  for (const char* folder : {"both", "sidecar", "neither", "hanging"}) stdfs::create_directories(dir_.path() / folder);
  ASSERT_TRUE(encode_with_cover(dir_.path() / "both/01.flac", "-c:a flac"));
  for (const char* folder : {"sidecar", "neither"}) {
    ASSERT_TRUE(testing::ffmpeg_tone(dir_.path() / folder / "01.flac", "-c:a flac", {{"title", "t"}}, 0.2));
  }
  const stdfs::path pipe = dir_.path() / "hanging/01.flac";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const char* folder : {"both", "sidecar", "hanging"}) write_bytes(dir_.path() / folder / "folder.jpg", 10);
  scanner::walk_prep_io::DefaultWalkPrepIo io(std::make_shared<scanner::warn_session::WarnSession>());
  const std::vector<stdfs::path> roots{dir_.path()};
  const struct {
    const char* folder;
    std::optional<std::string> source;
  } cases[] = {{"both", "embedded"}, {"sidecar", "folder"}, {"neither", std::nullopt}, {"hanging", "folder"}};
  for (const auto& c : cases) {
    const auto found = io.probe_cover_art(dir_.path() / c.folder / "01.flac", roots, std::chrono::milliseconds(300));
    EXPECT_EQ(found ? std::optional<std::string>(found->source) : std::nullopt, c.source) << c.folder;
  }
  // The read left behind ends once the pipe has a writer that goes away.
  const int writer = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
}

// ---- folder sidecars ----

class FolderSidecarTest : public ::testing::Test {
 protected:
  stdfs::path put(const std::string& relative, std::size_t size) {
    const auto path = dir_.path() / relative;
    write_bytes(path, size);
    return path;
  }
  std::optional<std::string> best(const std::string& relative_dir) {
    const auto found = folder_sidecar::find_best_sidecar_in_dir(dir_.path() / relative_dir);
    if (!found) return std::nullopt;
    return stdfs::relative(*found, dir_.path()).string();
  }
  std::vector<stdfs::path> roots() const { return {dir_.path()}; }
  testing::TempDir dir_;
  scanner::warn_session::WarnSession warnings_;
};

TEST_F(FolderSidecarTest, RankBeatsSizeAndSizeBreaksRankTies) {
  put("A/Cover.JPG", 300'000);
  put("A/folder.png", 10'000);
  EXPECT_EQ(best("A"), "A/folder.png");
  put("B/cover.jpg", 100);
  put("B/cover.webp", 200);
  EXPECT_EQ(best("B"), "B/cover.webp");
  put("C/.jpg", 5000);
  put("C/cover.", 5000);
  put("C/cover.gif", 5000);
  put("C/scan01.jpg", 50'000);
  EXPECT_EQ(best("C"), std::nullopt);
}

TEST_F(FolderSidecarTest, ArtSubfoldersComeAfterNamedCoversAndLooseImagesLast) {
  put("A/scans/scan01.jpg", 50'000);
  put("A/Artwork/front.jpg", 100);
  EXPECT_EQ(best("A"), "A/Artwork/front.jpg");
  put("A/album.png", 100);
  EXPECT_EQ(best("A"), "A/album.png");
  put("B/scans/scan01.jpg", 50'000);
  EXPECT_EQ(best("B"), "B/scans/scan01.jpg");
  put("C/art/small.jpg", 2047);
  EXPECT_EQ(best("C"), std::nullopt);
  put("C/art/enough.jpg", 2048);
  EXPECT_EQ(best("C"), "C/art/enough.jpg");
}

// A folder that can be entered but not listed still hands over the cover in its art folder.
TEST_F(FolderSidecarTest, ArtSubfolderOfAFolderThatCannotBeListedIsStillFound) {
  put("A/artwork/cover.jpg", 100);
  stdfs::permissions(dir_.path() / "A", stdfs::perms::owner_exec);
  corvane::testing::run_without_file_privileges([&] { EXPECT_EQ(best("A"), "A/artwork/cover.jpg"); });
  stdfs::permissions(dir_.path() / "A", stdfs::perms::owner_all);
}

TEST_F(FolderSidecarTest, DiscFoldersLookInTheAlbumFolderFirst) {
  put("Album/folder.jpg", 10);
  put("Album/CD2/folder.jpg", 20);
  const auto lookup = folder_sidecar::album_art_lookup_dirs(dir_.path() / "Album/CD2/01.flac");
  EXPECT_EQ(lookup, (std::vector<stdfs::path>{dir_.path() / "Album", dir_.path() / "Album/CD2"}));
  EXPECT_EQ(folder_sidecar::album_art_lookup_dirs(dir_.path() / "Album/01.flac"),
            (std::vector<stdfs::path>{dir_.path() / "Album"}));
  auto probed = folder_sidecar::probe_folder_sidecar_art(dir_.path() / "Album/CD2/01.flac", roots(), warnings_);
  ASSERT_TRUE(probed.ok());
  ASSERT_TRUE(probed->has_value());
  EXPECT_EQ((*probed)->bytes.size(), 10u);
  EXPECT_EQ((*probed)->source, "folder");
  EXPECT_EQ((*probed)->mime_type, "image/jpeg");
}

// The names a walk listed in the file's folder stand in for a second listing of it and find
// what the listing finds: ranks and sizes, a cover that is a link, a folder named like a cover,
// art sub-folders, and a disc folder, whose album folder is still listed. A name the walk did
// not list is not looked for.
TEST_F(FolderSidecarTest, TheWalksListingOfTheFolderFindsWhatAListingFinds) {
  put("A/Cover.JPG", 300'000);
  put("A/folder.png", 10'000);
  put("B/elsewhere.png", 70);
  stdfs::create_symlink(dir_.path() / "B/elsewhere.png", dir_.path() / "B/cover.png");
  stdfs::create_directories(dir_.path() / "C/cover.jpg");
  put("C/scans/scan01.jpg", 50'000);
  put("D/Artwork/front.jpg", 100);
  put("D/notes.txt", 10);
  put("Album/folder.jpg", 10);
  put("Album/CD2/folder.jpg", 20);
  put("E/readme.txt", 10);
  const auto names_in = [&](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_.path() / folder)) names.push_back(entry.path().filename());
    return names;
  };
  const auto found = [&](const std::string& track, const std::vector<std::string>* names) -> std::optional<std::size_t> {
    auto probed = folder_sidecar::probe_folder_sidecar_art(dir_.path() / track, roots(), warnings_, names);
    EXPECT_TRUE(probed.ok()) << track;
    if (!probed.ok() || !probed->has_value()) return std::nullopt;
    return (*probed)->bytes.size();
  };
  const struct {
    const char* folder;
    std::optional<std::size_t> bytes;
  } cases[] = {{"A", 10'000}, {"B", 70}, {"C", 50'000}, {"D", 100}, {"Album/CD2", 10}, {"E", std::nullopt}};
  for (const auto& c : cases) {
    const std::string track = std::string(c.folder) + "/01.flac";
    const auto names = names_in(c.folder);
    EXPECT_EQ(found(track, nullptr), c.bytes) << c.folder;
    EXPECT_EQ(found(track, &names), c.bytes) << c.folder;
  }
  const std::vector<std::string> without_the_cover{"01.flac"};
  EXPECT_EQ(found("A/01.flac", &without_the_cover), std::nullopt);
}

TEST_F(FolderSidecarTest, UnreadableCoverExistsButFailsTheProbe) {
  const auto cover = put("A/cover.jpg", 100);
  stdfs::permissions(cover, stdfs::perms::none);
  corvane::testing::run_without_file_privileges([&] {
    EXPECT_TRUE(folder_sidecar::folder_sidecar_exists_for_track(dir_.path() / "A/01.flac"));
    auto probed = folder_sidecar::probe_folder_sidecar_art(dir_.path() / "A/01.flac", roots(), warnings_);
    ASSERT_FALSE(probed.ok());
    EXPECT_TRUE(probed.error().message.starts_with("I/O error at " + cover.string() + ": "));
  });
}

TEST_F(FolderSidecarTest, SidecarIsReadOnlyWhenItResolvesInsideALibraryFolder) {
  const auto library = dir_.path() / "lib";
  put("outside/secret.jpg", 40);
  put("lib/Shared/art.jpg", 30);
  put("lib/Plain/cover.jpg", 20);
  put("lib-other/A/cover.jpg", 50);
  stdfs::create_directories(library / "Out");
  stdfs::create_directories(library / "In");
  stdfs::create_symlink(dir_.path() / "outside/secret.jpg", library / "Out/cover.jpg");
  stdfs::create_symlink(library / "Shared/art.jpg", library / "In/cover.jpg");
  struct Case {
    std::string track;
    std::vector<stdfs::path> roots;
    std::optional<std::size_t> bytes;
  };
  const std::vector<Case> cases = {
      {"lib/Out/01.flac", {library}, std::nullopt},
      {"lib/In/01.flac", {library}, 30},
      {"lib/Plain/01.flac", {library / "Plain" / ".." / "Plain"}, 20},
      {"lib-other/A/01.flac", {library}, std::nullopt},
      {"lib/Plain/01.flac", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto probed = folder_sidecar::probe_folder_sidecar_art(dir_.path() / c.track, c.roots, warnings_);
    ASSERT_TRUE(probed.ok()) << c.track;
    ASSERT_EQ(probed->has_value(), c.bytes.has_value()) << c.track;
    if (c.bytes) {
      EXPECT_EQ((*probed)->bytes.size(), *c.bytes) << c.track;
    }
  }
  const auto warnings = scanner::warn_session::scan_tag_warn_snapshot(warnings_);
  ASSERT_EQ(warnings.count("sidecar_outside_library"), 1u);
  EXPECT_EQ(warnings.at("sidecar_outside_library").first_detail, "sidecar resolves outside the library folders");
}

TEST_F(FolderSidecarTest, OversizedSidecarIsWarnedThenReencoded) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto cover = dir_.path() / "A/cover.png";
  ASSERT_TRUE(make_image(cover, 1400, 1000, true));
  ASSERT_GT(stdfs::file_size(cover), kInlineHarvestCapBytes);
  auto probed = folder_sidecar::probe_folder_sidecar_art(dir_.path() / "A/01.flac", roots(), warnings_);
  ASSERT_TRUE(probed.ok());
  ASSERT_TRUE(probed->has_value());
  EXPECT_EQ((*probed)->mime_type, "image/jpeg");
  EXPECT_LE((*probed)->bytes.size(), kInlineHarvestCapBytes);
  const auto warnings = scanner::warn_session::scan_tag_warn_snapshot(warnings_);
  ASSERT_EQ(warnings.count("harvest_cap"), 1u);
  EXPECT_TRUE(warnings.at("harvest_cap").first_detail.starts_with("sidecar exceeds inline harvest cap"));
}

// ---- preparing and storing ----

class ArtworkStoreTest : public testing::EngineTest {
 protected:
  ArtworkCandidate jpeg_candidate(int width = 300, int height = 200) {
    const auto path = dir_.path() / ("img-" + std::to_string(width) + ".jpg");
    EXPECT_TRUE(make_image(path, width, height));
    return ArtworkCandidate{"embedded", "image/jpeg", read_bytes(path)};
  }
  std::int64_t add_album(const std::string& extra_columns = "", const std::string& values = "") {
    return exec_insert("INSERT INTO albums(created_at, updated_at, title, sort_title" + extra_columns + ") VALUES ('x', 'x', 'A" +
                       std::to_string(++albums_) + "', 'a'" + values + ")");
  }
  Status persist(const PreparedArtworkIo& io, std::int64_t album) {
    DbConnectionGuard db = library().connection();
    return persist_artwork_on_connection(*db, ArtworkPersistPlan{io, album});
  }
  int albums_ = 0;
};

TEST_F(ArtworkStoreTest, PreparedCoverIsWrittenOnceAndSharedByHash) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto candidate = jpeg_candidate();
  auto first = prepare_persisted_artwork_io_from_candidate(library(), candidate);
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string hash = sha256_hex(candidate.bytes);
  EXPECT_EQ(first->hash, hash);
  EXPECT_EQ(first->existing_artwork_id, std::nullopt);
  EXPECT_EQ(first->dimensions, (ImageDimensions{300, 200}));
  EXPECT_EQ(first->thumb_key, hash.substr(0, 16));
  const auto cover_file = library().config().cover_cache_dir / hash.substr(0, 2) / (hash + ".jpg");
  EXPECT_EQ(first->file_path, cover_file.string());
  EXPECT_EQ(read_bytes(cover_file), candidate.bytes);
  const auto thumb = library().config().thumbs_dir / (hash.substr(0, 16) + ".jpg");
  auto thumb_size = decode_image_bytes(read_bytes(thumb));
  ASSERT_TRUE(thumb_size.ok());
  EXPECT_EQ(*thumb_size, (ImageDimensions{200, 133}));

  const auto with_url = add_album(", cover_art_url", ", 'https://covers.example/x.jpg'");
  ASSERT_TRUE(persist(*first, with_url).ok());
  EXPECT_EQ(scalar("SELECT COALESCE(cover_art_url, 'null') || '|' || cover_art_thumb_hash || '|' || "
                   "(artwork_id IS NOT NULL) FROM albums WHERE id = " + std::to_string(with_url)),
            "null|" + hash.substr(0, 16) + "|1");

  // The second album's picture is already stored: no cover file, the same row.
  stdfs::remove(cover_file);
  auto second = prepare_persisted_artwork_io_from_candidate(library(), candidate);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->existing_artwork_id.has_value());
  EXPECT_EQ(second->file_path, std::nullopt);
  EXPECT_FALSE(stdfs::exists(cover_file));
  const auto other = add_album();
  ASSERT_TRUE(persist(*second, other).ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(DISTINCT artwork_id) FROM albums WHERE artwork_id IS NOT NULL"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM artwork"), 1);
}

TEST_F(ArtworkStoreTest, BytesThatAreNotAnImageAreRefusedAndNothingIsWritten) {
  const std::string text = "root:$6$salt$hash:19000:0:99999:7:::\n" + std::string(200, 'x');
  const ArtworkCandidate candidate{"folder", "image/jpeg", Bytes(text.begin(), text.end())};
  auto prepared = prepare_persisted_artwork_io_from_candidate(library(), candidate);
  ASSERT_FALSE(prepared.ok());
  EXPECT_NE(prepared.error().message.find("artwork is not a decodable image"), std::string::npos)
      << prepared.error().message;
  for (const stdfs::path& dir : {library().config().cover_cache_dir, library().config().thumbs_dir}) {
    std::error_code error;
    for (auto it = stdfs::recursive_directory_iterator(dir, error); !error && it != stdfs::recursive_directory_iterator();
         it.increment(error)) {
      EXPECT_FALSE(it->is_regular_file()) << it->path();
    }
  }
}

TEST_F(ArtworkStoreTest, AlbumWithArtworkKeepsItAndDuplicateHashIsLinked) {
  const std::string hash(64, 'a');
  PreparedArtworkIo io{std::nullopt, std::nullopt, "folder", "image/png", hash, std::nullopt,
                       "/covers/aa.png"};
  const auto keeps = add_album();
  ASSERT_TRUE(persist(io, keeps).ok());
  const auto first_id = scalar<std::int64_t>("SELECT artwork_id FROM albums WHERE id = " + std::to_string(keeps));

  testing::EventRecorder events;
  io.hash = std::string(64, 'b');
  io.file_path = "/covers/bb.png";
  ASSERT_TRUE(persist(io, keeps).ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT artwork_id FROM albums WHERE id = " + std::to_string(keeps)), first_id);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM artwork"), 2);

  ASSERT_TRUE(persist(io, add_album()).ok());
  EXPECT_EQ(events.count("artwork hash dedup — linking existing artwork row"), 1u);

  io.file_path.reset();
  io.hash = std::string(64, 'c');
  auto missing = persist(io, add_album());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "invalid path: <missing artwork path>");
}

TEST_F(ArtworkStoreTest, InvalidThumbnailStubIsReplacedAndValidOneKept) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto candidate = jpeg_candidate(640, 640);
  const auto thumbs = library().config().thumbs_dir;
  const std::string key = sha256_hex(candidate.bytes).substr(0, 16);
  write_bytes(thumbs / (key + ".jpg"), 100);
  testing::EventRecorder events;
  auto made = ensure_album_thumbnail(candidate.bytes, thumbs);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, key);
  EXPECT_EQ(events.count("replacing invalid on-disk thumb stub"), 1u);
  const auto valid = read_bytes(thumbs / (key + ".jpg"));
  EXPECT_GE(valid.size(), 512u);
  ASSERT_TRUE(ensure_album_thumbnail(candidate.bytes, thumbs).ok());
  EXPECT_EQ(events.count("replacing invalid on-disk thumb stub"), 1u);
  EXPECT_EQ(events.count("wrote album thumbnail"), 1u);
  EXPECT_EQ(ensure_album_thumbnail({}, thumbs).value(), std::nullopt);
}


TEST_F(ArtworkStoreTest, ExtractJobLinksTheFolderCoverOfTheTracksAlbum) {
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  const auto folder = add_folder_row((dir_.path() / "music").string());
  const auto audio = write_file("A/01.flac", "not really audio");
  ASSERT_TRUE(make_image(audio.parent_path() / "folder.jpg", 120, 120));
  const auto file = add_file_row(folder, audio.string());
  const auto lonely = add_file_row(folder, (dir_.path() / "music/B/01.flac").string());
  const auto album = add_album();
  exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id) VALUES (" +
              std::to_string(file) + ", 't', 't', " + std::to_string(album) + ")");

  auto neither = extract_artwork_for_job(library(), std::nullopt, std::nullopt);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message, "invalid path: <missing artwork job file>");
  EXPECT_TRUE(extract_artwork_for_job(library(), lonely, std::nullopt).ok());
  EXPECT_FALSE(extract_artwork_for_job(library(), 9999, std::nullopt).ok());

  // The id wins over a path that names no file.
  auto done = extract_artwork_for_job(library(), file, std::string("/nowhere.flac"));
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(scalar("SELECT w.source || '|' || w.mime_type || '|' || w.width FROM albums a "
                   "JOIN artwork w ON w.id = a.artwork_id WHERE a.id = " + std::to_string(album)),
            "folder|image/jpeg|120");
  // An album with artwork is never probed again.
  std::filesystem::remove(audio.parent_path() / "folder.jpg");
  auto plan = prepare_artwork_for_job_io(library(), std::nullopt, audio.string());
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->has_value());
}

}  // namespace
}  // namespace corvane::local::artwork
