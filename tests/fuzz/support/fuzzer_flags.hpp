// Lets a fuzz target add libFuzzer flags of its own from LLVMFuzzerInitialize, which libFuzzer calls
// before it parses the command line.
#pragma once

#include <initializer_list>

namespace halvora::fuzz {

// Puts `flags` before the flags given by hand, which therefore win.
inline void append_fuzzer_flags(int* argc, char*** argv, std::initializer_list<const char*> flags) {
  auto** out = new char*[static_cast<unsigned>(*argc) + flags.size() + 1];
  int n = 0;
  out[n++] = (*argv)[0];
  for (const char* f : flags) out[n++] = const_cast<char*>(f);
  for (int i = 1; i < *argc; ++i) out[n++] = (*argv)[i];
  out[n] = nullptr;
  *argc = n;
  *argv = out;
}

}  // namespace halvora::fuzz
