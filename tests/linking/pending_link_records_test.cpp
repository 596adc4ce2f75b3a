// The pending-link records: which of them can be copied, and the wiping text they keep codes
// and credentials in.

#include "backend/linking/pending_link_records.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace linking_test {
namespace {

using namespace zb::linking;

// A live channel must have one owner: two copies would seal different frames under one nonce.
static_assert(!std::is_copy_constructible_v<IssuerHandshake>);
static_assert(!std::is_copy_assignable_v<IssuerHandshake>);
static_assert(std::is_move_constructible_v<IssuerHandshake>);
static_assert(!std::is_copy_constructible_v<TargetHandshake>);
static_assert(!std::is_copy_constructible_v<PendingTargetLink>);
static_assert(std::is_move_constructible_v<PendingTargetLink>);
static_assert(!std::is_copy_constructible_v<LinkApprovalRetry>);
static_assert(std::is_move_assignable_v<LinkApprovalRetry>);
// The approval works on a copy of the issued link.
static_assert(std::is_copy_constructible_v<IssuedDeviceLink>);

TEST(SecretText, MovesLeaveNothingBehindAndCopiesStayEqual) {
  const std::string code = "MD1-ABCD-EFGH-JKMN";
  SecretText original(code);
  SecretText copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.view(), code);

  SecretText moved(std::move(original));
  EXPECT_EQ(moved.view(), code);
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point

  SecretText assigned(std::string(40, 'x'));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), code);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace linking_test
