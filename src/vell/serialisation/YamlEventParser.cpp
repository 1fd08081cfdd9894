// libyaml's event parser over an engine stream.
#include "serialisation/YamlEventParser.h"

#include <climits>
#include <cstring>

// The object hands its own address to libyaml as handler data, so it must not move, and the stream
// has to outlive the parsing because a plain pointer to it is kept.
YamlEventParser::YamlEventParser(IZorStream* stream) : m_stream(stream) {
  std::memset(&m_parser, 0, sizeof(m_parser));
  if (yaml_parser_initialize(&m_parser)) yaml_parser_set_input(&m_parser, &ReadHandler, this);
  // A failed initialisation leaves the parser's memory error set: the first Parse reports it.
}

YamlEventParser::~YamlEventParser() {
  yaml_parser_delete(&m_parser);
}

bool YamlEventParser::Parse(yaml_event_t& record) {
  // Once an error is set, yaml_parser_parse returns success with an empty event. Without this test
  // a parser that failed to initialise would look like one giving events.
  if (!m_parser.read_handler) {
    m_parser.error = YAML_MEMORY_ERROR;
    return false;
  }
  if (yaml_parser_parse(&m_parser, &record)) return true;
  std::memset(&record, 0, sizeof(record));
  return false;
}

std::string YamlEventParser::ErrorText() const {
  const char* problem = m_parser.problem                      ? m_parser.problem
                        : m_parser.error == YAML_MEMORY_ERROR ? "out of memory"
                                                              : "unknown error";
  if (!m_parser.context) return problem;
  return std::string(m_parser.context) + " - " + problem;
}

int YamlEventParser::ReadHandler(void* data, unsigned char* buffer, size_t size, size_t* sizeRead) {
  auto* self = static_cast<YamlEventParser*>(data);
  const int32_t count =
      self->m_stream->Read(buffer, static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)));
  if (count < 0) return 0;  // libyaml reports "input error"
  *sizeRead = static_cast<size_t>(count);
  // A count of 0 is still success: libyaml takes it as the end of the input.
  return 1;
}
