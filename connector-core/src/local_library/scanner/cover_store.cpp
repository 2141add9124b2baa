#include "local_library/scanner/cover_store.hpp"

#include <memory>
#include <mutex>

namespace corvane::scanner {
namespace {

std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const CoverStore>& installed_store() {
  static std::shared_ptr<const CoverStore> store = std::make_shared<const CoverStore>();
  return store;
}

std::shared_ptr<const CoverStore> current_store() {
  std::lock_guard lock(store_mutex());
  return installed_store();
}

}  // namespace

void install_cover_store(CoverStore store) {
  auto installed = std::make_shared<const CoverStore>(std::move(store));
  std::lock_guard lock(store_mutex());
  installed_store() = std::move(installed);
}

std::optional<std::string> save_cover(std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  const auto store = current_store();
  if (!store->save_cover) return std::nullopt;
  return store->save_cover(bytes, mime_type);
}

std::optional<std::string> ingest_cover_file(const std::filesystem::path& image) {
  const auto store = current_store();
  if (!store->ingest_file) return std::nullopt;
  return store->ingest_file(image);
}

}  // namespace corvane::scanner
