#include "lib/zip/zip.hpp"

#include <memory>

#include <zip.h>

namespace corvane::zip {
namespace {

struct ArchiveCloser {
  void operator()(::zip_t* archive) const { ::zip_discard(archive); }
};
using Archive = std::unique_ptr<::zip_t, ArchiveCloser>;

struct EntryFileCloser {
  void operator()(::zip_file_t* file) const { ::zip_fclose(file); }
};
using EntryFile = std::unique_ptr<::zip_file_t, EntryFileCloser>;

std::string open_error_text(int code) {
  ::zip_error_t error;
  ::zip_error_init_with_code(&error, code);
  std::string text = ::zip_error_strerror(&error);
  ::zip_error_fini(&error);
  return text;
}

Error step_failed(std::string_view step, std::string_view reason) {
  return Error(std::string(step) + ": " + std::string(reason));
}

Result<Archive> open_archive(const std::filesystem::path& path, int flags, std::string_view step) {
  int code = 0;
  ::zip_t* raw = ::zip_open(path.c_str(), flags, &code);
  if (raw == nullptr) return step_failed(step, open_error_text(code));
  return Archive(raw);
}

}  // namespace

std::time_t earliest_zip_time() {
  std::tm start{};
  start.tm_year = 80;
  start.tm_mon = 0;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  return std::mktime(&start);
}

Status write_single_entry_archive(const std::filesystem::path& path, const EntryToWrite& entry) {
  Result<Archive> archive = open_archive(path, ZIP_CREATE | ZIP_TRUNCATE, "create zip");
  if (!archive) return archive.error();
  ::zip_t* raw = archive->get();
  ::zip_source_t* source = ::zip_source_buffer(raw, entry.content.data(), entry.content.size(), 0);
  if (source == nullptr) return step_failed("zip start_file", ::zip_strerror(raw));
  const ::zip_int64_t index = ::zip_file_add(raw, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    ::zip_source_free(source);
    return step_failed("zip start_file", ::zip_strerror(raw));
  }
  const auto at = static_cast<::zip_uint64_t>(index);
  if (::zip_set_file_compression(raw, at, ZIP_CM_DEFLATE, static_cast<::zip_uint32_t>(entry.deflate_level)) != 0 ||
      ::zip_file_set_external_attributes(raw, at, 0, ZIP_OPSYS_UNIX, entry.unix_mode << 16) != 0 ||
      ::zip_file_set_mtime(raw, at, entry.modified, 0) != 0) {
    return step_failed("zip start_file", ::zip_strerror(raw));
  }
  // The content is compressed and written when the archive is closed.
  if (::zip_close(raw) != 0) return step_failed("zip finish", ::zip_strerror(raw));
  archive->release();
  return {};
}

Result<std::vector<ReadEntry>> read_archive(const std::filesystem::path& path) {
  Result<Archive> archive = open_archive(path, ZIP_RDONLY, "open zip");
  if (!archive) return archive.error();
  ::zip_t* raw = archive->get();
  std::vector<ReadEntry> entries;
  const ::zip_int64_t count = ::zip_get_num_entries(raw, 0);
  for (::zip_int64_t index = 0; index < count; ++index) {
    const auto at = static_cast<::zip_uint64_t>(index);
    ::zip_stat_t stat;
    if (::zip_stat_index(raw, at, 0, &stat) != 0) return step_failed("zip stat", ::zip_strerror(raw));
    ReadEntry entry;
    entry.name = stat.name;
    entry.is_deflate = stat.comp_method == ZIP_CM_DEFLATE;
    entry.modified = stat.mtime;
    ::zip_uint8_t opsys = 0;
    ::zip_uint32_t attributes = 0;
    if (::zip_file_get_external_attributes(raw, at, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      entry.has_unix_attributes = true;
      entry.unix_mode = attributes >> 16;
    }
    EntryFile file(::zip_fopen_index(raw, at, 0));
    if (!file) return step_failed("zip open entry", ::zip_strerror(raw));
    entry.content.resize(static_cast<std::size_t>(stat.size));
    const ::zip_int64_t got = ::zip_fread(file.get(), entry.content.data(), entry.content.size());
    if (got < 0 || static_cast<::zip_uint64_t>(got) != stat.size) return step_failed("zip read", "short read");
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace corvane::zip
