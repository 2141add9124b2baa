#include "ipc/relay_evidence.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/poison_mutex.hpp"
#include "logging/log_files.hpp"
#include "logging/shared_log_file.hpp"

namespace corvane::relay_evidence {
namespace {

// The log of the process: whether it is kept (the forced post-message IPC mode) and its file.
struct EvidenceLog {
  std::atomic<bool> force_postmessage{false};
  // The write lock also guards the file's name.
  PoisonMutex<std::optional<std::filesystem::path>> file;
};

EvidenceLog& evidence_log() {
  static auto* log = new EvidenceLog();
  return *log;
}

PoisonMutex<std::optional<std::filesystem::path>>& evidence_file() { return evidence_log().file; }

}  // namespace

void init_at_process_start() {
  {
    auto file = evidence_file().lock();
    if (file.was_poisoned()) return;
    file->reset();
    // A process that starts without the mode keeps no evidence, even if the mode turns on later.
    if (!force_postmessage_ipc()) return;
    const std::filesystem::path folder = logging::private_runtime_dir();
    (void)fs::create_private_dirs(folder);
    *file = folder / fmt::format("corvane-relay-evidence-{}.log", ::getpid());
    // Created at start, so that an empty trace still shows the mode was on.
    if (Result<int> opened = fs::open_append_no_follow(**file, fs::FileMode::Private)) ::close(*opened);
  }
  write_line("[relay-evidence] opened");
}

void write_line(std::string_view line) {
  if (!force_postmessage_ipc()) return;
  auto file = evidence_file().lock();
  if (file.was_poisoned() || !file->has_value()) return;
  Result<int> opened = fs::open_append_no_follow(**file, fs::FileMode::Private);
  if (!opened) return;
  std::string text;
  text.reserve(line.size() + 32);
  text.append(logging::process_tag()).append(" ").append(line).append("\n");
  (void)logging::write_all(*opened, text);
  ::close(*opened);
}

void set_force_postmessage_ipc(bool on) { evidence_log().force_postmessage.store(on); }

bool force_postmessage_ipc() { return evidence_log().force_postmessage.load(); }

std::optional<std::filesystem::path> evidence_path() {
  auto file = evidence_file().lock();
  if (file.was_poisoned()) return std::nullopt;
  return *file;
}

}  // namespace corvane::relay_evidence
