#include "command_args.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "logging/logging.hpp"

namespace corvane::app {
namespace {

// How a JSON value is named in a mismatch reason, e.g. `string "on"` or `integer 300`.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const nlohmann::json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

template <typename T>
Result<T> unsigned_in_range(const nlohmann::json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= std::numeric_limits<T>::max()) return static_cast<T>(number);
    return Error(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
  }
  if (value.is_number_integer()) {
    // Values built in code rather than parsed hold non-negative numbers as signed.
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(number);
    }
    return Error(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
  }
  return invalid_type(value, expected);
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

template <>
Result<bool> convert_arg<bool>(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return invalid_type(value, "a boolean");
}

template <>
Result<std::string> convert_arg<std::string>(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return invalid_type(value, "a string");
}

template <>
Result<std::uint8_t> convert_arg<std::uint8_t>(const nlohmann::json& value) {
  return unsigned_in_range<std::uint8_t>(value, "u8");
}

template <>
Result<std::uint16_t> convert_arg<std::uint16_t>(const nlohmann::json& value) {
  return unsigned_in_range<std::uint16_t>(value, "u16");
}

template <>
Result<std::uint32_t> convert_arg<std::uint32_t>(const nlohmann::json& value) {
  return unsigned_in_range<std::uint32_t>(value, "u32");
}

template <>
Result<std::uint64_t> convert_arg<std::uint64_t>(const nlohmann::json& value) {
  return unsigned_in_range<std::uint64_t>(value, "u64");
}

template <>
Result<std::int64_t> convert_arg<std::int64_t>(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
    return Error(fmt::format("invalid value: integer `{}`, expected i64", number));
  }
  return invalid_type(value, "i64");
}

template <>
Result<std::int32_t> convert_arg<std::int32_t>(const nlohmann::json& value) {
  Result<std::int64_t> wide = convert_arg<std::int64_t>(value);
  if (!wide) {
    if (!value.is_number_integer()) return invalid_type(value, "i32");
    return Error(fmt::format("invalid value: integer `{}`, expected i32", value.dump()));
  }
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return Error(fmt::format("invalid value: integer `{}`, expected i32", *wide));
  }
  return static_cast<std::int32_t>(*wide);
}

template <>
Result<double> convert_arg<double>(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  return invalid_type(value, "f64");
}

template <>
Result<nlohmann::json> convert_arg<nlohmann::json>(const nlohmann::json& value) {
  return value;
}

template <>
Result<std::vector<std::string>> convert_arg<std::vector<std::string>>(const nlohmann::json& value) {
  if (!value.is_array()) return Error("expected a list");
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& entry : value) {
    if (!entry.is_string()) return Error("expected a list of texts");
    texts.push_back(entry.get<std::string>());
  }
  return texts;
}

template <>
Result<TextMap> convert_arg<TextMap>(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Error("invalid type: " + std::string(value.is_array() ? "sequence" : value.type_name()) +
                 ", expected a map");
  }
  TextMap texts;
  for (const auto& [key, member] : value.items()) {
    Result<std::string> text = convert_arg<std::string>(member);
    if (!text) return std::move(text).error();
    texts.emplace(key, std::move(*text));
  }
  return texts;
}

namespace {

template <typename T>
Result<ArgValue> convert_to_value(const nlohmann::json& value) {
  Result<T> converted = convert_arg<T>(value);
  if (!converted) return std::move(converted).error();
  return ArgValue(std::in_place_type<T>, std::move(converted).value());
}

Result<ArgValue> convert_typed(ArgType type, const nlohmann::json& value) {
  switch (type) {
    case ArgType::Bool: return convert_to_value<bool>(value);
    case ArgType::Text: return convert_to_value<std::string>(value);
    case ArgType::U8: return convert_to_value<std::uint8_t>(value);
    case ArgType::U16: return convert_to_value<std::uint16_t>(value);
    case ArgType::U32: return convert_to_value<std::uint32_t>(value);
    case ArgType::U64: return convert_to_value<std::uint64_t>(value);
    case ArgType::I32: return convert_to_value<std::int32_t>(value);
    case ArgType::I64: return convert_to_value<std::int64_t>(value);
    case ArgType::F64: return convert_to_value<double>(value);
    case ArgType::Json: return convert_to_value<nlohmann::json>(value);
    case ArgType::TextList: return convert_to_value<std::vector<std::string>>(value);
    case ArgType::TextMap: return convert_to_value<TextMap>(value);
    case ArgType::Decoded: break;
  }
  return ArgValue();
}

Result<ArgValue> decode_with(ArgDecoder decode, const nlohmann::json& value) {
  Result<std::any> decoded = decode(value);
  if (!decoded) return std::move(decoded).error();
  return ArgValue(std::in_place_type<std::any>, std::move(decoded).value());
}

}  // namespace

Result<CommandArgs> decode_command_args(const ArgList& specs, const CommandInvocation& invocation) {
  CommandArgs decoded;
  for (const ArgSpec& spec : specs) {
    const auto found = invocation.args.find(std::string(spec.key));
    if (found == invocation.args.end() || (found->is_null() && spec.presence != Presence::Required)) {
      if (spec.presence == Presence::Required) {
        return Error(invalid_args_text(
            spec.key, invocation.name,
            "command " + invocation.name + " missing required key " + std::string(spec.key)));
      }
      decoded.add(spec.key, ArgValue());
      continue;
    }
    Result<ArgValue> value = spec.type == ArgType::Decoded ? decode_with(spec.decode, *found)
                                                           : convert_typed(spec.type, *found);
    if (!value) {
      if (spec.presence == Presence::OptionalIgnoringMismatch) {
        decoded.add(spec.key, ArgValue());
        continue;
      }
      return Error(invalid_args_text(spec.key, invocation.name, value.error().message));
    }
    decoded.add(spec.key, std::move(value).value());
  }
  return decoded;
}

const ArgValue& CommandArgs::slot(std::string_view key) const {
  for (const auto& [declared, value] : values_) {
    if (declared == key) return value;
  }
  undeclared(key);
}

void CommandArgs::undeclared(std::string_view key) {
  CORVANE_LOG_ERROR("corvane_connector::commands", "[commands] argument {} read under a key or type its row does not declare",
                    key);
  std::abort();
}

}  // namespace corvane::app
