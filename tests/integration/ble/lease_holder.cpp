// Helper process of the lease tests: takes the radio lease with the wait given in milliseconds,
// prints "held" or the failure text, and keeps the lease until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/async/timeout.hpp"
#include "core/ble/radio_lease.hpp"
#include "tests/unit/async/test_support.hpp"

int main(int argc, char** argv) {
  using namespace halvora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ble_lease_holder WAIT_MS\n");
    return 2;
  }
  async::Runtime rt(2, 2);
  auto permits = async::AsyncSemaphore::create(1);
  auto lease = async::test::run(
      rt, core::ble::acquire_ble_radio_lease(permits, std::chrono::milliseconds(std::atoi(argv[1])), rt));
  std::cout << (lease.ok() ? std::string("held") : lease.error()) << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return lease.ok() ? 0 : 1;
}
