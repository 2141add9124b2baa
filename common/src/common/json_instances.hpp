#pragma once
// The JSON library's value types, reader and writer, compiled once (json_instances.cpp) for the
// units whose precompiled header starts with this file. Instantiated in every unity batch that
// builds or reads JSON, their code was a tenth of what each batch optimised again; declared
// here, a batch still inlines what it inlines and calls the one compiled copy for the rest.

#include <string>

#include <nlohmann/json.hpp>

// The reader of one kind of input: texts (std::string; std::string_view and const char*) and
// streams.
#define CORVANE_JSON_READER_INSTANCES(EXTERN, JSON, INPUT)                            \
  EXTERN template class nlohmann::detail::lexer<JSON, INPUT>;                         \
  EXTERN template class nlohmann::detail::parser<JSON, INPUT>;                        \
  EXTERN template bool nlohmann::detail::parser<JSON, INPUT>::sax_parse_internal(    \
      nlohmann::detail::json_sax_dom_parser<JSON>*);                                  \
  EXTERN template bool nlohmann::detail::parser<JSON, INPUT>::sax_parse_internal(    \
      nlohmann::detail::json_sax_dom_callback_parser<JSON>*);

// JSON is the value type's template-id (an explicit instantiation cannot name it by an alias).
#define CORVANE_JSON_INSTANCES(EXTERN, JSON)                                                             \
  EXTERN template class JSON;                                                                            \
  EXTERN template class nlohmann::detail::serializer<JSON>;                                              \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<JSON>;                                     \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<JSON>;                            \
  CORVANE_JSON_READER_INSTANCES(EXTERN, JSON,                                                            \
                                nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)   \
  CORVANE_JSON_READER_INSTANCES(EXTERN, JSON, nlohmann::detail::iterator_input_adapter<const char*>)     \
  CORVANE_JSON_READER_INSTANCES(EXTERN, JSON, nlohmann::detail::input_stream_adapter)

#define CORVANE_JSON_ALL_INSTANCES(EXTERN)                                            \
  EXTERN template class nlohmann::detail::output_string_adapter<char, std::string>;  \
  EXTERN template char* nlohmann::detail::to_chars<double>(char*, const char*, double); \
  CORVANE_JSON_INSTANCES(EXTERN, nlohmann::basic_json<>)                              \
  CORVANE_JSON_INSTANCES(EXTERN, nlohmann::basic_json<nlohmann::ordered_map>)

CORVANE_JSON_ALL_INSTANCES(extern)
