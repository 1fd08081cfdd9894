// Stack capture and symbols, checked against addr2line on the test binary itself.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>

#include <cinttypes>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "ZorStackTrace.h"

namespace {

// Shared by the tests below and overwritten by each capture, so a test must capture before it
// reads.
ZorCallStack s_captured;

// A known chain of frames: noipa keeps them whole (no clones), the empty asm keeps each
// call from becoming a tail call.
__attribute__((noipa)) void CaptureHere(int) {
  // The capturing function records itself as frame 0, so this function is frame 1.
  ZorGetStackTrace(s_captured);
  asm volatile("" ::: "memory");
}
__attribute__((noipa)) void MiddleFrame(int depth) {
  CaptureHere(depth + 1);
  asm volatile("" ::: "memory");
}
__attribute__((noipa)) void OuterFrame(int depth) {
  MiddleFrame(depth + 1);
  asm volatile("" ::: "memory");
}

// Captures at the deepest level, with depth + 1 Recurse frames on the stack. The addition after
// the inner call keeps that call from being a tail call.
__attribute__((noipa)) int Recurse(int depth) {
  if (depth == 0) {
    ZorGetStackTrace(s_captured);
    return 0;
  }
  int result = Recurse(depth - 1) + 1;
  asm volatile("" ::: "memory");
  return result;
}

std::string SymbolName(uintptr_t address) {
  char text[2100];
  if (!ZorGetSymbolText(address, text, sizeof text)) return "";
  std::string symbol = text;
  // Cuts the offset off the end: "Foo(int) + 0x5" becomes "Foo(int)". Text without an offset stays
  // whole, because substr accepts npos as a length.
  return symbol.substr(0, symbol.rfind(" + 0x"));
}

// addr2line's function names for addresses of this executable ("" for other modules).
std::vector<std::string> Addr2LineNames(const ZorCallStack& stack) {
  std::vector<std::string> names(stack.count);
  // The path holds this process's own id, since /proc/self would mean addr2line itself once it
  // runs.
  std::string command = "addr2line -f -C -e /proc/" + std::to_string(getpid()) + "/exe";
  // Frames of other modules are skipped, so this maps each pair of output lines back to its frame.
  std::vector<uint32_t> asked;
  for (uint32_t i = 0; i < stack.count; ++i) {
    Dl_info info;
    link_map* module = nullptr;
    // A return address may already belong to the next function when the call is the last
    // instruction; one byte less lies inside the call.
    void* inside =
        reinterpret_cast<void*>(stack.addresses[i] - 1);  // the call, not the return point
    // The main program has an empty l_name in the link map, so a non-empty name means a shared
    // library.
    if (!dladdr1(inside, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) || !module ||
        module->l_name[0])
      continue;
    char offset[32];
    // addr2line expects addresses as linked, so the load base is taken off.
    snprintf(offset, sizeof offset, " 0x%" PRIxPTR, stack.addresses[i] - 1 - module->l_addr);
    command += offset;
    asked.push_back(i);
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[4096];
  // With -f, addr2line prints two lines per address: the function name, then file and line. If the
  // output ends early, the remaining names stay empty.
  for (uint32_t index : asked) {
    if (!fgets(line, sizeof line, pipe)) break;
    names[index] = std::string(line, strcspn(line, "\n"));
    if (!fgets(line, sizeof line, pipe)) break;  // file:line
  }
  pclose(pipe);
  return names;
}

TEST(StackTrace, NamesAgreeWithAddr2Line) {
  OuterFrame(0);
  // The loop below indexes four frames, so a shorter capture must stop the test.
  ASSERT_GE(s_captured.count, 4u);
  const std::vector<std::string> expected = {
      "ZorGetStackTrace(ZorCallStack&)", "(anonymous namespace)::CaptureHere(int)",
      "(anonymous namespace)::MiddleFrame(int)", "(anonymous namespace)::OuterFrame(int)"};
  const std::vector<std::string> reference = Addr2LineNames(s_captured);
  for (uint32_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SymbolName(s_captured.addresses[i]), expected[i]);
    EXPECT_EQ(reference[i], expected[i]);
  }
  // Every frame of this executable that addr2line can name carries the same name here.
  for (uint32_t i = 0; i < s_captured.count; ++i) {
    if (reference[i].empty() || reference[i] == "??") continue;
    EXPECT_EQ(SymbolName(s_captured.addresses[i]), reference[i]) << "frame " << i;
  }
}

TEST(StackTrace, ADeepStackIsCutAt32Frames) {
  // Leaves 101 Recurse frames on the stack. Frame 0 is the capturing function, so frames 1 to 31
  // are all Recurse.
  Recurse(100);
  EXPECT_EQ(s_captured.count, kZorCallStackDepth);
  EXPECT_EQ(SymbolName(s_captured.addresses[1]), "(anonymous namespace)::Recurse(int)");
  EXPECT_EQ(SymbolName(s_captured.addresses[31]), "(anonymous namespace)::Recurse(int)");
}

TEST(StackTrace, PrintedFormats) {
  ZorCallStack stack;
  stack.count = 2;
  // An address made by hand, 5 bytes into the function, fixes the printed offset at 0x5.
  stack.addresses[0] = reinterpret_cast<uintptr_t>(&OuterFrame) + 5;
  stack.addresses[1] = 0x10;  // no module holds it
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  ZorPrintStackTraceRaw(out, stack);
  fputc('|', out);
  ZorPrintStackTraceWithSymbols(out, stack);
  fputc('|', out);
  // The last argument skips one frame, so only 0x10 is printed.
  ZorPrintStackTraceWithSymbols(out, stack, 1);
  // The memory stream's buffer and size are final only after fclose, and the buffer is then the
  // caller's to free.
  fclose(out);
  const std::string printed(buffer, size);
  free(buffer);
  const std::regex format(
      ", 0x[0-9A-F]{16}, 0x0000000000000010\\|"
      ", 0x[0-9A-F]{16}\\(\\(anonymous namespace\\)::OuterFrame\\(int\\) \\+ 0x5\\), "
      "0x0000000000000010\\(\\)\\|"
      ", 0x0000000000000010\\(\\)");
  EXPECT_TRUE(std::regex_match(printed, format)) << printed;
}

TEST(StackTrace, UseCountsPair) {
  EXPECT_TRUE(ZorLoadDbgHelp());
  EXPECT_TRUE(ZorLoadDbgHelp());
  ZorReleaseDbgHelp();
  ZorReleaseDbgHelp();
  ZorReleaseDbgHelp();  // one too many is harmless
  OuterFrame(0);
  EXPECT_GE(s_captured.count, 4u);
}

}  // namespace
