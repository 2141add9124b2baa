#pragma once
// The spdlog pieces of the connector log: a file sink with our own rotation naming
// ("<base>_rCURRENT.log", rotated to "<base>_r00000.log", "<base>_r00001.log", ...) and the
// process-aware line format.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "common/result.hpp"
#include "logging/shared_log_file.hpp"

namespace corvane::logging {

// The number of a rotated file named "<base>_r<number>.log": one or more decimal digits with
// an optional leading "+", within 32 bits.
std::optional<std::uint32_t> rotated_file_number(std::string_view file_name,
                                                 std::string_view base_name);

// spdlog records carry no target, so the record's module path travels in source_loc::funcname.
class ProcessAwareFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

class ConnectorLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (or creates) the current file so that a start-up learns at once whether it can write.
  static Result<std::shared_ptr<ConnectorLogSink>> open(const std::filesystem::path& dir,
                                                        std::string_view base_name,
                                                        std::uintmax_t rotate_at_bytes,
                                                        std::size_t rotated_files_kept);

  ConnectorLogSink(const std::filesystem::path& dir, std::string_view base_name,
                   std::uintmax_t rotate_at_bytes, std::size_t rotated_files_kept);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void rotate(const std::filesystem::path& current);

  std::filesystem::path dir_;
  std::string base_name_;
  std::uintmax_t rotate_at_bytes_;
  std::size_t rotated_files_kept_;
  SharedLogFile file_;
};

}  // namespace corvane::logging
