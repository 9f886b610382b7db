// SPDX-License-Identifier: MIT
// address_space.h: room in the address space under RLIMIT_AS, claimed
// before work whose dependencies do not check their own allocations and
// thread starts, so that a cap is met by a refusal of ours rather than by
// a signal or a thread that waits for ever.
#ifndef VARDEL_BASE_ADDRESS_SPACE_H
#define VARDEL_BASE_ADDRESS_SPACE_H

#include <cstddef>

// Whether the process runs under an address-space limit.
bool address_space_capped();

// The stack a new thread maps by default (8 MiB when it cannot be told).
size_t thread_stack_bytes();

// The address space a new thread may reserve on its first allocation: glibc
// gives each a malloc arena of its own, 64 MiB of addresses.
constexpr size_t kThreadArenaBytes = size_t{64} << 20;

// A claim on room in the address space, held while the work that needs it
// runs.  Concurrent claims in the process are counted together, so that
// two conversions side by side do not both count on the same room.
class AddressSpaceClaim {
 public:
  AddressSpaceClaim() = default;
  ~AddressSpaceClaim();
  AddressSpaceClaim(const AddressSpaceClaim &) = delete;
  AddressSpaceClaim &operator=(const AddressSpaceClaim &) = delete;

  // Claims 'bytes' beside every claim still held; false, claiming nothing,
  // when the room is not there (without a limit, when the addresses
  // themselves run out).  A claim already held is released first.
  bool claim(size_t bytes);
  void release();

 private:
  size_t bytes_ = 0;
};

#endif  // VARDEL_BASE_ADDRESS_SPACE_H
