// libyaml's event parser over an engine stream, for the length of one read.
#pragma once

#include <yaml.h>

#include <string>

#include "IVellStream.h"

class YamlEventParser {
 public:
  explicit YamlEventParser(IZorStream* stream);
  ~YamlEventParser();
  YamlEventParser(const YamlEventParser&) = delete;
  YamlEventParser& operator=(const YamlEventParser&) = delete;

  // Parses the next event into a record whose contents are gone (libyaml clears it first);
  // false on a parse error (ErrorText tells it), the record then left empty.
  bool Parse(yaml_event_t& record);
  bool HasError() const { return m_parser.error != YAML_NO_ERROR; }
  // The parser's context + " - " + problem, or its problem alone.
  std::string ErrorText() const;
  // Zero-based line of the read position.
  size_t Line() const { return m_parser.mark.line; }

 private:
  // A stream's -1 becomes libyaml's read error, never an early end of the text.
  static int ReadHandler(void* data, unsigned char* buffer, size_t size, size_t* sizeRead);

  yaml_parser_t m_parser;
  IZorStream* m_stream;
};
