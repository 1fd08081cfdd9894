// The object builders' creation protocol.
#include "os/VellLogChannels.h"
#include "serialisation/ReaderCreation.h"

#include <new>

#include "ZorLog.h"
#include "serialisation/ReaderTasklets.h"
#include "serialisation/SerialisationTexts.h"

namespace {

// Lets one creation run at a time per ReaderCreation while tasklets take turns. WaitForOther
// passes the caller, refuses it, or holds it over frames until m_running drops. A Scope then
// raises that flag for its lifetime without testing it, so WaitForOther must have returned true
// first. Inside the Scope, ReadRoot turns the failures it catches into null and a text, among them
// the kill that YieldNow throws.
enum class Refusal { kReferencesItself, kNonYielding };

bool Refuse(Refusal refusal, IRoot* requester, const std::string& fileName) {
  // A proxy asking on its own is answered quietly: it asks again when it needs the object.
  if (requester) return false;
  if (refusal == Refusal::kReferencesItself)
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0,
                        SerialisationText::kReferencesItself, fileName.c_str());
  else
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, SerialisationText::kNonYielding,
                        fileName.c_str());
  return false;
}

}  // namespace

bool ReaderCreation::MayYield(bool yieldAllowed) {
  return yieldAllowed && VellReaderTasklets().CanBlock();
}

bool ReaderCreation::WaitForOther(bool mayYield, IRoot* requester, const std::string& fileName) {
  if (!m_running) return true;
  IVellReaderTasklets& tasklets = VellReaderTasklets();
  // A creation that cannot yield lets no other tasklet run: whoever asks is inside it.
  if (!m_mayYield || tasklets.Current() == m_tasklet)
    return Refuse(Refusal::kReferencesItself, requester, fileName);
  // Tested after the self-reference case, so a creation that calls back into its own reader gets
  // that text even when it may not yield.
  if (!mayYield) return Refuse(Refusal::kNonYielding, requester, fileName);
  // Tested again after each yield, because another waiter may have resumed first and started its
  // own creation.
  while (m_running)
    if (!tasklets.WakeAndYield()) return false;
  return true;
}

ReaderCreation::Scope::Scope(ReaderCreation& creation, bool mayYield, IRoot* reader)
    : m_creation(creation), m_keepAlive(reader) {
  m_creation.m_running = true;
  m_creation.m_mayYield = mayYield;
  m_creation.m_tasklet = VellReaderTasklets().Current();
  m_creation.m_sliceTimer.Reset();
}

ReaderCreation::Scope::~Scope() {
  // Runs on exceptions that ReadRoot does not catch too, so a failed creation cannot leave later
  // callers waiting.
  m_creation.m_running = false;
  m_creation.m_mayYield = false;
}

IRoot* ReaderCreation::Scope::ReadRoot(IRootReaderBase& reader, std::string& lastError) {
  try {
    return reader.ReadIRootClass();
  } catch (const IRootReaderException& e) {
    lastError = e.what();
  } catch (const ReaderTaskletKilled&) {
    lastError = SerialisationText::kTaskletKilled;
  } catch (const std::bad_alloc&) {
    lastError = SerialisationText::kOutOfMemory;
  }
  return nullptr;
}

void ReaderCreation::YieldNow() {
  if (!VellReaderTasklets().WakeAndYield()) throw ReaderTaskletKilled{};
  // Restarted after resuming, so the time spent suspended does not count: with a slice of 0.01 s,
  // a 0.016 s wait would otherwise make the next check yield again at once.
  m_sliceTimer.Reset();
}
