// The layer under the YAML reader and writer: number texts both ways, the event queue's
// emission, and the parser over a stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "serialisation/YamlEventParser.h"
#include "serialisation/YamlEventQueue.h"
#include "serialisation/YamlEvents.h"

namespace {

// A byte stream over a string; it can be told to fail its reads or writes.
class StringStream : public IZorStream {
 public:
  explicit StringStream(std::string text = {}) : m_text(std::move(text)) {}
  int32_t Read(void* buffer, int32_t count) override {
    if (m_failReads) return -1;
    // The count is capped by what is left: a 6-byte text read with a large count gives 6, then 0
    // for the end of the text. A failure is -1, so the two can be told apart.
    const int32_t n = std::min<int32_t>(count, static_cast<int32_t>(m_text.size() - m_at));
    m_text.copy(static_cast<char*>(buffer), static_cast<size_t>(n), m_at);
    m_at += static_cast<size_t>(n);
    return n;
  }
  int32_t Write(const void* buffer, int32_t count) override {
    // Nothing is appended on a refused write, and the caller sees a result that differs from its
    // count.
    if (m_failWrites) return -1;
    m_text.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  int32_t Seek(int32_t, int32_t) override { return -1; }
  int32_t GetPosition() override { return static_cast<int32_t>(m_at); }
  int32_t GetSize() override { return static_cast<int32_t>(m_text.size()); }

  std::string m_text;
  // Read moves this by at most the remaining length, so the unsigned subtraction there doesn't go
  // below zero.
  size_t m_at = 0;
  bool m_failReads = false;
  bool m_failWrites = false;
};

struct FloatCase {
  double value;
  bool isFloat;  // float (7 decimals) or double (12)
  std::string text;
};

TEST(YamlNumberTexts, FixedDecimalsTrimmed) {
  // The value is rounded to its fixed decimals, then trailing zeros go, but one digit stays after
  // the point. As a float 1e-8 rounds to 0.0000000 and becomes 0.0; as a double 1e-13 is lost in
  // the same way at 12 decimals. The sign of a negative zero is kept.
  const FloatCase cases[] = {
      {1.0, true, "1.0"},
      {-0.0, true, "-0.0"},
      {1e-8, true, "0.0"},
      {0.1, true, "0.1"},
      {0.25, true, "0.25"},
      {12.5, true, "12.5"},
      {1.0, false, "1.0"},
      {1e-13, false, "0.0"},
      {0.1, false, "0.1"},
      {-3.75, false, "-3.75"},
      {100.0, true, "100.0"},
      {std::numeric_limits<double>::infinity(), false, "inf"},
      {-std::numeric_limits<double>::infinity(), true, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), false, "nan"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[kYamlNumberTextSize];
    EXPECT_EQ(c.isFloat ? YamlFloatText(static_cast<float>(c.value), buffer)
                        : YamlDoubleText(c.value, buffer),
              c.text);
  }
}

TEST(YamlNumberTexts, HugeDoublesKeepEveryDigit) {
  char buffer[kYamlNumberTextSize];
  const std::string text(YamlDoubleText(1e300, buffer));
  ASSERT_EQ(text.size(), 301u + 2u);  // 301 digits, ".0"
  EXPECT_EQ(text.substr(text.size() - 2), ".0");
  // Fixed notation writes out every digit before the point, so reading the text back gives the
  // identical double.
  EXPECT_EQ(YamlReadDouble(text), 1e300);
  // The longest case: a sign, 309 digits and ".0" make 312 characters, all of which
  // kYamlNumberTextSize has to hold.
  EXPECT_EQ(std::string(YamlDoubleText(-std::numeric_limits<double>::max(), buffer)).size(),
            1u + 309u + 2u);
}

TEST(YamlNumberTexts, GeneralAndIntegers) {
  char buffer[kYamlNumberTextSize];
  // Unlike the fixed form, this one adds no ".0".
  EXPECT_EQ(YamlGeneralText(1.0f, buffer), "1");
  EXPECT_EQ(YamlGeneralText(0.5f, buffer), "0.5");
  EXPECT_EQ(YamlGeneralText(1e-5f, buffer), "1e-05");
  // Six significant digits are kept, so 123456789 is rounded to 1.23457e+08 and the text doesn't
  // read back to the same value.
  EXPECT_EQ(YamlGeneralText(123456789.0f, buffer), "1.23457e+08");
  EXPECT_EQ(YamlInt32Text(-56, buffer), "-56");
  // The smallest value has no positive counterpart in 64 bits, so a conversion that negated it
  // first would overflow.
  EXPECT_EQ(YamlInt64Text(std::numeric_limits<int64_t>::min(), buffer), "-9223372036854775808");
  EXPECT_EQ(YamlInt64Text(4294967295, buffer), "4294967295");
}

struct IntegerCase {
  const char* text;
  int32_t int32;
  int64_t int64;
  uint32_t uint32;
};

TEST(YamlNumberReads, IntegersSaturateAtTheirRange) {
  // Leading spaces and one sign are accepted, then digits up to the first other character; without
  // a digit the result is 0, so "7.9" gives 7 and "--1" gives 0. Values out of range stop at the
  // nearest limit and don't wrap: 4294967296 reads as 4294967295 unsigned, where wrapping would
  // give 0, and negative texts read as 0 unsigned. Twenty nines exceed even 64 bits.
  const IntegerCase cases[] = {
      {"7", 7, 7, 7},
      {"7.9", 7, 7, 7},
      {"  +12abc", 12, 12, 12},
      {"-56", -56, -56, 0},
      {"true", 0, 0, 0},
      {"", 0, 0, 0},
      {"--1", 0, 0, 0},
      {"3000000000", 2147483647, 3000000000, 3000000000u},
      {"-3000000000", INT32_MIN, -3000000000, 0},
      {"4294967295", 2147483647, 4294967295, 4294967295u},
      {"4294967296", 2147483647, 4294967296, 4294967295u},
      {"99999999999999999999", 2147483647, INT64_MAX, 4294967295u},
      {"-9223372036854775808", INT32_MIN, INT64_MIN, 0},
      {"-99999999999999999999", INT32_MIN, INT64_MIN, 0},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(YamlReadInt32(c.text), c.int32);
    EXPECT_EQ(YamlReadInt64(c.text), c.int64);
    EXPECT_EQ(YamlReadUInt32(c.text), c.uint32);
  }
}

TEST(YamlNumberReads, Doubles) {
  // The longest numeric prefix counts, so "  -2.5e3xyz" is -2500. Too large an exponent gives
  // infinity with the text's sign, too small a one gives 0.
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},      {"  -2.5e3xyz", -2500.0}, {"+4", 4.0},           {"abc", 0.0},
      {"--1", 0.0},      {"1e400", INFINITY},      {"-1e400", -INFINITY}, {"1e-400", 0.0},
      {"inf", INFINITY}, {"-inf", -INFINITY},      {".5", 0.5},           {"7", 7.0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(YamlReadDouble(text), value);
  }
  // NaN is unequal to itself, so it can't be a row of the table.
  EXPECT_TRUE(std::isnan(YamlReadDouble("nan")));
  // -0.0 compares equal to 0.0; the sign bit alone shows that the sign was read.
  EXPECT_TRUE(std::signbit(YamlReadDouble("-0.0")));
}

TEST(YamlEventQueue, EmitsWhatItQueuedWithLateAnchors) {
  YamlEventQueue queue;
  queue.StreamStart();
  queue.DocumentStart();
  // The returned index lets SetAnchor reach back to this event after others have been queued.
  const size_t root = queue.MappingStart();
  using Style = YamlEventQueue::Style;
  for (const char* text : {"type", "Node", "items"}) queue.Scalar(text, Style::Plain);
  queue.SequenceStart(false);
  queue.Scalar("null", Style::Plain);
  EXPECT_FALSE(queue.HasAnchor(root));
  // The anchor is set five events after the mapping started, just before the alias that needs it.
  // This works because nothing is emitted until EmitTo.
  queue.SetAnchor(root, "ID0");
  EXPECT_TRUE(queue.HasAnchor(root));
  queue.Alias("ID0");
  queue.SequenceEnd();
  queue.Scalar("vec", Style::Plain);
  // true asks for the one-line form, [1.0, 2.5]; false gives a dash per item.
  queue.SequenceStart(true);
  queue.Scalar("1.0", Style::Plain);
  queue.Scalar("2.5", Style::Plain);
  queue.SequenceEnd();
  queue.Scalar("empty", Style::Plain);
  // An empty sequence comes out as [] even though the block form was asked for, since block style
  // has no way to show one.
  queue.SequenceStart(false);
  queue.SequenceEnd();
  queue.Scalar("name", Style::Plain);
  // Covers a quote, a line break and a two-byte character (U+00E9); the double-quoted output
  // escapes all three.
  queue.Scalar("a\"b\n\xC3\xA9", Style::DoubleQuoted);
  queue.Scalar("blob", Style::Plain);
  queue.BinaryScalar("YQ==");
  queue.MappingEnd();
  queue.DocumentEnd();
  queue.StreamEnd();
  StringStream out;
  EXPECT_EQ(queue.EmitTo(&out, 4), "");
  EXPECT_EQ(out.m_text,
            "&ID0\ntype: Node\nitems:\n- null\n- *ID0\nvec: [1.0, 2.5]\nempty: []\n"
            "name: \"a\\\"b\\n\\xE9\"\nblob: YQ==\n");
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(YamlEventQueue, BadUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(YamlValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // FF can't occur in UTF-8, and C3 opens a two-byte sequence that the end of the text cuts off;
  // each becomes one replacement character. The literals are split because b is a hexadecimal
  // digit and would join the escape before it.
  EXPECT_EQ(YamlValidUtf8("a\xFF"
                          "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // These three bytes would encode U+D800. Each byte is replaced on its own, hence three
  // replacement characters.
  EXPECT_EQ(YamlValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  YamlEventQueue queue;
  queue.StreamStart();
  queue.DocumentStart();
  queue.Scalar("a\xFF", YamlEventQueue::Style::DoubleQuoted);
  queue.DocumentEnd();
  queue.StreamEnd();
  StringStream out;
  EXPECT_EQ(queue.EmitTo(&out, 4), "");
  EXPECT_EQ(out.m_text, "\"a\\uFFFD\"\n");
}

TEST(YamlEventQueue, RefusedWritesReturnTheProblem) {
  YamlEventQueue queue;
  queue.StreamStart();
  queue.DocumentStart();
  queue.Scalar("x", YamlEventQueue::Style::Plain);
  queue.DocumentEnd();
  queue.StreamEnd();
  StringStream out;
  out.m_failWrites = true;
  EXPECT_EQ(queue.EmitTo(&out, 4), "write error");
  // Events the emitter never took are freed with the queue (ASan checks the ownership).
  YamlEventQueue unsent;
  unsent.MappingStart();
  // Index 0 is the mapping start queued just above. The anchor gives the queue one more string to
  // free along with its events.
  unsent.SetAnchor(0, "ID7");
  unsent.Scalar("x", YamlEventQueue::Style::Plain);
}

// Lists the event names up to the end of the stream or the first failure. error is written only on
// failure, so a complete stream leaves it alone.
std::vector<std::string> EventNames(const std::string& text, std::string* error = nullptr) {
  StringStream in(text);
  YamlEventParser parser(&in);
  std::vector<std::string> names;
  yaml_event_t event;
  while (parser.Parse(event)) {
    names.push_back(YamlEventName(event.type));
    // Noted before the delete, because yaml_event_delete clears the event, its type included.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) return names;
  }
  if (error) *error = parser.ErrorText();
  return names;
}

TEST(YamlEventParser, EventsOfADocument) {
  const std::vector<std::string> expected = {
      "STREAM_START_EVENT",   "DOCUMENT_START_EVENT", "MAPPING_START_EVENT", "SCALAR_EVENT",
      "SEQUENCE_START_EVENT", "ALIAS_EVENT",          "SEQUENCE_END_EVENT",  "MAPPING_END_EVENT",
      "DOCUMENT_END_EVENT",   "STREAM_END_EVENT"};
  // The directive, the document markers' spelling and the comment make no events of their own. The
  // alias has no anchor and is still passed on, so resolving it is left to the layer above.
  EXPECT_EQ(EventNames("%YAML 1.1\n--- {a: [*x]}  # comment\n...\n"), expected);
}

TEST(YamlEventParser, ErrorsCarryContextAndProblem) {
  std::string error;
  EventNames("a: [1, 2\n", &error);
  EXPECT_EQ(error, "while parsing a flow sequence - did not find expected ',' or ']'");
  EventNames("\"abc", &error);
  EXPECT_EQ(error, "while scanning a quoted scalar - found unexpected end of stream");
  // A stream's failure is a read error, not the end of the text.
  StringStream failing("a: 1\n");
  failing.m_failReads = true;
  YamlEventParser parser(&failing);
  yaml_event_t event;
  EXPECT_FALSE(parser.Parse(event));
  EXPECT_TRUE(parser.HasError());
  // A read failure has no context part, so the problem stands alone without the dash.
  EXPECT_EQ(parser.ErrorText(), "input error");
  EXPECT_EQ(YamlEventName(static_cast<yaml_event_type_t>(42)), std::string("NO_EVENT"));
}

}  // namespace
