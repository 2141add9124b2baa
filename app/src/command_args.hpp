#pragma once
// A command's arguments as its row in the command table declares them: each argument's key
// (camelCase, as the page sends it), its type and whether it must be given. The handler decodes
// them in declared order before the body runs; the first that fails rejects the call with
//   "invalid args `<key>` for command `<command>`: <reason>"
// and nothing of the command runs. A missing required key gives the reason
// "command <command> missing required key <key>"; a value of the wrong type gives the
// reader's description of the mismatch. An optional argument is empty when its key is missing
// or its value is null. Keys the row does not declare are ignored.

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_invocation.hpp"
#include "common/result.hpp"

namespace corvane::app {

enum class ArgType : std::uint8_t {
  Bool,
  Text,
  U8,
  U16,
  U32,
  U64,
  I32,
  I64,
  F64,
  // Any JSON value, decoded by the body.
  Json,
  // An array of strings: "expected a list", then "expected a list of texts".
  TextList,
  // An object of string members: "invalid type: ..., expected a map", then the first member's
  // mismatch.
  TextMap,
  // Decoded by the argument's own decoder into the value the body reads.
  Decoded,
};

enum class Presence : std::uint8_t {
  Required,
  Optional,
  // Optional, and a value of another type counts as not given instead of rejecting the call.
  OptionalIgnoringMismatch,
};

// Turns a given value into the argument's value, or fails with the reason the rejection names.
using ArgDecoder = Result<std::any> (*)(const nlohmann::json& value);

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::Json;
  Presence presence = Presence::Required;
  ArgDecoder decode = nullptr;  // only for ArgType::Decoded
};

constexpr ArgSpec required_arg(std::string_view key, ArgType type) { return {key, type, Presence::Required}; }
constexpr ArgSpec optional_arg(std::string_view key, ArgType type) { return {key, type, Presence::Optional}; }
constexpr ArgSpec optional_arg_ignoring_mismatch(std::string_view key, ArgType type) {
  return {key, type, Presence::OptionalIgnoringMismatch};
}
constexpr ArgSpec required_arg(std::string_view key, ArgDecoder decode) {
  return {key, ArgType::Decoded, Presence::Required, decode};
}
constexpr ArgSpec optional_arg(std::string_view key, ArgDecoder decode) {
  return {key, ArgType::Decoded, Presence::Optional, decode};
}

inline constexpr std::size_t kMaxCommandArgs = 12;

// The arguments of one command, in the order they are decoded.
class ArgList {
 public:
  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<ArgSpec> specs) {
    // More than the capacity makes the table fail to compile.
    if (specs.size() > kMaxCommandArgs) throw "a command declares more arguments than kMaxCommandArgs";
    for (const ArgSpec& spec : specs) specs_[count_++] = spec;
  }

  constexpr const ArgSpec* begin() const { return specs_.data(); }
  constexpr const ArgSpec* end() const { return specs_.data() + count_; }
  constexpr std::size_t size() const { return count_; }

 private:
  std::array<ArgSpec, kMaxCommandArgs> specs_{};
  std::size_t count_ = 0;
};

using TextMap = std::map<std::string, std::string>;

// One decoded argument; monostate for an optional argument not given.
using ArgValue = std::variant<std::monostate, bool, std::string, std::uint8_t, std::uint16_t, std::uint32_t,
                              std::uint64_t, std::int32_t, std::int64_t, double, nlohmann::json,
                              std::vector<std::string>, TextMap, std::any>;

// The decoded arguments a body receives. A body reads only keys its row declares, as the type
// declared there; anything else is a fault of the table and stops the process.
class CommandArgs {
 public:
  CommandArgs() = default;

  // A required argument.
  template <typename T>
  const T& get(std::string_view key) const {
    const T* value = typed<T>(slot(key));
    if (value == nullptr) undeclared(key);
    return *value;
  }

  // An optional argument: empty when it was not given.
  template <typename T>
  std::optional<T> find(std::string_view key) const {
    const ArgValue& value = slot(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    const T* found = typed<T>(value);
    if (found == nullptr) undeclared(key);
    return *found;
  }

  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

 private:
  template <typename T, typename... Alternatives>
  static constexpr bool is_alternative(const std::variant<Alternatives...>*) {
    return (std::is_same_v<T, Alternatives> || ...);
  }

  template <typename T>
  static const T* typed(const ArgValue& value) {
    static_assert(!std::is_same_v<T, std::any>, "read a decoded argument as the type its decoder makes");
    if (const std::any* decoded = std::get_if<std::any>(&value)) return std::any_cast<T>(decoded);
    if constexpr (is_alternative<T>(static_cast<const ArgValue*>(nullptr))) {
      return std::get_if<T>(&value);
    } else {
      return nullptr;
    }
  }

  const ArgValue& slot(std::string_view key) const;
  [[noreturn]] static void undeclared(std::string_view key);

  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Decodes the invocation's arguments as `specs` declares them, or fails with the rejection text.
Result<CommandArgs> decode_command_args(const ArgList& specs, const CommandInvocation& invocation);

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// Reads `value` as T, or fails with the mismatch reason.
template <typename T>
Result<T> convert_arg(const nlohmann::json& value);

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
template <> Result<std::vector<std::string>> convert_arg<std::vector<std::string>>(const nlohmann::json& value);
template <> Result<TextMap> convert_arg<TextMap>(const nlohmann::json& value);

}  // namespace corvane::app
