// Fuzzes the reader of the pending-mutation journal as the credential store hands it back: whatever it
// accepts must write out and read back as the same record.
#include <cstddef>
#include <cstdint>

#include "core/wired/pending_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::core::wired;
  auto record = journal_load({data, size});
  if (!record.ok()) return 0;
  auto text = journal_stored_form(*record);
  if (!text.ok()) return 0;  // a text that is not UTF-8 inside the command cannot be written back
  auto again = journal_load({reinterpret_cast<const std::uint8_t*>(text->view().data()), text->size()});
  if (!again.ok() || again->index() != record->index()) __builtin_trap();
  auto text2 = journal_stored_form(*again);
  if (!text2.ok() || text2->view() != text->view()) __builtin_trap();
  return 0;
}
