// The writer's event queue and its emission through libyaml.
#include "os/VellLogChannels.h"
#include "serialisation/YamlEventQueue.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZorLog.h"
#include "serialisation/YamlEvents.h"

namespace {

// For the text parameters of libyaml's initialisers, which copy what they are given: a string
// literal passed through here is neither written to nor freed.
yaml_char_t* Text(const char* text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text));
}

}  // namespace

void YamlEventQueue::Push(int ok, yaml_event_t& event) {
  if (!ok) throw std::bad_alloc();  // the initialisers fail only for memory (texts are checked)
  // This copies the struct but not its texts, so they belong to the queue from here on and are
  // released by Clear or by the emitter.
  m_events.push_back(event);
}

void YamlEventQueue::StreamStart() {
  yaml_event_t event;
  Push(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), event);
}

void YamlEventQueue::StreamEnd() {
  yaml_event_t event;
  Push(yaml_stream_end_event_initialize(&event), event);
}

void YamlEventQueue::DocumentStart() {
  yaml_event_t event;
  // The last argument marks the start as implicit, so the document needs no "---" line.
  Push(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1), event);
}

void YamlEventQueue::DocumentEnd() {
  yaml_event_t event;
  Push(yaml_document_end_event_initialize(&event, 1), event);
}

size_t YamlEventQueue::MappingStart() {
  yaml_event_t event;
  Push(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE),
       event);
  // An index rather than a pointer, since later pushes may move the events. It stays good until
  // EmitTo or Clear empties the queue.
  return m_events.size() - 1;
}

void YamlEventQueue::MappingEnd() {
  yaml_event_t event;
  Push(yaml_mapping_end_event_initialize(&event), event);
}

void YamlEventQueue::SequenceStart(bool flow) {
  yaml_event_t event;
  Push(yaml_sequence_start_event_initialize(
           &event, nullptr, nullptr, flow ? 0 : 1,
           flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_ANY_SEQUENCE_STYLE),
       event);
}

void YamlEventQueue::SequenceEnd() {
  yaml_event_t event;
  Push(yaml_sequence_end_event_initialize(&event), event);
}

void YamlEventQueue::Scalar(std::string_view text, Style style) {
  // libyaml takes the length as an int, and a longer text would be cut or turn negative in the
  // cast below.
  if (text.size() > INT_MAX) throw std::bad_alloc();
  const bool plain = style == Style::Plain;
  // A lambda because it may run twice: on the text as given, then on the repaired copy.
  const auto initialize = [&](std::string_view value, yaml_event_t& event) {
    return yaml_scalar_event_initialize(
        &event, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(value.data()),
        static_cast<int>(value.size()), 1, plain ? 0 : 1,
        plain ? YAML_ANY_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
  };
  yaml_event_t event;
  // The initialiser checks the UTF-8 itself, so good text needs no pass of its own. A failure for
  // memory also goes on below, where Push throws if the second try fails too.
  if (initialize(text, event)) {
    m_events.push_back(event);
    return;
  }
  // libyaml takes only UTF-8: bad bytes become U+FFFD.
  const std::string valid = YamlValidUtf8(text);
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0,
                      "YamlWriter: text is not UTF-8, bad bytes written as U+FFFD: %s",
                      valid.c_str());
  Push(initialize(valid, event), event);
}

void YamlEventQueue::BinaryScalar(std::string_view base64) {
  if (base64.size() > INT_MAX) throw std::bad_alloc();
  yaml_event_t event;
  Push(yaml_scalar_event_initialize(&event, nullptr, Text("tag:yaml.org,2002:binary"),
                                    reinterpret_cast<const yaml_char_t*>(base64.data()),
                                    static_cast<int>(base64.size()), 1, 0, YAML_ANY_SCALAR_STYLE),
       event);
}

void YamlEventQueue::Alias(const char* anchor) {
  yaml_event_t event;
  Push(yaml_alias_event_initialize(&event, reinterpret_cast<const yaml_char_t*>(anchor)), event);
}

bool YamlEventQueue::HasAnchor(size_t mapping) const {
  // The index must come from MappingStart: for another kind of event this would read the wrong
  // member of the union.
  return m_events[mapping].data.mapping_start.anchor != nullptr;
}

void YamlEventQueue::SetAnchor(size_t mapping, const char* anchor) {
  // libyaml frees the event's texts with free(): the copy comes from malloc.
  char* copy = strdup(anchor);
  if (!copy) throw std::bad_alloc();
  yaml_event_t& event = m_events[mapping];
  // The first anchor replaces a null, which free accepts. A pointer got earlier from AnchorOf for
  // this mapping dies here.
  std::free(event.data.mapping_start.anchor);
  event.data.mapping_start.anchor = reinterpret_cast<yaml_char_t*>(copy);
}

int YamlEventQueue::WriteHandler(void* data, unsigned char* buffer, size_t size) {
  auto* stream = static_cast<IZorStream*>(data);
  while (size > 0) {
    // Write counts in int32_t, so a larger buffer goes out in pieces: 3221225472 bytes become
    // 2147483647 and then 1073741825. A short write ends the output with 0, which libyaml turns
    // into a write error.
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
    if (stream->Write(buffer, chunk) != chunk) return 0;
    buffer += chunk;
    size -= static_cast<size_t>(chunk);
  }
  return 1;
}

std::string YamlEventQueue::EmitTo(IZorStream* stream, int indent) {
  std::string firstProblem;
  yaml_emitter_t emitter;
  if (!yaml_emitter_initialize(&emitter)) {
    // Even without an emitter the queue has to end up empty, and here its events still own their
    // texts.
    Clear();
    return "out of memory";
  }
  yaml_emitter_set_indent(&emitter, indent);
  yaml_emitter_set_output(&emitter, &WriteHandler, stream);
  const auto complain = [&] {
    const char* problem = emitter.problem ? emitter.problem : "write error";
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "%s", problem);
    // Later problems are mostly consequences of the first, so that one is kept for the caller
    // while the log gets them all.
    if (firstProblem.empty()) firstProblem = problem;
  };
  for (yaml_event_t& event : m_events) {
    // The emitter owns the event from here on, refused or not.
    yaml_event_t handed = event;
    // The queue's copy is blanked before the hand-over, so that if an exception leaves this loop a
    // later Clear finds nothing to free twice.
    std::memset(&event, 0, sizeof(event));
    // The emitter holds events back until it has seen enough of what follows, so a problem may be
    // reported at a later event than the one that caused it. The loop goes on regardless, as the
    // remaining events still have to be given away.
    if (!yaml_emitter_emit(&emitter, &handed)) complain();
  }
  if (!yaml_emitter_flush(&emitter)) complain();
  yaml_emitter_delete(&emitter);
  // No yaml_event_delete is needed here: the loop has blanked the events.
  m_events.clear();
  return firstProblem;
}

void YamlEventQueue::Clear() {
  for (yaml_event_t& event : m_events) yaml_event_delete(&event);
  m_events.clear();
}
