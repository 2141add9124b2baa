#pragma once
// Argument decoding shared by every command handler. Arguments are decoded in declared order;
// the first that fails rejects the call with
//   "invalid args `<key>` for command `<command>`: <reason>"
// and nothing of the operation runs. A missing required key gives the reason
// "command <command> missing required key <key>"; a value of the wrong type gives the
// reader's description of the mismatch. An optional argument is empty when its key is missing
// or its value is null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_invocation.hpp"
#include "common/result.hpp"

namespace corvane::app {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// The reader's reason when `value` cannot become the requested type; nothing when it can.
template <typename T>
std::optional<std::string> mismatch_reason(const nlohmann::json& value);

// Reads `value` as T, or fails with the mismatch reason.
template <typename T>
Result<T> convert_arg(const nlohmann::json& value);

// The argument under `key`: its value, or the rejection text.
template <typename T>
Result<T> required_arg(const CommandInvocation& invocation, std::string_view key) {
  const auto found = invocation.args.find(std::string(key));
  if (found == invocation.args.end()) {
    return Error(invalid_args_text(
        key, invocation.name,
        "command " + invocation.name + " missing required key " + std::string(key)));
  }
  Result<T> converted = convert_arg<T>(*found);
  if (!converted) return Error(invalid_args_text(key, invocation.name, converted.error().message));
  return converted;
}

template <typename T>
Result<std::optional<T>> optional_arg(const CommandInvocation& invocation, std::string_view key) {
  const auto found = invocation.args.find(std::string(key));
  if (found == invocation.args.end() || found->is_null()) return std::optional<T>();
  Result<T> converted = convert_arg<T>(*found);
  if (!converted) return Error(invalid_args_text(key, invocation.name, converted.error().message));
  return std::optional<T>(std::move(converted).value());
}

// Reads a command's arguments in declared order into fields; after the first failure the
// later keys are not looked at and `error()` holds the rejection text.
class ArgReader {
 public:
  explicit ArgReader(const CommandInvocation& invocation) : invocation_(invocation) {}

  template <typename T>
  ArgReader& required(std::string_view key, T& out) {
    if (error_) return *this;
    Result<T> value = required_arg<T>(invocation_, key);
    if (value) {
      out = std::move(value).value();
    } else {
      error_ = value.error();
    }
    return *this;
  }

  template <typename T>
  ArgReader& optional(std::string_view key, std::optional<T>& out) {
    if (error_) return *this;
    Result<std::optional<T>> value = optional_arg<T>(invocation_, key);
    if (value) {
      out = std::move(value).value();
    } else {
      error_ = value.error();
    }
    return *this;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  const CommandInvocation& invocation_;
  std::optional<Error> error_;
};

// Supported argument types.
template <> Result<bool> convert_arg<bool>(const nlohmann::json& value);
template <> Result<std::string> convert_arg<std::string>(const nlohmann::json& value);
template <> Result<std::uint8_t> convert_arg<std::uint8_t>(const nlohmann::json& value);
template <> Result<std::uint16_t> convert_arg<std::uint16_t>(const nlohmann::json& value);
template <> Result<std::uint32_t> convert_arg<std::uint32_t>(const nlohmann::json& value);
template <> Result<std::uint64_t> convert_arg<std::uint64_t>(const nlohmann::json& value);
template <> Result<std::int32_t> convert_arg<std::int32_t>(const nlohmann::json& value);
template <> Result<std::int64_t> convert_arg<std::int64_t>(const nlohmann::json& value);
template <> Result<double> convert_arg<double>(const nlohmann::json& value);
template <> Result<nlohmann::json> convert_arg<nlohmann::json>(const nlohmann::json& value);

}  // namespace corvane::app
