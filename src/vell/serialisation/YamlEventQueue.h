// A whole document's libyaml events, queued before any text is made (so an object's anchor can
// be given to its mapping when a second reference turns up), then handed to an emitter.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "IVellStream.h"

class YamlEventQueue {
 public:
  YamlEventQueue() = default;
  ~YamlEventQueue() { Clear(); }
  YamlEventQueue(const YamlEventQueue&) = delete;
  YamlEventQueue& operator=(const YamlEventQueue&) = delete;

  enum class Style { Plain, DoubleQuoted };

  void StreamStart();
  void StreamEnd();
  void DocumentStart();
  void DocumentEnd();
  // A block mapping without anchor; the result names it for SetAnchor.
  size_t MappingStart();
  void MappingEnd();
  // Block (style any: "[]" when empty) or flow.
  void SequenceStart(bool flow);
  void SequenceEnd();
  // Text that is not UTF-8 is queued with U+FFFD for each bad byte (and logged).
  void Scalar(std::string_view text, Style style);
  // A plain-implicit scalar tagged "!!binary": the tag stays out of the text.
  void BinaryScalar(std::string_view base64);
  void Alias(const char* anchor);

  bool HasAnchor(size_t mapping) const;
  void SetAnchor(size_t mapping, const char* anchor);
  const char* AnchorOf(size_t mapping) const {
    return reinterpret_cast<const char*>(m_events[mapping].data.mapping_start.anchor);
  }

  // Hands every event over in order; refusals are logged one by one (level 3) and the first
  // problem text is returned, "" when all went out. The queue is empty afterwards.
  std::string EmitTo(IZorStream* stream, int indent);
  void Clear();
  size_t Size() const { return m_events.size(); }

 private:
  void Push(int ok, yaml_event_t& event);
  static int WriteHandler(void* data, unsigned char* buffer, size_t size);

  std::vector<yaml_event_t> m_events;
};
