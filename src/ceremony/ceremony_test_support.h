#pragma once
// Ceremony records for the tests, built in code.

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "ceremony/format.h"

namespace grelk::ceremony::test_support {

inline core::UtcDateTime at(std::string_view text) {
  auto time = core::parse_rfc3339(text);
  EXPECT_TRUE(time) << text;
  return time.value_or(core::UtcDateTime{});
}

template <std::size_t N>
std::array<std::uint8_t, N> counting_from(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Both optional header fields set, one of the comments absent, payload bytes
// 23, 24 and 255 (the edges of the integer forms) and a text beyond ASCII.
inline CeremonyFile full_record() {
  CeremonyFile file;
  file.header.version = 1;
  file.header.ceremony_id = counting_from<16>(0x00);
  file.header.created_at = at("2026-03-01T12:00:00.250Z");
  file.header.signer_key_id = counting_from<16>(0xa0);
  file.header.encryption_key_id = counting_from<16>(0xb0);
  file.header.required_approvals = 2;
  file.header.ceremony_type = CeremonyType::KeyGeneration;
  file.encrypted_payload = {0x17, 0x18, 0xff, 0x00};
  file.payload_nonce = counting_from<12>(0xc0);
  file.signature = {0x30, 0x01};
  file.approvals.push_back({"alice@example.com",
                            counting_from<16>(0xd0),
                            "Approver",
                            at("2026-03-02T08:30:15.123456Z"),
                            {1, 2, 3},
                            std::nullopt});
  file.approvals.push_back(
      {"bob@example.com", counting_from<16>(0xe0), "Auditor", at("2026-03-02T09:00:00Z"), {}, "checked \u2713"});
  return file;
}

}  // namespace grelk::ceremony::test_support
